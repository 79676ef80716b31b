#pragma once
// Object names over a store of nested folders (SFTP, WebDAV): "a/b/c" is the file c in the folder a/b.
#include "transport/Transport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace transport::internal {

// The folder part of a name: "" for a name at the top.
std::string parentOf(const std::string& name);
// The last part of a name.
std::string baseOf(const std::string& name);
std::string join(const std::string& folder, const std::string& name);
// A temporary name beside `name` that no object name can take: "<folder>/<temp
// prefix><base>.<random><suffix>".
std::string temporaryBeside(const std::string& name, const std::string& suffix);

struct FolderEntry {
    std::string name; // the full name from the top: the folder's name joined with the entry's
    bool folder = false;
    std::uint64_t size = 0;
};
// The objects whose names start with `prefix`, walking from the prefix's folder into the folders that can
// hold such a name; `listFolder` lists one folder. Temporary files are not objects.
std::vector<ObjectInfo>
listByFolders(const std::string& prefix,
              const std::function<std::vector<FolderEntry>(const std::string&)>& listFolder);

} // namespace transport::internal
