#pragma once
// Objects kept in memory: for tests, and as the model every other transport must behave like.
#include "transport/Transport.h"

#include <filesystem>
#include <map>
#include <mutex>

namespace transport {

class MemoryTransport final : public Transport {
  public:
    void put(const std::string& name, const std::vector<std::uint8_t>& bytes,
             const PutOptions& options = {}) override;
    void putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                   const PutOptions& options = {}) override;
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset = 0,
                                  std::optional<std::uint64_t> length = std::nullopt) override;
    std::optional<ObjectInfo> stat(const std::string& name) override;
    std::vector<ObjectInfo> list(const std::string& prefix) override;
    void remove(const std::string& name) override;
    std::string describe() const override { return "memory"; }

  private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::uint8_t>> objects_;
};

// A reader of bytes in memory, for a put that goes through putStream; the bytes must outlive the put.
ReaderFactory readerOf(const std::vector<std::uint8_t>& bytes);
// A reader of a file's bytes, for a put of a large file; a failing read throws TransportError naming it.
ReaderFactory readerOfFile(const std::filesystem::path& file);
// Reads a whole stream into memory; throws TransportError(Other) when it gives more or fewer than `size`.
std::vector<std::uint8_t> drain(const ReaderFactory& reader, std::uint64_t size);
// The slice of `bytes` that a ranged get asks for.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::uint64_t offset,
                                std::optional<std::uint64_t> length);
// Refuses a name that is not a plain relative object name: empty parts, ".", "..", a leading "/", "\".
void requireObjectName(const std::string& name);

} // namespace transport
