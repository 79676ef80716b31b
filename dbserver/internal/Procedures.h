#pragma once
// The embedded server's procedures: backing a database up into an image folder, restoring one from an
// image, and what the server does with images beside them.
#include "dbserver/internal/LocalSession.h"

#include <optional>
#include <string>
#include <vector>

namespace dbserver::procedures {

using Arguments = std::vector<std::optional<std::string>>;

void backupDatabase(LocalSession& session, const Arguments& arguments, const CallOptions& options);
void restoreDatabase(LocalSession& session, const Arguments& arguments, const CallOptions& options);

ImageInfo describeImage(const fsutil::CheckedPath& dictionaryFile);
// Checks a backup image against its manifest: the same files, each of the listed size and hash; throws
// DbError naming the first file that differs, or when the image has no manifest.
void verifyImage(const fsutil::CheckedPath& dictionaryFile);
// The folder beside a data dictionary where a restore keeps the database it replaced.
std::string preRestoreFolderName(const std::string& dictionaryName);
void undoRestore(const fsutil::CheckedPath& dictionary, const std::string& user, const std::string& password);

} // namespace dbserver::procedures
