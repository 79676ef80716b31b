#pragma once
#include <cstdint>

namespace repo {

// Argon2id's costs for turning a password into the key that unwraps the master key.
struct KdfParams {
    std::uint32_t time = 3;
    std::uint32_t memoryKiB = 64 * 1024;
    std::uint32_t lanes = 1;
};

} // namespace repo
