/*
 * Backs up files into a repository as one snapshot. backup() collects the files, takes the
 * repository's lock and finds a parent snapshot. Each file then goes through Backup::store, which
 * stores a SQLite database page by page, against the parent's pages where it can, and any other
 * file as content-defined chunks. Blobs are named by their content id, so data the store already
 * holds is counted rather than stored again. The index is written before the snapshot that refers
 * to the blobs.
 */
#include "fsutil/Io.h"
#include "fsutil/Paths.h"
#include "repo/Operations.h"
#include "repo/internal/BlobStore.h"
#include "repo/internal/Chunker.h"
#include "repo/internal/FileHash.h"
#include "repo/internal/Pages.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace repo {
namespace {

namespace fs = std::filesystem;

// One file to back up: where it is read from, and its name in the snapshot, which is the file name
// alone.
struct Source {
    fs::path path;
    std::string name;
};

// The files to back up: a folder's own regular files (the program's TEMP_ files left out), or a file.
std::vector<Source> collect(const std::vector<fs::path>& paths) {
    // Keyed by file name, so the sources come out sorted by name, and two files with one name from
    // different folders are refused.
    std::map<std::string, fs::path> byName;
    const auto addFile = [&](const fs::path& file) {
        const std::string name = file.filename().string();
        if (const auto [at, added] = byName.emplace(name, file); !added)
            throw RepoError(ErrorKind::Other, "two files to back up have the name " + name + ": " +
                                                  at->second.string() + " and " + file.string());
    };
    for (const auto& path : paths) {
        std::error_code ec;
        // symlink_status does not follow links, so a symbolic link, given or found in a folder, is
        // refused rather than backed up as its target.
        const auto status = fs::symlink_status(path, ec);
        if (ec || !fs::exists(status)) throw RepoError(ErrorKind::NotFound, "there is no " + path.string());
        if (fs::is_regular_file(status)) {
            addFile(path);
            continue;
        }
        if (!fs::is_directory(status))
            throw RepoError(ErrorKind::Other, path.string() + " is neither a folder nor a regular file");
        // Only the folder's own entries are listed; subfolders are not entered, and a subfolder is
        // refused as not a regular file.
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().starts_with(fsutil::kTempPrefix)) continue;
            const auto entry = it->symlink_status(ec);
            if (!fs::is_regular_file(entry))
                throw RepoError(ErrorKind::Other,
                                it->path().string() +
                                    " is not a regular file: an image folder holds files only");
            addFile(it->path());
        }
        if (ec) throw RepoError(ErrorKind::Io, "cannot list " + path.string() + ": " + ec.message());
    }
    std::vector<Source> sources;
    for (auto& [name, path] : byName)
        sources.push_back({path, name});
    return sources;
}

// Reads a file through the I/O layer, in pieces.
class FileReader {
  public:
    // The size is taken once, at open; the store steps compare the bytes actually read against it
    // to notice a file that grew or shrank meanwhile.
    explicit FileReader(const fs::path& path) : path_(path), fd_(fsutil::io::openForReading(path)) {
        struct stat info {};
        if (!fd_ || ::fstat(fd_.get(), &info) != 0) fail(errno, "cannot open");
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
    std::uint64_t size() const { return size_; }
    // Fills `into` up to its size or the end; how many bytes came.
    size_t read(std::uint8_t* into, size_t size) {
        size_t got = 0;
        // Loops because a read may return fewer bytes than asked; it stops early only at end of
        // file, so a short result means the file ended.
        while (got < size) {
            const ssize_t n = fsutil::io::read(fd_.get(), into + got, size - got);
            if (n < 0) fail(static_cast<int>(-n), "cannot read");
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        return got;
    }
    // A single positional read that leaves the descriptor's position alone, so pageSizeOf can look
    // at the header before the sequential reads start at offset 0; it may return fewer bytes than
    // asked.
    size_t pread(std::uint8_t* into, size_t size, std::uint64_t offset) {
        const ssize_t n = fsutil::io::pread(fd_.get(), into, size, static_cast<off_t>(offset));
        if (n < 0) fail(static_cast<int>(-n), "cannot read");
        return static_cast<size_t>(n);
    }
    [[noreturn]] void fail(int error, const std::string& what) const {
        throw RepoError(ErrorKind::Io, what + " " + path_.string() + ": " + std::strerror(error));
    }

  private:
    fs::path path_;
    fsutil::Fd fd_;
    std::uint64_t size_ = 0;
};

// The page size of a SQLite file (its header says it at offset 16, big-endian, 1 meaning 65536), or 0 when
// the file is not one whose size is a whole number of its pages.
std::uint32_t pageSizeOf(FileReader& file) {
    std::uint8_t header[100];
    // A file shorter than the 100-byte header, or a short read, counts as not SQLite and is stored
    // as chunks.
    if (file.size() < sizeof header || file.pread(header, sizeof header, 0) != sizeof header) return 0;
    if (std::memcmp(header, "SQLite format 3", 16) != 0) return 0;
    // Example: bytes 0x10 0x00 give 4096; 0x00 0x01 give 1, which stands for 65536 because 65536
    // does not fit in 16 bits.
    std::uint32_t size = static_cast<std::uint32_t>(header[16] << 8 | header[17]);
    if (size == 1) size = 65536;
    // The size must be a power of two from 512 to 65536 and must divide the file size exactly: a
    // 10000-byte file with 4096-byte pages is chunked instead.
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0 || file.size() % size != 0) return 0;
    return size;
}

class Backup {
  public:
    Backup(Repository& repository, BackupStats& stats) : blobs_(repository.blobs()), stats_(stats) {}

