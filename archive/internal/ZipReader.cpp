// Reading: each worker reads its entries on a handle of its own, decrypts WinZip AES itself, inflates with
// ISA-L in tiles of about 1 MiB and checks every entry; files are staged and swapped in as a unit.
#include "archive/internal/CentralDirectory.h"
#include "archive/internal/Ordered.h"
#include "archive/internal/PieceInflater.h"
#include "archive/internal/WinZipAes.h"
#include "archive/internal/ZipEngine.h"
#include "archive/internal/ZipFile.h"
#include "fsutil/FileSetSwap.h"
#include "fsutil/Paths.h"
#include "fsutil/Utf.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace archive::engine {
namespace {

// An entry left off because another one failed first; never reported.
constexpr std::int32_t kStopped = -1;

struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Where an entry lands inside the folder, as a relative path; empty when its name cannot be placed there
// safely.
std::optional<std::string> placeEntry(std::string name, bool preservePaths) {
    std::replace(name.begin(), name.end(), '\\', '/');
    std::vector<std::string> parts;
    for (size_t start = 0; start <= name.size();) {
        const size_t end = std::min(name.find('/', start), name.size());
        std::string part = name.substr(start, end - start);
        start = end + 1;
        if (parts.empty() && part.size() >= 2 && part[1] == ':') part = part.substr(2); // a drive
        if (part.empty() || part == ".") continue;
        parts.push_back(part);
    }
    if (parts.empty()) return std::nullopt;
    if (!preservePaths) parts.erase(parts.begin(), parts.end() - 1);
    std::string path;
    for (const auto& part : parts) {
        if (part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
        path += (path.empty() ? "" : "/") + part;
    }
    return path;
}

// The mode an extracted file gets: the Unix permissions the zip stores, without set-id and sticky bits, and
// with group and others allowed no more than the owner. A zip that stores none (made on Windows, say) gives
// the owner alone read and write, or read when the DOS read-only attribute is set.
mode_t extractedMode(const CentralEntry& entry) {
    const auto stored = entry.unixMode();
    if (!stored) return (entry.externalAttributes & 1) ? 0400 : 0600;
    const mode_t permissions = *stored & 0777;
    const mode_t owner = (permissions >> 6) & 7;
    return (permissions & 0700) | ((((permissions >> 3) & 7) & owner) << 3) | (permissions & owner);
}

// Makes a folder and those above it that are missing, recording the ones it made.
Outcome makeFolders(const fs::path& folder, std::vector<fs::path>* made) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return {result::CannotWriteFile, folder.string() + " is not a folder"};
    }
    if (folder.has_parent_path() && folder.parent_path() != folder)
        if (Outcome parent = makeFolders(folder.parent_path(), made); !parent.ok()) return parent;
    if (const int error = fsutil::io::makeFolder(folder, 0777); error != 0 && error != EEXIST)
        return systemFailure(error, "make the folder", folder, result::CannotWriteFile);
    if (made) made->push_back(folder);
    return {};
}

// How an entry's stored bytes become its plain ones.
enum class Coding { Store, Deflate, BZip2, Libzip };

Coding codingOf(zip_uint16_t method) {
    switch (method) {
    case ZIP_CM_STORE:
        return Coding::Store;
    case ZIP_CM_DEFLATE:
        return Coding::Deflate;
    case ZIP_CM_BZIP2:
        return Coding::BZip2;
    default:
        return Coding::Libzip;
    }
}

// What a worker keeps from entry to entry: buffers and the inflater's state.
struct Scratch {
    explicit Scratch(size_t tileSize) : tile(tileSize), raw(tileSize), plain(tileSize) {}
    size_t tile;
    Buffer raw, plain;
    std::vector<Buffer> ahead; // for the tiles read ahead of a large entry's inflation
    std::unique_ptr<inflate_state> inflater = std::make_unique<inflate_state>();
};

// One entry's decompression: stored bytes in, plain bytes out through `emit`, a tile at a time.
class Decoder {
  public:
    using Emit = std::function<Outcome(const std::uint8_t*, size_t)>;
    using Damaged = std::function<Outcome(const std::string&)>;

