/*
 * Wraps POSIX memory and file calls for the zip engine. Buffer owns an anonymous mapping that
 * reuse replaces only when it is too small. readRange and readWholeFile fill that mapping with
 * pread and turn errno values into Outcomes. PartFile creates its staged file exclusively and then
 * writes to it, handing written ranges to writeback every 8 MiB. Its finish sets the file's times,
 * records its identity, syncs it and closes it. Check opened before writing, since write and
 * finish use the descriptor as they find it.
 */
#include "archive/internal/Posix.h"

#include "archive/IZipControl.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>

namespace archive::engine {

// Capacity is at least 1, because mmap rejects a zero length.
Buffer::Buffer(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {
    void* memory = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    // 2u << 20 is 2 MiB. The advice is a hint whose result is ignored; the mapping works with or
    // without huge pages.
    if (capacity_ >= (2u << 20)) ::madvise(memory, capacity_, MADV_HUGEPAGE);
    bytes_ = static_cast<std::uint8_t*>(memory);
}

Buffer::~Buffer() {
    if (bytes_) ::munmap(bytes_, capacity_);
}

Buffer& Buffer::reuse(size_t wanted) {
    // The move assignment swaps, so the temporary takes the old mapping and unmaps it when it
    // goes. The old bytes are not carried over.
    if (capacity_ < std::max<size_t>(wanted, 1)) *this = Buffer(wanted);
    size = 0;
    return *this;
}

int readRange(int fd, std::uint64_t offset, size_t size, Buffer& out) {
    out.reuse(size);
    while (out.size < size) {
        // fsutil's pread reports failure as a negative errno, which is returned positive. A result
        // of 0 is end of file, which leaves out.size short of `size`.
        const ssize_t n = fsutil::io::pread(fd, out.data() + out.size, size - out.size,
                                            static_cast<off_t>(offset + out.size));
        if (n < 0) return static_cast<int>(-n);
        if (n == 0) break;
        out.size += static_cast<size_t>(n);
    }
    return 0;
}

Outcome readWholeFile(const fs::path& file, Buffer& out) {
    const Fd fd = fsutil::io::openForReading(file);
    if (!fd) return systemFailure(errno, "open", file, result::CannotReadFile);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return systemFailure(errno, "read", file, result::CannotReadFile);
    // The size comes from fstat. If the file grows afterwards, only that many bytes are read; if
    // it shrinks, the check below catches the short read.
    const auto size = static_cast<size_t>(info.st_size);
    if (const int error = readRange(fd.get(), 0, size, out); error != 0)
        return systemFailure(error, "read", file, result::CannotReadFile);
    if (out.size != size)
        return {result::CannotReadFile, "cannot read " + file.string() + ": it changed while it was read"};
    return {};
}

std::int32_t deviceFailure(int error) {
    return codeForError(error, result::DeviceError);
}

std::int32_t writeFailure(int error) {
    return codeForError(error, result::CannotWriteFile);
}

// openError_ is declared after fd_, so it captures errno straight after createExclusive and before
// any other call can change it.
PartFile::PartFile(const fs::path& staged, fs::path target)
    : fd_(fsutil::io::createExclusive(staged)), openError_(fd_ ? 0 : errno), target_(std::move(target)) {}

Outcome PartFile::opened() const {
    return fd_ ? Outcome() : systemFailure(openError_, "create a new", target_, result::CannotWriteFile);
}

Outcome PartFile::write(const std::uint8_t* data, size_t size) {
    if (const int error = fsutil::io::writeAll(fd_.get(), data, size); error != 0)
        return systemFailure(error, "write", target_, result::CannotWriteFile);
    written_ += size;
    // The disk writes as the entry is inflated, so that the flush at its end has little left to wait for.
    constexpr std::uint64_t kWritebackStep = 8 << 20;
    // kWritebackStep is 8 MiB. For example, after 9 MiB written since the last hand-off, the range
    // [handedToDisk_, written_) of 9 MiB is started and the mark moves to written_.
    // startWriteback's result is not checked.
    if (written_ - handedToDisk_ >= kWritebackStep) {
        fsutil::io::startWriteback(fd_.get(), static_cast<off_t>(handedToDisk_),
                                   static_cast<off_t>(written_ - handedToDisk_));
        handedToDisk_ = written_;
    }
    return {};
}

Outcome PartFile::finish(std::time_t mtime) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::futimens(fd_.get(), times);
    struct stat info {};
    if (::fstat(fd_.get(), &info) == 0) identity_ = {info.st_dev, info.st_ino};
    // Flushed here, in the worker, so that the files of an extraction reach the disk in parallel.
    if (const int error = fsutil::io::sync(fd_.get()); error != 0)
        return systemFailure(error, "flush", target_, result::CannotWriteFile);
    // A failure reported by close is given as a failed write of the target.
    const int error = fd_.close();
    return error == 0 ? Outcome() : systemFailure(error, "write", target_, result::CannotWriteFile);
}

} // namespace archive::engine
