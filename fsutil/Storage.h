#pragma once
// The storage under every file the program writes: opening, writing, flushing, renaming and removing go
// through the current Storage, so that tests can put a failing device or a power cut under all of it.
// Writes that SQLite makes on its own descriptors are announced to it too (the "foreign" calls), so they
// meet the same faults.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace fsutil {

class Storage {
  public:
    virtual ~Storage() = default;

    // A descriptor, or -errno.
    virtual int open(const std::filesystem::path& file, int flags, unsigned mode) = 0;
    // Bytes moved, or -errno; an offset of -1 reads or writes at the descriptor's position.
    virtual ssize_t read(int fd, void* data, size_t size, off_t offset) = 0;
    virtual ssize_t write(int fd, const void* data, size_t size, off_t offset) = 0;
    // copy_file_range(2): bytes copied, or -errno (EXDEV and the like where the kernel cannot).
    virtual ssize_t copyRange(int in, int out, size_t size) = 0;
    // The rest return 0 or an errno value.
    virtual int truncate(int fd, off_t size) = 0;
    virtual int sync(int fd) = 0;
    virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) = 0;
    virtual int remove(const std::filesystem::path& file) = 0;
    virtual int makeFolder(const std::filesystem::path& folder, unsigned mode) = 0;
    virtual int removeFolder(const std::filesystem::path& folder) = 0;
    virtual int syncFolder(const std::filesystem::path& folder) = 0;

    // What another layer does on a descriptor of its own: `act` does it and returns 0 or an errno value;
    // `size` is a write's byte count.
    enum class Foreign { Create, Write, Sync, Remove, SyncFolder };
    virtual int foreign(Foreign what, const std::filesystem::path& file, size_t size,
                        const std::function<int()>& act) = 0;
};

// The storage of the machine: plain POSIX calls.
Storage& systemStorage();
// The storage every file operation of the program goes through now.
Storage& storage();

// Puts another storage under the program for a scope (a test's), and the previous one back after.
class ScopedStorage {
  public:
    explicit ScopedStorage(Storage& replacement);
    ~ScopedStorage();
    ScopedStorage(const ScopedStorage&) = delete;
    ScopedStorage& operator=(const ScopedStorage&) = delete;

  private:
    Storage* previous_;
};

// A storage that passes every call on to another; decorators override what they change.
class ForwardingStorage : public Storage {
  public:
    explicit ForwardingStorage(Storage& inner) : inner_(inner) {}
    int open(const std::filesystem::path& file, int flags, unsigned mode) override {
        return inner_.open(file, flags, mode);
    }
    ssize_t read(int fd, void* data, size_t size, off_t offset) override {
        return inner_.read(fd, data, size, offset);
    }
    ssize_t write(int fd, const void* data, size_t size, off_t offset) override {
        return inner_.write(fd, data, size, offset);
    }
    ssize_t copyRange(int in, int out, size_t size) override { return inner_.copyRange(in, out, size); }
    int truncate(int fd, off_t size) override { return inner_.truncate(fd, size); }
    int sync(int fd) override { return inner_.sync(fd); }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) override {
        return inner_.rename(from, to, replace);
    }
    int remove(const std::filesystem::path& file) override { return inner_.remove(file); }
    int makeFolder(const std::filesystem::path& folder, unsigned mode) override {
        return inner_.makeFolder(folder, mode);
    }
    int removeFolder(const std::filesystem::path& folder) override { return inner_.removeFolder(folder); }
    int syncFolder(const std::filesystem::path& folder) override { return inner_.syncFolder(folder); }
    int foreign(Foreign what, const std::filesystem::path& file, size_t size,
                const std::function<int()>& act) override {
        return inner_.foreign(what, file, size, act);
    }

  protected:
    Storage& inner_;
};

} // namespace fsutil
