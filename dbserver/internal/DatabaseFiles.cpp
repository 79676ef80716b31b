/*
 * Finds, checks and locks the files of a database for the embedded server. A data dictionary's
 * table list is read and validated by listedTables, and databaseFileNames lists the same files
 * plus SQLite's side files. The integrity checks all go through runCheck, which caps memory use
 * and can be interrupted by CallOptions::cancel. verifyDatabase checks the dictionary first and
 * then its tables in parallel. WorkQueue runs background work on its own threads and hands the
 * first failure back through wait().
 */
#include "dbserver/internal/DatabaseFiles.h"

#include "dbserver/internal/Dictionary.h"
#include "dbserver/internal/Sqlite.h"
#include "fsutil/FileSetSwap.h"
#include "fsutil/Parallel.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace dbserver::files {

bool isDictionaryPath(std::string_view path) {
    // The match can fall anywhere in the path, not just at the end. For example,
    // "c:\shop\Data.add" and "c:\x.ADDR\y" both match.
    return fsutil::toUpper(path).find(".ADD") != std::string::npos;
}

bool isPlainFileName(const std::string& name) {
    // A name whose second character is ':' is also refused, so a drive-relative name such as
    // "C:orders.tbl" cannot pass.
    return fsutil::isPlainName(name) && !(name.size() >= 2 && name[1] == ':');
}

std::vector<TableFile> listedTables(const fs::path& dictionaryFile) {
    sqlite::Database db(dictionaryFile, sqlite::Database::Mode::ReadOnly);
    // A file that SQLite cannot read as a dictionary fails here, before any of its entries are
    // looked at.
    if (!dictionary::isDictionary(db)) throw DbError(dictionaryFile.string() + " is not a data dictionary");
    std::vector<TableFile> result;
    std::set<std::string> seen;
    for (const auto& entry : dictionary::tables(db)) {
        if (!isPlainFileName(entry.file))
            throw DbError("the table file " + entry.file + " of table " + entry.name +
                          " is not a file name beside the data dictionary " + dictionaryFile.string());
        fs::path file = fsutil::resolveNative(dictionaryFile.parent_path() / entry.file);
        std::error_code ec;
        // An error while checking the file counts as missing, and is reported as NotFound.
        if (!fs::is_regular_file(file, ec))
            throw DbError("the table file " + file.string() + " of table " + entry.name + " is missing",
                          DbErrorKind::NotFound);
        // The file name is upper-cased before it is compared, so "A.tbl" and "a.TBL" count as the
        // same file listed twice.
        if (!seen.insert(fsutil::toUpper(file.filename().string())).second)
            throw DbError("the table file " + file.string() + " is listed twice in " +
                          dictionaryFile.string());
        result.push_back({entry.name, file});
    }
    return result;
}

std::vector<TableFile> folderTables(const fs::path& folder) {
    std::vector<TableFile> result;
    std::error_code ec;
    // An error while reading the folder ends the listing quietly, and returns the tables found so
    // far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& file = it->path();
        if (it->is_regular_file(ec) &&
            fsutil::equalsIgnoringCase(file.extension().string(), dictionary::kTableExtension))
            result.push_back({file.stem().string(), file});
    }
    // std::string's operator< orders by bytes, so upper-case names sort before lower-case ones.
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return result;
}

std::vector<std::string> databaseFileNames(const fs::path& dictionaryFile) {
    std::vector<std::string> names{dictionaryFile.filename().string()};
    try {
        sqlite::Database db(dictionaryFile, sqlite::Database::Mode::ReadOnly);
        for (const auto& entry : dictionary::tables(db)) {
            if (!isPlainFileName(entry.file)) continue;
            const fs::path file = fsutil::resolveNative(dictionaryFile.parent_path() / entry.file);
            // symlink_status does not follow a link, so a table file that is a symbolic link is
            // left out of the list.
            if (fs::is_regular_file(fs::symlink_status(file))) names.push_back(file.filename().string());
        }
    } catch (const DbError&) {
    }
    std::vector<std::string> withSideFiles;
    for (const auto& name : names) {
        withSideFiles.push_back(name);
        // Each name is followed by its side files. A dictionary "D.add" listing one table "A.tbl"
        // gives eight names: "D.add", "D.add-journal", "D.add-wal", "D.add-shm", then the same
        // four for "A.tbl".
        for (const char* suffix : kSideFileSuffixes)
            withSideFiles.push_back(name + suffix);
    }
    return withSideFiles;
}

namespace {
// Runs a check pragma over an open database, within the read transaction it may hold; "ok" or the problems
// found. A cancel request interrupts it.
std::string runCheck(sqlite::Database& db, const char* pragma, const CallOptions& options) {
    try {
        // A map of the file's first 64 MiB spares most of the system calls of visiting every page, while
        // bounding what a check holds in memory to that and a 16 MiB cache.
        db.exec("PRAGMA mmap_size=67108864; PRAGMA cache_size=-16384");
        if (options.cancel)
            sqlite3_progress_handler(
                db.handle(), 10000,
                [](void* cancel) { return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0; },
                const_cast<std::atomic<bool>*>(options.cancel));
        std::string result;
        {
            // The statement is closed at the end of this block, before the connection's settings
            // are put back.
            auto rows = db.prepare(pragma);
            while (rows.step())
                result += (result.empty() ? "" : "; ") + rows.text(0);
        }
        // A connection that stays open gives its map and cache back, and is no longer interrupted.
        sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
        db.exec("PRAGMA mmap_size=0; PRAGMA cache_size=-2000");
        return result;
    } catch (const DbError& error) {
        // An interrupt caused by a cancel request turns into a Cancelled error. Any other failure
        // becomes the check's result text, so callers report it as damage.
        stopIfCancelled(options);
        return error.what();
    }
}

std::string runCheck(const fs::path& file, const char* pragma, const CallOptions& options) {
    try {
        // A file that cannot be opened is caught below and reported as a failed check, not passed
        // up.
        sqlite::Database db(file, sqlite::Database::Mode::ReadOnly);
        return runCheck(db, pragma, options);
    } catch (const DbError& error) {
        stopIfCancelled(options);
        return error.what();
    }
}
} // namespace

