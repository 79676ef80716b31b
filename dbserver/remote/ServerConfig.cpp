/*
 * Reads and writes the remote server's configuration and user file, and turns a client's server
 * path into a path on this machine. load() resolves each relative path in the file against the
 * configuration's own folder, and initServer() writes a fresh configuration together with its
 * certificate, key, empty user file and spool folder. readAccounts() and addAccount() round-trip
 * accounts as INI sections whose SCRAM keys are stored as base64. mapServerPath() uses the loaded
 * roots and an account's allowed roots to check a path, then walks it on disk so that no symbolic
 * link below the root is followed.
 */
#include "dbserver/remote/ServerConfig.h"

#include "dbserver/DbError.h"
#include "dbserver/remote/Certificate.h"
#include "dbserver/remote/ConfigFile.h"
#include "dbserver/remote/RemotePath.h"
#include "fsutil/Io.h"
#include "fsutil/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace dbserver::remote {

namespace fs = std::filesystem;
using scram::base64;
using scram::fromBase64;

namespace {

// "." and ".." pass the character test, so they are refused separately. For example, "data-1.a" is
// accepted, while "a/b" and "" are refused.
bool validRootName(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(),
                       [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                                  c == '.';
                       }) &&
           name != "." && name != "..";
}

// An absolute value is kept as it is, and a relative one hangs off the configuration's folder. For
// example, "spool" with folder "/etc/db" gives "/etc/db/spool".
fs::path relativeTo(const fs::path& folder, const std::string& value) {
    const fs::path path(value);
    return path.is_absolute() ? path : folder / path;
}

DbError denied(std::string_view path, const std::string& why) {
    return DbError("the path " + std::string(path) + " is refused: " + why, DbErrorKind::Denied);
}

} // namespace

// An empty list means the account may reach every root. Names compare without regard to case, as
// rootFolder() does, so "Data" matches "data".
bool Account::mayReach(std::string_view root) const {
    return roots.empty() || std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
               return fsutil::equalsIgnoringCase(r, root);
           });
}

ServerConfig ServerConfig::load(const fs::path& file) {
    const ConfigFile ini = ConfigFile::read(file);
    const ConfigSection* server = ini.find("server");
    if (!server) throw DbError("the configuration " + file.string() + " has no [server] section");
    // A configuration named without a folder has an empty parent path, so "." resolves its
    // relative paths against the working folder.
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    ServerConfig config;
    config.file = file;
    config.listen = server->get("listen");
    if (config.listen.empty())
        throw DbError("the configuration " + file.string() + " names no listen address");
    config.certificate = relativeTo(folder, server->get("certificate", "dbserverd.crt"));
    config.key = relativeTo(folder, server->get("key", "dbserverd.key"));
    config.users = relativeTo(folder, server->get("users", "dbserverd.users"));
    config.spool = relativeTo(folder, server->get("spool", "spool"));
    if (const ConfigSection* roots = ini.find("roots"))
        for (const auto& [name, path] : roots->values) {
            // rootFolder() looks at the roots added so far, so a second "Data" after "data" counts
            // as a duplicate.
            if (!validRootName(name) || config.rootFolder(name))
                throw DbError("the configuration " + file.string() + " names the root '" + name +
                              "' twice or with characters other than letters, digits, '_', '-' and '.'");
            config.roots.emplace_back(name, relativeTo(folder, path));
        }
    return config;
}

const fs::path* ServerConfig::rootFolder(std::string_view name) const {
    for (const auto& [root, folder] : roots)
        if (fsutil::equalsIgnoringCase(root, name)) return &folder;
    return nullptr;
}

// Every root is checked before anything is written, and the configuration is written last. A
// failure therefore leaves no configuration behind, and the exists() check does not block a second
// try.
std::string initServer(const fs::path& configFile, const std::string& listen,
                       const std::vector<std::string>& roots) {
    std::error_code ec;
    if (fs::exists(configFile, ec))
        throw DbError("the configuration " + configFile.string() +
                      " already exists; a server keeps its identity, remove it first to make a new one");
    const std::string address = normaliseAddress(listen);
    ConfigFile ini;
    ConfigSection& server = ini.section("server");
    server.set("listen", address);
    server.set("certificate", "dbserverd.crt");
    server.set("key", "dbserverd.key");
    server.set("users", "dbserverd.users");
    server.set("spool", "spool");
    ConfigSection& rootSection = ini.section("roots");
    for (const auto& root : roots) {
        // Without '=', substr(0, npos) is the whole text, so the npos test is what refuses it. For
        // example, "db=/srv/db" gives the name "db" and the folder "/srv/db".
        const size_t equals = root.find('=');
        const std::string name = root.substr(0, equals);
        if (equals == std::string::npos || !validRootName(name))
            throw DbError("a root is NAME=FOLDER, NAME of letters, digits, '_', '-' and '.', not '" + root +
                          "'");
        if (std::any_of(rootSection.values.begin(), rootSection.values.end(),
                        [&](const auto& value) { return fsutil::equalsIgnoringCase(value.first, name); }))
            throw DbError("the root " + name + " is named twice");
        // A relative folder is taken against the working folder now and stored canonical, so the
        // configuration later means the same folder from anywhere.
        const fs::path folder = fs::absolute(root.substr(equals + 1), ec);
        if (ec || !fs::is_directory(folder, ec))
            throw DbError("the folder " + root.substr(equals + 1) + " of root " + name + " is not a folder",
                          DbErrorKind::NotFound);
        rootSection.set(name, fs::weakly_canonical(folder).string());
    }
    const fs::path folder = configFile.parent_path().empty() ? fs::path(".") : configFile.parent_path();
    fs::create_directories(folder, ec);
    const CertificatePair pair = makeSelfSigned("dbserverd " + address);
    writeFileAtomically(folder / "dbserverd.key", pair.keyPem);
    writeFileAtomically(folder / "dbserverd.crt", pair.certificatePem);
    writeFileAtomically(folder / "dbserverd.users", "");
    fsutil::io::makeFolder(folder / "spool");
    writeFileAtomically(configFile, ini.text());
    // The fingerprint is taken from the certificate just written into the folder.
    return fingerprintOfPem(pair.certificatePem);
}