    Decoder(Coding coding, Scratch& scratch) : coding_(coding), scratch_(scratch) {
        if (coding_ == Coding::Deflate) {
            isal_inflate_init(scratch_.inflater.get());
            scratch_.inflater->crc_flag = ISAL_DEFLATE;
        } else if (coding_ == Coding::BZip2) {
            const int rc = BZ2_bzDecompressInit(&bzip_, 0, 0);
            if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
            if (rc != BZ_OK) throw std::runtime_error("libbz2 cannot start");
            bzipReady_ = true;
        }
        finished_ = coding_ == Coding::Store;
    }
    ~Decoder() {
        if (bzipReady_) BZ2_bzDecompressEnd(&bzip_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool finished() const { return finished_; }

    Outcome feed(std::uint8_t* data, size_t size, const Emit& emit, const Damaged& damaged) {
        if (coding_ == Coding::Store) return emit(data, size);
        if (finished_) return damaged("bytes follow the end of its compressed data");
        return coding_ == Coding::Deflate ? inflate(data, size, emit, damaged)
                                          : bunzip(data, size, emit, damaged);
    }

  private:
    Outcome inflate(std::uint8_t* data, size_t size, const Emit& emit, const Damaged& damaged) {
        return inflateInOrder(*scratch_.inflater, data, size, {scratch_.plain.data(), scratch_.tile},
                              finished_, emit, damaged);
    }

    Outcome bunzip(std::uint8_t* data, size_t size, const Emit& emit, const Damaged& damaged) {
        bzip_.next_in = reinterpret_cast<char*>(data);
        bzip_.avail_in = static_cast<unsigned>(size);
        do {
            bzip_.next_out = reinterpret_cast<char*>(scratch_.plain.data());
            bzip_.avail_out = static_cast<unsigned>(scratch_.tile);
            const int rc = BZ2_bzDecompress(&bzip_);
            if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
            if (rc != BZ_OK && rc != BZ_STREAM_END) return damaged("its compressed data are invalid");
            if (Outcome written = emit(scratch_.plain.data(), scratch_.tile - bzip_.avail_out); !written.ok())
                return written;
            finished_ = rc == BZ_STREAM_END;
        } while (!finished_ && (bzip_.avail_in > 0 || bzip_.avail_out == 0));
        if (finished_ && bzip_.avail_in > 0) return damaged("bytes follow the end of its compressed data");
        return {};
    }

    Coding coding_;
    Scratch& scratch_;
    bz_stream bzip_{};
    bool bzipReady_ = false;
    bool finished_ = false;
};

// Tiles made on a thread of their own, a few ahead of the one who takes them in order, so that reading and
// decrypting an entry run beside its inflation. make(buffer) fills a buffer and returns its size, 0 at the
// end, or a failure; nothing more is made after either, nor after it throws.
class TilesAhead {
  public:
    struct Tile {
        const Buffer* bytes = nullptr;
        size_t size = 0;
        Outcome failure;
    };
    using Make = std::function<Tile(Buffer&)>;

    // Fills the caller's buffers, which it keeps from entry to entry: no pages to clear and map anew.
    TilesAhead(std::vector<Buffer>& buffers, Make make) : make_(std::move(make)), buffers_(buffers) {
        for (size_t i = 0; i < buffers_.size(); ++i)
            free_.push_back(i);
        made_.resize(buffers_.size());
        thrown_.resize(buffers_.size());
        maker_ = std::jthread([this] { run(); });
    }
    ~TilesAhead() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }
    TilesAhead(const TilesAhead&) = delete;
    TilesAhead& operator=(const TilesAhead&) = delete;

    // The next tile, waited for; the tile taken before goes back to be filled again. What make() threw is
    // thrown here.
    Tile take() {
        std::unique_lock lock(mutex_);
        if (held_) free_.push_back(*held_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !filled_.empty(); });
        held_ = filled_.front();
        filled_.pop_front();
        if (thrown_[*held_]) std::rethrow_exception(thrown_[*held_]);
        return made_[*held_];
    }

