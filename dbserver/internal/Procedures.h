#pragma once
// The embedded server's procedures: backing a database up into an image folder, restoring one from an
// image, and what the server does with images beside them.
#include "dbserver/internal/LocalSession.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dbserver::procedures {

using Arguments = std::vector<std::optional<std::string>>;

// A file of a database or an image, by its name: a dictionary, a table, a manifest, or a side file of one.
bool isDatabaseFile(std::string name);

// Where a streamed backup's files go, one after the other: the remote server sends them to its client.
class ImageSink {
  public:
    virtual ~ImageSink() = default;
    virtual void begin(const std::string& name, std::uint64_t size) = 0;
    virtual void write(const void* data, size_t size) = 0;
    virtual void end(const std::string& hash) = 0; // XXH3-128 of the file's bytes, 32 hex digits
};
// The backup of sp_BackupDatabase, of the same snapshot, streamed to a sink instead of written into a
// folder: the dictionary's tables, the dictionary, then the manifest. A WAL database is copied into
// `scratch` first. The receiver checks what it got, as a backup checks its copies.
void streamBackup(LocalSession& session, const fsutil::CheckedPath& scratch, ImageSink& sink,
                  const CallOptions& options);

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
