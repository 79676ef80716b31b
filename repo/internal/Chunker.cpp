/*
 * Finds content-defined cut points: the constructor fills the gear table from HMAC-SHA-256 of the
 * seed, and next rolls a gear hash from kMin onward, cutting where its top 18 bits are zero, and
 * at kMax at the latest.
 */
#include "repo/internal/Chunker.h"

#include "repo/internal/Crypto.h"

#include <cstring>

namespace repo {

Chunker::Chunker(std::span<const std::uint8_t, 32> seed) {
    crypto::Key key;
    std::memcpy(key.data(), seed.data(), key.size());
    for (size_t i = 0; i < gear_.size(); ++i) {
        const std::uint8_t index[2] = {static_cast<std::uint8_t>(i), 0x67};
        const Id value = crypto::hmacSha256(key, {index, 2});
        std::memcpy(&gear_[i], value.bytes.data(), sizeof gear_[i]);
    }
}

size_t Chunker::next(std::span<const std::uint8_t> data, bool last) const {
    if (data.size() <= kMin) return last ? data.size() : 0;
    constexpr std::uint64_t mask = ~std::uint64_t{0} << (64 - 18); // one cut in 2^18 bytes past the minimum
    const size_t end = std::min(data.size(), kMax);
    std::uint64_t hash = 0;
    for (size_t i = kMin; i < end; ++i) {
        hash = (hash << 1) + gear_[data[i]];
        // Cutting after byte i makes every chunk the hash finds at least kMin + 1 bytes long.
        if ((hash & mask) == 0) return i + 1;
    }
    if (end == kMax) return kMax;
    return last ? data.size() : 0;
}

} // namespace repo
