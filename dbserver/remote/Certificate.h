#pragma once
// The server's identity: a self-signed certificate made once at init, which clients pin by the SHA-256
// fingerprint of its DER form.
#include <string>

namespace dbserver::remote {

struct CertificatePair {
    std::string certificatePem;
    std::string keyPem;
};

// A new P-256 key and a certificate for it, signed by itself, valid for 20 years.
CertificatePair makeSelfSigned(const std::string& commonName);
// 64 lower-case hex digits; throws DbError when the text holds no certificate.
std::string fingerprintOfPem(const std::string& certificatePem);
// The fingerprint as written by people: hex digits in any case, with or without ':' between pairs.
std::string normaliseFingerprint(const std::string& text);

} // namespace dbserver::remote
