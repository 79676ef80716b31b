#pragma once
// The servers this desktop's user trusts, in $BACKUPTOOL_SERVERS or $XDG_CONFIG_HOME/backuptool/servers.ini
// (~/.config when XDG_CONFIG_HOME is unset), owner-only. Each is kept with the fingerprint of its
// certificate and the account to log in with. The account's password is not kept: its SCRAM client and
// server keys are, which log in to that one server (as long as the account's password is unchanged there)
// but do not give back the password, nor log in anywhere the same password was used with another salt.
#include "dbserver/remote/Scram.h"

#include <filesystem>
#include <optional>
#include <string>

namespace dbserver::remote {

struct KnownServer {
    std::string address; // host:port
    std::string fingerprint;
    std::string account;
    scram::ClientKeys keys;
};

std::filesystem::path knownServersFile();
// Throws DbError when the file cannot be read or its entry for the address is damaged.
std::optional<KnownServer> findKnownServer(const std::string& address);
// Adds the server, or replaces the entry for its address.
void recordKnownServer(const KnownServer& server);

} // namespace dbserver::remote
