/*
 * Implements SCRAM-SHA-256 login without channel binding, on OpenSSL's HMAC, SHA-256, PBKDF2,
 * random bytes and base64. The client calls, in order, ClientExchange's firstMessage, then
 * readChallenge on the server-first message, then finalMessage with keys made from the returned
 * salt and iterations, then checkServerFinal. The server calls ServerExchange's challenge on the
 * client-first message, then verify on the client-final one. Each side keeps the nonces and
 * messages of earlier steps, because the signed auth message joins all three.
 */
#include "dbserver/remote/Scram.h"

#include "dbserver/DbError.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <map>

namespace dbserver::remote::scram {
namespace {

constexpr size_t kHashSize = 32;
// The most hashing rounds a client agrees to compute for a server's challenge.
constexpr unsigned kMaxIterations = 1000000;

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::string hmac(std::string_view key, std::string_view data) {
    std::string out(kHashSize, '\0');
    unsigned size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
              reinterpret_cast<unsigned char*>(out.data()), &size))
        throw DbError("cannot compute HMAC-SHA-256");
    return out;
}

std::string sha256(std::string_view data) {
    std::string out(kHashSize, '\0');
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr,
                   EVP_sha256(), nullptr) != 1)
        throw DbError("cannot compute SHA-256");
    return out;
}

std::string xored(std::string a, std::string_view b) {
    // XORs up to the shorter of the two lengths; the callers pass 32-byte values.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        a[i] = static_cast<char>(a[i] ^ b[i]);
    return a;
}

bool sameBytes(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the comparison does not show
    // how much of a signature matched.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

DbError refused(const std::string& why) {
    return DbError("login refused: " + why, DbErrorKind::Login);
}

// The attributes of a SCRAM message, "a=value,b=value"; a repeated or empty name is refused.
std::map<char, std::string> attributes(std::string_view message) {
    std::map<char, std::string> result;
    size_t at = 0;
    // The loop runs to <= size, so an empty message, or an empty item after a trailing comma, is
    // examined and refused as shorter than 2 characters: "" and "r=x," both throw.
    while (at <= message.size()) {
        const size_t comma = std::min(message.find(',', at), message.size());
        const std::string_view item = message.substr(at, comma - at);
        if (item.size() < 2 || item[1] != '=' || !result.emplace(item[0], item.substr(2)).second)
            throw refused("a malformed SCRAM message");
        at = comma + 1;
    }
    return result;
}

std::string required(const std::map<char, std::string>& attrs, char name) {
    const auto found = attrs.find(name);
    if (found == attrs.end())
        throw refused(std::string("a SCRAM message lacks its '") + name + "' attribute");
    return found->second;
}

// "=" and "," are written "=3D" and "=2C" in a SCRAM user name.
std::string escapeName(std::string_view name) {
    std::string out;
    for (char c : name)
        out += c == '=' ? "=3D" : c == ',' ? "=2C" : std::string(1, c);
    return out;
}
std::string unescapeName(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '=') {
            out += name[i];
        } else if (name.substr(i, 3) == "=3D") {
            out += '=';
            i += 2;
        } else if (name.substr(i, 3) == "=2C") {
            out += ',';
            i += 2;
        } else {
            throw refused("a malformed user name");
        }
    }
    return out;
}

std::string freshNonce() {
    // 18 bytes give 24 base64 characters with no padding and no comma, so the nonce fits the r
    // attribute as it is.
    return base64(randomBytes(18));
}

constexpr std::string_view kGs2Header = "n,,"; // no channel binding: the pinned certificate stands for it

} // namespace

std::string randomBytes(size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw DbError("cannot make random bytes");
    return out;
}

std::string base64(std::string_view data) {
    // Four characters per three bytes, rounded up: 16 bytes give 24 characters.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data), static_cast<int>(data.size()));
    return out;
}

