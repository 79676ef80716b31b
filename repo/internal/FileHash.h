#pragma once
// XXH3-128 of a file's bytes fed in pieces, as the image manifest hashes them.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace repo {

class FileHash {
  public:
    FileHash();
    ~FileHash();
    FileHash(const FileHash&) = delete;
    FileHash& operator=(const FileHash&) = delete;
    void update(std::span<const std::uint8_t> data);
    std::array<std::uint8_t, 16> digest() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace repo
