#pragma once
// zstd frames, on their own or against a prefix (the previous version of a page), through reusable contexts.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace repo::compress {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// One per thread: zstd's contexts are reused from call to call.
class Codec {
  public:
    Codec();
    ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    // A frame of `data` at a zstd level, compressed against `prefix` when it is not empty.
    Bytes compress(View data, int level, View prefix = {});
    // The frame's content, at most `limit` bytes; nothing when the frame is damaged, too large, or needs
    // another prefix.
    bool decompress(View frame, Bytes& out, size_t limit, View prefix = {});
    // The same into `out`: the content's size, or nothing when it does not fit or does not decode.
    std::optional<size_t> decompressInto(View frame, std::span<std::uint8_t> out, View prefix = {});

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace repo::compress