// Each section of the user file is one account, named by its section header.
std::vector<Account> readAccounts(const fs::path& usersFile) {
    const ConfigFile ini = ConfigFile::read(usersFile);
    std::vector<Account> accounts;
    for (const auto& section : ini.sections) {
        const auto fail = [&](const std::string& why) {
            return DbError("the user file " + usersFile.string() + ": account " + section.name + " " + why);
        };
        Account account;
        account.name = section.name;
        const auto salt = fromBase64(section.get("salt"));
        const auto stored = fromBase64(section.get("stored-key"));
        const auto server = fromBase64(section.get("server-key"));
        const std::string rounds = section.get("iterations");
        // Both keys must be 32 bytes, the SHA-256 size. Iterations are 1 to 7 digits, at most
        // 9,999,999, so stoul and the cast to unsigned cannot overflow.
        if (!salt || !stored || !server || stored->size() != 32 || server->size() != 32 || rounds.empty() ||
            rounds.size() > 7 || rounds.find_first_not_of("0123456789") != std::string::npos)
            throw fail("has no valid salt, iterations, stored-key and server-key");
        account.verifier = {*salt, static_cast<unsigned>(std::stoul(rounds)), *stored, *server};
        // Only the exact text "yes" makes an account read-only; any other value leaves it
        // writable.
        account.readOnly = section.get("read-only", "no") == "yes";
        const std::string roots = section.get("roots", "*");
        if (roots != "*")
            for (size_t at = 0; at <= roots.size();) {
                const size_t comma = std::min(roots.find(',', at), roots.size());
                if (comma > at) account.roots.push_back(roots.substr(at, comma - at));
                at = comma + 1;
            }
        accounts.push_back(std::move(account));
    }
    return accounts;
}

void addAccount(const ServerConfig& config, const Account& account) {
    // The name becomes a section header, so a bracket or a line break would corrupt the user file.
    if (account.name.empty() || account.name.find_first_of("[]\r\n") != std::string::npos)
        throw DbError("the account name '" + account.name + "' is empty or holds '[', ']' or a line break");
    for (const auto& root : account.roots)
        if (!config.rootFolder(root))
            throw DbError("the server has no root named " + root, DbErrorKind::NotFound);
    ConfigFile ini = ConfigFile::read(config.users, false);
    // The old section is removed first so that a replaced account keeps no stale keys.
    ini.remove(account.name);
    ConfigSection& section = ini.section(account.name);
    section.set("salt", base64(account.verifier.salt));
    section.set("iterations", std::to_string(account.verifier.iterations));
    section.set("stored-key", base64(account.verifier.storedKey));
    section.set("server-key", base64(account.verifier.serverKey));
    section.set("read-only", account.readOnly ? "yes" : "no");
    std::string roots;
    for (const auto& root : account.roots)
        roots += (roots.empty() ? "" : ",") + root;
    // No roots is written as "*", which readAccounts() reads back as an empty list.
    section.set("roots", roots.empty() ? "*" : roots);
    writeFileAtomically(config.users, ini.text());
}

fs::path mapServerPath(const ServerConfig& config, const Account& account, std::string_view serverPath) {
    std::vector<std::string> names;
    // A leading separator would make an absolute path, and the first name must be a root.
    if (serverPath.empty() || serverPath[0] == '\\' || serverPath[0] == '/')
        throw denied(serverPath, "a server path starts with the name of one of the server's roots");
    // The path is split on both '\\' and '/'. Empty pieces and "." are dropped, so "data//sub/./f"
    // gives data, sub, f. Any ".." is refused outright, even one that would stay inside the root.
    for (size_t at = 0; at <= serverPath.size();) {
        const size_t end = std::min(serverPath.find_first_of("\\/", at), serverPath.size());
        const std::string_view name = serverPath.substr(at, end - at);
        if (name == "..") throw denied(serverPath, "\"..\" would leave the root");
        if (name.find('\0') != std::string_view::npos) throw denied(serverPath, "it holds a NUL character");
        if (!name.empty() && name != ".") names.emplace_back(name);
        at = end + 1;
    }
    if (names.empty()) throw denied(serverPath, "it names no root");
    // The first name picks the root, and the rest is appended under its folder. For example,
    // "data\sub\f.db" maps to rootFolder("data")/sub/f.db.
    const fs::path* root = config.rootFolder(names.front());
    if (!root) throw denied(serverPath, "the server has no root named " + names.front());
    if (!account.mayReach(names.front()))
        throw denied(serverPath, "the account " + account.name + " may not reach the root " + names.front());
    fs::path native = *root;
    for (size_t i = 1; i < names.size(); ++i)
        native /= names[i];
    native = fsutil::resolveNative(native);
    // Every name below the root that exists must be a real folder or file, not a link that leads elsewhere.
    fs::path walked = *root;
    for (const auto& part : native.lexically_relative(*root)) {
        walked /= part;
        struct stat info {};
        // The walk stops at the first name that does not exist, since nothing below a missing name
        // can be a link yet.
        if (::lstat(walked.c_str(), &info) != 0) break;
        if (S_ISLNK(info.st_mode)) throw denied(serverPath, walked.string() + " is a symbolic link");
    }
    return native;
}

} // namespace dbserver::remote
