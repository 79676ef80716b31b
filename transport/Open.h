#pragma once
// Opening a transport from a URL: a folder path or file://, sftp://, https:// (WebDAV) or s3://, with the
// credentials and the decorators (append-only, rate limit, retry, logging) that the options ask for.
#include "transport/Transport.h"

#include <chrono>
#include <map>

namespace transport {

// Where secrets and trust anchors come from. Empty paths fall back to the credentials file's keys, then to
// the scheme's usual environment variables and files (see docs/OFFSITE.md).
struct OpenOptions {
    std::filesystem::path credentialsFile; // "key = value" lines; --credentials-file
    std::filesystem::path caCertificate;   // a private CA or self-signed certificate for https; --cacert
    std::filesystem::path keyFile;         // the sftp private key
    std::filesystem::path knownHostsFile;  // the sftp known-hosts file

    bool appendOnly = false; // refuse removes and replacing puts: a nightly run's transport

    std::uint64_t uploadBytesPerSecond = 0; // 0: unlimited; --limit-rate
    std::uint64_t downloadBytesPerSecond = 0;

    int attempts = 5; // tries of a call that failed with ErrorKind::Unavailable; 1: no retry
    std::chrono::milliseconds firstRetryDelay{1000};

    // Each call's name, object, size, duration and outcome, one line each; empty: no log.
    std::function<void(const std::string& line)> log;

    // The environment; tests replace it. Empty: the process's own.
    std::function<std::optional<std::string>(const std::string& name)> environment;
};

// The settings a transport is made from: the credentials file's keys, with the options and environment
// folded in. Values are secrets or paths; none is ever printed.
using Settings = std::map<std::string, std::string>;

// Reads a credentials file: "key = value" lines, "#" comments, blank lines. Throws TransportError(Other)
// naming the file and line for anything else, and TransportError(Denied) when others can read the file.
Settings readCredentialsFile(const std::filesystem::path& file);

// The transport that the URL names, wrapped as the options ask. Throws TransportError with a message
// naming the URL (without secrets) when the URL or its credentials are unusable.
std::unique_ptr<Transport> open(const std::string& url, const OpenOptions& options = {});

} // namespace transport