  private:
    void run() {
        for (;;) {
            size_t i;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
                if (stopping_) return;
                i = free_.front();
                free_.pop_front();
            }
            Tile tile;
            std::exception_ptr thrown;
            try {
                tile = make_(buffers_[i]);
            } catch (...) {
                thrown = std::current_exception();
            }
            tile.bytes = &buffers_[i];
            const bool last = tile.size == 0 || !tile.failure.ok() || thrown;
            {
                std::lock_guard lock(mutex_);
                made_[i] = std::move(tile);
                thrown_[i] = thrown;
                filled_.push_back(i);
            }
            changed_.notify_all();
            if (last) return;
        }
    }

    Make make_;
    std::vector<Buffer>& buffers_;
    std::vector<Tile> made_;
    std::vector<std::exception_ptr> thrown_;
    std::deque<size_t> free_, filled_;
    std::optional<size_t> held_;
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::jthread maker_; // last: it stops before the rest goes
};

struct Planned {
    zip_uint64_t index = 0;
    std::string name;
    const CentralEntry* central = nullptr;
    zip_stat_t st{};
    std::optional<fs::path> staged; // where the extracted file is written until every entry has passed
    fs::path target;                // where it goes
    mode_t mode = 0600;
    std::pair<dev_t, ino_t> identity{};
    std::atomic<std::uint64_t> processed = 0;
    Outcome outcome;
};

// Reads the entries in worker threads, each on its own handle of the archive so that decryption runs in
// parallel too; the calling thread raises the status events in entry order.
// What a worker keeps from entry to entry: its own handle of the archive, so that decryption and inflation
// run in parallel, and its buffers.
struct Worker {
    Outcome opened;
    OpenZip za;
    Scratch scratch;
};

class Reader {
  public:
    Reader(const fs::path& zipPath, zip_t* za, const std::vector<CentralEntry>& directory,
           const ReadOptions& options)
        : zipPath_(zipPath), za_(za), directory_(directory), options_(options) {}

    Outcome run() {
        if (options_.targetFolder) {
            try {
                const auto folder = fsutil::CheckedPath::ofNative(*options_.targetFolder);
                fsutil::removeStaleFiles(*options_.targetFolder, [](std::string_view name) {
                    return fsutil::wildcardMatch("TEMP_*.part", name); // part files of older versions
                });
                swap_.emplace(folder);
            } catch (const std::system_error& error) {
                return {writeFailure(error.code().value()), error.what()};
            }
        }
        if (Outcome planned = plan(); !planned.ok()) return planned;
        try {
            const unsigned workers = static_cast<unsigned>(
                std::min<size_t>(workerCount(options_.limits), std::max<size_t>(entries_.size(), 1)));
            std::vector<std::optional<Worker>> kept(workers); // each touched by its worker only
            OrderedWork<Outcome> work(
                entries_.size(), workers, {2 * size_t{workers} + 2, UINT64_MAX},
                [&](size_t i, unsigned worker) { return readOne(*entries_[i], kept[worker]); },
                [](size_t) { return 1; });
            report(work);
        } catch (const std::system_error& error) {
            return {codeForError(error.code().value(), result::OutOfMemory),
                    std::string("cannot start a worker thread: ") + error.what()};
        }
        for (const auto& entry : entries_)
            if (!entry->outcome.ok() && entry->outcome.code != kStopped) return entry->outcome;
        if (cancelled(options_.abort)) return result::Cancelled;
        if (!swap_) return {};
        return place();
    }

