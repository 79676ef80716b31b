#include "dbserver/internal/Procedures.h"

#include "dbserver/DbError.h"
#include "dbserver/StatementText.h"
#include "dbserver/internal/DatabaseFiles.h"
#include "dbserver/internal/Dictionary.h"
#include "dbserver/internal/Manifest.h"
#include "dbserver/internal/Sqlite.h"
#include "fsutil/FileSetSwap.h"
#include "fsutil/Io.h"
#include "fsutil/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace dbserver::procedures {
namespace {

namespace fs = std::filesystem;
using files::kSideFileSuffixes;
using files::TableFile;

constexpr std::uint64_t kWritebackStep = 8 << 20;

struct CopyJob {
    CopyJob(fs::path from, fs::path to) : source(std::move(from)), target(std::move(to)) {}
    fs::path source;
    fs::path target;
    std::string hash; // of the copied bytes, filled in by the copy
    std::uint64_t size = 0;
    fsutil::Fd unflushed; // the copy, written but not yet flushed
};

// The bytes of a call, counted as they are copied, for its progress.
class Progress {
  public:
    Progress(const CallOptions& options, std::uint64_t total) : options_(options), total_(total) {}
    void add(const std::string& step, std::uint64_t bytes) {
        files::stopIfCancelled(options_);
        const std::uint64_t done = done_ += bytes;
        if (options_.progress) options_.progress({step, done, total_});
    }