    // The parent's entry is used only when its page size is the same, since page indices of
    // different sizes do not line up.
    FileEntry store(const Source& source, const FileEntry* previous) {
        FileReader file(source.path);
        FileEntry entry;
        entry.name = source.name;
        entry.size = file.size();
        entry.pageSize = pageSizeOf(file);
        if (entry.pageSize)
            storePages(file, entry, previous && previous->pageSize == entry.pageSize ? previous : nullptr);
        else
            storeChunks(file, entry);
        return entry;
    }

  private:
    void storePages(FileReader& file, FileEntry& entry, const FileEntry* previous) {
        // The parent's page ids in order, read back from its stored map; empty without a usable
        // parent, so each page is then compared only against the store.
        const std::vector<Id> before = previous ? resolveMap(blobs_, previous->map) : std::vector<Id>{};
        const size_t pageSize = entry.pageSize;
        const auto count = static_cast<size_t>(entry.size / pageSize);
        std::vector<Id> pages(count);
        // As many whole pages as fit in 4 MiB, and at least one: 1024 pages of 4096 bytes, or 64
        // of 65536.
        std::vector<std::uint8_t> buffer(std::max<size_t>(pageSize, (4u << 20) / pageSize * pageSize));
        FileHash hash;
        for (size_t at = 0; at < count;) {
            const size_t want = std::min(buffer.size() / pageSize, count - at) * pageSize;
            // Exactly count pages are read; fewer bytes means the file shrank after its size was
            // taken.
            if (file.read(buffer.data(), want) != want) changedWhileRead(entry.name);
            hash.update({buffer.data(), want});
            for (size_t offset = 0; offset < want; offset += pageSize, ++at) {
                const std::span<const std::uint8_t> page(buffer.data() + offset, pageSize);
                const Id id = blobs_.contentId(page);
                pages[at] = id;
                // Checked in order of cost: the same id at the same index as the parent costs
                // nothing, an id already in the store is reused, and only a new page is written,
                // as a delta against the parent's page at that index when possible, otherwise
                // whole.
                if (at < before.size() && before[at] == id) {
                    ++stats_.pagesSame;
                } else if (blobs_.find(id)) {
                    ++stats_.pagesKnown;
                } else if (!storeAgainst(id, page, at < before.size() ? &before[at] : nullptr)) {
                    blobs_.add(id, format::BlobType::Page, page);
                    ++stats_.pagesWhole;
                }
            }
        }
        std::uint8_t spare;
        // One more byte after the last page means the file grew while it was read.
        if (file.read(&spare, 1) != 0) changedWhileRead(entry.name);
        entry.hash = hash.digest();

        // Whole id lists are compared: an unchanged file reuses the parent's map and depth and
        // stores no new map.
        if (previous && pages == before) { // unchanged: the parent's map serves again
            entry.map = previous->map;
            entry.mapDepth = previous->mapDepth;
            return;
        }
        format::PageMap map{std::nullopt, count, {}, {}};
        // A changed file stores only the changed indices on top of the parent's map until the
        // chain of maps reaches kMaxChainDepth; after that, a full page list starts a new chain.
        if (previous && previous->mapDepth < format::kMaxChainDepth) {
            map.parent = previous->map;
            for (size_t i = 0; i < count; ++i)
                if (i >= before.size() || before[i] != pages[i]) map.changes.emplace_back(i, pages[i]);
            entry.mapDepth = previous->mapDepth + 1;
        } else {
            map.pages = std::move(pages);
        }
        const auto bytes = format::encodeMap(map);
        entry.map = blobs_.contentId(bytes);
        blobs_.add(entry.map, format::BlobType::Map, bytes);
    }

    // Stores a changed page compressed against its previous version, unless that version is the end of a
    // chain as long as allowed; false when it was not stored so.
    bool storeAgainst(const Id& id, std::span<const std::uint8_t> page, const Id* previous) {
        if (!previous) return false;
        const auto* location = blobs_.find(*previous);
        // A base missing from the store, or one already at the chain limit, would lengthen the
        // chain past kMaxChainDepth, so the page is stored whole instead.
        if (!location || location->depth >= format::kMaxChainDepth) return false;
        const auto base = blobs_.load(*previous);
        if (base.size() != page.size()) return false;
        blobs_.add(id, format::BlobType::Page, page, *previous, base);
        ++stats_.pagesDelta;
        return true;
    }

