/*
 * Tells a network file system from a local one by the f_type that statfs(2) reports. Folders
 * registered through pretendFileSystemType are looked up first, so tests can make any path look
 * like a chosen file system without mounting one.
 */
#include "fsutil/FileSystems.h"

#include <sys/vfs.h>

#include <mutex>
#include <utility>
#include <vector>

namespace fsutil {
namespace {

// Guards `pretended`, which pretendFileSystemType appends to and networkFileSystem reads, possibly
// from several threads.
std::mutex pretendMutex;
std::vector<std::pair<std::filesystem::path, long>> pretended;

} // namespace

std::optional<std::string> networkFileSystemOfType(long type) {
    // The f_type magic numbers of linux/magic.h and the file systems' own headers.
    switch (static_cast<unsigned long>(type) & 0xffffffffUL) {
    case 0x6969:
        return "NFS";
    case 0x517b:
        return "SMB";
    case 0xff534d42:
        return "CIFS";
    case 0xfe534d42:
        return "SMB2";
    case 0x00c36400:
        return "Ceph";
    case 0x73757245:
        return "Coda";
    case 0x5346414f:
        return "AFS";
    case 0x01021997:
        return "9P";
    case 0x01161970:
        return "GFS2";
    case 0x7461636f:
        return "OCFS2";
    default:
        return std::nullopt;
    }
}

std::optional<std::string> networkFileSystem(const std::filesystem::path& path) {
    {
        std::lock_guard lock(pretendMutex);
        for (const auto& [folder, type] : pretended) {
            // The folder itself gives ".", which counts as inside. lexically_relative gives an
            // empty path when the two cannot be related (one absolute, one relative), and such a
            // folder never matches. The first matching entry wins.
            const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
            if (!relative.empty() && *relative.begin() != "..") return networkFileSystemOfType(type);
        }
    }
    struct statfs info {};
    // A path that statfs cannot ask about counts as local.
    if (::statfs(path.c_str(), &info) != 0) return std::nullopt;
    return networkFileSystemOfType(static_cast<long>(info.f_type));
}

void pretendFileSystemType(const std::filesystem::path& folder, long type) {
    std::lock_guard lock(pretendMutex);
    pretended.emplace_back(folder, type);
}

} // namespace fsutil
