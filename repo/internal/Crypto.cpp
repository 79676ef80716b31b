/*
 * Implements the crypto helpers on OpenSSL's EVP interface and libargon2, turning each library
 * failure into a RepoError through failed. A sealed blob is a 12-byte random nonce, the
 * AES-256-GCM ciphertext with the same length as the plaintext, and a 16-byte tag. The free seal
 * and unseal set up a new context per call and take optional associated data, while Sealer keeps
 * one encrypting and one decrypting context keyed once and swaps in only each blob's nonce.
 */
#include "repo/internal/Crypto.h"

#include "repo/Error.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace repo::crypto {
namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

[[noreturn]] void failed(const char* what) {
    throw RepoError(ErrorKind::Other, std::string("OpenSSL failed: ") + what);
}

} // namespace

void randomBytes(void* into, size_t size) {
    if (RAND_bytes(static_cast<unsigned char*>(into), static_cast<int>(size)) != 1) failed("RAND_bytes");
}

Key randomKey() {
    Key key;
    randomBytes(key.data(), key.size());
    return key;
}

Bytes seal(const Key& key, View plaintext, View associated) {
    // A 100-byte plaintext gives 12 + 100 + 16 = 128 bytes.
    Bytes out(kNonceSize + plaintext.size() + kTagSize);
    randomBytes(out.data(), kNonceSize);
    const Cipher ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The nonce just written serves as the GCM IV, whose default length is 12 bytes; associated
    // data is fed with a null output, so it is authenticated but not stored.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
        (!associated.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, associated.data(),
                                                  static_cast<int>(associated.size())) != 1) ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &n, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + out.size() - kTagSize) !=
            1)
        failed("AES-256-GCM encryption");
    return out;
}

std::optional<Bytes> unseal(const Key& key, View sealed, View associated) {
    // Anything shorter than nonce plus tag cannot hold a sealed blob.
    if (sealed.size() < kSealOverhead) return std::nullopt;
    Bytes out(sealed.size() - kSealOverhead);
    const Cipher ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1)
        failed("AES-256-GCM decryption");
    if (!associated.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, associated.data(),
                                                 static_cast<int>(associated.size())) != 1)
        return std::nullopt;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data() + kNonceSize,
                          static_cast<int>(out.size())) != 1)
        return std::nullopt;
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + sealed.size() - kTagSize);
    // The tag must be set before the final step, which checks it; a wrong key, wrong associated
    // data or a changed byte fails there and yields nothing.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n) != 1)
        return std::nullopt;
    return out;
}

struct Sealer::State {
    Cipher encrypt{EVP_CIPHER_CTX_new()}, decrypt{EVP_CIPHER_CTX_new()};
};

Sealer::Sealer(const Key& key) : state_(std::make_unique<State>()) {
    if (!state_->encrypt || !state_->decrypt ||
        EVP_EncryptInit_ex(state_->encrypt.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(state_->decrypt.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
        failed("AES-256-GCM set-up");
}
Sealer::~Sealer() = default;

Bytes Sealer::seal(View plaintext) {
    Bytes out(kNonceSize + plaintext.size() + kTagSize);
    randomBytes(out.data(), kNonceSize);
    EVP_CIPHER_CTX* ctx = state_->encrypt.get();
    int n = 0;
    // The null cipher and key keep the ones set in the constructor.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, out.data()) != 1 ||
        EVP_EncryptUpdate(ctx, out.data() + kNonceSize, &n, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + kNonceSize + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + out.size() - kTagSize) != 1)
        failed("AES-256-GCM encryption");
    return out;
}

bool Sealer::unseal(View sealed, Bytes& plaintext) {
    if (sealed.size() < kSealOverhead) return false;
    plaintext.resize(sealed.size() - kSealOverhead);
    EVP_CIPHER_CTX* ctx = state_->decrypt.get();
    int n = 0;
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + sealed.size() - kTagSize);
    // On false, plaintext keeps its new size but holds no verified content.
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, sealed.data()) == 1 &&
           EVP_DecryptUpdate(ctx, plaintext.data(), &n, sealed.data() + kNonceSize,
                             static_cast<int>(plaintext.size())) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx, plaintext.data() + n, &n) == 1;
}

Id hmacSha256(const Key& key, View data) {
    Id id;
    unsigned size = 0;
    // The 32-byte MAC lands directly in the id's bytes.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
              id.bytes.data(), &size))
        failed("HMAC-SHA-256");
    return id;
}

Id sha256(View data) {
    Id id;
    unsigned size = 0;
    if (EVP_Digest(data.data(), data.size(), id.bytes.data(), &size, EVP_sha256(), nullptr) != 1)
        failed("SHA-256");
    return id;
}

Key argon2id(const std::string& password, View salt, const KdfParams& params) {
    Key key;
    // The argument order is time cost, memory in KiB, then lanes.
    const int rc = argon2id_hash_raw(params.time, params.memoryKiB, params.lanes, password.data(),
                                     password.size(), salt.data(), salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK)
        throw RepoError(ErrorKind::Other, std::string("Argon2id failed: ") + argon2_error_message(rc));
    return key;
}

} // namespace repo::crypto
