#include "fsutil/FileSetSwap.h"
#include "fsutil/Io.h"
#include "repo/Operations.h"
#include "repo/internal/BlobStore.h"
#include "repo/internal/FileHash.h"
#include "repo/internal/Pages.h"

#include <cstring>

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

// Writes a restored file in pieces of about a megabyte, hashing what it writes.
class FileWriter {
  public:
    FileWriter(const fs::path& path, const std::string& name) : path_(path), name_(name) {
        fd_ = fsutil::io::createExclusive(path);
        if (!fd_) fail(errno, "cannot create", path);
        buffer_.reserve(kPiece);
    }
    void write(std::span<const std::uint8_t> data) {
        hash_.update(data);
        written_ += data.size();
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        if (buffer_.size() >= kPiece) drain();
    }
    void finish(const FileEntry& entry) {
        drain();
        if (written_ != entry.size || hash_.digest() != entry.hash)
            throw RepoError(ErrorKind::Damaged, "the restored " + name_ + " does not match the file that was backed up");
        if (const int error = fsutil::io::sync(fd_.get()); error != 0) fail(error, "cannot flush", path_);
        if (const int error = fd_.close(); error != 0) fail(error, "cannot write", path_);
    }

  private:
    static constexpr size_t kPiece = 1 << 20;
    void drain() {
        if (const int error = fsutil::io::writeAll(fd_.get(), buffer_.data(), buffer_.size()); error != 0)
            fail(error, "cannot write", path_);
        buffer_.clear();
    }
    fs::path path_;
    std::string name_;
    fsutil::Fd fd_;
    std::vector<std::uint8_t> buffer_;
    FileHash hash_;
    std::uint64_t written_ = 0;
};

} // namespace

void restore(Repository& repository, const Snapshot& snapshot, const fs::path& target) {
    const auto lock = repository.lock(false, "restore");
    BlobStore& blobs = repository.blobs();
    makeFolders(target);
    fsutil::FileSetSwap::recover(target);
    fsutil::FileSetSwap swap(target);
    for (const auto& file : snapshot.files) {
        if (file.name.empty() || file.name == "." || file.name == ".." ||
            file.name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
            throw RepoError(ErrorKind::Damaged, "generation " + snapshot.id.shortHex() + " names a file '" +
                                                    file.name + "' that is not a plain file name");
        FileWriter out(swap.stage(file.name), file.name);
        if (file.pageSize) {
            for (const auto& page : resolveMap(blobs, file.map))
                out.write(blobs.load(page));
        } else {
            for (const auto& chunk : file.chunks)
                out.write(blobs.load(chunk));
        }
        out.finish(file);
    }
    try {
        swap.commit();
    } catch (const std::system_error& error) {
        throw RepoError(ErrorKind::Io, error.what());
    }
}

} // namespace repo