  private:
    const CallOptions& options_;
    std::uint64_t total_;
    std::atomic<std::uint64_t> done_ = 0;
};

std::uint64_t sizeOf(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

std::unique_ptr<sqlite::Database> openReader(const fs::path& file) {
    try {
        // Read-write so that a hot journal left by a crashed writer can be rolled back first.
        return std::make_unique<sqlite::Database>(file, sqlite::Database::Mode::ReadWrite);
    } catch (const DbError&) {
        return std::make_unique<sqlite::Database>(file, sqlite::Database::Mode::ReadOnly);
    }
}

bool isWal(sqlite::Database& db) {
    auto mode = db.prepare("PRAGMA journal_mode");
    return mode.step() && fsutil::equalsIgnoringCase(mode.text(0), "wal");
}

std::uint64_t sourceBytes(const std::vector<CopyJob>& jobs) {
    std::uint64_t total = 0;
    for (const auto& job : jobs)
        total += sizeOf(job.source);
    return total;
}

std::string stepOf(const CopyJob& job) {
    return "copying " + job.source.filename().string();
}

DbError copyFailure(const CopyJob& job, int error) {
    return DbError("cannot copy " + job.source.string() + " to " + job.target.string() + ": " +
                       std::strerror(error),
                   DbErrorKind::Io);
}

// Copies a file's bytes, hashing them on the way; the copy is left open for flushCopy.
void copyBytes(CopyJob& job, Progress& progress) {
    const fs::path& source = job.source;
    const fs::path& target = job.target;
    const fsutil::Fd in = fsutil::io::openForReading(source);
    if (!in) throw DbError("cannot read " + source.string() + ": " + std::strerror(errno), DbErrorKind::Io);
    fsutil::Fd out = fsutil::io::createExclusive(target);
    if (!out) throw DbError("cannot write " + target.string() + ": " + std::strerror(errno), DbErrorKind::Io);
    manifest::Hasher hasher;
    job.size = 0;
    const std::string step = stepOf(job);
    std::uint64_t handedToDisk = 0;
    const int error = fsutil::io::copyAll(in.get(), out.get(), [&](const void* data, size_t size) {
        // What was written before this block goes to the disk meanwhile: the flush has less to wait for.
        if (job.size - handedToDisk >= kWritebackStep) {
            fsutil::io::startWriteback(out.get(), static_cast<off_t>(handedToDisk),
                                       static_cast<off_t>(job.size - handedToDisk));
            handedToDisk = job.size;
        }
        hasher.update(data, size);
        job.size += size;
        progress.add(step, size);
    });
    job.hash = hasher.hex();
    if (error != 0) throw copyFailure(job, error);
    job.unflushed = std::move(out);
}

// Flushes a copy to the disk and closes it.
void flushCopy(CopyJob& job) {
    if (!job.unflushed) return;
    int error = fsutil::io::sync(job.unflushed.get());
    if (const int closed = job.unflushed.close(); error == 0) error = closed;
    if (error != 0) throw copyFailure(job, error);
}

// A WAL database goes through SQLite's backup, a thousand pages at a time so a stop request is heard.
void copyWithBackupApi(sqlite::Database& reader, CopyJob& job, Progress& progress) {
    {
        sqlite::Database target(job.target, sqlite::Database::Mode::Create);
        target.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
        sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", reader.handle(), "main");
        if (!backup) target.fail("cannot write");
        int rc;
        while ((rc = sqlite3_backup_step(backup, 1000)) == SQLITE_OK) {
            try {
                progress.add(stepOf(job), 0);
            } catch (...) {
                sqlite3_backup_finish(backup);
                throw;
            }
        }
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) target.fail("cannot write");
    }
    ::chmod(job.target.c_str(), 0600);
    const fsutil::Fd fd = fsutil::io::openForWriting(job.target);
    if (!fd || fsutil::io::sync(fd.get()) != 0)
        throw DbError("cannot flush " + job.target.string() + ": " + std::strerror(errno), DbErrorKind::Io);
    job.hash = manifest::hashFile(job.target);
    job.size = sizeOf(job.target);
    progress.add(stepOf(job), job.size);
}

// Every source read-locked as of one moment. All files are read-locked before the first page is copied;
// while that happens, a write lock on each WAL database holds its writers back, as a WAL reader would not.
// So a writer's transaction, even one across several files, lands either wholly before the copy or wholly
// after.
class Snapshot {
  public:
    explicit Snapshot(const std::vector<CopyJob>& jobs) {
        std::vector<std::unique_ptr<sqlite::Database>> blockers;
        std::vector<sqlite::Transaction> writes;
        for (const auto& job : jobs) {
            readers_.push_back(openReader(job.source));
            if (isWal(*readers_.back())) {
                blockers.push_back(
                    std::make_unique<sqlite::Database>(job.source, sqlite::Database::Mode::ReadWrite));
                writes.emplace_back(*blockers.back(), "BEGIN IMMEDIATE");
            }
        }
        for (auto& reader : readers_) {
            reads_.emplace_back(*reader);
            reader->prepare("SELECT count(*) FROM sqlite_master").step();
        }
        for (auto& reader : readers_)
            wal_.push_back(isWal(*reader));
    }
    // While the read lock is held, a rollback-journal database file is exactly its committed state, so its
    // bytes can be copied as they are, and its reader is free for another thread meanwhile; a WAL database
    // goes through SQLite's backup.
    bool needsBackupApi(size_t i) const { return wal_[i]; }
    sqlite::Database& reader(size_t i) { return *readers_[i]; }

