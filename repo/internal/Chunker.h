#pragma once
// Content-defined chunks for files that are not page files: a gear rolling hash over a table drawn from the
// repository's secret seed cuts where the hash's top bits are zero, so an insertion moves only the cuts near
// it and chunk sizes do not tell the content.
#include <array>
#include <cstdint>
#include <span>

namespace repo {

class Chunker {
  public:
    static constexpr size_t kMin = 64 << 10, kAverage = 256 << 10, kMax = 1 << 20;

    explicit Chunker(std::span<const std::uint8_t, 32> seed);
    // The length of the next chunk at the start of `data` (all of it when no cut is found and `last`).
    // Returns 0 when more data is needed to decide (only when !last and data is shorter than kMax).
    size_t next(std::span<const std::uint8_t> data, bool last) const;

  private:
    std::array<std::uint64_t, 256> gear_{};
};

} // namespace repo
