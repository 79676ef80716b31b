#pragma once
#include <algorithm>
#include <cstdint>
#include <thread>

namespace repo {

// Argon2id's costs for turning a password into the key that unwraps the master key; by default one of the
// settings OWASP recommends (46 MiB, one pass), filled in as many lanes as there are cores, up to four,
// each on a thread of its own: about 50 ms on two cores, paid by every command.
struct KdfParams {
    std::uint32_t time = 1;
    std::uint32_t memoryKiB = 46 * 1024;
    std::uint32_t lanes = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
};

} // namespace repo
