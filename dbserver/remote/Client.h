#pragma once
// The client of the remote server: a Server and its Sessions over the network, and what an operator or the
// window needs to trust a server before the first connection.
#include "dbserver/Session.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dbserver::remote {

// The server at "host:port" as this desktop knows it (see KnownServers.h); one object per address. Every
// call opens a TLS connection, checks the pinned fingerprint and logs in with the recorded account.
Server& serverAt(const std::string& address);

// What the window shows before it trusts a server it does not know: the address and the fingerprint of the
// certificate the server presents now, and the fingerprint this desktop trusted for it before, if any.
// Connects, but logs in to nothing.
struct ServerIdentity {
    std::string address;
    std::string fingerprint;
    std::optional<std::string> trustedFingerprint;
};
ServerIdentity probeServer(const std::string& address);

// Records the server as trusted: connects, refuses when it presents another fingerprint than `fingerprint`,
// logs in with the account's password (which proves it and gives the keys kept instead of it), and writes
// the entry. The window calls this with the operator's answer after showing probeServer's identity.
void trustServer(const std::string& address, const std::string& account, const std::string& password,
                 const std::string& fingerprint);

struct ServerStatus {
    std::string version;
    std::uint64_t uptimeSeconds = 0;
    unsigned connections = 0; // logged in, this one included
    unsigned sessions = 0;    // open databases and folders
    std::vector<std::string> locks;
};
ServerStatus serverStatus(const std::string& address);

// A restore whose image lies on this desktop and whose destination is a remote server's: the image's files
// (its dictionary, its tables and its manifest, if any) are sent to the server, which checks them and
// restores from them. `statement` is the sp_RestoreDatabase statement as written; `destination` its third
// argument.
void restoreFromClient(const std::vector<std::filesystem::path>& imageFiles,
                       const std::string& dictionaryName, const std::string& statement,
                       const std::string& destination, const CallOptions& options = {});

} // namespace dbserver::remote
