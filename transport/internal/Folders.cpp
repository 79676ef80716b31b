/*
 * Splits slash-separated object names into folder and base, builds temporary names beside an
 * object, and lists the objects under a prefix by walking folders depth-first, with a stack,
 * through a caller-supplied lister of one folder.
 */
#include "transport/internal/Folders.h"

#include "fsutil/Paths.h"

#include <random>

namespace transport::internal {

std::string parentOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    // "a/b/c" gives "a/b"; "c" gives "".
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

std::string baseOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

std::string temporaryBeside(const std::string& name, const std::string& suffix) {
    // Each thread has its own random source, so concurrent callers share no state.
    static thread_local std::random_device random;
    return join(parentOf(name),
                std::string(fsutil::kTempPrefix) + baseOf(name) + "." + std::to_string(random()) + suffix);
}

std::vector<ObjectInfo>
listByFolders(const std::string& prefix,
              const std::function<std::vector<FolderEntry>(const std::string&)>& listFolder) {
    std::vector<ObjectInfo> objects;
    // The walk starts in the prefix's folder: the prefix "a/b" starts in "a".
    std::vector<std::string> folders{parentOf(prefix)};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        for (const FolderEntry& entry : listFolder(folder)) {
            if (entry.folder) {
                // The walk descends where the folder lies inside the prefix or the prefix reaches
                // into it: for "a/b", both "a/b" and "a/bc" qualify and "a/c" does not; an empty
                // prefix walks every folder.
                if ((entry.name + "/").starts_with(prefix) || prefix.starts_with(entry.name + "/"))
                    folders.push_back(entry.name);
            } else if (entry.name.starts_with(prefix) &&
                       !baseOf(entry.name).starts_with(fsutil::kTempPrefix)) {
                // Files whose base name carries the temporary prefix are never reported.
                objects.push_back({entry.name, entry.size});
            }
        }
    }
    return objects;
}

} // namespace transport::internal
