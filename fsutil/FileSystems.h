#pragma once
// Which kind of file system a path lies on, where the program must tell a network one (NFS, SMB/CIFS, ...)
// from a local disk: SQLite's locks are not safe on the former.
#include <filesystem>
#include <optional>
#include <string>

namespace fsutil {

// The name of the network file system that holds the path, nothing for a local one (or one that cannot be
// asked).
std::optional<std::string> networkFileSystem(const std::filesystem::path& path);
// The same from the f_type that statfs(2) reports.
std::optional<std::string> networkFileSystemOfType(long type);

// For tests: report every path under `folder` as lying on a file system of this f_type.
void pretendFileSystemType(const std::filesystem::path& folder, long type);

} // namespace fsutil
