#pragma once
// What the embedded server knows of a database's files: a data dictionary lists its tables, each a SQLite
// file beside it with the side files SQLite keeps while writing; images carry a manifest.
#include "dbserver/Session.h"
#include "fsutil/Io.h"
#include "fsutil/Paths.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dbserver::sqlite {
class Database;
}

namespace dbserver::files {

namespace fs = std::filesystem;

// The files SQLite keeps beside a database while it is written.
inline constexpr const char* kSideFileSuffixes[] = {"-journal", "-wal", "-shm"};

struct TableFile {
    std::string name;
    fs::path file;
};

// ".ADD" anywhere in the upper-cased path makes a data dictionary path; any other path is a folder.
bool isDictionaryPath(std::string_view path);

// A table file must be a plain name beside its dictionary: a path would reach files outside the database.
bool isPlainFileName(const std::string& name);

// The table files that a dictionary lists, each checked to be a plain name, there, and listed once.
std::vector<TableFile> listedTables(const fs::path& dictionaryFile);
// The free tables of a folder: its ".tbl" files, by name.
std::vector<TableFile> folderTables(const fs::path& folder);

// The names of the files of the database at `dictionaryFile` that a restore moves out of the way: the
// dictionary, the tables it lists that are there, and the side files of each. A dictionary that cannot be
// read gives just itself.
std::vector<std::string> databaseFileNames(const fs::path& dictionaryFile);

// SQLite's full integrity check of one file; throws DbError (Damaged) naming it, `what` saying what it is.
void requireIntact(const fs::path& file, std::string_view what, const CallOptions& options = {});
// SQLite's quick check of an open database, within the read transaction it may hold; the error names it as
// `what` `shownAs` ("database file /x/y.tbl").
void requireQuickCheck(sqlite::Database& db, std::string_view what, const std::string& shownAs,
                       const CallOptions& options = {});
// The same of a file, through a connection of its own.
void requireQuickCheck(const fs::path& file, std::string_view what, const std::string& shownAs,
                       const CallOptions& options = {});

// The dictionary checked to be one, then each table it lists checked whole; the table files.
std::vector<TableFile> verifyDatabase(const fs::path& dictionaryFile, const CallOptions& options = {});

// A lock on a folder that holds databases or images (fsutil::lockFolder), or DbError (Busy, `refusal`).
fsutil::FileLock lockFolder(const fsutil::CheckedPath& folder, bool exclusive, const std::string& refusal);

// Makes the folder and those above it; throws DbError naming it.
void createFolder(const fsutil::CheckedPath& folder);

// Throws DbError(Cancelled) when the call was asked to stop.
void stopIfCancelled(const CallOptions& options);

// Runs work(i) for every i below count on at most as many threads as there are cores; the first failure
// is rethrown once all have ended.
void inParallel(size_t count, const std::function<void(size_t)>& work);

// Work that runs on threads of its own while the caller goes on with something else; wait() has the caller
// take part, and rethrows the first failure once all has ended. Work not yet started when the queue goes
// without a wait() is dropped; work already running is waited for.
class WorkQueue {
  public:
    explicit WorkQueue(unsigned threads);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void submit(std::function<void()> work);
    void wait();

  private:
    // Takes and runs queued work until the queue is empty (the caller), or until stopped (a thread).
    void drain(bool untilStopped);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::jthread> threads_; // last: they end before the rest goes
};

} // namespace dbserver::files
