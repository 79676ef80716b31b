/*
 * Records, before each change reaches the real disk, what a power loss would bring back. For a
 * file, that is its bytes as read before its first change since its last flush. For a name change,
 * it is the change together with the folders that must be flushed for it to last. A file flush
 * drops that file's saved bytes, and a folder flush strikes that folder from every pending change.
 * Removed and replaced files stay alive as hard links in the stash. At the chosen flush, cutNow
 * writes the saved bytes back, undoes the changes that are still pending and exits. Every entry
 * point holds the recursive mutex, which cutNow takes again from inside a flush.
 */
#include "fsutil/PowerCut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace fsutil {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// SQLite's shared-memory index is rebuilt after a crash; its bytes are never durable content.
bool untracked(const std::string& path) {
    return path.ends_with("-shm");
}

std::string contentOf(const std::string& file) {
    std::string content;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return content;
}

void replaceContent(const std::string& file, const std::string& content) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    for (size_t at = 0; at < content.size();) {
        const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    ::close(fd);
}

} // namespace

PowerCutStorage::PowerCutStorage(fs::path stash, int cutAfterSyncs)
    : ForwardingStorage(systemStorage()), stashFolder_(std::move(stash)), cutAfter_(cutAfterSyncs) {
    fs::create_directories(stashFolder_);
}

int PowerCutStorage::syncs() const {
    std::lock_guard lock(mutex_);
    return syncs_;
}

PowerCutStorage::Path PowerCutStorage::normal(const fs::path& path) {
    return fs::absolute(path).lexically_normal().string();
}

PowerCutStorage::Path PowerCutStorage::folderOf(const Path& path) {
    return fs::path(path).parent_path().string();
}

void PowerCutStorage::rememberContent(const Path& file) {
    // Only the first change since the last flush saves bytes, so the record keeps the durable
    // state and not an intermediate one. An empty path, from a descriptor whose name could not be
    // read, is skipped.
    if (file.empty() || untracked(file) || durableContent_.count(file)) return;
    durableContent_[file] = contentOf(file);
}

void PowerCutStorage::created(const Path& file) {
    // The name lasts only once its folder is flushed. The "" record makes a cut empty a file whose
    // name lasted but whose bytes were never flushed.
    changes_.push_back({NameChange::Created, file, {}, {}, {folderOf(file)}});
    if (!untracked(file)) durableContent_[file] = "";
}

PowerCutStorage::Path PowerCutStorage::stashAway(const Path& file) {
    // Stash entries are numbered 0, 1, 2, ... in order. link() needs the stash on the same file
    // system; when it fails, "" comes back and no stash exists.
    const Path stash = normal(stashFolder_ / std::to_string(stashed_++));
    if (::link(file.c_str(), stash.c_str()) != 0) return {};
    moveRecords(file, stash);
    return stash;
}

void PowerCutStorage::moveRecords(const Path& from, const Path& to) {
    // Moves the records for the name itself and for everything under it as a folder: moving "/d/a"
    // to "/d/b" turns "/d/a/x" into "/d/b/x". merge keeps any record already held under a new
    // name.
    std::map<Path, std::string> moved;
    for (auto it = durableContent_.begin(); it != durableContent_.end();) {
        if (it->first == from || it->first.starts_with(from + "/")) {
            moved[to + it->first.substr(from.size())] = std::move(it->second);
            it = durableContent_.erase(it);
        } else {
            ++it;
        }
    }
    durableContent_.merge(moved);
}

// The kernel's word for a descriptor's file: right after a rename, and for duplicated descriptors too.
PowerCutStorage::Path PowerCutStorage::pathOf(int fd) {
    std::error_code ec;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? Path() : normal(target);
}

void PowerCutStorage::flushed(const Path& folder) {
    for (auto& change : changes_)
        change.unflushed.erase(folder);
}

void PowerCutStorage::beforeSync() {
    // With cutAfter_ at 2, the first two flushes go through, and the third one (seen with syncs_
    // at 2) cuts before it runs. Failed flushes are not counted.
    if (cutAfter_ >= 0 && syncs_ >= cutAfter_) cutNow();
}

void PowerCutStorage::cutNow() {
    std::lock_guard lock(mutex_);
    // Bytes go back first, stash paths included, so the renames that follow carry restored content
    // into place.
    for (const auto& [file, content] : durableContent_)
        replaceContent(file, content);
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
        if (change->unflushed.empty()) continue;
        switch (change->kind) {
        case NameChange::Created:
            ::unlink(change->path.c_str());
            break;
        case NameChange::CreatedFolder: {
            std::error_code ignored;
            fs::remove_all(change->path, ignored); // whatever lasted inside went with its folder's name
            break;
        }
        case NameChange::Renamed:
            ::rename(change->to.c_str(), change->path.c_str());
            if (!change->stash.empty()) ::rename(change->stash.c_str(), change->to.c_str());
            break;
        case NameChange::Removed:
            ::rename(change->stash.c_str(), change->path.c_str());
            break;
        case NameChange::RemovedFolder:
            ::mkdir(change->path.c_str(), 0700);
            break;
        }
    }
    ::_exit(kCutStatus);
}

