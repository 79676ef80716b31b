/*
 * Keeps objects in a mutex-guarded ordered map from name to bytes, and holds the helpers other
 * transports share. readerOf and readerOfFile build ReaderFactory values. drain turns a stream
 * into bytes while enforcing its announced size, slice cuts a ranged get, and requireObjectName
 * refuses bad names. putStream drains first and then stores through put, which takes the lock once
 * for both the write-once check and the store.
 */
#include "transport/MemoryTransport.h"

#include "fsutil/Io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace transport {

ReaderFactory readerOf(const std::vector<std::uint8_t>& bytes) {
    // bytes is held by reference, not copied. Each factory call makes a reader that starts at
    // offset 0, which is what a rewind after a failed attempt needs; at the end the reader returns
    // 0.
    return [&bytes] {
        return [&bytes, at = size_t{0}](std::uint8_t* into, size_t size) mutable {
            const size_t n = std::min(size, bytes.size() - at);
            std::copy_n(bytes.data() + at, n, into);
            at += n;
            return n;
        };
    };
}

ReaderFactory readerOfFile(const std::filesystem::path& file) {
    return [file] {
        // Each factory call opens the file again, so a rewind reads from the start. shared_ptr
        // lets copies of the reader share one descriptor, which is closed when the last copy goes.
        auto fd = std::make_shared<fsutil::Fd>(fsutil::io::openForReading(file));
        if (!*fd)
            throw TransportError(ErrorKind::Other,
                                 "cannot read " + file.string() + ": " + std::strerror(errno));
        return [file, fd](std::uint8_t* into, size_t want) {
            // io::read reports errors as a negative errno; 0 ends the stream.
            const ssize_t n = fsutil::io::read(fd->get(), into, want);
            if (n < 0)
                throw TransportError(ErrorKind::Other, "cannot read " + file.string() + ": " +
                                                           std::strerror(static_cast<int>(-n)));
            return static_cast<size_t>(n);
        };
    };
}

std::vector<std::uint8_t> drain(const ReaderFactory& reader, std::uint64_t size) {
    std::vector<std::uint8_t> bytes(size);
    auto next = reader();
    std::uint64_t at = 0;
    for (;;) {
        std::uint8_t spare;
        // Once size bytes are in, one more byte is asked for into spare to catch a stream that is
        // too long. With size 3 and a stream of 4, three bytes land in bytes and one in spare, at
        // becomes 4, the loop stops and the mismatch throws. A stream of 2 ends with 0 and throws
        // too.
        std::uint8_t* into = at < size ? bytes.data() + at : &spare;
        const size_t n = next(into, at < size ? static_cast<size_t>(size - at) : 1);
        if (n == 0) break;
        at += n;
        if (at > size) break;
    }
    if (at != size)
        throw TransportError(ErrorKind::Other, "the data to store has " + std::to_string(at) +
                                                   " bytes, not the " + std::to_string(size) + " announced");
    return bytes;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::uint64_t offset,
                                std::optional<std::uint64_t> length) {
    // An offset equal to the size passes this check and yields an empty range.
    if (offset > bytes.size()) return {};
    // length is clipped to the end: 10 bytes, offset 8 and length 5 give bytes 8 and 9.
    const std::uint64_t end = length ? std::min<std::uint64_t>(bytes.size(), offset + *length) : bytes.size();
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}

void requireObjectName(const std::string& name) {
    // std::string can hold an embedded NUL, which would cut the name short when it is used as a C
    // path.
    bool valid = !name.empty() && name.front() != '/' && name.back() != '/' &&
                 name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
    // Splits on '/' and checks each part: "a//b" has an empty part and "a/../b" a "..", so both
    // are refused, while "a/.b" passes. The part ending at name.size() is the last one; start then
    // passes the size and the loop ends.
    for (size_t start = 0; valid && start <= name.size();) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part(name.data() + start, end - start);
        valid = !part.empty() && part != "." && part != "..";
        start = end + 1;
    }
    if (!valid) throw TransportError(ErrorKind::Other, "'" + name + "' is not a valid object name");
}

void MemoryTransport::put(const std::string& name, const std::vector<std::uint8_t>& bytes,
                          const PutOptions& options) {
    requireObjectName(name);
    std::lock_guard lock(mutex_);
    // The check and the store happen under one lock, so of two write-once puts of one name, only
    // one succeeds.
    if (options.writeOnce && objects_.count(name))
        throw TransportError(ErrorKind::Exists, "memory: " + name + " exists");
    objects_[name] = bytes;
}

void MemoryTransport::putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                                const PutOptions& options) {
    // The stream is drained before put takes the lock, so a slow reader never holds the mutex.
    put(name, drain(reader, size), options);
}

std::vector<std::uint8_t> MemoryTransport::get(const std::string& name, std::uint64_t offset,
                                               std::optional<std::uint64_t> length) {
    requireObjectName(name);
    std::lock_guard lock(mutex_);
    const auto found = objects_.find(name);
    if (found == objects_.end()) throw TransportError(ErrorKind::NotFound, "memory: no object " + name);
    // The slice is copied out while the lock is held.
    return slice(found->second, offset, length);
}

std::optional<ObjectInfo> MemoryTransport::stat(const std::string& name) {
    requireObjectName(name);
    std::lock_guard lock(mutex_);
    const auto found = objects_.find(name);
    if (found == objects_.end()) return std::nullopt;
    return ObjectInfo{name, found->second.size()};
}

std::vector<ObjectInfo> MemoryTransport::list(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::vector<ObjectInfo> found;
    // In the ordered map, all names with the prefix are contiguous from lower_bound(prefix), so
    // the walk stops at the first name that lacks it; an empty prefix lists everything.
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it)
        found.push_back({it->first, it->second.size()});
    return found;
}

void MemoryTransport::remove(const std::string& name) {
    requireObjectName(name);
    std::lock_guard lock(mutex_);
    // Erasing a missing name does nothing, so an absent object is no error.
    objects_.erase(name);
}

} // namespace transport
