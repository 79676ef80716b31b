/*
 * Feeds pieces into one streaming XXH3-128 state reset at construction; digest reads the hash
 * without ending the stream, so updates may continue after it.
 */
#include "repo/internal/FileHash.h"

#include <xxhash.h>

#include <cstring>

namespace repo {

struct FileHash::State {
    XXH3_state_t* state = XXH3_createState();
    ~State() { XXH3_freeState(state); }
};

FileHash::FileHash() : state_(std::make_unique<State>()) {
    XXH3_128bits_reset(state_->state);
}
FileHash::~FileHash() = default;

void FileHash::update(std::span<const std::uint8_t> data) {
    XXH3_128bits_update(state_->state, data.data(), data.size());
}

std::array<std::uint8_t, 16> FileHash::digest() const {
    XXH128_canonical_t canonical;
    // The canonical form is big-endian, so the 16 bytes do not depend on the host.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_->state));
    std::array<std::uint8_t, 16> out;
    std::memcpy(out.data(), canonical.digest, out.size());
    return out;
}

} // namespace repo
