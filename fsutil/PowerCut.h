#pragma once
// A storage that knows what has reached the disk: a file's bytes as of its last flush, a folder's names as
// of its last flush. At a chosen flush it cuts the power: every write, and every name made, renamed or
// removed, that no flush has made durable yet is undone on the real disk, and the process ends at once, as
// a machine losing its power would lose them. A test runs the operation in a child process under it, then
// checks what the disk holds.
#include "fsutil/Storage.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fsutil {

class PowerCutStorage final : public ForwardingStorage {
  public:
    // The exit status of a process whose power was cut.
    static constexpr int kCutStatus = 86;

    // The power fails just before the flush that follows `cutAfterSyncs` flushes (0: before the first);
    // -1: never, only count. `stash` is a folder on the same file system as the files, where removed and
    // replaced files are kept until the cut or the end.
    PowerCutStorage(std::filesystem::path stash, int cutAfterSyncs);

    // Flushes seen so far: the sync points of what ran under this storage.
    int syncs() const;
    // Cuts the power now: what ran past the last flush is lost.
    [[noreturn]] void cutNow();

    int open(const std::filesystem::path& file, int flags, unsigned mode) override;
    ssize_t write(int fd, const void* data, size_t size, off_t offset) override;
    ssize_t copyRange(int in, int out, size_t size) override;
    int truncate(int fd, off_t size) override;
    int sync(int fd) override;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) override;
    int remove(const std::filesystem::path& file) override;
    int makeFolder(const std::filesystem::path& folder, unsigned mode) override;
    int removeFolder(const std::filesystem::path& folder) override;
    int syncFolder(const std::filesystem::path& folder) override;
    int foreign(Foreign what, const std::filesystem::path& file, size_t size,
                const std::function<int()>& act) override;

  private:
    using Path = std::string; // absolute and normal

    // A change of names that lasts only once every folder it touched has been flushed.
    struct NameChange {
        enum Kind { Created, CreatedFolder, Renamed, Removed, RemovedFolder } kind;
        Path path, to, stash;
        std::set<Path> unflushed;
    };

    static Path normal(const std::filesystem::path& path);
    static Path folderOf(const Path& path);
    Path pathOf(int fd);
    void rememberContent(const Path& file);
    void created(const Path& file);
    Path stashAway(const Path& file);
    // Removes a file by `act`, kept in the stash until the cut or the end.
    int removed(const Path& path, const std::function<int()>& act);
    void moveRecords(const Path& from, const Path& to);
    void flushed(const Path& folder);
    // Before each flush: the power fails here when its time has come.
    void beforeSync();

    std::filesystem::path stashFolder_;
    int cutAfter_;
    mutable std::recursive_mutex mutex_;
    int syncs_ = 0;
    int stashed_ = 0;
    std::map<Path, std::string> durableContent_; // of files written since their last flush
    std::vector<NameChange> changes_;
};

} // namespace fsutil
