/*
 * Keeps objects as files under a root folder on an SFTP server, reached through pooled libcurl
 * handles with public-key login and a known-hosts check. Each operation builds a Call, which
 * leases a handle, sets the shared SSH options, runs the transfer and turns a failed code into a
 * TransportError. An upload goes to a temporary name and is moved into place by rename commands
 * that curl runs after the transfer. Stat and list read "ls -l"-style folder listings, and removal
 * sends an rm command.
 */
#include "transport/sftp/SftpTransport.h"

#include "fsutil/Paths.h"
#include "transport/MemoryTransport.h"
#include "transport/internal/Curl.h"

#include <unistd.h>

#include <cstring>
#include <sstream>

namespace transport {
namespace {

using internal::Exchange;

struct HostCheck {
    bool called = false;
    curl_khmatch match = CURLKHMATCH_OK;
};

int checkHostKey(CURL*, const curl_khkey*, const curl_khkey*, curl_khmatch match, void* user) {
    auto& check = *static_cast<HostCheck*>(user);
    check.called = true;
    check.match = match;
    // Anything but an exact match is rejected, whether the key is missing from the known-hosts
    // file or differs from it; the recorded match lets fail explain which.
    return match == CURLKHMATCH_OK ? CURLKHSTAT_FINE : CURLKHSTAT_REJECT;
}

// A path in a quote command, quoted the way curl reads it.
std::string quoted(const std::string& path) {
    // Backslashes and double quotes are escaped: a"b becomes "a\"b".
    std::string out = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

SftpTransport::SftpTransport(SftpConfig config)
    : config_(std::move(config)), pool_(std::make_unique<internal::CurlPool>()) {
    const internal::Url url = internal::parseUrl(config_.url);
    if (url.scheme != "sftp")
        throw TransportError(ErrorKind::Other, "'" + config_.url + "' is not an sftp:// URL");
    if (!url.password.empty())
        throw TransportError(ErrorKind::Other,
                             "sftp://" + url.host +
                                 ": a password in the URL is not accepted; log in with a key file");
    if (url.user.empty())
        throw TransportError(ErrorKind::Other,
                             "sftp://" + url.host + ": the URL names no user (sftp://user@host/folder)");
    origin_ = "sftp://" + url.user + "@" + url.host + (url.port.empty() ? "" : ":" + url.port);
    // Trailing slashes are dropped and a bare "/" becomes empty, so root_ is either empty or a
    // path without a trailing slash, to which commandPath and the URLs append "/" and the name.
    root_ = internal::unescape(url.path);
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
    if (root_ == "/") root_.clear();
    describe_ = origin_ + (root_.empty() ? "/" : internal::escape(root_));
    for (const auto& [file, what] :
         {std::pair{config_.keyFile, "key file"}, std::pair{config_.knownHostsFile, "known-hosts file"}}) {
        if (file.empty()) throw TransportError(ErrorKind::Other, describe_ + ": no " + what + " given");
        // Both files must be readable when the transport is built, so a wrong path fails here
        // rather than at the first connection.
        if (::access(file.c_str(), R_OK) != 0)
            throw TransportError(ErrorKind::Other, describe_ + ": cannot read the " + what + " " +
                                                       file.string() + ": " + std::strerror(errno));
    }
}

SftpTransport::~SftpTransport() = default;

namespace {

// One SFTP request on a pooled connection, and the failure it turns into.
class Call {
  public:
    Call(internal::CurlPool& pool, const SftpConfig& config, const std::string& url) : lease_(pool.take()) {
        CURL* curl = lease_.get();
        internal::setCommonOptions(curl);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "sftp");
        // Only public-key login is offered; the passphrase is set only when one is given.
        curl_easy_setopt(curl, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PUBLICKEY));
        curl_easy_setopt(curl, CURLOPT_SSH_PRIVATE_KEYFILE, config.keyFile.c_str());
        curl_easy_setopt(curl, CURLOPT_SSH_PUBLIC_KEYFILE, ""); // derived from the private key
        if (!config.keyPassphrase.empty())
            curl_easy_setopt(curl, CURLOPT_KEYPASSWD, config.keyPassphrase.c_str());
        curl_easy_setopt(curl, CURLOPT_SSH_KNOWNHOSTS, config.knownHostsFile.c_str());
        curl_easy_setopt(curl, CURLOPT_SSH_KEYFUNCTION, checkHostKey);
        curl_easy_setopt(curl, CURLOPT_SSH_KEYDATA, &hostCheck_);
        // Files and folders created on the server are readable by the login user only.
        curl_easy_setopt(curl, CURLOPT_NEW_FILE_PERMS, 0600L);
        curl_easy_setopt(curl, CURLOPT_NEW_DIRECTORY_PERMS, 0700L);
    }
    CURL* curl() const { return lease_.get(); }
    CURLcode run() {
        const CURLcode code = internal::perform(lease_.get(), exchange);
        // These codes are answers within a working session (a failed command, a missing file, a
        // read past the end), so the connection stays pooled; any other failure discards it.
        if (code != CURLE_OK && code != CURLE_QUOTE_ERROR && code != CURLE_REMOTE_FILE_NOT_FOUND &&
            code != CURLE_BAD_DOWNLOAD_RESUME)
            lease_.discard();
        return code;
    }
    [[noreturn]] void fail(CURLcode code, const std::string& target, const std::string& what,
                           const SftpConfig& config) const {
        // Host-key rejections are reported first, from what checkHostKey recorded, and as Denied,
        // a kind RetryTransport does not repeat.
        if (hostCheck_.called && hostCheck_.match == CURLKHMATCH_MISSING)
            throw TransportError(ErrorKind::Denied,
                                 target + ": the server's host key is not in the known-hosts file " +
                                     config.knownHostsFile.string() +
                                     "; refusing to connect (check its fingerprint with the server's "
                                     "administrator, then add it, for example with ssh-keyscan)");
        if (hostCheck_.called && hostCheck_.match == CURLKHMATCH_MISMATCH)
            throw TransportError(ErrorKind::Denied,
                                 target +
                                     ": the server's host key has CHANGED from the one in the known-hosts "
                                     "file " +
                                     config.knownHostsFile.string() +
                                     "; refusing to connect (a reinstalled server, or someone in between)");
        const std::string message = internal::curlMessage(code, exchange);
        ErrorKind kind = internal::kindOf(code);
        if (code == CURLE_SSH) {
            // A session that could not be set up over a stream that is not SSH is garbage; one that broke
            // during a call is worth another try.
            kind = message.find("banner") != std::string::npos ||
                           message.find("exchange encryption keys") != std::string::npos
                       ? ErrorKind::Garbage
                       : ErrorKind::Unavailable;
        }
        // A refused login names the key file; the kind stays whatever kindOf gave for the code.
        if (code == CURLE_LOGIN_DENIED)
            throw TransportError(kind, target + ": the server refused the key " + config.keyFile.string() +
                                           " (" + message + ")");
        throw TransportError(kind, target + ": cannot " + what + ": " + message);
    }

    Exchange exchange;

  private:
    internal::CurlPool::Lease lease_;
    HostCheck hostCheck_;
};

} // namespace

void SftpTransport::putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                              const PutOptions& options) {
    requireObjectName(name);
    const std::string target = describe_ + ": " + name;
    // Checked first so that no upload is wasted; the rename below refuses to replace in any case.
    if (options.writeOnce && stat(name))
        throw TransportError(ErrorKind::Exists, describe_ + ": " + name + " exists");
    // Both helper names are derived from name: the upload goes to temp, and aside holds only the
    // previous object during the swap.
    const std::string temp = internal::temporaryBeside(name, ".tmp");
    const std::string aside = internal::temporaryBeside(name, ".old");
    const std::string finalPath = commandPath(name), tempPath = commandPath(temp);

    Call call(*pool_, config_, origin_ + internal::escape(root_ + "/" + temp));
    internal::StringList after;
    // The commands run after the upload, in order. A write-once put is a single rename, which
    // fails with a quote error if the name was taken in the meantime.
    if (options.writeOnce) {
        after.add("rename " + quoted(tempPath) + " " + quoted(finalPath));
    } else {
        // SFTP's rename does not replace: the old object is moved aside first and removed last.
        after.add("*rename " + quoted(finalPath) + " " + quoted(commandPath(aside)));
        after.add("rename " + quoted(tempPath) + " " + quoted(finalPath));
        // A leading "*" makes curl ignore that command's failure, so a missing old object or a
        // leftover aside does not fail the put; the middle rename has no "*" and must succeed.
        after.add("*rm " + quoted(commandPath(aside)));
    }
    curl_easy_setopt(call.curl(), CURLOPT_POSTQUOTE, after.get());
    // Missing folders on the path to temp are created.
    curl_easy_setopt(call.curl(), CURLOPT_FTP_CREATE_MISSING_DIRS,
                     static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
    call.exchange.upload = &reader;
    call.exchange.uploadSize = size;
    CURLcode code;
    try {
        code = call.run();
    } catch (...) {
        // An exception from the transfer, such as one thrown by the reader, still removes the
        // partial temporary file before it propagates.
        removeQuietly(temp);
        throw;
    }
    if (code == CURLE_OK) return;
    removeQuietly(temp);
    // A quote error on a write-once put, with the name now present, means another writer won the
    // rename. It is reported as Exists, which RetryTransport accepts on a later attempt when the
    // size matches.
    if (code == CURLE_QUOTE_ERROR && options.writeOnce && stat(name))
        throw TransportError(ErrorKind::Exists, target + " exists");
    call.fail(code, target, "store it", config_);
}

std::vector<std::uint8_t> SftpTransport::get(const std::string& name, std::uint64_t offset,
                                             std::optional<std::uint64_t> length) {
    requireObjectName(name);
    if (length == 0) return internal::emptyRead(*this, name);
    Call call(*pool_, config_, origin_ + internal::escape(root_ + "/" + name));
    // Curl ranges are inclusive byte positions: offset 100 with length 50 is "100-149", offset 100
    // without a length is "100-", and a whole read sets no range.
    const std::string range = offset == 0 && !length ? ""
                              : length ? std::to_string(offset) + "-" + std::to_string(offset + *length - 1)
                                       : std::to_string(offset) + "-";
    if (!range.empty()) curl_easy_setopt(call.curl(), CURLOPT_RANGE, range.c_str());
    const CURLcode code = call.run();
    if (code == CURLE_OK) return std::move(call.exchange.body);
    if (code == CURLE_BAD_DOWNLOAD_RESUME) return {}; // the object ends before the offset
    if (code == CURLE_REMOTE_FILE_NOT_FOUND)
        throw TransportError(ErrorKind::NotFound, describe_ + ": no object " + name);
    call.fail(code, describe_ + ": " + name, "read it", config_);
}

std::vector<SftpTransport::Entry> SftpTransport::listFolder(const std::string& relative, bool& found) {
    std::string path = root_ + "/" + relative;
    if (path.back() != '/') path += '/'; // a folder's URL ends in "/"
    Call call(*pool_, config_, origin_ + internal::escape(path));
    const CURLcode code = call.run();
    // found tells a missing folder (no entries, found false) from an empty one.
    found = code == CURLE_OK;
    if (code == CURLE_REMOTE_FILE_NOT_FOUND) return {};
    if (code != CURLE_OK)
        call.fail(code, describe_ + ": " + (relative.empty() ? "/" : relative), "list it", config_);
    // Lines as "ls -l" writes them: mode, links, owner, group, size, month, day, time or year, name.
    std::vector<Entry> entries;
    std::istringstream lines(std::string(call.exchange.body.begin(), call.exchange.body.end()));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> fields;
        size_t at = 0;
        // The first eight space-separated fields are cut out, and at is left on the space after
        // the eighth, so the name is the rest of the line and may contain spaces. For "-rw-------
        // 1 user group 4096 Jan 5 12:00 a b", the size is 4096 and the name is "a b".
        for (int field = 0; field < 8; ++field) {
            at = line.find_first_not_of(' ', at);
            const size_t end = at == std::string::npos ? std::string::npos : line.find(' ', at);
            if (end == std::string::npos) break;
            fields.push_back(line.substr(at, end - at));
            at = end;
        }
        if (fields.size() != 8 || at + 1 >= line.size() || fields[0].size() < 10 ||
            fields[4].find_first_not_of("0123456789") != std::string::npos)
            throw TransportError(ErrorKind::Garbage, describe_ + ": the listing of " +
                                                         (relative.empty() ? "/" : relative) +
                                                         " has a line this program cannot read: " + line);
        const std::string name = line.substr(at + 1);
        // Only regular files and folders are kept; links and other kinds are skipped, as are "."
        // and "..".
        if (name == "." || name == ".." || (fields[0][0] != '-' && fields[0][0] != 'd')) continue;
        entries.push_back({internal::join(relative, name), fields[0][0] == 'd', std::stoull(fields[4])});
    }
    return entries;
}

