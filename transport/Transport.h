#pragma once
// Where a repository's objects live: a folder, or a target on another machine. Objects are whole files
// under slash-separated names ("data/3f/3f9c...", "snapshots/..."); a put is seen by others only once it
// is complete, and a get of an object that a put is still writing finds nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace transport {

// What went wrong, for callers that must tell failures apart: a retry decorator retries Unavailable only.
enum class ErrorKind {
    NotFound,    // no such object
    Exists,      // a write-once put found the name taken
    Denied,      // wrong or missing credentials, or no right to do this
    Full,        // the target has no room
    Unavailable, // the target did not answer, or the connection broke: worth another try
    Garbage,     // the target answered with something that is not a valid answer
    Other,
};

class TransportError : public std::runtime_error {
  public:
    TransportError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

  private:
    ErrorKind kind_;
};

struct ObjectInfo {
    std::string name;
    std::uint64_t size = 0;
};

// Bytes handed out in order, for puts larger than memory: fills `into` and returns how many bytes it wrote,
// 0 at the end. May be called again from the start after a failed attempt (rewind), so it is a factory.
using ReaderFactory = std::function<std::function<size_t(std::uint8_t* into, size_t size)>()>;

struct PutOptions {
    bool writeOnce = false; // refuse (ErrorKind::Exists) instead of replacing an existing object
};

class Transport {
  public:
    virtual ~Transport() = default;

    // Stores an object whole under `name`, replacing an older one unless writeOnce; through putStream
    // unless a transport has a better way.
    virtual void put(const std::string& name, const std::vector<std::uint8_t>& bytes,
                     const PutOptions& options = {});
    // The same from a reader of `size` bytes (a large file).
    virtual void putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                           const PutOptions& options = {}) = 0;
    // `length` bytes from `offset` (to the end when nullopt); NotFound when there is no such object.
    virtual std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset = 0,
                                          std::optional<std::uint64_t> length = std::nullopt) = 0;
    // The object's size, or nothing when there is none.
    virtual std::optional<ObjectInfo> stat(const std::string& name) = 0;
    // Every object whose name starts with `prefix` ("snapshots/"), in no particular order.
    virtual std::vector<ObjectInfo> list(const std::string& prefix) = 0;
    // Removes an object; no error when it was already gone.
    virtual void remove(const std::string& name) = 0;
    // Where this is, for messages: the URL or the folder, without credentials.
    virtual std::string describe() const = 0;
};

} // namespace transport
