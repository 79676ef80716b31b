#pragma once
// The data dictionary file: the database's users and the table files that lie beside it.
#include "dbserver/internal/Sqlite.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbserver::dictionary {

inline constexpr std::string_view kTableExtension = ".tbl";
inline constexpr std::string_view kAdminUser = "DBSYS";

void create(const std::filesystem::path& file, std::string_view adminPassword);
bool isDictionary(sqlite::Database& db);
bool checkLogin(sqlite::Database& db, std::string_view user, std::string_view password);

// How a user's password is stored: PBKDF2-HMAC-SHA256 of the password with the salt and rounds.
struct PasswordRecord {
    std::string salt;
    std::string hash;
    unsigned iterations = 0;
};
// The user's record, nothing for an unknown user; throws DbError when the record is not valid.
std::optional<PasswordRecord> passwordRecord(sqlite::Database& db, std::string_view user);
// Whether the password matches the record; an unknown user costs the same time as a known one.
bool checkPassword(const std::optional<PasswordRecord>& record, std::string_view password);

struct Entry {
    std::string name;
    std::string file; // file name beside the dictionary
};
std::vector<Entry> tables(sqlite::Database& db);
void addTable(sqlite::Database& db, std::string_view name, std::string_view fileName);

} // namespace dbserver::dictionary
