#pragma once
// The remote server's configuration: where it listens, the roots it serves (a name for each folder), its
// certificate and key, its user file and its spool folder (images on their way to or from a client), and
// the accounts of the user file.
#include "dbserver/remote/Scram.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbserver::remote {

struct Account {
    std::string name;
    scram::Verifier verifier;
    bool readOnly = false;
    std::vector<std::string> roots; // empty: every root

    bool mayReach(std::string_view root) const;
};

struct ServerConfig {
    std::filesystem::path file;
    std::string listen; // host:port
    std::vector<std::pair<std::string, std::filesystem::path>> roots;
    std::filesystem::path certificate, key, users, spool;

    // Throws DbError naming the file and what is wrong with it.
    static ServerConfig load(const std::filesystem::path& file);
    // The folder of a root, named without regard to case; nothing when the server has no such root.
    const std::filesystem::path* rootFolder(std::string_view name) const;
};

// Writes a new server's configuration, certificate, key (owner-only) and empty user file; returns the
// certificate's fingerprint. `roots` are NAME=FOLDER. Refuses to overwrite an existing configuration.
std::string initServer(const std::filesystem::path& configFile, const std::string& listen,
                       const std::vector<std::string>& roots);

std::vector<Account> readAccounts(const std::filesystem::path& usersFile);
// Adds an account, or replaces the one of that name.
void addAccount(const ServerConfig& config, const Account& account);

// The folder or file on this machine that a server path ("ROOT\rest") names. Refused (DbError, Denied)
// when the root is unknown or not the account's, or when the path would leave the root: "..", an absolute
// path, or a symbolic link on the way.
std::filesystem::path mapServerPath(const ServerConfig& config, const Account& account,
                                    std::string_view serverPath);

} // namespace dbserver::remote
