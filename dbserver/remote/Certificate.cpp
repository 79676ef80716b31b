/*
 * Makes a new P-256 key with a self-signed certificate for it, both as PEM text, and computes and
 * normalises SHA-256 fingerprints of certificates. OpenSSL objects are held in unique_ptrs whose
 * deleter is the matching free function, so every throw on the way out releases whatever was
 * already allocated.
 */
#include "dbserver/remote/Certificate.h"

#include "dbserver/DbError.h"
#include "dbserver/remote/Scram.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>

namespace dbserver::remote {
namespace {

// Calls the free function given as the template argument; for example, Deleter<EVP_PKEY_free>
// frees a key.
template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

[[noreturn]] void fail(const std::string& what) {
    throw DbError("cannot make the server's certificate: " + what);
}

// A memory BIO's contents are not NUL-terminated, so the length comes from BIO_get_mem_data.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

} // namespace

CertificatePair makeSelfSigned(const std::string& commonName) {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("no key");
    Certificate cert(X509_new());
    if (!cert) fail("no memory");
    // The value 2 means X.509 version 3.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("no random serial");
    // Clearing the top bit keeps the 128-bit serial positive, because DER integers are signed.
    serial[0] &= 0x7f; // a positive number
    std::unique_ptr<BIGNUM, Deleter<BN_free>> number(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get()))) fail("no serial");
    // Validity starts an hour in the past, so a client whose clock runs a little behind still
    // accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // The issuer is set to the subject name, which is what makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("signing failed");

    Bio certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
    // The key's PEM is written without a passphrase.
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot write it out");
    return {bioText(certBio.get()), bioText(keyBio.get())};
}

std::string fingerprintOfPem(const std::string& certificatePem) {
    Bio bio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
    Certificate cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) throw DbError("the text holds no PEM certificate", DbErrorKind::Damaged);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // X509_digest hashes the DER form of the certificate. SHA-256 gives 32 bytes, which is 64 hex
    // digits.
    if (X509_digest(cert.get(), EVP_sha256(), digest, &size) != 1)
        throw DbError("cannot compute the certificate's fingerprint");
    return scram::toHex(std::string(reinterpret_cast<char*>(digest), size));
}

// Drops colons and lowercases the rest; for example, "AB:cd:…" becomes "abcd…". Any other non-hex
// character, or a digit count other than 64, throws.
std::string normaliseFingerprint(const std::string& text) {
    std::string hex;
    for (char c : text) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw DbError("the fingerprint " + text + " is not 64 hex digits");
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (hex.size() != 64) throw DbError("the fingerprint " + text + " is not 64 hex digits");
    return hex;
}

} // namespace dbserver::remote
