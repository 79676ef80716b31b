/*
 * Stores each object as a file under one root folder; each method that takes an object name checks
 * it with requireObjectName before touching the disk. A put writes a temporary file in the
 * object's own folder, flushes it, renames it onto the name and then flushes the folder. list
 * skips temporary names, so a put in progress stays out of sight. System errors go through fail,
 * which turns errno into an ErrorKind and throws; fail never yields Unavailable.
 */
#include "transport/LocalFolder.h"

#include "fsutil/Io.h"
#include "fsutil/Paths.h"
#include "transport/MemoryTransport.h"

#include <sys/stat.h>

#include <cstring>
#include <random>

namespace transport {
namespace {

namespace fs = std::filesystem;

// ENOENT becomes NotFound, so a get of a missing file meets the Transport contract. EEXIST becomes
// Exists, which is how a write-once put that finds the name taken surfaces when its rename returns
// EEXIST. Any errno not listed becomes Other. The message holds the action, the path and strerror.
[[noreturn]] void fail(int error, const std::string& what, const fs::path& file) {
    const ErrorKind kind = error == ENOENT                      ? ErrorKind::NotFound
                           : error == EEXIST                    ? ErrorKind::Exists
                           : error == EACCES || error == EPERM  ? ErrorKind::Denied
                           : error == ENOSPC || error == EDQUOT ? ErrorKind::Full
                                                                : ErrorKind::Other;
    throw TransportError(kind, what + " " + file.string() + ": " + std::strerror(error));
}

// Names made by putStream start with kTempPrefix; list uses this to hide unfinished puts.
bool isTemporary(const std::string& fileName) {
    return fileName.starts_with(fsutil::kTempPrefix);
}

// Makes each missing folder from the root down to `folder`, flushing each parent so the new name lasts.
void makeFolders(const fs::path& root, const fs::path& relative) {
    fs::path at = root;
    // For "data/3f" under root R, this makes R/data and flushes R, then makes R/data/3f and
    // flushes R/data. An empty relative path (an object at the root) makes nothing.
    for (const auto& part : relative) {
        const fs::path next = at / part;
        // EEXIST counts as success, so a folder another put made first is fine; only a folder this
        // call made gets its parent flushed.
        if (const int error = fsutil::io::makeFolder(next); error == 0) {
            if (const int synced = fsutil::io::syncFolder(at); synced != 0) fail(synced, "cannot flush", at);
        } else if (error != EEXIST) {
            fail(error, "cannot make the folder", next);
        }
        at = next;
    }
}

} // namespace

// A failing check (error_code, no throw) also counts as absent, and it is always reported as
// ENOENT, so it surfaces as NotFound.
LocalFolder::LocalFolder(fs::path folder) : folder_(std::move(folder)) {
    std::error_code ec;
    if (!fs::is_directory(folder_, ec)) fail(ENOENT, "no folder", folder_);
}

void LocalFolder::putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                            const PutOptions& options) {
    requireObjectName(name);
    const fs::path target = folder_ / name;
    // The object's folders must exist before the temporary file can be made beside it.
    makeFolders(folder_, fs::path(name).parent_path());
    std::random_device random;
    // The temporary name sits in the target's own folder so the rename stays within one folder and
    // filesystem: for "data/3f/abc" it is "data/3f/<prefix>abc.<random>.tmp". The random part
    // keeps concurrent puts of one name apart.
    const fs::path temp =
        target.parent_path() / (std::string(fsutil::kTempPrefix) + target.filename().string() + "." +
                                std::to_string(random()) + ".tmp");
    {
        fsutil::Fd fd = fsutil::io::createExclusive(temp);
        if (!fd) fail(errno, "cannot create", temp);
        // Deletes the temporary file on any throw from here until the rename; it is disarmed once
        // the rename succeeds, because the file then is the object.
        struct Remove {
            const fs::path& file;
            bool armed = true;
            ~Remove() {
                if (armed) fsutil::io::remove(file);
            }
        } removeTemp{temp};
        // Copies in 1 MiB chunks, so memory use stays flat however large the object is.
        std::vector<std::uint8_t> buffer(1 << 20);
        // A fresh reader from the factory starts at the first byte.
        auto next = reader();
        std::uint64_t written = 0;
        for (size_t n; (n = next(buffer.data(), buffer.size())) > 0; written += n)
            if (const int error = fsutil::io::writeAll(fd.get(), buffer.data(), n); error != 0)
                fail(error, "cannot write", temp);
        // A stream of the wrong length is refused before the rename, so any old object under the
        // name stays.
        if (written != size)
            throw TransportError(ErrorKind::Other, "the data for " + target.string() + " has " +
                                                       std::to_string(written) + " bytes, not " +
                                                       std::to_string(size));
        // The data reaches the disk before the name points at it, so a crash cannot leave a
        // renamed but partial object.
        if (const int error = fsutil::io::sync(fd.get()); error != 0) fail(error, "cannot flush", temp);
        if (const int error = fd.close(); error != 0) fail(error, "cannot write", temp);
        // Write-once uses the no-replace rename, so the check and the store are one step; a taken
        // name fails there and the guard removes the temporary file.
        const int error =
            options.writeOnce ? fsutil::io::renameNoReplace(temp, target) : fsutil::io::rename(temp, target);
        if (error != 0) fail(error, "cannot store", target);
        removeTemp.armed = false;
    }
    // The block has already closed the descriptor and retired the guard; flushing the folder makes
    // the rename itself last.
    if (const int error = fsutil::io::syncFolder(target.parent_path()); error != 0)
        fail(error, "cannot flush", target.parent_path());
}

