#pragma once
// The repository's cryptography, all through OpenSSL's EVP and libargon2: AES-256-GCM sealing, HMAC-SHA-256
// and SHA-256 names, random bytes, and Argon2id for passwords.
#include "repo/Id.h"
#include "repo/KdfParams.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace repo::crypto {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealOverhead = kNonceSize + kTagSize;

// nonce | ciphertext | tag, under a fresh random nonce.
Bytes seal(const Key& key, View plaintext, View associated = {});
// The plaintext, or nothing when the bytes were not sealed under this key (or were changed since).
std::optional<Bytes> unseal(const Key& key, View sealed, View associated = {});

// The same for many blobs under one key: the key is expanded once. One per thread.
class Sealer {
  public:
    explicit Sealer(const Key& key);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;
    Bytes seal(View plaintext);
    bool unseal(View sealed, Bytes& plaintext);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

Id hmacSha256(const Key& key, View data);
Id sha256(View data);
void randomBytes(void* into, size_t size);
Key randomKey();

// What a key object may ask for: beyond this a hostile object could make an open take hours or gigabytes.
inline constexpr KdfParams kKdfLimits{10, 256 * 1024, 8};
Key argon2id(const std::string& password, View salt, const KdfParams& params);

inline View view(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace repo::crypto
