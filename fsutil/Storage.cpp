/*
 * Supplies the machine's storage as one PosixStorage and keeps a process-wide atomic pointer to
 * the storage in use, which storage() reads and ScopedStorage swaps for a scope and then restores.
 * Each PosixStorage call turns a system call's failure into an errno value: negative for calls
 * that return a descriptor or a byte count, positive for the rest. Callers never read errno
 * themselves.
 */
#include "fsutil/Storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace fsutil {
namespace {

// Only for calls that return 0 on success and set errno on failure; any nonzero result reports
// whatever errno holds at that moment.
int orErrno(int rc) {
    return rc == 0 ? 0 : errno;
}

class PosixStorage final : public Storage {
  public:
    int open(const std::filesystem::path& file, int flags, unsigned mode) override {
        // Retries while a signal interrupts the call (EINTR), so the caller sees only success or a
        // real failure; O_CLOEXEC keeps the descriptor out of child processes.
        for (;;) {
            const int fd = ::open(file.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
            if (fd >= 0) return fd;
            if (errno != EINTR) return -errno;
        }
    }
    ssize_t read(int fd, void* data, size_t size, off_t offset) override {
        for (;;) {
            // A negative offset reads at the descriptor's position and moves it; otherwise pread
            // leaves the position alone, so both kinds can be used on one descriptor.
            const ssize_t n = offset < 0 ? ::read(fd, data, size) : ::pread(fd, data, size, offset);
            if (n >= 0) return n;
            if (errno != EINTR) return -errno;
        }
    }
    ssize_t write(int fd, const void* data, size_t size, off_t offset) override {
        for (;;) {
            const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
            if (n >= 0) return n;
            if (errno != EINTR) return -errno;
        }
    }
    ssize_t copyRange(int in, int out, size_t size) override {
        for (;;) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size, 0);
            if (n >= 0) return n;
            if (errno != EINTR) return -errno;
        }
    }
    int truncate(int fd, off_t size) override { return orErrno(::ftruncate(fd, size)); }
    int sync(int fd) override { return orErrno(::fsync(fd)); }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) override {
        if (replace) return orErrno(::rename(from.c_str(), to.c_str()));
        // Without replace, RENAME_NOREPLACE makes the rename fail with EEXIST rather than
        // overwrite an existing file.
        return orErrno(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
    }
    int remove(const std::filesystem::path& file) override { return orErrno(::unlink(file.c_str())); }
    int makeFolder(const std::filesystem::path& folder, unsigned mode) override {
        return orErrno(::mkdir(folder.c_str(), static_cast<mode_t>(mode)));
    }
    int removeFolder(const std::filesystem::path& folder) override {
        return orErrno(::rmdir(folder.c_str()));
    }
    int syncFolder(const std::filesystem::path& folder) override {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Returned positive here, like the other folder calls, unlike open()'s negative value.
        if (fd < 0) return errno;
        const int error = sync(fd);
        ::close(fd);
        return error;
    }
    // The machine adds no faults, so the other layer's action simply runs.
    int foreign(Foreign, const std::filesystem::path&, size_t, const std::function<int()>& act) override {
        return act();
    }
};

std::atomic<Storage*>& current() {
    // A function-local static, so the pointer is set on first use whatever order the static
    // objects of other files are built in.
    static std::atomic<Storage*> storage{&systemStorage()};
    return storage;
}

} // namespace

Storage& systemStorage() {
    static PosixStorage storage;
    return storage;
}

Storage& storage() {
    return *current().load();
}

// exchange hands back the storage in place before, which the destructor puts back; nested scopes
// restore correctly only when they end in reverse order.
ScopedStorage::ScopedStorage(Storage& replacement) : previous_(current().exchange(&replacement)) {}

ScopedStorage::~ScopedStorage() {
    current().store(previous_);
}

} // namespace fsutil
