/*
 * Encrypts and decrypts zip entries in the WinZip AES way using OpenSSL. PBKDF2-HMAC-SHA1 turns
 * the password and salt into an AES key, an HMAC-SHA1 key and a password verifier. AES in ECB mode
 * encrypts little-endian counter blocks into a keystream that is XORed over the data, and
 * HMAC-SHA1 covers the encrypted bytes. forWriting draws a random salt; forReading checks the
 * stored verifier and gives nothing on a mismatch. Call encrypt or decrypt across the whole entry,
 * then code or codeMatches once at its end.
 */
#include "archive/internal/WinZipAes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace archive::engine::aes {
namespace {

// Readers must derive keys with the same iteration count, so changing it makes existing archives
// unreadable.
constexpr int kIterations = 1000;
constexpr size_t kBlock = 16;
// Counter blocks are encrypted this many at a time: one EVP call over a buffer keeps AES-NI busy.
constexpr size_t kBlocksAtOnce = 4096;

// Strength 1, 2 or 3 gives 16, 24 or 32 bytes, matching AES-128, AES-192 and AES-256.
size_t keySize(int strength) {
    return 8 + 8 * static_cast<size_t>(strength);
}

const EVP_CIPHER* cipherFor(int strength) {
    // Any strength other than 1 or 2 selects AES-256. init calls saltSize first, which rejects
    // strengths outside 1 to 3.
    return strength == 1 ? EVP_aes_128_ecb() : strength == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

// data ^= key, eight bytes at a time.
void xorInto(std::uint8_t* __restrict data, const std::uint8_t* __restrict key, size_t size) {
    size_t i = 0;
    // memcpy avoids unaligned and aliasing reads. For example, with size 20, two 8-byte words are
    // done here and the last 4 bytes by the loop below.
    for (; i + 8 <= size; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&b, key + i, 8);
        a ^= b;
        std::memcpy(data + i, &a, 8);
    }
    for (; i < size; ++i)
        data[i] ^= key[i];
}

// A failure of OpenSSL: out of memory as such, anything else in OpenSSL's words.
void require(bool ok, const char* what) {
    if (ok) return;
    unsigned long first = 0;
    bool outOfMemory = false;
    // The whole error queue is drained so that no stale error is reported later, and only the
    // first error is described. An empty queue is treated as out of memory.
    for (unsigned long error; (error = ERR_get_error()) != 0;) {
        first = first ? first : error;
        outOfMemory |= ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE;
    }
    if (first == 0 || outOfMemory) throw std::bad_alloc();
    char reason[256];
    ERR_error_string_n(first, reason, sizeof reason);
    throw std::runtime_error(std::string("OpenSSL failed in ") + what + ": " + reason);
}

} // namespace

size_t saltSize(int strength) {
    if (strength < 1 || strength > 3) throw std::invalid_argument("WinZip AES: unknown key strength");
    // Strength 1, 2 or 3 gives an 8, 12 or 16-byte salt.
    return 4 + 4 * static_cast<size_t>(strength);
}

struct EntryCipher::State {
    // Holds the salt followed directly by the verifier; 16 is the largest salt.
    std::array<std::uint8_t, 16 + kVerifierSize> header{};
    size_t headerSize = 0;
    EVP_CIPHER_CTX* aes = nullptr;
    EVP_MAC* macType = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    std::uint64_t counter = 0; // blocks used so far
    std::vector<std::uint8_t> keystream = std::vector<std::uint8_t>(kBlock * kBlocksAtOnce);
    std::vector<std::uint8_t> counters = std::vector<std::uint8_t>(kBlock * kBlocksAtOnce);
    // Bytes in [keystreamAt, keystreamEnd) are still unused. Keeping them across calls makes the
    // result independent of how callers split the data.
    size_t keystreamAt = 0, keystreamEnd = 0; // unused keystream bytes

    ~State() {
        EVP_CIPHER_CTX_free(aes);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(macType);
    }

