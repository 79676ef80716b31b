#pragma once
// Where a raw deflate stream's blocks lie, found by reading their codes without inflating anything: the
// writer needs the bit at which a chunk's final block starts, to clear its final flag and join the next chunk
// on. Reading the codes alone costs a fraction of inflating them.
#include <cstddef>
#include <cstdint>
#include <span>

namespace archive::engine {

// In bits from the stream's start: where its final block starts and where that block ends.
struct StreamEnds {
    size_t lastBlock = 0;
    size_t end = 0;
};

// Throws std::runtime_error when the bytes do not hold one whole deflate stream. Distances are not checked
// against the history: the caller made the stream, and the zip is read back whole before it is kept.
StreamEnds findStreamEnds(std::span<const std::uint8_t> stream);

} // namespace archive::engine