std::optional<ObjectInfo> SftpTransport::stat(const std::string& name) {
    requireObjectName(name);
    bool found = false;
    // Lists the parent folder and looks for a file of exactly that name. A missing folder yields
    // no entries and so no object, and a folder with the name does not count.
    for (const Entry& entry : listFolder(internal::parentOf(name), found))
        if (entry.name == name && !entry.folder) return ObjectInfo{name, entry.size};
    return std::nullopt;
}

std::vector<ObjectInfo> SftpTransport::list(const std::string& prefix) {
    // listByFolders decides which folders to visit; each visit lists one folder, and a missing
    // folder gives no entries.
    return internal::listByFolders(prefix, [&](const std::string& folder) {
        bool found = false;
        return listFolder(folder, found);
    });
}

void SftpTransport::remove(const std::string& name) {
    requireObjectName(name);
    // The rm runs as a command on a connection to the root, with no transfer of its own.
    Call call(*pool_, config_, origin_ + internal::escape(root_ + "/"));
    internal::StringList commands;
    commands.add("rm " + quoted(commandPath(name)));
    curl_easy_setopt(call.curl(), CURLOPT_QUOTE, commands.get());
    curl_easy_setopt(call.curl(), CURLOPT_NOBODY, 1L);
    const CURLcode code = call.run();
    if (code == CURLE_OK) return;
    // The failure is checked by stat, so a removal that finds the name absent succeeds, while any
    // failure that leaves the file in place is still reported.
    if (code == CURLE_QUOTE_ERROR && !stat(name)) return; // already gone
    call.fail(code, describe_ + ": " + name, "remove it", config_);
}

std::string SftpTransport::commandPath(const std::string& name) const {
    // Quote commands do not expand "~": a path under the home folder is given relative to it.
    if (root_.starts_with("/~/")) return internal::join(root_.substr(3), name);
    if (root_ == "/~") return name;
    return root_ + "/" + name;
}

void SftpTransport::removeQuietly(const std::string& name) {
    try {
        Call call(*pool_, config_, origin_ + internal::escape(root_ + "/"));
        internal::StringList commands;
        // The "*" makes a failed rm harmless and any exception is swallowed, so the clean-up after
        // a failed put never replaces that put's own error.
        commands.add("*rm " + quoted(commandPath(name)));
        curl_easy_setopt(call.curl(), CURLOPT_QUOTE, commands.get());
        curl_easy_setopt(call.curl(), CURLOPT_NOBODY, 1L);
        call.run();
    } catch (const std::exception&) {
        // A temporary name left behind is never listed; the next clean-up removes it.
    }
}

} // namespace transport