  private:
    // Every entry's place is settled before anything is written: an unsafe name, a link, two entries for
    // one file, or (when replacing is off) an existing file refuse the whole extraction.
    Outcome plan() {
        const zip_int64_t count = zip_get_num_entries(za_, 0);
        std::optional<Outcome> unsafe, duplicate, exists;
        std::set<std::string> targets;
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            auto entry = std::make_unique<Planned>();
            entry->index = i;
            entry->central = &directory_[i];
            entry->name = entry->central->name;
            if (zip_stat_index(za_, i, 0, &entry->st) != 0)
                return {result::DamagedArchive, "the archive's directory is damaged at the entry " +
                                                    entry->name + ": " + zipErrorText(zip_get_error(za_))};
            if (entry->central->isFolder()) {
                if (entry->st.size > 0)
                    return {result::DamagedArchive, "the entry " + entry->name +
                                                        " is marked as a folder but holds " +
                                                        std::to_string(entry->st.size) + " bytes"};
                if (swap_ && options_.preservePaths)
                    if (Outcome folder = planFolder(*entry); !folder.ok() && !unsafe) unsafe = folder;
                continue;
            }
            if (Outcome supported = supportedEntry(*entry); !supported.ok()) return supported;
            if (swap_) {
                const auto relative = placeEntry(entry->name, options_.preservePaths);
                if (!relative || entry->central->isSymlink()) {
                    if (!unsafe)
                        unsafe = Outcome(
                            result::UnsafeEntryName,
                            "the entry " + entry->name +
                                (relative ? " is a symbolic link" : " would land outside the folder"));
                    continue;
                }
                const fs::path folder =
                    fsutil::resolveNative(*options_.targetFolder / fs::path(*relative).parent_path());
                const std::string fileName = fs::path(*relative).filename().string();
                entry->target = folder / fileName;
                const std::string placed =
                    entry->target.lexically_relative(*options_.targetFolder).generic_string();
                // Names that differ in case only are one file where the program's name rules apply.
                if (!targets.insert(fsutil::toUpper(placed)).second && !duplicate)
                    duplicate = Outcome(result::DuplicateName, "two entries of the zip file would both be " +
                                                                   entry->target.string());
                const std::vector<std::string> present = namesLike(folder, fileName);
                if (skipped(present.empty() ? std::nullopt : std::optional(folder / present.front()),
                            entry->st))
                    continue;
                if (!present.empty() && !options_.replaceExisting && !exists)
                    exists = Outcome(result::TargetExists, (folder / present.front()).string());
                try {
                    entry->staged = swap_->stage(placed);
                } catch (const std::invalid_argument&) { // a name the program keeps for its own staging
                    if (!unsafe)
                        unsafe =
                            Outcome(result::UnsafeEntryName,
                                    "the entry " + entry->name + " has a name the program keeps for itself");
                    continue;
                } catch (const std::system_error& error) {
                    return {writeFailure(error.code().value()), error.what()};
                }
                entry->mode = extractedMode(*entry->central);
                // The old file under another case would be found by a later lookup: it goes in the same swap.
                for (const auto& other : present) {
                    if (other == fileName) continue;
                    const fs::path stale = folder / other;
                    if (!fs::is_regular_file(fs::symlink_status(stale)))
                        return {result::CannotWriteFile, "a folder or link stands where " +
                                                             entry->target.string() +
                                                             " goes: " + stale.string()};
                    swap_->retire(stale.lexically_relative(*options_.targetFolder).generic_string());
                }
            }
            entries_.push_back(std::move(entry));
        }
        if (unsafe) return *unsafe;
        if (duplicate) return *duplicate;
        if (exists) return *exists;
        return {};
    }

    // A folder entry, made before the swap when it does not exist yet.
    Outcome planFolder(const Planned& entry) {
        const auto relative = placeEntry(entry.name, true);
        if (!relative)
            return {result::UnsafeEntryName, "the entry " + entry.name + " would land outside the folder"};
        fs::path at = *options_.targetFolder;
        for (const auto& part : fs::path(*relative)) {
            at = fsutil::resolveNative(at / part);
            struct stat info {};
            if (::lstat(at.c_str(), &info) != 0) break; // made fresh from here on
            if (!S_ISDIR(info.st_mode))
                return {result::CannotWriteFile, "a file or link stands where the folder of the entry " +
                                                     entry.name + " goes: " + at.string()};
        }
        folders_.push_back(fsutil::resolveNative(*options_.targetFolder / *relative));
        return {};
    }

    // The names in `folder` that equal `name` but for case, the exact one first.
    std::vector<std::string> namesLike(const fs::path& folder, const std::string& name) {
        auto [listing, fresh] = listings_.try_emplace(folder);
        if (fresh) {
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                listing->second.push_back(it->path().filename().string());
        }
        std::vector<std::string> found;
        for (const auto& present : listing->second)
            if (fsutil::equalsIgnoringCase(present, name))
                found.insert(present == name ? found.begin() : found.end(), present);
        return found;
    }

    // A method the reader cannot undo refuses the archive, checked here as libzip's own refusal of such an
    // entry leaks what it had set up.
    Outcome supportedEntry(const Planned& entry) const {
        const CentralEntry& central = *entry.central;
        if (codingOf(entry.st.comp_method) == Coding::Libzip &&
            !zip_compression_method_supported(entry.st.comp_method, 0))
            return {result::UnsupportedEntry,
                    "the entry " + entry.name + " is compressed with " + methodName(central.method)};
        if (entry.st.encryption_method != ZIP_EM_NONE &&
            !zip_encryption_method_supported(entry.st.encryption_method, 0))
            return {result::UnsupportedEntry,
                    "the entry " + entry.name + " is encrypted with " + central.encryption()};
        return {};
    }

    bool skipped(const std::optional<fs::path>& existing, const zip_stat_t& st) const {
        if (options_.skipIfExisting && existing) return true;
        if (options_.skipIfNotExisting && !existing) return true;
        if (options_.skipIfOlderDate && existing) {
            struct stat info {};
            if (::stat(existing->c_str(), &info) == 0 && st.mtime < info.st_mtime) return true;
        }
        return false;
    }

    // After every entry passed: the files are on the disk, then swapped in as a unit, then given their modes.
    Outcome place() {
        std::set<fs::path> stagingFolders;
        for (const auto& entry : entries_)
            if (entry->staged) stagingFolders.insert(entry->staged->parent_path());
        for (const auto& folder : stagingFolders)
            if (const int error = fsutil::io::syncFolder(folder); error != 0)
                return systemFailure(error, "flush the folder", folder, result::CannotWriteFile);
        std::vector<fs::path> made;
        const auto unmake = [&] {
            for (auto it = made.rbegin(); it != made.rend(); ++it)
                ::rmdir(it->c_str());
        };
        for (const auto& folder : folders_) {
            if (Outcome madeOk = makeFolders(folder, &made); !madeOk.ok()) {
                unmake();
                return madeOk;
            }
        }
        try {
            swap_->commit();
        } catch (const std::system_error& error) {
            unmake();
            return {writeFailure(error.code().value()), error.what()};
        }
        // Staged files stay the owner's alone until they are in place; the same file only, never one that
        // replaced it meanwhile.
        for (const auto& entry : entries_) {
            if (!entry->staged || entry->mode == 0600) continue;
            const Fd fd(::open(entry->target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            struct stat info {};
            if (fd && ::fstat(fd.get(), &info) == 0 && std::pair(info.st_dev, info.st_ino) == entry->identity)
                ::fchmod(fd.get(), entry->mode);
        }
        return {};
    }

    void status(const Planned& entry, std::uint64_t processed, bool completed) {
        if (options_.status)
            options_.status(entry.name, entry.st.size, entry.st.comp_size, processed, completed);
    }

    void progress() {
        if (!options_.progress) return;
        std::uint64_t done = 0, total = 0;
        for (const auto& entry : entries_) {
            done += std::min(entry->processed.load(), entry->st.size);
            total += entry->st.size;
        }
        options_.progress(done, total);
    }

    // The calling thread's part: each entry's events in order, while the workers read ahead.
    void report(OrderedWork<Outcome>& work) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            Planned& entry = *entries_[i];
            status(entry, 0, false);
            std::uint64_t reported = 0;
            entry.outcome = work.take(i, [&] {
                const std::uint64_t processed = std::min(entry.processed.load(), entry.st.size);
                if (processed > reported && processed < entry.st.size &&
                    progressDue(reported, processed, entry.st.size)) {
                    status(entry, processed, false);
                    reported = processed;
                }
                progress();
            });
            if (!entry.outcome.ok()) {
                failed_ = true;
                if (entry.outcome.code == kStopped) continue; // the failing entry comes later
                return;
            }
            status(entry, entry.st.size, true);
            progress();
        }
    }

    // A worker's part: one entry, on the worker's own handle of the archive, opened on its first entry.
    Outcome readOne(Planned& entry, std::optional<Worker>& worker) {
        if (!worker) {
            try {
                worker.emplace(Worker{
                    {},
                    {},
                    Scratch(static_cast<size_t>(std::max<std::uint64_t>(options_.limits.tileSize, 64)))});
            } catch (const std::bad_alloc&) {
                return {result::OutOfMemory, "while reading the entry " + entry.name};
            }
            worker->za = OpenZip::open(zipPath_, ZIP_RDONLY, worker->opened);
            if (worker->za && !options_.password.empty())
                zip_set_default_password(worker->za.get(), options_.password.c_str());
        }
        if (failed_) return kStopped;
        if (!worker->za) return worker->opened;
        if (cancelled(options_.abort)) return result::Cancelled;
        Outcome outcome = readEntry(worker->za.get(), entry, worker->scratch);
        if (!outcome.ok() && outcome.code != kStopped && worker->za.ioError() != 0)
            outcome =
                systemFailure(worker->za.ioError(), "read", zipPath_, result::DeviceError); // the disk failed
        if (!outcome.ok() && outcome.code != kStopped) failed_ = true;
        return outcome;
    }

    // A failure inside a worker becomes the entry's result; it must never end the program.
    Outcome readEntry(zip_t* za, Planned& entry, Scratch& scratch) {
        try {
            return readStreamed(za, entry, scratch);
        } catch (const std::bad_alloc&) {
            return {result::OutOfMemory, "while reading the entry " + entry.name};
        } catch (const std::exception& error) {
            return {result::UnsupportedEntry,
                    "the entry " + entry.name + " cannot be read here: " + error.what()};
        }
    }

    // The WinZip AES version of an entry (1 or 2), 0 for another kind of entry.
    static int aesVersion(zip_t* za, const Planned& entry) {
        const zip_uint16_t method = entry.st.encryption_method;
        if (method != ZIP_EM_AES_128 && method != ZIP_EM_AES_192 && method != ZIP_EM_AES_256) return 0;
        zip_uint16_t length = 0;
        const zip_uint8_t* field =
            zip_file_extra_field_get_by_id(za, entry.index, 0x9901, 0, &length, ZIP_FL_CENTRAL);
        if (!field) field = zip_file_extra_field_get_by_id(za, entry.index, 0x9901, 0, &length, ZIP_FL_LOCAL);
        return field && length >= 2 && field[0] == 1 && field[1] == 0 ? 1 : 2;
    }

    // What a libzip error means for this entry.
    static Outcome entryFailure(const Planned& entry, zip_error_t* error) {
        const std::int32_t code = codeForZipError(error, result::DamagedArchive);
        switch (code) {
        case result::WrongPassword:
            return {code, "the entry " + entry.name + " does not open with it"};
        case result::PasswordRequired:
            return {code, "the entry " + entry.name + " is encrypted"};
        case result::DamagedArchive:
            return {code, "the entry " + entry.name + " failed its check: " + zipErrorText(error)};
        default:
            return {code, "while reading the entry " + entry.name + ": " + zipErrorText(error)};
        }
    }

    // Every entry streams in tiles of about 1 MiB: stored bytes from libzip, decrypted here when WinZip AES,
    // decompressed here (Deflate by ISA-L, BZip2 by libbz2), checked, and written out. Methods of libzip's
    // alone it decrypts, decompresses and checks itself.
    Outcome readStreamed(zip_t* za, Planned& entry, Scratch& scratch) {
        const zip_stat_t& st = entry.st;
        const Coding coding = codingOf(st.comp_method);
        const bool ours = coding != Coding::Libzip;
        const int version = ours ? aesVersion(za, entry) : 0; // 0: not our AES to undo
        const bool plainOrTraditional =
            st.encryption_method == ZIP_EM_NONE || st.encryption_method == ZIP_EM_TRAD_PKWARE;
        const zip_flags_t flags = version                        ? ZIP_FL_ENCRYPTED
                                  : (plainOrTraditional && ours) ? ZIP_FL_COMPRESSED
                                                                 : 0;
        const Coding decoding = flags != 0 ? coding : Coding::Store; // what we undo of the bytes we read
        const bool raw = flags != 0; // we see the stored bytes, and check them ourselves
        const auto damaged = [&](const std::string& what) {
            return Outcome(result::DamagedArchive, "the entry " + entry.name + " failed its check: " + what);
        };
        std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(za, entry.index, flags));
        if (!file) return entryFailure(entry, zip_get_error(za));
        const auto readSome = [&](std::uint8_t* into, size_t size) -> std::int64_t {
            const zip_int64_t n = zip_fread(file.get(), into, size);
            return n < 0 ? -1 : n;
        };
        std::uint64_t body = version ? st.comp_size : UINT64_MAX; // the bytes to read, past the AES header
        std::optional<aes::EntryCipher> cipher;
        if (version) {
            const int strength = st.encryption_method == ZIP_EM_AES_128   ? 1
                                 : st.encryption_method == ZIP_EM_AES_192 ? 2
                                                                          : 3;
            if (options_.password.empty())
                return {result::PasswordRequired, "the entry " + entry.name + " is encrypted"};
            const size_t header = aes::saltSize(strength) + aes::kVerifierSize;
            if (st.comp_size < aes::overhead(strength))
                return damaged("it is shorter than its encryption header");
            std::uint8_t bytes[32];
            if (readSome(bytes, header) != static_cast<std::int64_t>(header))
                return entryFailure(entry, zip_file_get_error(file.get()));
            cipher = aes::EntryCipher::forReading(options_.password, strength, bytes);
            if (!cipher) return {result::WrongPassword, "the entry " + entry.name + " does not open with it"};
            body = st.comp_size - aes::overhead(strength);
        }

        std::optional<PartFile> out;
        if (entry.staged) {
            out.emplace(*entry.staged, entry.target);
            if (Outcome opened = out->opened(); !opened.ok()) return opened;
        }
        // AE-2 entries are checked by their code alone; the others by their CRC as well.
        const bool checkCrc = raw && version != 2;
        std::uint32_t crc = 0;
        std::uint64_t produced = 0;
        const auto emit = [&](const std::uint8_t* data, size_t size) -> Outcome {
            if (produced + size > st.size) return damaged("it holds more bytes than its header says");
            if (checkCrc) crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, data, size));
            produced += size;
            entry.processed = produced;
            return out ? out->write(data, size) : Outcome();
        };
        // The next tile of stored bytes, decrypted: its size, 0 at the end.
        std::uint64_t consumed = 0;
        const auto nextTile = [&](Buffer& into) -> TilesAhead::Tile {
            if (consumed >= body) return {};
            if (cancelled(options_.abort)) return {nullptr, 0, result::Cancelled};
            if (failed_) return {nullptr, 0, kStopped};
            const std::int64_t n = readSome(
                into.data(), static_cast<size_t>(std::min<std::uint64_t>(scratch.tile, body - consumed)));
            if (n < 0) return {nullptr, 0, entryFailure(entry, zip_file_get_error(file.get()))};
            if (n == 0) {
                if (version) return {nullptr, 0, damaged("its data are shorter than its header says")};
                consumed = body;
                return {};
            }
            consumed += static_cast<std::uint64_t>(n);
            if (cipher) cipher->decrypt(into.data(), static_cast<size_t>(n));
            return {nullptr, static_cast<size_t>(n), {}};
        };
        Decoder decoder(decoding, scratch);
        // An entry of a few tiles or more is read and decrypted ahead, on a thread of its own. A test
        // inflates the stream of a file the writer cut into chunks (one larger than it deflates whole) in
        // pieces on helper threads; an extraction inflates in order, as the threads would only compete with
        // the writing of the file for the cores.
        std::optional<TilesAhead> ahead;
        if (st.comp_size > 2 * scratch.tile) {
            while (scratch.ahead.size() < 3)
                scratch.ahead.emplace_back(scratch.tile);
            ahead.emplace(scratch.ahead, nextTile);
        }
        std::optional<PieceInflater> pieces;
        if (decoding == Coding::Deflate && !out && st.size > options_.limits.wholeBufferLimit &&
            st.comp_size > 4 * scratch.tile)
            pieces.emplace(scratch.tile / 4, 16 * scratch.tile, std::min(workerCount(options_.limits), 4u),
                           emit, damaged);
        for (;;) {
            TilesAhead::Tile tile = ahead ? ahead->take() : nextTile(scratch.raw);
            if (!tile.failure.ok()) return tile.failure;
            if (tile.size == 0) break;
            std::uint8_t* bytes = ahead ? tile.bytes->data() : scratch.raw.data();
            if (Outcome decoded =
                    pieces ? pieces->feed(bytes, tile.size) : decoder.feed(bytes, tile.size, emit, damaged);
                !decoded.ok())
                return decoded;
        }
        ahead.reset();
        if (pieces) {
            if (Outcome ended = pieces->finish(); !ended.ok()) return ended;
            pieces.reset();
        } else if (!decoder.finished()) {
            return damaged("its compressed data end too early");
        }
        if (produced != st.size)
            return damaged("it holds " + std::to_string(produced) + " bytes where its header says " +
                           std::to_string(st.size));
        if (cipher) {
            std::uint8_t code[aes::kCodeSize];
            if (readSome(code, sizeof code) != static_cast<std::int64_t>(sizeof code) ||
                !cipher->codeMatches(code))
                return damaged("its authentication code does not match (the data were changed)");
        }
        if (checkCrc && crc != st.crc) return damaged("its CRC does not match");
        if (!out) return {};
        Outcome finishedFile = out->finish(st.mtime);
        entry.identity = out->identity();
        return finishedFile;
    }

    const fs::path zipPath_;
    zip_t* za_;
    const std::vector<CentralEntry>& directory_;
    const ReadOptions& options_;
    std::vector<std::unique_ptr<Planned>> entries_;
    std::vector<fs::path> folders_; // folder entries, made before the swap
    std::map<fs::path, std::vector<std::string>> listings_;
    std::atomic<bool> failed_ = false;
    std::optional<fsutil::FileTreeSwap> swap_;
};

