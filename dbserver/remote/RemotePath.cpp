/*
 * Splits remote paths of the form \\host[:port]\ROOT\rest, with either slash as separator, into
 * the host, port, root and rest of a RemotePath. It also turns a bare server address into the
 * normalised "host:port" key. hostAndPort does the host and port checks for both, lower-casing the
 * host and filling in kDefaultPort when no port is given.
 */
#include "dbserver/remote/RemotePath.h"

#include "dbserver/DbError.h"
#include "dbserver/remote/Protocol.h"

#include <algorithm>
#include <cctype>

namespace dbserver::remote {
namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

DbError malformed(std::string_view path, const std::string& why) {
    return DbError("the server path " + std::string(path) +
                   " is not of the form \\\\host[:port]\\ROOT\\path: " + why);
}

// Splits "host[:port]" into a lower-cased host and a port.
std::pair<std::string, std::uint16_t> hostAndPort(std::string_view text, std::string_view shown) {
    std::string host;
    std::string_view port;
    // The brackets stay in the host, and colons inside them are not taken for the port:
    // "[::1]:9000" gives "[::1]" and 9000.
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) throw malformed(shown, "an IPv6 address lacks its ']'");
        host = std::string(text.substr(0, close + 1));
        const std::string_view after = text.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) throw malformed(shown, "text follows the address");
        if (!after.empty()) port = after.substr(1);
    } else {
        // Otherwise the first colon ends the host: "Db.Example:80" gives "db.example" and 80 once
        // the host is lower-cased.
        const size_t colon = text.find(':');
        host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
    }
    if (host.empty()) throw malformed(shown, "the host name is empty");
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::string_view(".-_[]:").find(c) == std::string::npos)
            throw malformed(shown, "the host name holds '" + std::string(1, c) + "'");
    std::transform(host.begin(), host.end(), host.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (port.empty()) return {host, kDefaultPort};
    // At most 5 digits are checked before std::stoul runs, so the conversion cannot throw; then
    // "0" and "70000" fail the range test.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
        throw malformed(shown, "the port " + std::string(port) + " is not a number from 1 to 65535");
    return {host, static_cast<std::uint16_t>(std::stoul(std::string(port)))};
}

} // namespace

std::string RemotePath::address() const {
    return host + ":" + std::to_string(port);
}

std::string RemotePath::serverPath() const {
    return rest.empty() ? root : root + "\\" + rest;
}

bool isRemotePath(std::string_view path) {
    // The third character must not be a separator, so a path that starts with three slashes is not
    // taken for a remote one.
    return path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

RemotePath parseRemotePath(std::string_view path) {
    if (!isRemotePath(path)) throw malformed(path, "it does not start with two separators and a host");
    const std::string_view afterSlashes = path.substr(2);
    const size_t hostEnd =
        std::find_if(afterSlashes.begin(), afterSlashes.end(), isSeparator) - afterSlashes.begin();
    RemotePath result;
    std::tie(result.host, result.port) = hostAndPort(afterSlashes.substr(0, hostEnd), path);
    // Traced: "\\Srv:9000\DATA\a/b" gives host "srv", port 9000, root "DATA" and rest "a\b";
    // "\\srv\DATA" gives an empty rest.
    std::string_view rest = hostEnd < afterSlashes.size() ? afterSlashes.substr(hostEnd + 1) : "";
    const size_t rootEnd = std::find_if(rest.begin(), rest.end(), isSeparator) - rest.begin();
    result.root = std::string(rest.substr(0, rootEnd));
    if (result.root.empty()) throw malformed(path, "it names no root");
    rest = rootEnd < rest.size() ? rest.substr(rootEnd + 1) : "";
    result.rest = std::string(rest);
    // The rest is stored with backslashes, as the server reads it, whichever separators the user
    // typed.
    std::replace(result.rest.begin(), result.rest.end(), '/', '\\');
    return result;
}

std::string normaliseAddress(std::string_view address) {
    std::string_view text = address;
    // Leading and trailing separators are stripped, so "//Host:7261/" and "host" both give
    // "host:7261".
    while (!text.empty() && isSeparator(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSeparator(text.back()))
        text.remove_suffix(1);
    const auto [host, port] = hostAndPort(text, address);
    return host + ":" + std::to_string(port);
}

} // namespace dbserver::remote
