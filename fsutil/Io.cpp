/*
 * Thin wrappers that send file operations through storage(), returning errno values rather than
 * throwing, plus a few helpers built on them that throw. setFaults installs a FaultyStorage over
 * the system's storage so tests can make writes, reads, syncs and renames fail or kill the
 * process. requestStop makes the copy and write loops give up with ECANCELED.
 */
#include "fsutil/Io.h"

#include "fsutil/Storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <random>
#include <vector>

namespace fsutil {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// fd_ is set to -1 before ::close runs, so even a failed close is never retried and a later call
// returns 0; the error comes back as a positive errno.
int Fd::close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

// A failed open throws, but any failed flock gives an empty FileLock. LOCK_NB means the call never
// waits for another holder.
FileLock FileLock::tryLock(const std::filesystem::path& path, bool exclusive) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    if (::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return FileLock();
    return FileLock(std::move(fd));
}

// Turns the held lock into a shared one without waiting; false when no descriptor is held or flock
// refuses.
bool FileLock::share() {
    return fd_ && ::flock(fd_.get(), LOCK_SH | LOCK_NB) == 0;
}

namespace io {
namespace {

// Only this file can reach the flag, and nothing here clears it: once set, every later write, read
// and kernel copy is cancelled.
std::atomic<bool> stopped{false};

// How many of `wanted` bytes the budget still allows; 0 once it is spent. A budget of -1 has no end.
size_t allowance(std::atomic<std::int64_t>& budget, size_t wanted) {
    // A failed compare_exchange_weak reloads `left`, so a grant made by another thread is seen.
    // Example: a budget of 100 and 4096 wanted grants 100 and leaves 0; the next call gets 0.
    std::int64_t left = budget.load();
    for (;;) {
        if (left < 0) return wanted;
        const auto granted = static_cast<std::int64_t>(std::min<std::uint64_t>(wanted, left));
        if (budget.compare_exchange_weak(left, left - granted)) return static_cast<size_t>(granted);
    }
}

// A count-down shared by the threads: true when this call is the chosen one.
bool countDown(std::atomic<int>& counter) {
    // -1 turns it off. With a counter of 2, the first and second calls see 2 and 1 and return
    // false; the third sees 0 and returns true. The counter then stays at -1, so the fault fires
    // once.
    int left = counter.load();
    while (left >= 0)
        if (counter.compare_exchange_weak(left, left - 1)) return left == 0;
    return false;
}

// The system's storage with a device that fails as the faults say.
class FaultyStorage final : public ForwardingStorage {
  public:
    // Wraps systemStorage() itself, so every call it forwards reaches the real system.
    FaultyStorage() : ForwardingStorage(systemStorage()) {}

    void set(const Faults& faults) {
        writes_ = 0;
        syncs_ = 0;
        writable_ = faults.writableBytes;
        writeError_ = faults.writeError;
        failingWrite_ = faults.failingWrite;
        readable_ = faults.readableBytes;
        readError_ = faults.readError;
        failingSync_ = faults.failingSync;
        syncError_ = faults.syncError;
        failingRename_ = faults.failingRename;
        renameError_ = faults.renameError;
        killAtRename_ = faults.killAtRename;
        copyRangeError_ = faults.copyRangeError;
    }

    ssize_t read(int fd, void* data, size_t size, off_t offset) override {
        const ssize_t allowed = granted(readable_, readError_, size);
        return allowed < 0 ? allowed : inner_.read(fd, data, static_cast<size_t>(allowed), offset);
    }
    FaultCounts counts() const { return {writes_.load(), syncs_.load()}; }

    // Every attempt is counted, even a failed one. A budget partly spent gives a short write:
    // writableBytes 100 and a 4096-byte pwriteAll writes 100, then its next call gets -writeError.
    ssize_t write(int fd, const void* data, size_t size, off_t offset) override {
        ++writes_;
        if (countDown(failingWrite_)) return -writeError_.load();
        const ssize_t allowed = granted(writable_, writeError_, size);
        return allowed < 0 ? allowed : inner_.write(fd, data, static_cast<size_t>(allowed), offset);
    }
    ssize_t copyRange(int in, int out, size_t size) override {
        // A nonzero copyRangeError fails every call before anything is counted. EXDEV, for
        // example, drives copyAll to its read/write fallback.
        if (copyRangeError_) return -copyRangeError_.load();
        ++writes_;
        if (countDown(failingWrite_)) return -writeError_.load();
        const ssize_t allowedRead = granted(readable_, readError_, size);
        if (allowedRead < 0) return allowedRead;
        const ssize_t allowed = granted(writable_, writeError_, static_cast<size_t>(allowedRead));
        return allowed < 0 ? allowed : inner_.copyRange(in, out, static_cast<size_t>(allowed));
    }
    int sync(int fd) override {
        ++syncs_;
        return countDown(failingSync_) ? syncError_.load() : inner_.sync(fd);
    }
    int syncFolder(const std::filesystem::path& folder) override {
        ++syncs_;
        return countDown(failingSync_) ? syncError_.load() : inner_.syncFolder(folder);
    }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) override {
        // The process dies before the rename happens, leaving what a crash at that moment would.
        if (countDown(killAtRename_)) ::raise(SIGKILL);
        if (countDown(failingRename_)) return renameError_;
        return inner_.rename(from, to, replace);
    }
    // Operations done by others through `act`. A write here is all or nothing: a budget smaller
    // than `size` fails it with writeError.
    int foreign(Foreign what, const std::filesystem::path& file, size_t size,
                const std::function<int()>& act) override {
        if (what == Foreign::Write) {
            ++writes_;
            if (countDown(failingWrite_)) return writeError_;
            if (allowance(writable_, size) < size) return writeError_;
        }
        if ((what == Foreign::Sync || what == Foreign::SyncFolder) && countDown(failingSync_))
            return syncError_;
        return inner_.foreign(what, file, size, act);
    }