// Opens the archive after the program's own check of its directory; with libzip's consistency check, and
// without it for a zip that fails only that (bsdtar writes local headers libzip finds inconsistent, and a
// Unicode path field names an entry otherwise than its local header), as every entry is checked by its
// CRC or code anyway.
Outcome openArchive(const fs::path& zipPath, std::vector<CentralEntry>& directory, OpenZip& za) {
    Fd fd = fsutil::io::openForReading(zipPath);
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        const int error = errno;
        return systemFailure(error, "open", zipPath,
                             error == ENOENT ? result::ZipFileNotFound : result::CannotReadFile);
    }
    if (S_ISDIR(info.st_mode)) return {result::NotAZipFile, zipPath.string() + " is a folder"};
    if (Outcome checked =
            readCentralDirectory(fd.get(), zipPath, static_cast<std::uint64_t>(info.st_size), directory);
        !checked.ok())
        return checked;
    Outcome failure;
    za = OpenZip::open(std::move(fd), zipPath, false, ZIP_RDONLY | ZIP_CHECKCONS, failure);
    if (!za && (failure.code == result::DamagedArchive || failure.code == result::NotAZipFile))
        za = OpenZip::open(zipPath, ZIP_RDONLY, failure);
    if (!za) {
        if (failure.code == result::DamagedArchive || failure.code == result::NotAZipFile ||
            failure.code == result::CannotReadFile)
            return {result::DamagedArchive, "the archive's directory is damaged: " + failure.detail};
        return failure;
    }
    if (static_cast<std::uint64_t>(zip_get_num_entries(za.get(), 0)) != directory.size())
        return {result::DamagedArchive,
                "the archive's directory is damaged: it does not list its entries in one way"};
    return {};
}

} // namespace