std::vector<std::uint8_t> LocalFolder::get(const std::string& name, std::uint64_t offset,
                                           std::optional<std::uint64_t> length) {
    requireObjectName(name);
    const fs::path file = folder_ / name;
    // A missing file fails the open with ENOENT, which fail turns into NotFound.
    const fsutil::Fd fd = fsutil::io::openForReading(file);
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) fail(errno, "cannot read", file);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // An offset at or past the end, including any offset on an empty file, gives no bytes rather
    // than an error.
    if (offset >= size) return {};
    // length is clipped to what remains: size 10, offset 4 and length 100 give 6 bytes.
    std::vector<std::uint8_t> bytes(length ? std::min(*length, size - offset) : size - offset);
    for (size_t at = 0; at < bytes.size();) {
        // pread can return fewer bytes than asked, so the loop continues from where it stopped; it
        // reports errors as a negative errno.
        const ssize_t n = fsutil::io::pread(fd.get(), bytes.data() + at, bytes.size() - at,
                                            static_cast<off_t>(offset + at));
        if (n < 0) fail(static_cast<int>(-n), "cannot read", file);
        // Zero means the file got shorter after fstat measured it.
        if (n == 0) throw TransportError(ErrorKind::Other, "cannot read " + file.string() + ": it shrank");
        at += static_cast<size_t>(n);
    }
    return bytes;
}

std::optional<ObjectInfo> LocalFolder::stat(const std::string& name) {
    requireObjectName(name);
    struct stat info {};
    const fs::path file = folder_ / name;
    // lstat does not follow a symlink, so a link is never reported as an object.
    if (::lstat(file.c_str(), &info) != 0) {
        // ENOTDIR covers a name whose folder part is a file, such as "a/b" when "a" is a file;
        // both cases mean no object.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        fail(errno, "cannot look at", file);
    }
    // Folders and other non-regular entries are not objects.
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return ObjectInfo{name, static_cast<std::uint64_t>(info.st_size)};
}

std::vector<ObjectInfo> LocalFolder::list(const std::string& prefix) {
    // The folder part of the prefix is walked; the rest filters names.
    const size_t slash = prefix.rfind('/');
    // Prefix "data/3f/3f9" walks <root>/data/3f and keeps names starting with "data/3f/3f9";
    // "snap" has no slash, so the whole root is walked.
    const std::string folderPart = slash == std::string::npos ? "" : prefix.substr(0, slash);
    const fs::path start = folderPart.empty() ? folder_ : folder_ / folderPart;
    std::vector<ObjectInfo> found;
    std::error_code ec;
    // A prefix whose folder does not exist lists nothing.
    if (!fs::is_directory(start, ec)) return found;
    for (fs::recursive_directory_iterator it(start, ec), end; it != end; it.increment(ec)) {
        // ec here holds the result of constructing the iterator or of the previous increment.
        if (ec) fail(ec.value(), "cannot list", start);
        // is_regular_file follows links, so links are excluded separately; temporary files of
        // unfinished puts are hidden.
        if (!it->is_regular_file(ec) || it->is_symlink(ec) || isTemporary(it->path().filename().string()))
            continue;
        // Names come back relative to the root with forward slashes, as callers name objects.
        const std::string name = it->path().lexically_relative(folder_).generic_string();
        if (name.starts_with(prefix)) found.push_back({name, it->file_size(ec)});
    }
    if (ec) fail(ec.value(), "cannot list", start);
    return found;
}

void LocalFolder::remove(const std::string& name) {
    requireObjectName(name);
    const fs::path file = folder_ / name;
    const int error = fsutil::io::remove(file);
    // A missing file counts as success, as the Transport contract asks of remove.
    if (error == ENOENT) return;
    if (error != 0) fail(error, "cannot remove", file);
    // Flushing the folder makes the removal itself last.
    if (const int synced = fsutil::io::syncFolder(file.parent_path()); synced != 0)
        fail(synced, "cannot flush", file.parent_path());
}

} // namespace transport