  private:
    static ssize_t granted(std::atomic<std::int64_t>& budget, const std::atomic<int>& error, size_t size) {
        const size_t allowed = allowance(budget, size);
        // Fails only when nothing is left and something was asked for, so a zero-size call returns
        // 0.
        if (allowed == 0 && size > 0) return -error.load();
        return static_cast<ssize_t>(allowed);
    }

    std::atomic<int> writes_{0}, syncs_{0};
    // -1 budgets and counters mean no fault; a copyRangeError of 0 leaves kernel copies working.
    std::atomic<std::int64_t> writable_{-1}, readable_{-1};
    std::atomic<int> writeError_{ENOSPC}, failingWrite_{-1}, readError_{EIO}, failingSync_{-1},
        syncError_{EIO}, failingRename_{-1}, renameError_{EIO}, killAtRename_{-1}, copyRangeError_{0};
};

FaultyStorage& faulty() {
    static FaultyStorage storage;
    return storage;
}
std::unique_ptr<ScopedStorage>& faultScope() {
    static std::unique_ptr<ScopedStorage> scope;
    return scope;
}

} // namespace

// The scope is made on the first call only; later calls just change the settings. It stays in
// faultScope until clearFaults.
void setFaults(const Faults& faults) {
    faulty().set(faults);
    if (!faultScope()) faultScope() = std::make_unique<ScopedStorage>(faulty());
}

FaultCounts faultCounts() {
    return faulty().counts();
}

void clearFaults() {
    // Defaults first, then the scope is dropped, so no fault is armed while it goes.
    faulty().set(Faults{});
    faultScope().reset();
}

void requestStop() {
    stopped.store(true);
}
bool stopRequested() {
    return stopped.load();
}

Fd createExclusive(const std::filesystem::path& file) {
    // O_EXCL with O_NOFOLLOW fails when anything, a link included, already has the name.
    // storage().open returns a negative errno, which is copied to errno for callers.
    const int fd = storage().open(file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) errno = -fd;
    return Fd(fd);
}

Fd openForReading(const std::filesystem::path& file) {
    const int fd = storage().open(file, O_RDONLY, 0);
    if (fd < 0) errno = -fd;
    return Fd(fd);
}

Fd openForWriting(const std::filesystem::path& file) {
    const int fd = storage().open(file, O_RDWR | O_NOFOLLOW, 0);
    if (fd < 0) errno = -fd;
    return Fd(fd);
}

Fd openForAppending(const std::filesystem::path& file) {
    const int fd = storage().open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) errno = -fd;
    return Fd(fd);
}

int pwriteAll(int fd, const void* data, size_t size, off_t offset) {
    // Loops over short writes. An offset of -1 stays -1, so each write goes at the file position.
    // The stop check comes before each chunk, so a stop can leave a prefix written. Errors come
    // back positive.
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        if (stopped) return ECANCELED;
        const ssize_t n = storage().write(fd, bytes, size, offset);
        if (n < 0) return static_cast<int>(-n);
        bytes += n;
        size -= static_cast<size_t>(n);
        if (offset >= 0) offset += n;
    }
    return 0;
}

int writeAll(int fd, const void* data, size_t size) {
    return pwriteAll(fd, data, size, -1);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
    // Unlike pwriteAll, this keeps the storage's convention: a negative errno, or -ECANCELED once
    // stopped.
    if (stopped) return -ECANCELED;
    return storage().read(fd, data, size, offset);
}

ssize_t read(int fd, void* data, size_t size) {
    return pread(fd, data, size, -1);
}