Outcome readZip(const fs::path& zipPath, const ReadOptions& options) {
    std::vector<CentralEntry> directory;
    OpenZip za;
    if (Outcome opened = openArchive(zipPath, directory, za); !opened.ok()) return opened;
    fsutil::FileLock lock;
    if (options.targetFolder) {
        if (Outcome made = makeFolders(*options.targetFolder, nullptr); !made.ok()) return made;
        // Extraction writes the folder's files: no backup, restore or other extraction may run there
        // meanwhile.
        try {
            lock = fsutil::lockFolder(fsutil::CheckedPath::ofNative(*options.targetFolder), true);
        } catch (const std::system_error& error) {
            return {writeFailure(error.code().value()), error.what()};
        }
        if (!lock) return {result::FolderInUse, options.targetFolder->string()};
    }
    return Reader(zipPath, za.get(), directory, options).run();
}

Outcome listZip(const fs::path& zipPath, std::vector<ZipEntryInfo>& entries) {
    std::vector<CentralEntry> directory;
    OpenZip za;
    if (Outcome opened = openArchive(zipPath, directory, za); !opened.ok()) return opened;
    for (const auto& central : directory) {
        ZipEntryInfo info;
        info.name = fsutil::toUtf16(central.name);
        info.size = central.size;
        info.compressedSize = central.compressedSize;
        info.encrypted = (central.flags & 1) != 0;
        info.method = fsutil::toUtf16(central.encryption());
        entries.push_back(std::move(info));
    }
    return {};
}

} // namespace archive::engine