    void storeChunks(FileReader& file, FileEntry& entry) {
        const Chunker& chunker = this->chunker();
        // Twice Chunker::kMax; each round refills the space behind the bytes the last round left
        // uncut.
        std::vector<std::uint8_t> buffer(2 * Chunker::kMax);
        size_t filled = 0;
        std::uint64_t total = 0;
        FileHash hash;
        // Runs until a read no longer fills the buffer, which marks end of file, and every
        // buffered byte has been cut into chunks.
        for (bool last = false; !last || filled > 0;) {
            if (!last) {
                const size_t n = file.read(buffer.data() + filled, buffer.size() - filled);
                hash.update({buffer.data() + filled, n});
                filled += n;
                total += n;
                // A short fill means end of file, because FileReader::read stops short only there;
                // a file whose length is an exact multiple of the free space takes one more read
                // of 0 bytes.
                last = filled < buffer.size();
            }
            size_t used = 0;
            // A cut of 0 ends the round and keeps the rest for more input; the outer loop runs
            // while bytes remain, so it relies on the chunker cutting the remainder once last is
            // set.
            while (size_t cut = chunker.next({buffer.data() + used, filled - used}, last)) {
                const std::span<const std::uint8_t> chunk(buffer.data() + used, cut);
                const Id id = blobs_.contentId(chunk);
                // Checked before add, because add makes the id known.
                if (!blobs_.find(id)) ++stats_.chunksNew;
                blobs_.add(id, format::BlobType::Chunk, chunk);
                entry.chunks.push_back(id);
                used += cut;
                if (used == filled) break;
            }
            std::memmove(buffer.data(), buffer.data() + used, filled - used);
            filled -= used;
        }
        // The bytes read must equal the size taken at open, or the file changed while it was read.
        if (total != entry.size) changedWhileRead(entry.name);
        entry.hash = hash.digest();
    }

    const Chunker& chunker() {
        // Built on first use from the store's seed, so a run that stores only SQLite pages never
        // makes one.
        if (!chunker_) chunker_.emplace(blobs_.chunkerSeed());
        return *chunker_;
    }

    [[noreturn]] static void changedWhileRead(const std::string& name) {
        throw RepoError(ErrorKind::Other, name + " changed while it was being backed up");
    }

    BlobStore& blobs_;
    BackupStats& stats_;
    std::optional<Chunker> chunker_;
};

std::string userName() {
    // Falls back to the numeric uid when the user has no password entry.
    if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
    return std::to_string(::getuid());
}

} // namespace

BackupStats backup(Repository& repository, const BackupRequest& request) {
    if (request.paths.empty()) throw RepoError(ErrorKind::Other, "nothing to back up: no path given");
    const auto sources = collect(request.paths);
    // Taken after collect, so bad paths fail before any lock; the index is loaded after it, so
    // blobs stored by runs that finished before the lock are known.
    const auto lock = repository.lock(true, "backup");
    BlobStore& blobs = repository.blobs();
    blobs.loadIndex(); // what other runs stored since the repository was opened

    BackupStats stats;
    Snapshot& snapshot = stats.snapshot;
    // Absolute, normalized and sorted, so the same folders given in another order or form find the
    // same untagged parent.
    for (const auto& path : request.paths)
        snapshot.paths.push_back(fs::absolute(path).lexically_normal().string());
    std::sort(snapshot.paths.begin(), snapshot.paths.end());
    snapshot.tag = request.tag;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    snapshot.host = host;
    snapshot.user = userName();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Split into whole seconds and the nanoseconds past them: 1500000000 ns gives time 1 and nanos
    // 500000000.
    snapshot.time = nanos / 1000000000;
    snapshot.nanos = static_cast<std::uint32_t>(nanos % 1000000000);

    // The parent: the latest generation of the same company, or of the same paths without a tag.
    std::optional<Snapshot> parent;
    // Each match replaces the one before, so the parent is the last matching snapshot in the order
    // snapshots() returns.
    for (auto& candidate : repository.snapshots())
        if (request.tag.empty() ? candidate.tag.empty() && candidate.paths == snapshot.paths
                                : candidate.tag == request.tag)
            parent = std::move(candidate);
    if (parent) snapshot.parent = parent->id;

    const std::uint64_t before = blobs.written();
    Backup run(repository, stats);
    for (const auto& source : sources) {
        const FileEntry* previous = nullptr;
        // Matched by name; if the parent holds the name twice, the last entry is used.
        if (parent)
            for (const auto& file : parent->files)
                if (file.name == source.name) previous = &file;
        snapshot.files.push_back(run.store(source, previous));
        snapshot.size += snapshot.files.back().size;
        // The lock is checked after each file and again before the snapshot is saved.
        lock->check();
    }
    // Every pack and the index that names them are stored before the snapshot that needs them.
    blobs.writeIndex();
    lock->check();
    // Bytes the store wrote during this run, the index included.
    snapshot.added = blobs.written() - before;
    snapshot.id = repository.saveSnapshot(snapshot);
    return stats;
}

} // namespace repo