int PowerCutStorage::open(const fs::path& file, int flags, unsigned mode) {
    std::lock_guard lock(mutex_);
    const Path path = normal(file);
    const bool existed = exists(path);
    if (existed && (flags & O_TRUNC)) rememberContent(path);
    const int fd = inner_.open(file, flags, mode);
    if (fd < 0) return fd;
    if (!existed) created(path);
    return fd;
}

ssize_t PowerCutStorage::write(int fd, const void* data, size_t size, off_t offset) {
    std::lock_guard lock(mutex_);
    // The descriptor's current name is asked for, so a file renamed after it was opened is
    // recorded under its new name.
    rememberContent(pathOf(fd));
    return inner_.write(fd, data, size, offset);
}

ssize_t PowerCutStorage::copyRange(int in, int out, size_t size) {
    std::lock_guard lock(mutex_);
    rememberContent(pathOf(out));
    return inner_.copyRange(in, out, size);
}

int PowerCutStorage::truncate(int fd, off_t size) {
    std::lock_guard lock(mutex_);
    rememberContent(pathOf(fd));
    return inner_.truncate(fd, size);
}

int PowerCutStorage::sync(int fd) {
    std::lock_guard lock(mutex_);
    beforeSync();
    const int error = inner_.sync(fd);
    if (error != 0) return error;
    ++syncs_;
    // After a successful flush, the file's bytes are durable and need no restoring. A failed flush
    // keeps the record and is not counted.
    durableContent_.erase(pathOf(fd));
    return 0;
}

int PowerCutStorage::rename(const fs::path& from, const fs::path& to, bool replace) {
    std::lock_guard lock(mutex_);
    const Path source = normal(from), target = normal(to);
    // A replacing rename would destroy an existing target, so the target is first linked into the
    // stash, and its records move with it.
    const Path stash = replace && exists(target) ? stashAway(target) : Path();
    const int error = inner_.rename(from, to, replace);
    if (error != 0) {
        // The rename failed, so the target is untouched: its records return to its name, and the
        // extra link is dropped.
        if (!stash.empty()) {
            moveRecords(stash, target);
            ::unlink(stash.c_str());
        }
        return error;
    }
    moveRecords(source, target);
    // The rename lasts only once both folders are flushed; when they are the same folder, the set
    // holds it once.
    changes_.push_back({NameChange::Renamed, source, target, stash, {folderOf(source), folderOf(target)}});
    return 0;
}

int PowerCutStorage::remove(const fs::path& file) {
    std::lock_guard lock(mutex_);
    return removed(normal(file), [&] { return inner_.remove(file); });
}

int PowerCutStorage::removed(const Path& path, const std::function<int()>& act) {
    const Path stash = exists(path) ? stashAway(path) : Path();
    const int error = act();
    if (error != 0) {
        if (!stash.empty()) { // nothing was removed: the stash goes
            moveRecords(stash, path);
            ::unlink(stash.c_str());
        }
        return error;
    }
    if (!stash.empty()) changes_.push_back({NameChange::Removed, path, {}, stash, {folderOf(path)}});
    return 0;
}

int PowerCutStorage::makeFolder(const fs::path& folder, unsigned mode) {
    std::lock_guard lock(mutex_);
    const int error = inner_.makeFolder(folder, mode);
    if (error == 0)
        changes_.push_back({NameChange::CreatedFolder, normal(folder), {}, {}, {folderOf(normal(folder))}});
    return error;
}

int PowerCutStorage::removeFolder(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    const int error = inner_.removeFolder(folder);
    if (error == 0)
        changes_.push_back({NameChange::RemovedFolder, normal(folder), {}, {}, {folderOf(normal(folder))}});
    return error;
}

int PowerCutStorage::syncFolder(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    beforeSync();
    const int error = inner_.syncFolder(folder);
    if (error != 0) return error;
    ++syncs_;
    flushed(normal(folder));
    return 0;
}

// Handles work done outside this storage and run through act. A creation is recorded only when the
// call made the file appear, and a write saves the bytes first. Flushes count and take effect as
// in sync and syncFolder, and a removal is stashed as in remove.
int PowerCutStorage::foreign(Foreign what, const fs::path& file, size_t size,
                             const std::function<int()>& act) {
    std::lock_guard lock(mutex_);
    const Path path = normal(file);
    switch (what) {
    case Foreign::Create: {
        const bool existed = exists(path);
        const int error = inner_.foreign(what, file, size, act);
        if (error == 0 && !existed && exists(path)) created(path);
        return error;
    }
    case Foreign::Write:
        rememberContent(path);
        return inner_.foreign(what, file, size, act);
    case Foreign::Sync:
    case Foreign::SyncFolder: {
        beforeSync();
        const int error = inner_.foreign(what, file, size, act);
        if (error != 0) return error;
        ++syncs_;
        if (what == Foreign::Sync)
            durableContent_.erase(path);
        else
            flushed(path);
        return 0;
    }
    case Foreign::Remove:
        return removed(path, [&] { return inner_.foreign(what, file, size, act); });
    }
    return inner_.foreign(what, file, size, act);
}

} // namespace fsutil
