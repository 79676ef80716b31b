#include "fsutil/FileSetSwap.h"
#include "fsutil/Io.h"
#include "fsutil/Parallel.h"
#include "repo/Operations.h"
#include "repo/internal/BlobStore.h"
#include "repo/internal/Chunker.h"
#include "repo/internal/FileHash.h"
#include "repo/internal/Format.h"
#include "repo/internal/Pages.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace repo {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error, const std::string& what, const fs::path& file) {
    throw RepoError(ErrorKind::Io, what + " " + file.string() + ": " + std::strerror(error));
}

// Makes each missing folder down to `folder`.
void makeFolders(const fs::path& folder) {
    fs::path at;
    for (const auto& part : folder.lexically_normal()) {
        at /= part;
        if (const int error = fsutil::io::makeFolder(at); error != 0 && error != EEXIST)
            fail(error, "cannot make the folder", at);
    }
}

// A piece this small is still in the core's cache when the kernel copies it (a megabyte was not, and the
// copying then cost a quarter of a restore's CPU).
constexpr size_t kPieceBytes = 256 << 10;
constexpr unsigned kThreads = 4; // as good as two on two cores, and better where a thread waits on the disk

// A piece of a restored file: a run of its pages or chunks, decoded by one thread.
struct Piece {
    std::unique_ptr<std::uint8_t[]> bytes; // not cleared first: every byte written is decoded into it
    size_t capacity = 0, size = 0;
    // `need` bytes of room after what is decoded so far.
    std::span<std::uint8_t> room(size_t need) {
        if (capacity - size < need) {
            const size_t grown = std::max({2 * capacity, size + need, kPieceBytes + need});
            auto moved = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
            std::copy_n(bytes.get(), size, moved.get());
            bytes = std::move(moved);
            capacity = grown;
        }
        return {bytes.get() + size, need};
    }
};

// Writes a restored file whose pieces several threads decode at once. The pieces are hashed and written in
// the file's order, outside the lock, by one thread at a time: the one whose piece is next, which goes on
// with those that came early and wait; a thread whose piece comes too early waits itself once a few do, so
// memory stays bounded. The file is checked against its hash once whole.
class FileWriter {
  public:
    FileWriter(const fs::path& path, const FileEntry& entry, bool durable, size_t pieces)
        : path_(path), entry_(entry), durable_(durable), pieces_(pieces) {}
    void deliver(size_t index, Piece& piece) {
        std::unique_lock lock(mutex_);
        parkedSpace_.wait(lock, [&] { return failed_ || index == next_ || parked_.size() < kMaxParked; });
        if (failed_) {
            piece.size = 0; // the thread that failed reports it
            return;
        }
        try {
            if (writing_ || index != next_) {
                parked_.emplace(index, std::exchange(piece, Piece{}));
                return;
            }
            writing_ = true;
            ++next_;
            lock.unlock();
            write(piece);
            lock.lock();
            for (auto it = parked_.find(next_); it != parked_.end(); it = parked_.find(next_)) {
                Piece early = std::move(it->second);
                parked_.erase(it);
                ++next_;
                parkedSpace_.notify_all();
                lock.unlock();
                write(early);
                lock.lock();
            }
            if (next_ == pieces_) finish();
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            failed_ = true;
            parkedSpace_.notify_all();
            throw;
        }
        writing_ = false;
        parkedSpace_.notify_all();
    }
    // Another thread's piece of this file failed: no piece after it is waited for.
    void abandon() {
        std::lock_guard lock(mutex_);
        failed_ = true;
        parkedSpace_.notify_all();
    }

  private:
    static constexpr size_t kMaxParked = 8;
    static constexpr std::uint64_t kWriteback = 8 << 20;
    void write(Piece& piece) {
        if (!fd_ && !(fd_ = fsutil::io::createExclusive(path_))) fail(errno, "cannot create", path_);
        hash_.update({piece.bytes.get(), piece.size});
        if (const int error = fsutil::io::writeAll(fd_.get(), piece.bytes.get(), piece.size); error != 0)
            fail(error, "cannot write", path_);
        written_ += piece.size;
        piece.size = 0;
        // The disk starts writing what is done while the rest decodes, so the flush at the end waits less.
        if (durable_ && written_ - flushing_ >= kWriteback) {
            fsutil::io::startWriteback(fd_.get(), static_cast<off_t>(flushing_),
                                       static_cast<off_t>(written_ - flushing_));
            flushing_ = written_;
        }
    }
    void finish() {
        if (written_ != entry_.size || hash_.digest() != entry_.hash)
            throw RepoError(ErrorKind::Damaged,
                            "the restored " + entry_.name + " does not match the file that was backed up");
        if (durable_)
            if (const int error = fsutil::io::sync(fd_.get()); error != 0) fail(error, "cannot flush", path_);
        if (const int error = fd_.close(); error != 0) fail(error, "cannot write", path_);
    }