int copyAll(int in, int out, const std::function<void(const void*, size_t)>& observe) {
    // The kernel copy is used only without an observer, which needs to see the bytes; it moves up
    // to 8 MiB per call, and 0 means the input is spent. The errors listed switch to 1 MiB reads
    // and writes; any other error is returned positive.
    constexpr size_t kStep = 8u << 20;
    bool kernelCopy = !observe;
    for (;;) {
        if (kernelCopy) {
            if (stopped) return ECANCELED;
            const ssize_t n = storage().copyRange(in, out, kStep);
            if (n > 0) continue;
            if (n == 0) return 0;
            // Another file system, or one that cannot: the same bytes by plain reads and writes.
            if (n != -EXDEV && n != -ENOSYS && n != -EOPNOTSUPP && n != -EINVAL) return static_cast<int>(-n);
            kernelCopy = false;
        }
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = io::read(in, buffer.data(), buffer.size());
            if (n < 0) return static_cast<int>(-n);
            if (n == 0) return 0;
            if (observe) observe(buffer.data(), static_cast<size_t>(n));
            if (const int error = writeAll(out, buffer.data(), static_cast<size_t>(n)); error != 0)
                return error;
        }
    }
}

int truncate(int fd, off_t size) {
    return storage().truncate(fd, size);
}

int rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return storage().rename(from, to, true);
}

int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return storage().rename(from, to, false);
}

int sync(int fd) {
    return storage().sync(fd);
}

void startWriteback(int fd, off_t offset, off_t size) {
    ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
}

int syncFolder(const std::filesystem::path& folder) {
    // A bare file name has an empty parent_path; "." flushes the current folder.
    return storage().syncFolder(folder.empty() ? std::filesystem::path(".") : folder);
}

int remove(const std::filesystem::path& file) {
    return storage().remove(file);
}

int makeFolder(const std::filesystem::path& folder, unsigned mode) {
    return storage().makeFolder(folder, mode);
}

// stat follows links, so a link to a folder counts as one, and an existing non-folder gives
// ENOTDIR. Example: "a/b/c" with only "a" present makes b and flushes a, then makes c and flushes
// a/b. "/" is its own parent, which ends the recursion; EEXIST from a racing creator counts as
// success.
int makeFolders(const std::filesystem::path& folder, unsigned mode) {
    struct stat info {};
    if (folder.empty() || ::stat(folder.c_str(), &info) == 0)
        return folder.empty() || S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    const std::filesystem::path parent = folder.has_parent_path() ? folder.parent_path() : ".";
    if (parent != folder)
        if (const int error = makeFolders(parent, mode); error != 0) return error;
    const int error = makeFolder(folder, mode);
    if (error == EEXIST) return 0;
    // The new folder's name lasts once its parent is flushed.
    return error != 0 ? error : syncFolder(parent);
}

int removeTree(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat does not follow links, so a link to a folder is removed itself, never what it points
    // to; a missing path is success.
    if (::lstat(folder.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(info.st_mode)) return io::remove(folder);
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    // Entries are collected first so removing them does not disturb the iteration. The first error
    // stops the walk and leaves the rest in place.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) return ec.value();
    for (const auto& entry : entries)
        if (const int error = removeTree(entry); error != 0) return error;
    return storage().removeFolder(folder);
}

void writeFileWhole(const std::filesystem::path& file, std::string_view content) {
    std::random_device random;
    // The temporary lies beside the target so the rename stays in one folder. Its random suffix
    // runs from 0 to 999999; an existing name makes createExclusive fail and throw, with no second
    // try.
    const std::filesystem::path temp = file.string() + "." + std::to_string(random() % 1000000) + ".new";
    {
        Fd fd = createExclusive(temp);
        if (!fd) fail(errno, "cannot create", temp);
        // Deletes the temporary on any throw before the rename. It is disarmed afterwards because
        // the name no longer exists.
        struct Remove {
            const std::filesystem::path& file;
            bool armed = true;
            ~Remove() {
                if (armed) io::remove(file);
            }
        } removeTemp{temp};
        if (const int error = writeAll(fd.get(), content.data(), content.size()); error != 0)
            fail(error, "cannot write", temp);
        syncOrThrow(fd.get(), temp);
        if (const int error = fd.close(); error != 0) fail(error, "cannot write", temp);
        renameOrThrow(temp, file);
        removeTemp.armed = false;
    }
    // Write, flush, close, rename, then flush the folder: the data is on disk before the name can
    // point to it, and the rename itself lasts only once the folder is flushed.
    syncFolderOrThrow(file.parent_path());
}

void fail(int error, const std::string& what, const std::filesystem::path& file) {
    throw std::system_error(error, std::generic_category(), what + " " + file.string());
}

void renameOrThrow(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Message example: "cannot rename a.new to a".
    if (const int error = io::rename(from, to); error != 0)
        fail(error, "cannot rename " + from.string() + " to", to);
}

void syncOrThrow(int fd, const std::filesystem::path& file) {
    if (const int error = sync(fd); error != 0) fail(error, "cannot flush", file);
}

void syncFolderOrThrow(const std::filesystem::path& folder) {
    if (const int error = syncFolder(folder); error != 0) fail(error, "cannot flush the folder", folder);
}

} // namespace io
} // namespace fsutil
