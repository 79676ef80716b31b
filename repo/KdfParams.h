#pragma once
#include <cstdint>

namespace repo {

// Argon2id's costs for turning a password into the key that unwraps the master key; by default one of the
// settings OWASP recommends (46 MiB, one pass), about 0.1 s, paid by every command.
struct KdfParams {
    std::uint32_t time = 1;
    std::uint32_t memoryKiB = 46 * 1024;
    std::uint32_t lanes = 1;
};

} // namespace repo