    fs::path path_;
    const FileEntry& entry_;
    bool durable_;
    size_t pieces_;
    std::mutex mutex_;
    std::condition_variable parkedSpace_;
    std::map<size_t, Piece> parked_; // decoded pieces that wait for an earlier one
    bool failed_ = false, writing_ = false;
    size_t next_ = 0; // the first piece not yet taken to be written
    fsutil::Fd fd_;   // opened by the first piece, so that only the files being restored hold one
    std::uint64_t written_ = 0, flushing_ = 0; // written to the file, and handed to the disk
    FileHash hash_;
};

} // namespace

void restore(Repository& repository, const Snapshot& snapshot, const fs::path& target, RestoreTarget kind) {
    const auto lock = repository.lock(false, "restore");
    BlobStore& blobs = repository.blobs();
    const bool durable = kind == RestoreTarget::Durable;
    makeFolders(target);
    // A durable target's files are replaced as a unit, with no backup, restore or extraction running there
    // (the lock outlives the swap, which cleans up under it); a scratch folder is the caller's own and fresh,
    // itself the temporary name, so its files are created in place.
    fsutil::FileLock folderLock;
    std::optional<fsutil::FileSetSwap> swap;
    if (durable) {
        const auto folder = fsutil::CheckedPath::ofNative(target);
        folderLock = fsutil::lockFolder(folder, true);
        if (!folderLock)
            throw RepoError(ErrorKind::Io,
                            "the folder " + folder.string() +
                                " is in use by a backup, restore or extraction, or a database in it is open");
        swap.emplace(folder);
    } else if (std::error_code error; !fs::is_empty(target, error) || error) {
        throw RepoError(ErrorKind::Io, "the temporary folder " + target.string() +
                                           (error ? " cannot be read: " + error.message() : " is not empty"));
    }

    struct Job {
        const FileEntry* file;
        fs::path path;         // staged beside its place, or its place in a scratch folder
        std::vector<Id> parts; // pages or chunks, in order
        size_t partsPerPiece, pieces;
        std::unique_ptr<FileWriter> writer;
    };
    std::vector<Job> jobs;
    for (const auto& file : snapshot.files) {
        if (file.name.empty() || file.name == "." || file.name == ".." ||
            file.name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
            throw RepoError(ErrorKind::Damaged, "generation " + snapshot.id.shortHex() + " names a file '" +
                                                    file.name + "' that is not a plain file name");
        const size_t perPiece =
            std::max<size_t>(1, kPieceBytes / (file.pageSize ? file.pageSize : Chunker::kAverage));
        auto parts = file.pageSize ? resolveMap(blobs, file.map) : file.chunks;
        const size_t count = std::max<size_t>(1, (parts.size() + perPiece - 1) / perPiece);
        auto path = swap ? swap->stage(file.name) : target / file.name;
        auto writer = std::make_unique<FileWriter>(path, file, durable, count);
        jobs.push_back({&file, std::move(path), std::move(parts), perPiece, count, std::move(writer)});
    }
    // The largest files first, each in pieces that any of the threads decodes, so that one large table keeps
    // every core busy. The pieces of each few files are taken in turn: with the threads in step each mostly
    // goes on with one file and writes what it decoded while it is still in its cache, and only those few
    // files are open at once.
    std::sort(jobs.begin(), jobs.end(),
              [](const Job& a, const Job& b) { return a.file->size > b.file->size; });
    struct PieceOf {
        Job* job;
        size_t index; // the job's piece `index`: its parts from index * partsPerPiece
    };
    std::vector<PieceOf> pieces;
    for (auto group = jobs.begin(); group != jobs.end();) {
        const auto end = group + std::min<std::ptrdiff_t>(kThreads, jobs.end() - group);
        const size_t most = std::max_element(group, end, [](const Job& a, const Job& b) {
                                return a.pieces < b.pieces;
                            })->pieces;
        for (size_t k = 0; k < most; ++k)
            for (auto job = group; job != end; ++job)
                if (k < job->pieces) pieces.push_back({&*job, k});
        group = end;
    }
    // Each thread has its own reader.
    fsutil::runInParallel(pieces.size(), kThreads, [&]() -> fsutil::Worker {
        auto reader = std::make_shared<BlobReader>(blobs);
        auto piece = std::make_shared<Piece>();
        return [&, reader, piece](size_t i) {
            Job& job = *pieces[i].job;
            const size_t first = pieces[i].index * job.partsPerPiece;
            const size_t last = std::min(job.parts.size(), first + job.partsPerPiece);
            const size_t room = job.file->pageSize ? format::kMaxPageSize : Chunker::kMax;
            try {
                // The whole file's hash is checked instead of each blob's id.
                for (size_t part = first; part < last; ++part)
                    piece->size += reader->loadInto(job.parts[part], piece->room(room));
            } catch (...) {
                piece->size = 0;
                job.writer->abandon();
                throw;
            }
            job.writer->deliver(pieces[i].index, *piece);
        };
    });
    if (!swap) return;
    try {
        swap->commit();
    } catch (const std::system_error& error) {
        throw RepoError(ErrorKind::Io, error.what());
    }
}

} // namespace repo
