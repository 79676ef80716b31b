#pragma once
// Paths that reach a remote server: "\\host[:port]\ROOT\rest", as the program's users type them, or
// "//host[:port]/ROOT/rest". ROOT names one folder of the server's configuration; rest lies inside it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dbserver::remote {

struct RemotePath {
    std::string host; // a name, an IPv4 address or a bracketed IPv6 one
    std::uint16_t port = 0;
    std::string root;
    std::string rest; // "\" between its names; empty for the root folder itself

    // "host:port", the key a server is known by on this desktop.
    std::string address() const;
    // "ROOT\rest", the path as the server reads it.
    std::string serverPath() const;
};

// True for a path that starts with two separators and a host name: a remote one, well formed or not.
bool isRemotePath(std::string_view path);
// The parts of a remote path; throws DbError naming the path when it is not one.
RemotePath parseRemotePath(std::string_view path);
// "host[:port]" or "//host[:port]" as a normalised "host:port"; throws DbError when malformed.
std::string normaliseAddress(std::string_view address);

} // namespace dbserver::remote