std::optional<std::string> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // '=' is accepted only in the last two places and only when it runs to the end: "QQ=="
        // passes, "Q=Q=" does not.
        const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && !padding)
            return std::nullopt;
    }
    // Three bytes per four characters: "QQ==" first decodes to 3 bytes, and trimming one byte per
    // '=' leaves 1.
    std::string out(3 * text.size() / 4, '\0');
    if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                        static_cast<int>(text.size())) < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        out.pop_back();
    return out;
}

std::string toHex(std::string_view data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string saltedPassword(std::string_view password, std::string_view salt, unsigned iterations) {
    std::string out(kHashSize, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw DbError("cannot hash the password");
    return out;
}

ClientKeys clientKeys(std::string_view salted, std::string_view salt, unsigned iterations) {
    // ClientKey and ServerKey are HMACs of the salted password with fixed labels; together with
    // the salt and iterations they are enough to log in without keeping the password.
    return {std::string(salt), iterations, hmac(salted, "Client Key"), hmac(salted, "Server Key")};
}

Verifier verifier(std::string_view salted, std::string_view salt, unsigned iterations) {
    // The verifier holds SHA-256 of ClientKey, not ClientKey itself, so a server holding it can
    // check a proof but cannot make one.
    return {std::string(salt), iterations, sha256(hmac(salted, "Client Key")), hmac(salted, "Server Key")};
}

Verifier makeVerifier(std::string_view password, unsigned iterations) {
    // A fresh 16-byte salt on every call, so the same password gives a different verifier each
    // time.
    const std::string salt = randomBytes(16);
    return verifier(saltedPassword(password, salt, iterations), salt, iterations);
}

ClientExchange::ClientExchange(std::string user, std::string nonce)
    : user_(std::move(user)), nonce_(nonce.empty() ? freshNonce() : std::move(nonce)) {}

std::string ClientExchange::firstMessage() const {
    return std::string(kGs2Header) + "n=" + escapeName(user_) + ",r=" + nonce_;
}

ClientExchange::Challenge ClientExchange::readChallenge(std::string_view serverFirst) {
    const auto attrs = attributes(serverFirst);
    fullNonce_ = required(attrs, 'r');
    // The server's nonce must extend the client's and add something to it.
    if (!fullNonce_.starts_with(nonce_) || fullNonce_.size() == nonce_.size())
        throw refused("the server's SCRAM nonce does not continue the client's");
    const auto salt = fromBase64(required(attrs, 's'));
    const std::string rounds = required(attrs, 'i');
    // The salt must decode and be non-empty. The rounds may have at most 7 digits, so std::stoul
    // cannot throw.
    if (!salt || salt->empty() || rounds.empty() || rounds.size() > 7 ||
        rounds.find_first_not_of("0123456789") != std::string::npos)
        throw refused("the server's SCRAM challenge is malformed");
    const unsigned iterations = static_cast<unsigned>(std::stoul(rounds));
    // A challenge of very many rounds would keep the client busy for as long as the server liked.
    if (iterations == 0 || iterations > kMaxIterations)
        throw refused("the server asks for " + rounds + " hashing rounds");
    // Kept for the auth message that finalMessage builds.
    serverFirst_ = std::string(serverFirst);
    return {*salt, iterations};
}

std::string ClientExchange::finalMessage(const ClientKeys& keys) {
    const std::string withoutProof = "c=" + base64(kGs2Header) + ",r=" + fullNonce_;
    // The auth message joins, with commas, the client-first message without its GS2 header, the
    // server-first message and the client-final message without its proof.
    authMessage_ = firstMessage().substr(kGs2Header.size()) + "," + serverFirst_ + "," + withoutProof;
    const std::string signature = hmac(sha256(keys.clientKey), authMessage_);
    // The signature checkServerFinal expects, so finalMessage must run before checkServerFinal.
    expectedSignature_ = hmac(keys.serverKey, authMessage_);
    // The proof is ClientKey XOR HMAC(StoredKey, auth message); the server undoes the XOR to
    // recover ClientKey.
    return withoutProof + ",p=" + base64(xored(keys.clientKey, signature));
}

void ClientExchange::checkServerFinal(std::string_view serverFinal) const {
    const auto attrs = attributes(serverFinal);
    // An 'e' attribute carries the server's refusal in place of a signature.
    if (attrs.count('e')) throw refused("the server says " + attrs.at('e'));
    const auto signature = fromBase64(required(attrs, 'v'));
    if (!signature || !sameBytes(*signature, expectedSignature_))
        throw refused("the server did not prove that it knows the password's verifier");
}

ServerExchange::ServerExchange(Lookup lookup, std::string nonce)
    : lookup_(std::move(lookup)), nonce_(nonce.empty() ? freshNonce() : std::move(nonce)) {}

std::string ServerExchange::challenge(std::string_view clientFirst) {
    // Only the "n,," header is taken, so a client asking for channel binding or another identity
    // is refused here.
    if (!clientFirst.starts_with(kGs2Header))
        throw refused("the client asks for channel binding or another identity, which this server lacks");
    clientFirstBare_ = std::string(clientFirst.substr(kGs2Header.size()));
    const auto attrs = attributes(clientFirstBare_);
    user_ = unescapeName(required(attrs, 'n'));
    const std::string clientNonce = required(attrs, 'r');
    if (clientNonce.empty() || clientNonce.find(',') != std::string::npos) throw refused("a malformed nonce");
    verifier_ = lookup_(user_);
    // An unknown user gets a challenge that looks like any other and fails at the proof.
    // A made-up salt from a secret of this process, so that it is as stable as a real one yet tells
    // nothing.
    static const std::string secret = randomBytes(32);
    // For an unknown user, the made-up salt is 16 bytes of an HMAC of the user name, and the
    // iterations are 4096. Its empty keys are never used, because verify returns early when there
    // is no verifier.
    const Verifier shown = verifier_ ? *verifier_ : Verifier{hmac(secret, user_).substr(0, 16), 4096, {}, {}};
    fullNonce_ = clientNonce + nonce_;
    serverFirst_ = "r=" + fullNonce_ + ",s=" + base64(shown.salt) + ",i=" + std::to_string(shown.iterations);
    return serverFirst_;
}

std::optional<std::string> ServerExchange::verify(std::string_view clientFinal) {
    // The last ",p=" marks where the proof starts, so the signed text is the client-final message
    // exactly as sent up to that point.
    const size_t proofAt = clientFinal.rfind(",p=");
    if (proofAt == std::string_view::npos) throw refused("the SCRAM proof is missing");
    const auto attrs = attributes(clientFinal);
    if (required(attrs, 'c') != base64(kGs2Header)) throw refused("the SCRAM channel binding differs");
    if (required(attrs, 'r') != fullNonce_) throw refused("the SCRAM nonce differs");
    const auto proof = fromBase64(required(attrs, 'p'));
    // An unknown user, an undecodable proof and a proof of the wrong length all end in nullopt,
    // the same answer as a wrong password.
    if (!verifier_ || !proof || proof->size() != kHashSize) return std::nullopt;
    const std::string authMessage =
        clientFirstBare_ + "," + serverFirst_ + "," + std::string(clientFinal.substr(0, proofAt));
    // XOR with HMAC(StoredKey, auth message) undoes the client's step and yields ClientKey when
    // the proof is honest; its SHA-256 must then equal StoredKey.
    const std::string clientKey = xored(*proof, hmac(verifier_->storedKey, authMessage));
    if (!sameBytes(sha256(clientKey), verifier_->storedKey)) return std::nullopt;
    // The server-final message, whose signature the client checks in checkServerFinal.
    return "v=" + base64(hmac(verifier_->serverKey, authMessage));
}

} // namespace dbserver::remote::scram
