#pragma once
// SCRAM-SHA-256 (RFC 5802 with RFC 7677's hash): a login that proves a password without sending it or
// anything a listener could replay, and that proves to the client that the server knows the verifier too.
// Both logins of the remote server use it: a server account against the verifier in the server's user
// file, and a data dictionary's user against the salted PBKDF2 hash the dictionary stores, which serves
// as SCRAM's salted password.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dbserver::remote::scram {

inline constexpr std::string_view kMechanism = "SCRAM-SHA-256";

// What a server keeps to check a password: neither it nor a copy of it logs anyone in elsewhere.
struct Verifier {
    std::string salt; // raw bytes
    unsigned iterations = 0;
    std::string storedKey; // H(ClientKey)
    std::string serverKey; // HMAC(SaltedPassword, "Server Key")
};

// What a client may keep instead of the password: enough to log in to the one server whose salt and
// rounds they were made with, but not the password itself.
struct ClientKeys {
    std::string salt;
    unsigned iterations = 0;
    std::string clientKey; // HMAC(SaltedPassword, "Client Key")
    std::string serverKey;
};

std::string saltedPassword(std::string_view password, std::string_view salt, unsigned iterations);
ClientKeys clientKeys(std::string_view saltedPassword, std::string_view salt, unsigned iterations);
Verifier verifier(std::string_view saltedPassword, std::string_view salt, unsigned iterations);
// A new verifier for a password, with a fresh random salt.
Verifier makeVerifier(std::string_view password, unsigned iterations = 4096);

std::string randomBytes(size_t count);
std::string base64(std::string_view bytes);
std::optional<std::string> fromBase64(std::string_view text);
std::string toHex(std::string_view bytes);

// The client's side of one exchange.
class ClientExchange {
  public:
    explicit ClientExchange(std::string user, std::string nonce = {});
    std::string firstMessage() const;

    struct Challenge {
        std::string salt;
        unsigned iterations = 0;
    };
    // Reads the server-first message: the salt and rounds to make the keys with. Throws DbError (Login) on a
    // message that does not continue this exchange.
    Challenge readChallenge(std::string_view serverFirst);
    std::string finalMessage(const ClientKeys& keys);
    // Throws DbError (Login) unless the server proved that it knows the verifier.
    void checkServerFinal(std::string_view serverFinal) const;

  private:
    std::string user_, nonce_, serverFirst_, fullNonce_, authMessage_, expectedSignature_;
};

// The server's side of one exchange. `lookup` gives a user's verifier, nothing for an unknown user (who
// then gets a made-up challenge and is refused at the proof, as a wrong password is).
class ServerExchange {
  public:
    using Lookup = std::function<std::optional<Verifier>(const std::string& user)>;
    explicit ServerExchange(Lookup lookup, std::string nonce = {});
    // Reads client-first, returns server-first. Throws DbError (Login) on a malformed message.
    std::string challenge(std::string_view clientFirst);
    const std::string& user() const { return user_; }
    // Checks the proof in client-final; returns server-final when the password was right, nothing when not.
    std::optional<std::string> verify(std::string_view clientFinal);

  private:
    Lookup lookup_;
    std::string nonce_, user_, clientFirstBare_, serverFirst_, fullNonce_;
    std::optional<Verifier> verifier_;
};

} // namespace dbserver::remote::scram