  private:
    std::vector<std::unique_ptr<sqlite::Database>> readers_;
    std::vector<sqlite::Transaction> reads_; // ended before their databases close
    std::vector<char> wal_;
};

// Sends a file's bytes to a sink, hashing them on the way.
void streamFile(const fs::path& file, const std::string& name, ImageSink& sink, Progress& progress,
                manifest::Manifest& list) {
    const std::string step = "sending " + name;
    std::uint64_t size = 0;
    const std::string hash = manifest::streamFile(
        file, 1 << 20,
        [&](std::uint64_t total) {
            size = total;
            sink.begin(name, size);
        },
        [&](const char* data, size_t n) {
            sink.write(data, n);
            progress.add(step, n);
        });
    sink.end(hash);
    list.files.push_back({name, size, hash});
}

// Copies every source as of one moment (Snapshot), the largest first; each copy is flushed on another
// thread while the next is copied. `check`, when given, reads each file beside the copying, before the
// snapshot's locks are let go: a rollback-journal source through its reader, so that the check reads the
// very bytes that are copied, a WAL source's copy once SQLite's backup has written it.
void copyAndFlush(std::vector<CopyJob>& jobs, Progress& progress,
                  const std::function<void(const CopyJob&, sqlite::Database&)>& check = {}) {
    Snapshot snapshot(jobs);
    files::WorkQueue flushes(1), checks(2); // ended before the snapshot's connections close
    std::vector<size_t> order(jobs.size());
    std::vector<std::uint64_t> sizes(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        order[i] = i;
        sizes[i] = sizeOf(jobs[i].source);
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    if (check)
        for (const size_t i : order)
            if (!snapshot.needsBackupApi(i)) checks.submit([&, i] { check(jobs[i], snapshot.reader(i)); });
    for (const size_t i : order) {
        if (!snapshot.needsBackupApi(i)) {
            copyBytes(jobs[i], progress);
            flushes.submit([&, i] { flushCopy(jobs[i]); });
            continue;
        }
        copyWithBackupApi(snapshot.reader(i), jobs[i], progress);
        if (check)
            checks.submit([&, i] {
                sqlite::Database copy(jobs[i].target, sqlite::Database::Mode::ReadOnly);
                check(jobs[i], copy);
            });
    }
    flushes.wait();
    checks.wait();
}

void requireAdmin(const LocalSession& session, std::string_view procedure) {
    if (session.kind() != SessionKind::Dictionary)
        throw DbError(std::string(procedure) +
                      " needs a data dictionary connection, not the folder connection " +
                      session.connectPath());
    if (!fsutil::equalsIgnoringCase(session.user(), dictionary::kAdminUser))
        throw DbError(std::string(procedure) + " may be run by " + std::string(dictionary::kAdminUser) +
                      " only, not by " + session.user());
}

// Checks the count and kinds of the arguments; the last is the options, NULL or a string of option words,
// and the words it holds are returned.
std::set<std::string> requireArguments(const Arguments& arguments, size_t count, std::string_view procedure,
                                       std::string_view signature, const std::set<std::string>& known) {
    bool valid = arguments.size() == count;
    for (size_t i = 0; valid && i + 1 < count; ++i)
        valid = arguments[i].has_value();
    if (!valid) throw DbError(std::string(procedure) + " takes " + std::string(signature));
    std::set<std::string> words;
    if (arguments.back()) {
        std::istringstream text(*arguments.back());
        for (std::string word; text >> word;) {
            if (!known.count(fsutil::toUpper(word)))
                throw DbError(std::string(procedure) + ": unknown options '" + *arguments.back() + "'");
            words.insert(fsutil::toUpper(word));
        }
    }
    return words;
}

std::string lockRefusal(const fsutil::CheckedPath& folder) {
    return "the folder " + folder.string() +
           " is in use: a database in it is open by another connection, or another backup, restore or "
           "extraction runs there";
}

// Writes a small file into the staging folder and flushes it.
void writeStaged(const fs::path& file, const std::string& text) {
    fsutil::Fd fd = fsutil::io::createExclusive(file);
    if (!fd) throw DbError("cannot write " + file.string() + ": " + std::strerror(errno), DbErrorKind::Io);
    int error = fsutil::io::writeAll(fd.get(), text.data(), text.size());
    if (error == 0) error = fsutil::io::sync(fd.get());
    if (const int closed = fd.close(); error == 0) error = closed;
    if (error != 0)
        throw DbError("cannot write " + file.string() + ": " + std::strerror(error), DbErrorKind::Io);
}

bool endsWithIgnoringCase(std::string_view text, std::string_view end) {
    return text.size() >= end.size() &&
           fsutil::equalsIgnoringCase(text.substr(text.size() - end.size()), end);
}

// Writes an image of the session's database into `folder`, swapped in whole once every file is copied and
// checked.
void backupInto(LocalSession& session, const fsutil::CheckedPath& folder, const CallOptions& options) {
    files::createFolder(folder);
    if (folder == session.folder())
        throw DbError("the folder " + folder.string() +
                      " holds the database itself; a backup image needs a folder of its own");
    const fsutil::FileLock lock = files::lockFolder(folder, true, lockRefusal(folder));
    fsutil::FileSetSwap swap(folder);
    std::vector<CopyJob> jobs;
    std::set<std::string> placed;
    const auto add = [&](const fs::path& source) {
        const std::string name = source.filename().string();
        jobs.push_back({source, swap.stage(name)});
        placed.insert(name);
    };
    for (const auto& table : files::listedTables(session.location().native()))
        add(table.file);
    const std::string dictionaryName = session.location().fileName();
    add(session.location().native());
    Progress progress(options, sourceBytes(jobs));
    // A damaged live database must never replace the last good image: each file gets SQLite's quick check,
    // of the very bytes the copy reads.
    copyAndFlush(jobs, progress, [&](const CopyJob& job, sqlite::Database& view) {
        try {
            files::requireQuickCheck(view, "database file", job.source.string(), options);
        } catch (const DbError& error) {
            if (error.kind() == DbErrorKind::Cancelled) throw;
            throw DbError(std::string(error.what()) + "; the image in " + folder.string() +
                              " was kept as it was",
                          DbErrorKind::Damaged);
        }
    });
    manifest::Manifest list{dictionaryName, manifest::utcNow(), {}};
    for (const auto& job : jobs)
        list.files.push_back({job.source.filename().string(), job.size, job.hash});
    const std::string manifestName = manifest::fileName(dictionaryName);
    writeStaged(swap.stage(manifestName), manifest::text(list));
    placed.insert(manifestName);
    // One folder holds one image: the files of any other image there go, so none is left beside this one.
    std::error_code ec;
    for (fs::directory_iterator it(folder.native(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!placed.count(name) && isDatabaseFile(name) && fsutil::isPlainName(name) &&
            !fsutil::FileSetSwap::isStagingName(name))
            swap.retire(name);
    }
    files::stopIfCancelled(options);
    swap.commit();
}

DbError notRestorable(std::string_view why, DbErrorKind kind = DbErrorKind::Damaged) {
    return DbError("the image is not restorable: " + std::string(why), kind);
}

const manifest::File* findListed(const manifest::Manifest& list, const std::string& name) {
    for (const auto& file : list.files)
        if (fsutil::equalsIgnoringCase(file.name, name)) return &file;
    return nullptr;
}

DbError changedSinceBackup(const fs::path& file) {
    return DbError("the image file " + file.string() +
                       " does not match the image's manifest: it was changed or damaged after the backup",
                   DbErrorKind::Damaged);
}

// The manifest must list the dictionary and its tables, and nothing else.
void requireListedExactly(const manifest::Manifest& list, const fs::path& dictionaryFile,
                          const std::vector<TableFile>& tables) {
    std::vector<std::string> names{dictionaryFile.filename().string()};
    for (const auto& table : tables)
        names.push_back(table.file.filename().string());
    for (const auto& name : names)
        if (!findListed(list, name))
            throw DbError("the image's manifest does not list its file " +
                          (dictionaryFile.parent_path() / name).string());
    for (const auto& file : list.files)
        if (std::none_of(names.begin(), names.end(),
                         [&](const auto& name) { return fsutil::equalsIgnoringCase(name, file.name); }))
            throw DbError("the image's manifest lists " + file.name + ", which is not a file of the image " +
                          dictionaryFile.string());
    // A file of another size is refused before anything is copied; the hashes are compared as it is.
    for (const auto& name : names) {
        const fs::path file = fsutil::resolveNative(dictionaryFile.parent_path() / name);
        if (sizeOf(file) != findListed(list, name)->size) throw changedSinceBackup(file);
    }
}

// The table files that the other data dictionaries of a folder list, by upper-cased name, with the
// dictionary that lists each.
std::map<std::string, std::string> tablesOfOtherDictionaries(const fs::path& folder,
                                                             const std::string& except) {
    std::map<std::string, std::string> owners;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!endsWithIgnoringCase(name, ".ADD") || fsutil::equalsIgnoringCase(name, except) ||
            !it->is_regular_file(ec))
            continue;
        try {
            sqlite::Database db(it->path(), sqlite::Database::Mode::ReadOnly);
            if (!dictionary::isDictionary(db)) continue;
            for (const auto& table : dictionary::tables(db))
                owners.emplace(fsutil::toUpper(table.file), name);
        } catch (const DbError&) {
            // not a dictionary the server can read: it lists nothing
        }
    }
    return owners;
}

// Gives a staged file the owner, group and mode of the file it replaces, or, for a new one, the folder's
// owner and group: a restore run by another user (the nightly service's) must not take the database away
// from the application that uses it.
void takeOwnership(const fs::path& staged, const fs::path& replaced, const fs::path& folder) {
    struct stat from {};
    const bool replacing = ::lstat(replaced.c_str(), &from) == 0 && S_ISREG(from.st_mode);
    if (!replacing) {
        if (::stat(folder.c_str(), &from) != 0) return;
        from.st_mode = 0600;
    }
    if (::lchown(staged.c_str(), from.st_uid, from.st_gid) != 0) // only root may give a file away
        if (::lchown(staged.c_str(), static_cast<uid_t>(-1), from.st_gid) != 0) {
        }
    ::chmod(staged.c_str(), from.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
}

void restoreInto(LocalSession& session, const fsutil::CheckedPath& source, const std::string& sourcePassword,
                 const std::string& destination, bool force, const CallOptions& options) {
    std::error_code ec;
    if (!fs::is_regular_file(source.native(), ec))
        throw DbError("the source data dictionary " + source.string() + " does not exist",
                      DbErrorKind::NotFound);
    {
        sqlite::Database db(source.native(), sqlite::Database::Mode::ReadOnly);
        if (!dictionary::isDictionary(db)) throw DbError(source.string() + " is not a data dictionary");
        if (!dictionary::checkLogin(db, dictionary::kAdminUser, sourcePassword))
            throw DbError("wrong password for the source data dictionary " + source.string(),
                          DbErrorKind::Login);
    }
    // An image with a manifest is checked by its hashes as it is staged: the backup that wrote the manifest
    // ran SQLite's quick check of those very bytes. One from elsewhere gets the full integrity check first.
    std::optional<manifest::Manifest> imageManifest;
    std::vector<TableFile> tables;
    try {
        imageManifest = manifest::readBeside(source.native());
        if (imageManifest) {
            tables = files::listedTables(source.native());
            requireListedExactly(*imageManifest, source.native(), tables);
        } else {
            tables = files::verifyDatabase(source.native(), options);
        }
    } catch (const DbError& error) {
        if (error.kind() == DbErrorKind::Cancelled) throw;
        throw notRestorable(error.what());
    }

    const fsutil::CheckedPath target = fsutil::CheckedPath::of(destination);
    if (fs::is_directory(fs::symlink_status(target.native())))
        throw DbError("the destination " + destination + " is a folder, not a data dictionary file");
    const fsutil::CheckedPath folder = target.parent();
    files::createFolder(folder);
    // The session's own shared lock would stand in the way when the image lies in the destination folder.
    if (session.folder() == folder) session.releaseFolderLock();
    const fsutil::FileLock lock = files::lockFolder(
        folder, true,
        "the destination database " + destination +
            " is open by another connection, or a backup, restore or extraction runs in its folder");

    const std::string dictionaryName = target.fileName();
    const std::string imageName =
        imageManifest && !imageManifest->dictionary.empty() ? imageManifest->dictionary : source.fileName();
    const fs::path live = fsutil::resolveNative(target.native());
    if (!force && fs::is_regular_file(live, ec) &&
        !fsutil::equalsIgnoringCase(imageName, live.filename().string()))
        throw DbError("the image is of the database " + imageName + ", not of " + live.filename().string() +
                          ", which it would replace; restore it with the option 'FORCE' if that is meant",
                      DbErrorKind::Denied);

    std::set<std::string> placed;
    for (const auto& table : tables)
        placed.insert(table.file.filename().string());
    // A restore beside another database must not take over its tables, which undo could never give back.
    const auto owners = tablesOfOtherDictionaries(folder.native(), live.filename().string());
    for (const auto& name : placed)
        if (const auto owner = owners.find(fsutil::toUpper(name)); owner != owners.end())
            throw DbError("the table file " + name + " in " + folder.string() + " belongs to the database " +
                              owner->second + " there; restoring " + dictionaryName +
                              " into that folder would replace it",
                          DbErrorKind::Denied);

    fsutil::FileSetSwap swap(folder);
    swap.keepReplacedIn(preRestoreFolderName(dictionaryName));
    std::vector<CopyJob> jobs;
    for (const auto& table : tables)
        jobs.push_back({table.file, swap.stage(table.file.filename().string())});
    jobs.push_back({source.native(), swap.stage(dictionaryName)});
    placed.insert(dictionaryName);
    // The whole old database goes aside, and with it any file whose name differs from a new one in case
    // only, which the program's name rules would otherwise mistake for it.
    std::vector<std::string> retired =
        fs::exists(live) ? files::databaseFileNames(live) : std::vector<std::string>{};
    for (const auto& name : placed) {
        const fs::path existing = fsutil::resolveNative(folder.native() / name);
        if (existing.filename() != name) retired.push_back(existing.filename().string());
        for (const char* suffix : kSideFileSuffixes)
            retired.push_back(name + suffix);
    }
    for (const auto& name : std::set<std::string>(retired.begin(), retired.end()))
        if (!placed.count(name) && fsutil::isPlainName(name)) swap.retire(name);
    Progress progress(options, sourceBytes(jobs));
    copyAndFlush(jobs, progress);
    try {
        if (imageManifest) {
            for (const auto& job : jobs) {
                const manifest::File& listed = *findListed(*imageManifest, job.source.filename().string());
                if (listed.size != job.size || listed.hash != job.hash) throw changedSinceBackup(job.source);
            }
        }
    } catch (const DbError& error) {
        if (error.kind() == DbErrorKind::Cancelled) throw;
        throw notRestorable(error.what());
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        const std::string name = i + 1 < jobs.size() ? jobs[i].source.filename().string() : dictionaryName;
        takeOwnership(jobs[i].target, fsutil::resolveNative(folder.native() / name), folder.native());
    }
    files::stopIfCancelled(options);
    swap.commit();
}

template <typename Work>
void reportFailures(std::string_view procedure, const std::string& path, Work&& work) {
    try {
        work();
    } catch (const DbError& error) {
        throw DbError(std::string(procedure) + ": ", error); // the procedure's name, once
    } catch (const std::system_error& error) {
        const int code = error.code().value();
        throw DbError(std::string(procedure) + " failed for " + path + ": " + error.what(),
                      code == EXDEV || code == EPERM ? DbErrorKind::Denied : DbErrorKind::Io);
    } catch (const std::exception& error) {
        throw DbError(std::string(procedure) + " failed for " + path + ": " + error.what());
    }
}

} // namespace

std::string preRestoreFolderName(const std::string& dictionaryName) {
    return dictionaryName + ".pre-restore";
}

ImageInfo describeImage(const fsutil::CheckedPath& dictionaryFile) {
    std::error_code ec;
    if (!fs::is_regular_file(dictionaryFile.native(), ec))
        throw DbError("the image's data dictionary " + dictionaryFile.string() + " does not exist",
                      DbErrorKind::NotFound);
    ImageInfo info;
    if (const auto list = manifest::readBeside(dictionaryFile.native())) {
        info.dictionary = list->dictionary;
        info.hasManifest = true;
        for (const auto& file : list->files)
            info.files.push_back(file.name);
        info.files.push_back(manifest::fileName(dictionaryFile.fileName()));
        return info;
    }
    info.dictionary = dictionaryFile.fileName();
    info.files.push_back(info.dictionary);
    for (const auto& table : files::listedTables(dictionaryFile.native()))
        info.files.push_back(table.file.filename().string());
    return info;
}

void verifyImage(const fsutil::CheckedPath& dictionaryFile) {
    std::error_code ec;
    const fs::path& file = dictionaryFile.native();
    if (!fs::is_regular_file(file, ec))
        throw DbError("the image's data dictionary " + file.string() + " does not exist",
                      DbErrorKind::NotFound);
    const auto list = manifest::readBeside(file);
    if (!list) throw DbError("the image " + file.string() + " has no manifest", DbErrorKind::NotFound);
    const std::vector<TableFile> tables = files::listedTables(file);
    requireListedExactly(*list, file, tables);
    std::vector<fs::path> imageFiles{file};
    for (const auto& table : tables)
        imageFiles.push_back(table.file);
    files::inParallel(imageFiles.size(), [&](size_t i) {
        const manifest::File& listed = *findListed(*list, imageFiles[i].filename().string());
        if (sizeOf(imageFiles[i]) != listed.size || manifest::hashFile(imageFiles[i]) != listed.hash)
            throw changedSinceBackup(imageFiles[i]);
    });
}

bool isDatabaseFile(std::string name) {
    for (const char* suffix : kSideFileSuffixes)
        if (endsWithIgnoringCase(name, suffix)) name.resize(name.size() - std::strlen(suffix));
    return endsWithIgnoringCase(name, ".ADD") || endsWithIgnoringCase(name, ".ADD.manifest") ||
           endsWithIgnoringCase(name, dictionary::kTableExtension);
}

void streamBackup(LocalSession& session, const fsutil::CheckedPath& scratch, ImageSink& sink,
                  const CallOptions& options) {
    requireAdmin(session, "sp_BackupDatabase");
    reportFailures("sp_BackupDatabase", session.connectPath(), [&] {
        std::vector<CopyJob> jobs;
        for (const auto& table : files::listedTables(session.location().native()))
            jobs.push_back({table.file, scratch.native() / table.file.filename()});
        jobs.push_back({session.location().native(), scratch.native() / session.location().fileName()});
        Progress progress(options, sourceBytes(jobs));
        manifest::Manifest list{session.location().fileName(), manifest::utcNow(), {}};
        {
            Snapshot snapshot(jobs);
            for (size_t i = 0; i < jobs.size(); ++i) {
                const std::string name = jobs[i].source.filename().string();
                if (!snapshot.needsBackupApi(i)) {
                    streamFile(jobs[i].source, name, sink, progress, list);
                    continue;
                }
                Progress copying(options, 0);
                copyWithBackupApi(snapshot.reader(i), jobs[i], copying);
                streamFile(jobs[i].target, name, sink, progress, list);
            }
        }
        const std::string text = manifest::text(list);
        sink.begin(manifest::fileName(list.dictionary), text.size());
        sink.write(text.data(), text.size());
        manifest::Hasher hasher;
        hasher.update(text.data(), text.size());
        sink.end(hasher.hex());
    });
}

void backupDatabase(LocalSession& session, const Arguments& arguments, const CallOptions& options) {
    requireAdmin(session, "sp_BackupDatabase");
    requireArguments(arguments, 2, "sp_BackupDatabase", "(destination folder, NULL)", {});
    const std::string& folder = *arguments[0];
    if (folder.empty()) throw DbError("sp_BackupDatabase: the destination folder is empty");
    reportFailures("sp_BackupDatabase", folder,
                   [&] { backupInto(session, fsutil::CheckedPath::of(folder), options); });
}

void restoreDatabase(LocalSession& session, const Arguments& arguments, const CallOptions& options) {
    requireAdmin(session, "sp_RestoreDatabase");
    const auto words = requireArguments(
        arguments, 4, "sp_RestoreDatabase",
        "(source dictionary, source password, destination dictionary, NULL or 'FORCE')", {"FORCE"});
    const std::string& destination = *arguments[2];
    if (destination.empty()) throw DbError("sp_RestoreDatabase: the destination path is empty");
    reportFailures("sp_RestoreDatabase", destination, [&] {
        restoreInto(session, fsutil::CheckedPath::of(*arguments[0]), *arguments[1], destination,
                    words.count("FORCE") > 0, options);
    });
}

void undoRestore(const fsutil::CheckedPath& dictionary, const std::string& user,
                 const std::string& password) {
    const fsutil::CheckedPath copy =
        dictionary.parent().child(preRestoreFolderName(dictionary.fileName())).child(dictionary.fileName());
    if (!fs::is_regular_file(copy.native()))
        throw DbError("undo-restore: " + dictionary.string() + " has no pre-restore copy (" + copy.string() +
                          " does not exist)",
                      DbErrorKind::NotFound);
    auto session = localServer().connect({copy.string(), stLOCAL, user, password});
    session->execute("EXECUTE PROCEDURE sp_RestoreDatabase('" + sqlLiteralBody(copy.string()) + "','" +
                     sqlLiteralBody(password) + "','" + sqlLiteralBody(dictionary.string()) + "', NULL)");
}

} // namespace dbserver::procedures
