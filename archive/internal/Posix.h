#pragma once
// POSIX resources of the zip engine: memory for whole files, and the files it reads and writes.
#include "archive/internal/Outcome.h"
#include "fsutil/Io.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <utility>

namespace archive::engine {

namespace fs = std::filesystem;
using fsutil::Fd;

// A byte buffer; large ones are backed by huge pages, which saves most of the page faults of touching fresh
// memory. Throws std::bad_alloc.
class Buffer {
  public:
    Buffer() = default;
    explicit Buffer(size_t capacity);
    ~Buffer();
    Buffer(Buffer&& other) noexcept
        : bytes_(std::exchange(other.bytes_, nullptr)), capacity_(other.capacity_), size(other.size) {}
    Buffer& operator=(Buffer&& other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(capacity_, other.capacity_);
        std::swap(size, other.size);
        return *this;
    }
    std::uint8_t* data() const { return bytes_; }
    size_t capacity() const { return capacity_; }
    // This buffer emptied, grown first when it holds fewer than `wanted` bytes.
    Buffer& reuse(size_t wanted);

  private:
    std::uint8_t* bytes_ = nullptr;
    size_t capacity_ = 0;

  public:
    size_t size = 0;
};

// Reads `size` bytes from `offset` of a file, or to its end when shorter; 0 or an errno value.
int readRange(int fd, std::uint64_t offset, size_t size, Buffer& out);
// Reads a whole file into a buffer through the program's I/O, so that a read error is a result and not a
// signal, as it would be through a memory map.
Outcome readWholeFile(const fs::path& file, Buffer& out);

// What a failing device means for the operation.
std::int32_t deviceFailure(int error);
// The same for a write into the folder being extracted into.
std::int32_t writeFailure(int error);

// An extracted file, written into the extraction's staging folder under a name of its own; messages name
// the file it becomes.
class PartFile {
  public:
    PartFile(const fs::path& staged, fs::path target);
    Outcome opened() const;
    Outcome write(const std::uint8_t* data, size_t size);
    // The file is whole: it gets the entry's time, is flushed to the disk and waits to be put in place.
    Outcome finish(std::time_t mtime);
    // Which file it is, so that the placed file can be told from another put there meanwhile.
    std::pair<dev_t, ino_t> identity() const { return identity_; }

  private:
    Fd fd_;
    int openError_ = 0;
    std::uint64_t written_ = 0, handedToDisk_ = 0;
    fs::path target_;
    std::pair<dev_t, ino_t> identity_{};
};

} // namespace archive::engine
