#include "transport/Open.h"

#include "fsutil/Io.h"
#include "transport/LocalFolder.h"
#include "transport/appendonly/AppendOnlyTransport.h"
#include "transport/internal/Curl.h"
#include "transport/limiter/RateLimitedTransport.h"
#include "transport/logging/LoggingTransport.h"
#include "transport/retry/RetryTransport.h"
#include "transport/s3/S3Transport.h"
#include "transport/sftp/SftpTransport.h"
#include "transport/webdav/WebDavTransport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace transport {
namespace fs = std::filesystem;
namespace {

// These are the only keys a credentials file may set; any other key is refused with its line
// number.
const std::set<std::string> kKeys = {
    "user",     "password",         "key_file",          "key_passphrase", "known_hosts",
    "cacert",   "access_key_id",    "secret_access_key", "session_token",  "region",
    "endpoint", "object_lock_mode", "object_lock_days"};
// Keys that name files: relative to the credentials file's folder.
const std::set<std::string> kPathKeys = {"key_file", "known_hosts", "cacert"};

// Strips spaces, tabs and carriage returns at both ends, so a file with CRLF line ends reads the
// same: "  a b \r" gives "a b", and an all-blank line gives empty.
std::string trim(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    return std::string(text.substr(start, text.find_last_not_of(" \t\r") - start + 1));
}

// The first of the values that is set, or empty.
std::string firstOf(std::initializer_list<std::optional<std::string>> values) {
    // An empty string is passed over like a missing one, so "user =" in the file falls back to the
    // next source.
    for (const auto& value : values)
        if (value && !value->empty()) return *value;
    return {};
}

std::optional<std::string> setting(const Settings& settings, const std::string& key) {
    const auto found = settings.find(key);
    return found == settings.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::string> pathOption(const fs::path& path) {
    return path.empty() ? std::nullopt : std::optional(path.string());
}

std::unique_ptr<Transport> openBase(const std::string& url, const OpenOptions& options) {
    // When options.environment is set, it replaces getenv entirely, so tests see no real
    // variables.
    const auto environment = [&](const std::string& name) -> std::optional<std::string> {
        if (options.environment) return options.environment(name);
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const size_t schemeEnd = url.find("://");
    // A URL without "://" is taken as a folder path.
    const std::string scheme = schemeEnd == std::string::npos ? "" : url.substr(0, schemeEnd);
    if (scheme.empty()) return std::make_unique<LocalFolder>(url);
    if (scheme == "file") {
        // file:///path or file://localhost/path
        std::string rest = url.substr(schemeEnd + 3);
        const std::string host = rest.substr(0, rest.find('/'));
        if (!host.empty() && host != "localhost")
            throw TransportError(ErrorKind::Other,
                                 "'" + url + "' names another machine; use sftp:// for that");
        return std::make_unique<LocalFolder>(internal::unescape(rest.substr(host.size())));
    }

    // Only remote schemes get here, so a local target never reads the credentials file.
    const fs::path credentialsFile =
        firstOf({pathOption(options.credentialsFile), environment("BACKUPTOOL_CREDENTIALS_FILE")});
    // An empty path means no credentials file, not an error.
    const Settings settings = credentialsFile.empty() ? Settings{} : readCredentialsFile(credentialsFile);
    const std::string caCertificate =
        firstOf({pathOption(options.caCertificate), setting(settings, "cacert")});
    // firstOf with one source turns an unset variable into an empty string.
    const std::string home = firstOf({environment("HOME")});

    if (scheme == "sftp") {
        SftpConfig config{url, firstOf({pathOption(options.keyFile), setting(settings, "key_file")}),
                          firstOf({setting(settings, "key_passphrase")}),
                          firstOf({pathOption(options.knownHostsFile), setting(settings, "known_hosts")})};
        // Without a configured key, the first of id_ed25519, id_ecdsa and id_rsa that exists under
        // $HOME/.ssh is used; if none exists, the key stays empty.
        if (config.keyFile.empty() && !home.empty()) {
            for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
                const fs::path candidate = fs::path(home) / ".ssh" / name;
                if (std::error_code ec; fs::exists(candidate, ec)) {
                    config.keyFile = candidate;
                    break;
                }
            }
        }
        // The default known-hosts path is set without checking that the file exists.
        if (config.knownHostsFile.empty() && !home.empty())
            config.knownHostsFile = fs::path(home) / ".ssh" / "known_hosts";
        return std::make_unique<SftpTransport>(std::move(config));
    }
    if (scheme == "https" || scheme == "http") {
        // A WebDAV user and password come only from the credentials file; the CA certificate falls
        // back to CURL_CA_BUNDLE.
        return std::make_unique<WebDavTransport>(
            WebDavConfig{url, firstOf({setting(settings, "user")}), firstOf({setting(settings, "password")}),
                         firstOf({caCertificate, environment("CURL_CA_BUNDLE")})});
    }
    if (scheme == "s3") {
        S3Config config;
        config.url = url;
        config.endpoint = firstOf({setting(settings, "endpoint"), environment("AWS_ENDPOINT_URL_S3"),
                                   environment("AWS_ENDPOINT_URL")});
        // The fixed string is the last fallback, so the region is never empty.
        config.region = firstOf({setting(settings, "region"), environment("AWS_REGION"),
                                 environment("AWS_DEFAULT_REGION"), std::string("us-east-1")});
        // Keys come in pairs: a file's key is never matched with the environment's secret.
        if (settings.count("access_key_id") || settings.count("secret_access_key")) {
            // Either key in the file makes the file the only source of all three values, the
            // session token included.
            config.accessKeyId = firstOf({setting(settings, "access_key_id")});
            config.secretAccessKey = firstOf({setting(settings, "secret_access_key")});
            config.sessionToken = firstOf({setting(settings, "session_token")});
        } else {
            config.accessKeyId = firstOf({environment("AWS_ACCESS_KEY_ID")});
            config.secretAccessKey = firstOf({environment("AWS_SECRET_ACCESS_KEY")});
            config.sessionToken = firstOf({environment("AWS_SESSION_TOKEN")});
        }
        config.caCertificate = firstOf({caCertificate, environment("AWS_CA_BUNDLE")});
        config.objectLockMode = firstOf({setting(settings, "object_lock_mode")});
        const std::string days = firstOf({setting(settings, "object_lock_days")});
        if (!days.empty()) {
            // At most six digits are allowed, so stoi cannot overflow: "0" passes, while "-1" and
            // "7d" are refused.
            if (days.size() > 6 || days.find_first_not_of("0123456789") != std::string::npos)
                throw TransportError(ErrorKind::Other, credentialsFile.string() + ": object_lock_days is '" +
                                                           days + "', not a number of days");
            config.objectLockDays = std::stoi(days);
        }
        return std::make_unique<S3Transport>(std::move(config));
    }
    throw TransportError(ErrorKind::Other, "'" + url +
                                               "' is not a target this program knows: a folder, file://, "
                                               "sftp://, https:// (WebDAV) or s3://");
}

} // namespace

Settings readCredentialsFile(const fs::path& file) {
    const fsutil::Fd fd = fsutil::io::openForReading(file);
    struct stat info {};
    // errno here comes from the failed open or fstat.
    if (!fd || ::fstat(fd.get(), &info) != 0)
        throw TransportError(ErrorKind::Other, "cannot read the credentials file " + file.string() + ": " +
                                                   std::strerror(errno));
    // Any permission bit for group or others (read, write or execute) refuses the file: 0600 and
    // 0400 pass, 0640 fails.
    if (info.st_mode & 077)
        throw TransportError(ErrorKind::Denied, "the credentials file " + file.string() +
                                                    " can be read by other users; make it the owner's only "
                                                    "(chmod 600)");
    std::string content;
    char buffer[4096];
    // io::read returns 0 at the end and a negative errno on failure.
    for (ssize_t n; (n = fsutil::io::read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0)
            throw TransportError(ErrorKind::Other, "cannot read the credentials file " + file.string() +
                                                       ": " + std::strerror(static_cast<int>(-n)));
        content.append(buffer, static_cast<size_t>(n));
    }
    Settings settings;
    size_t lineNumber = 0;
    for (size_t start = 0; start < content.size();) {
        // A last line without a newline ends at the end of the content; start then passes the size
        // and the loop ends.
        const size_t end = std::min(content.find('\n', start), content.size());
        const std::string line = trim(std::string_view(content).substr(start, end - start));
        start = end + 1;
        // Lines are counted before blanks and comments are skipped, so the number in a message
        // matches the file.
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;
        const std::string where = file.string() + ":" + std::to_string(lineNumber);
        // Only the first '=' splits the line, so a value may contain '='.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            throw TransportError(ErrorKind::Other, where + ": not a 'key = value' line");
        const std::string key = trim(std::string_view(line).substr(0, equals));
        const std::string value = trim(std::string_view(line).substr(equals + 1));
        // The line itself is never quoted back: it may hold a secret.
        if (!kKeys.count(key)) throw TransportError(ErrorKind::Other, where + ": unknown key '" + key + "'");
        // A key given twice is an error; a later line never silently wins.
        if (settings.count(key))
            throw TransportError(ErrorKind::Other, where + ": '" + key + "' is set twice");
        // A path value is joined to the file's folder: for /etc/bt/creds, "key_file = id" becomes
        // /etc/bt/id. An absolute value stays as given, since joining an absolute path replaces
        // the left side, and an empty path value stays empty.
        settings[key] =
            kPathKeys.count(key) && !value.empty() ? (file.parent_path() / value).string() : value;
    }
    return settings;
}

std::unique_ptr<Transport> open(const std::string& url, const OpenOptions& options) {
    std::unique_ptr<Transport> transport = openBase(url, options);
    // Append-only sits innermost, then the rate limit, then logging, with retry outermost, so each
    // retried attempt is logged and rate-limited again.
    if (options.appendOnly) transport = std::make_unique<AppendOnlyTransport>(std::move(transport));
    if (options.uploadBytesPerSecond || options.downloadBytesPerSecond)
        transport = std::make_unique<RateLimitedTransport>(std::move(transport), options.uploadBytesPerSecond,
                                                           options.downloadBytesPerSecond);
    if (options.log) transport = std::make_unique<LoggingTransport>(std::move(transport), options.log);
    // attempts of 1 or less adds no retry layer; the log callback also receives each retry notice.
    if (options.attempts > 1) {
        RetryOptions retry;
        retry.attempts = options.attempts;
        retry.firstDelay = options.firstRetryDelay;
        retry.onRetry = options.log;
        transport = std::make_unique<RetryTransport>(std::move(transport), std::move(retry));
    }
    return transport;
}

} // namespace transport
