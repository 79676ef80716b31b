#include "fsutil/FileSetSwap.h"
#include "fsutil/Io.h"
#include "fsutil/Parallel.h"
#include "repo/Operations.h"
#include "repo/internal/BlobStore.h"
#include "repo/internal/Chunker.h"
#include "repo/internal/FileHash.h"
#include "repo/internal/Pages.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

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

// Writes a restored file in pieces of about 256 KiB, hashing what it writes. Blobs are decoded straight into
// its buffer, and a piece this small is still in the core's cache when the kernel copies it (a megabyte
// was not, and the copying then cost a quarter of the restore's CPU).
class FileWriter {
  public:
    FileWriter(const fs::path& path, const std::string& name, bool durable)
        : path_(path), name_(name), durable_(durable), buffer_(new std::uint8_t[kPiece + kRoom]) {
        fd_ = fsutil::io::createExclusive(path);
        if (!fd_) fail(errno, "cannot create", path);
    }
    // Where the next piece goes: room for the largest blob.
    std::span<std::uint8_t> room() { return {buffer_.get() + used_, kRoom}; }
    // The next `size` bytes of room hold the next piece.
    void advance(size_t size) {
        hash_.update({buffer_.get() + used_, size});
        used_ += size;
        if (used_ >= kPiece) drain();
    }
    void finish(const FileEntry& entry) {
        drain();
        if (drained_ != entry.size || hash_.digest() != entry.hash)
            throw RepoError(ErrorKind::Damaged,
                            "the restored " + name_ + " does not match the file that was backed up");
        if (durable_)
            if (const int error = fsutil::io::sync(fd_.get()); error != 0) fail(error, "cannot flush", path_);
        if (const int error = fd_.close(); error != 0) fail(error, "cannot write", path_);
    }

  private:
    static constexpr size_t kPiece = 256 << 10, kRoom = Chunker::kMax;
    static constexpr std::uint64_t kWriteback = 8 << 20;
    void drain() {
        if (const int error = fsutil::io::writeAll(fd_.get(), buffer_.get(), used_); error != 0)
            fail(error, "cannot write", path_);
        drained_ += used_;
        used_ = 0;
        // The disk starts writing what is done while the rest decodes, so the flush at the end waits less.
        if (durable_ && drained_ - flushing_ >= kWriteback) {
            fsutil::io::startWriteback(fd_.get(), static_cast<off_t>(flushing_),
                                       static_cast<off_t>(drained_ - flushing_));
            flushing_ = drained_;
        }
    }
    fs::path path_;
    std::string name_;
    bool durable_;
    fsutil::Fd fd_;
    std::unique_ptr<std::uint8_t[]> buffer_; // not cleared first: every byte written is decoded into it
    size_t used_ = 0;
    std::uint64_t drained_ = 0, flushing_ = 0; // written to the file, and handed to the disk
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
    };
    std::vector<Job> jobs;
    for (const auto& file : snapshot.files) {
        if (file.name.empty() || file.name == "." || file.name == ".." ||
            file.name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
            throw RepoError(ErrorKind::Damaged, "generation " + snapshot.id.shortHex() + " names a file '" +
                                                    file.name + "' that is not a plain file name");
        jobs.push_back({&file, swap ? swap->stage(file.name) : target / file.name,
                        file.pageSize ? resolveMap(blobs, file.map) : file.chunks});
    }
    // The largest files first, on as many threads as there are cores, each with its own reader.
    std::sort(jobs.begin(), jobs.end(),
              [](const Job& a, const Job& b) { return a.file->size > b.file->size; });
    fsutil::runInParallel(jobs.size(), 4, [&]() -> fsutil::Worker {
        auto reader = std::make_shared<BlobReader>(blobs);
        return [&, reader](size_t i) {
            FileWriter out(jobs[i].path, jobs[i].file->name, durable);
            for (const auto& part : jobs[i].parts)
                out.advance(reader->loadInto(part, out.room())); // the whole file's hash is checked instead
            out.finish(*jobs[i].file);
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