    // Derives the keys; false when the verifier in the header does not match.
    bool init(std::string_view password, int strength, bool checkVerifier) {
        const size_t salt = saltSize(strength), key = keySize(strength);
        // The derived bytes are laid out as the AES key, then the HMAC key, then the verifier. For
        // strength 3 that is 32 + 32 bytes, with the verifier at offset 64.
        std::vector<std::uint8_t> derived(2 * key + kVerifierSize);
        require(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), header.data(),
                                       static_cast<int>(salt), kIterations, static_cast<int>(derived.size()),
                                       derived.data()) == 1,
                "key derivation");
        // headerSize is set before the verifier check, so it is valid even when init returns
        // false.
        headerSize = salt + kVerifierSize;
        if (checkVerifier &&
            CRYPTO_memcmp(derived.data() + 2 * key, header.data() + salt, kVerifierSize) != 0)
            return false;
        // When reading, this rewrites equal bytes. When writing, it puts the fresh verifier after
        // the salt.
        std::memcpy(header.data() + salt, derived.data() + 2 * key, kVerifierSize);
        aes = EVP_CIPHER_CTX_new();
        require(aes && EVP_EncryptInit_ex(aes, cipherFor(strength), nullptr, derived.data(), nullptr) == 1,
                "the cipher");
        // With padding off and counters a whole number of 16-byte blocks, EncryptUpdate returns
        // exactly counters.size() bytes.
        EVP_CIPHER_CTX_set_padding(aes, 0);
        macType = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        mac = macType ? EVP_MAC_CTX_new(macType) : nullptr;
        // A non-const array, because OSSL_PARAM_construct_utf8_string takes a char pointer.
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        require(mac && EVP_MAC_init(mac, derived.data() + key, key, params) == 1, "the authentication code");
        // The keys now live in the cipher and MAC contexts, so the derived copy is wiped.
        OPENSSL_cleanse(derived.data(), derived.size());
        return true;
    }

    // The next counter blocks, little-endian from 1, encrypted in one call.
    void refill() {
        for (size_t b = 0; b < kBlocksAtOnce; ++b) {
            // The counter starts at 1. For example, counter 258 gives the bytes 02 01 followed by
            // 14 zeros.
            std::uint64_t value = ++counter;
            std::uint8_t* block = counters.data() + b * kBlock;
            for (size_t i = 0; i < 8; ++i, value >>= 8)
                block[i] = static_cast<std::uint8_t>(value);
            std::memset(block + 8, 0, 8);
        }
        int produced = 0;
        require(EVP_EncryptUpdate(aes, keystream.data(), &produced, counters.data(),
                                  static_cast<int>(counters.size())) == 1,
                "the cipher");
        keystreamAt = 0;
        keystreamEnd = static_cast<size_t>(produced);
    }

    void apply(std::uint8_t* data, size_t size) {
        while (size > 0) {
            // Each refill yields 64 KiB of keystream, from 4096 blocks of 16 bytes.
            if (keystreamAt == keystreamEnd) refill();
            const size_t n = std::min(size, keystreamEnd - keystreamAt);
            xorInto(data, keystream.data() + keystreamAt, n);
            data += n;
            size -= n;
            keystreamAt += n;
        }
    }

    void authenticate(const std::uint8_t* data, size_t size) {
        require(EVP_MAC_update(mac, data, size) == 1, "the authentication code");
    }
};

EntryCipher::EntryCipher(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntryCipher::EntryCipher(EntryCipher&&) noexcept = default;
EntryCipher& EntryCipher::operator=(EntryCipher&&) noexcept = default;
EntryCipher::~EntryCipher() = default;

EntryCipher EntryCipher::forWriting(std::string_view password, int strength) {
    auto state = std::make_unique<State>();
    require(RAND_bytes(state->header.data(), static_cast<int>(saltSize(strength))) == 1, "making a salt");
    // With checkVerifier false, init can only return true or throw.
    state->init(password, strength, false);
    return EntryCipher(std::move(state));
}

std::optional<EntryCipher> EntryCipher::forReading(std::string_view password, int strength,
                                                   const std::uint8_t* header) {
    auto state = std::make_unique<State>();
    // The caller's header must hold the salt and the verifier.
    std::memcpy(state->header.data(), header, saltSize(strength) + kVerifierSize);
    if (!state->init(password, strength, true)) return std::nullopt;
    return EntryCipher(std::move(state));
}

const std::uint8_t* EntryCipher::header() const {
    return state_->header.data();
}
size_t EntryCipher::headerSize() const {
    return state_->headerSize;
}

// The MAC covers the encrypted bytes, so encryption comes first here.
void EntryCipher::encrypt(std::uint8_t* data, size_t size) {
    state_->apply(data, size);
    state_->authenticate(data, size);
}

void EntryCipher::decrypt(std::uint8_t* data, size_t size) {
    // The MAC is computed over the still-encrypted input before it is decrypted in place.
    state_->authenticate(data, size);
    state_->apply(data, size);
}

std::array<std::uint8_t, kCodeSize> EntryCipher::code() {
    // HMAC-SHA1 gives 20 bytes, and only the first kCodeSize are kept. EVP_MAC_final ends the MAC.
    std::array<std::uint8_t, 20> full{};
    size_t length = 0;
    require(EVP_MAC_final(state_->mac, full.data(), &length, full.size()) == 1, "the authentication code");
    std::array<std::uint8_t, kCodeSize> code{};
    std::memcpy(code.data(), full.data(), kCodeSize);
    return code;
}

bool EntryCipher::codeMatches(const std::uint8_t* stored) {
    const auto computed = code();
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(computed.data(), stored, kCodeSize) == 0;
}

} // namespace archive::engine::aes
