/*
 * Deletes the temporary file on destruction unless commitTo or release gave it up.
 */
#include "fsutil/TempFile.h"

#include "fsutil/Io.h"

namespace fsutil {

TempFile::~TempFile() {
    if (owned_) io::remove(path_);
}

void TempFile::commitTo(const std::filesystem::path& finalPath) {
    io::renameOrThrow(path_, finalPath);
    owned_ = false;
    io::syncFolderOrThrow(finalPath.parent_path());
}

} // namespace fsutil