void requireIntact(const fs::path& file, std::string_view what, const CallOptions& options) {
    const std::string check = runCheck(file, "PRAGMA integrity_check", options);
    if (check != "ok")
        throw DbError("the " + std::string(what) + " " + file.string() + " is damaged: " + check,
                      DbErrorKind::Damaged);
}

namespace {
void requireQuickCheckOk(const std::string& check, std::string_view what, const std::string& shownAs) {
    if (check != "ok")
        throw DbError("the " + std::string(what) + " " + shownAs + " is damaged: " + check,
                      DbErrorKind::Damaged);
}
} // namespace

void requireQuickCheck(sqlite::Database& db, std::string_view what, const std::string& shownAs,
                       const CallOptions& options) {
    requireQuickCheckOk(runCheck(db, "PRAGMA quick_check", options), what, shownAs);
}

void requireQuickCheck(const fs::path& file, std::string_view what, const std::string& shownAs,
                       const CallOptions& options) {
    requireQuickCheckOk(runCheck(file, "PRAGMA quick_check", options), what, shownAs);
}

std::vector<TableFile> verifyDatabase(const fs::path& dictionaryFile, const CallOptions& options) {
    // The dictionary is checked whole before its table list is read, so a damaged dictionary fails
    // before any table file is opened.
    requireIntact(dictionaryFile, "data dictionary", options);
    const std::vector<TableFile> tables = listedTables(dictionaryFile);
    // The checks read every page and index; one thread per core keeps the cores busy.
    inParallel(tables.size(), [&](size_t i) { requireIntact(tables[i].file, "table file", options); });
    return tables;
}

fsutil::FileLock lockFolder(const fsutil::CheckedPath& folder, bool exclusive, const std::string& refusal) {
    fsutil::FileLock lock;
    try {
        lock = fsutil::lockFolder(folder, exclusive);
    } catch (const std::system_error& error) {
        throw DbError("cannot open the folder " + folder.string() + ": " + error.what(),
                      error.code().value() == EPERM ? DbErrorKind::Damaged : DbErrorKind::Io);
    }
    // An empty lock means the folder is held by someone else.
    if (!lock) throw DbError(refusal, DbErrorKind::Busy);
    return lock;
}

void createFolder(const fsutil::CheckedPath& folder) {
    const int error = fsutil::io::makeFolders(folder.native());
    std::error_code ec;
    // makeFolders can succeed while the path is not a folder. That case is reported as a file of
    // that name existing.
    if (error != 0 || !fs::is_directory(folder.native(), ec))
        throw DbError("cannot create the folder " + folder.string() + ": " +
                          (error != 0 ? std::system_category().message(error) : "a file of that name exists"),
                      DbErrorKind::Io);
}

void stopIfCancelled(const CallOptions& options) {
    if (options.cancel && options.cancel->load()) throw DbError("stopped on request", DbErrorKind::Cancelled);
}

void inParallel(size_t count, const std::function<void(size_t)>& work) {
    fsutil::runInParallel(count, 0, work);
}

WorkQueue::WorkQueue(unsigned threads) {
    for (unsigned t = 0; t < threads; ++t)
        threads_.emplace_back([this] { drain(true); });
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Work not yet started is dropped here. Work that is already running holds no lock, so it
        // goes on until it finishes.
        queue_.clear();
    }
    changed_.notify_all();
    // Destroying each std::jthread joins it, so the destructor returns only after all running work
    // has ended.
    threads_.clear(); // joins
}

void WorkQueue::submit(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    changed_.notify_one();
}

void WorkQueue::drain(bool untilStopped) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // When the caller drains, !untilStopped makes the predicate true at once, so the caller
        // never blocks here.
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty() || !untilStopped; });
        if (queue_.empty()) {
            if (!untilStopped || stopping_) return;
            continue;
        }
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        // The lock is released while the work runs, so other threads can take and submit work
        // meanwhile.
        lock.unlock();
        try {
            work();
        } catch (...) {
            lock.lock();
            // Only the first failure is kept, and later ones are dropped.
            if (!failure_) failure_ = std::current_exception();
            lock.unlock();
        }
        lock.lock();
        --running_;
        // notify_all wakes wait(), which is watching running_ reach zero, as well as the idle
        // threads.
        changed_.notify_all();
    }
}

void WorkQueue::wait() {
    // The caller first runs queued work itself, then waits below for the work still running on
    // other threads.
    drain(false);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
    // std::exchange clears the stored failure, so a later wait() does not rethrow it again.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

} // namespace dbserver::files
