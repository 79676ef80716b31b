/*
 * Keeps the servers this user trusts in one INI file, with one section per "host:port" address
 * holding the certificate fingerprint, the account, and its SCRAM salt, iteration count and keys,
 * the binary values in base64. findKnownServer reads and checks one entry. recordKnownServer reads
 * the whole file, replaces that entry and writes the file back.
 */
#include "dbserver/remote/KnownServers.h"

#include "dbserver/DbError.h"
#include "dbserver/remote/ConfigFile.h"
#include "dbserver/remote/RemotePath.h"
#include "fsutil/Io.h"

#include <cstdlib>
#include <cstring>

namespace dbserver::remote {

namespace fs = std::filesystem;

fs::path knownServersFile() {
    // The first variable that is set and non-empty wins: BACKUPTOOL_SERVERS names the file itself,
    // then XDG_CONFIG_HOME is tried, then HOME, and the current folder when HOME is unset or
    // empty.
    if (const char* file = std::getenv("BACKUPTOOL_SERVERS"); file && *file) return file;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return fs::path(config) / "backuptool" / "servers.ini";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".config" / "backuptool" / "servers.ini";
}

std::optional<KnownServer> findKnownServer(const std::string& address) {
    const fs::path file = knownServersFile();
    const ConfigFile ini = ConfigFile::read(file, false);
    const ConfigSection* section = ini.find(address);
    // An address with no section is not an error: the caller gets no server.
    if (!section) return std::nullopt;
    KnownServer server;
    server.address = address;
    server.fingerprint = section->get("fingerprint");
    server.account = section->get("account");
    const auto salt = scram::fromBase64(section->get("salt"));
    const auto clientKey = scram::fromBase64(section->get("client-key"));
    const auto serverKey = scram::fromBase64(section->get("server-key"));
    const std::string rounds = section->get("iterations");
    // Every field must be present and decode; the fingerprint must be 64 characters. The iteration
    // count may have at most 7 digits, which keeps std::stoul from throwing and the value within
    // unsigned.
    if (server.fingerprint.size() != 64 || server.account.empty() || !salt || !clientKey || !serverKey ||
        rounds.empty() || rounds.size() > 7 || rounds.find_first_not_of("0123456789") != std::string::npos)
        throw DbError("the entry for the server " + address + " in " + file.string() +
                      " is damaged; record the server again with dbadmin server-add");
    server.keys = {*salt, static_cast<unsigned>(std::stoul(rounds)), *clientKey, *serverKey};
    return server;
}

void recordKnownServer(const KnownServer& server) {
    const fs::path file = knownServersFile();
    ConfigFile ini = ConfigFile::read(file, false);
    // Removing the section first means the entry is rebuilt from the fields below, not merged with
    // whatever the old one held.
    ini.remove(server.address);
    ConfigSection& section = ini.section(server.address);
    section.set("fingerprint", server.fingerprint);
    section.set("account", server.account);
    section.set("salt", scram::base64(server.keys.salt));
    section.set("iterations", std::to_string(server.keys.iterations));
    section.set("client-key", scram::base64(server.keys.clientKey));
    section.set("server-key", scram::base64(server.keys.serverKey));
    // The folders on the way are made owner-only, as a fresh ~/.config would be.
    if (const int error = fsutil::io::makeFolders(file.parent_path(), 0700))
        throw DbError("cannot create the folder " + file.parent_path().string() + ": " + std::strerror(error),
                      DbErrorKind::Io);
    writeFileAtomically(file, ini.text());
}

} // namespace dbserver::remote
