/*
 * Creates and reads a data dictionary, which is a SQLite file holding format information, users
 * with password hashes, and the table files that belong to it. create builds the file under a
 * temporary name inside one transaction and moves it into place only once that transaction has
 * committed. A login reads the user's record with passwordRecord, whose round count is checked
 * against fixed bounds, and then compares it with checkPassword. Names of users and tables are
 * compared without regard to case.
 */
#include "dbserver/internal/Dictionary.h"

#include "dbserver/DbError.h"
#include "fsutil/Paths.h"
#include "fsutil/TempFile.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace dbserver::dictionary {
namespace {
constexpr int kIterations = 20000;
// A password record outside these bounds is refused: a hostile image could ask for hours of hashing.
constexpr long long kMinIterations = 1000;
constexpr long long kMaxIterations = 1000000;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;

// The key is 32 bytes of PBKDF2-HMAC-SHA256 over the password, using the given salt and round
// count. An OpenSSL failure throws.
std::string hashPassword(std::string_view password, const std::string& salt, int iterations) {
    std::string hash(kHashSize, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(hash.size()),
                          reinterpret_cast<unsigned char*>(hash.data())) != 1)
        throw DbError("cannot hash the password");
    return hash;
}
} // namespace

void create(const std::filesystem::path& file, std::string_view adminPassword) {
    if (std::filesystem::exists(file)) throw DbError("data dictionary " + file.string() + " already exists");
    // Built under a temporary name, so a failure leaves no half-made dictionary behind.
    fsutil::TempFile temp(file.parent_path() / (std::string(fsutil::kTempPrefix) + file.filename().string()));
    // A temporary file left over from an earlier run is removed, so that Create starts from an
    // empty file.
    std::filesystem::remove(temp.path());
    sqlite::Database db(temp.path(), sqlite::Database::Mode::Create);
    sqlite::Transaction transaction(db);
    db.exec(
        "CREATE TABLE dd_info(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO dd_info VALUES('format', 'data dictionary 1');"
        "CREATE TABLE dd_users(name TEXT PRIMARY KEY COLLATE NOCASE, salt BLOB NOT NULL, hash BLOB NOT NULL,"
        " iterations INTEGER NOT NULL);"
        "CREATE TABLE dd_tables(name TEXT PRIMARY KEY COLLATE NOCASE, file TEXT NOT NULL);");
    std::string salt(kSaltSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
        throw DbError("cannot make a password salt");
    const std::string hash = hashPassword(adminPassword, salt, kIterations);
    db.prepare("INSERT INTO dd_users VALUES(?1, ?2, ?3, ?4)")
        .bind(1, kAdminUser)
        .bindBlob(2, salt.data(), static_cast<int>(salt.size()))
        .bindBlob(3, hash.data(), static_cast<int>(hash.size()))
        .bindInt(4, kIterations)
        .step();
    // The transaction commits before the file is moved into place, so the dictionary appears only
    // when it is complete.
    transaction.commit();
    temp.commitTo(file);
}

bool isDictionary(sqlite::Database& db) {
    try {
        // Both dd_users and dd_tables must exist. dd_info is not looked at.
        return db.hasTable("dd_users") && db.hasTable("dd_tables");
    } catch (const DbError&) {
        return false; // not a SQLite file at all
    }
}

bool checkLogin(sqlite::Database& db, std::string_view user, std::string_view password) {
    return checkPassword(passwordRecord(db, user), password);
}

std::optional<PasswordRecord> passwordRecord(sqlite::Database& db, std::string_view user) {
    auto query = db.prepare("SELECT salt, hash, iterations FROM dd_users WHERE name = ?1");
    query.bind(1, user);
    if (!query.step()) return std::nullopt;
    const long long iterations = query.integer(2);
    // The bounds are checked before any hashing is done. For example, a record asking for 500 or
    // 2000000 rounds throws instead of being hashed.
    if (iterations < kMinIterations || iterations > kMaxIterations)
        throw DbError("the password record of user " + std::string(user) + " in " + db.file().string() +
                      " is not valid: " + std::to_string(iterations) + " hashing rounds, outside " +
                      std::to_string(kMinIterations) + " to " + std::to_string(kMaxIterations));
    return PasswordRecord{query.blob(0), query.blob(1), static_cast<unsigned>(iterations)};
}

bool checkPassword(const std::optional<PasswordRecord>& record, std::string_view password) {
    if (!record) {
        // For an unknown user a hash is still computed with the default round count, so the reply
        // takes about as long as for a known user.
        hashPassword(password, std::string(kSaltSize, '\0'), kIterations); // same time for unknown users
        return false;
    }
    const std::string computed = hashPassword(password, record->salt, static_cast<int>(record->iterations));
    // The sizes are compared first, so CRYPTO_memcmp never reads past a shorter stored hash. Its
    // running time does not depend on where the bytes differ.
    return record->hash.size() == computed.size() &&
           CRYPTO_memcmp(record->hash.data(), computed.data(), computed.size()) == 0;
}

std::vector<Entry> tables(sqlite::Database& db) {
    std::vector<Entry> result;
    // ORDER BY follows the column's NOCASE collation, so the tables come back in case-insensitive
    // name order.
    auto query = db.prepare("SELECT name, file FROM dd_tables ORDER BY name");
    while (query.step())
        result.push_back({query.text(0), query.text(1)});
    return result;
}

void addTable(sqlite::Database& db, std::string_view name, std::string_view fileName) {
    // A name already present in any case breaks the primary key, so the insert is refused.
    db.prepare("INSERT INTO dd_tables VALUES(?1, ?2)").bind(1, name).bind(2, fileName).step();
}

} // namespace dbserver::dictionary
