/*
 * Stores objects on a WebDAV server through a pool of curl handles. Every request goes through
 * send, which throws when the transfer itself fails and otherwise returns the status and body for
 * the caller to judge. fail turns a refused status into a TransportError of matching kind.
 * putStream first makes the parent folders with MKCOL, remembering made levels in madeFolders_ so
 * each is asked for once, then uploads to a temporary name and MOVEs it into place. stat, list and
 * isFolder read PROPFIND answers that propfind turns into entries named relative to the URL's
 * folder.
 */
#include "transport/webdav/WebDavTransport.h"

#include "fsutil/Paths.h"
#include "transport/MemoryTransport.h"
#include "transport/internal/Curl.h"
#include "transport/internal/Xml.h"

namespace transport {
namespace {

// Asks only for the two properties propfind reads: whether an entry is a collection, and its
// length.
const char* kPropfindBody = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                            "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/>"
                            "</D:prop></D:propfind>";

} // namespace

struct WebDavTransport::Request : internal::HttpRequest {};

struct WebDavTransport::Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::vector<std::uint8_t> body;
    std::string message;
    // Both the transfer and the status must succeed: a 207 counts as ok, while a 404 with CURLE_OK
    // does not.
    bool ok() const { return code == CURLE_OK && status >= 200 && status < 300; }
};

WebDavTransport::WebDavTransport(WebDavConfig config)
    : config_(std::move(config)), pool_(std::make_unique<internal::CurlPool>()) {
    const internal::Url url = internal::parseUrl(config_.url);
    if (url.scheme != "https" && url.scheme != "http")
        throw TransportError(ErrorKind::Other, "'" + config_.url + "' is not an https:// URL");
    // Credentials come only from the config, so a password or query in the URL is refused rather
    // than ignored.
    if (!url.password.empty() || !url.query.empty())
        throw TransportError(ErrorKind::Other,
                             url.scheme + "://" + url.host +
                                 ": a password or query in the URL is not accepted; put the "
                                 "password in the credentials file");
    // Plain http is allowed only when the host is loopback; any other host must use https.
    if (url.scheme == "http" && !internal::isLoopback(url.host))
        throw TransportError(ErrorKind::Other, "http://" + url.host +
                                                   ": plain http would send the password and the backups "
                                                   "unencrypted; use https:// (http is accepted only for "
                                                   "this machine: 127.0.0.1, ::1, localhost)");
    // A user given in the config wins; the URL's user, unescaped, is used only when the config has
    // none.
    if (config_.user.empty()) config_.user = internal::unescape(url.user);
    // Trailing slashes are trimmed but the root stays "/": "/dav/backups//" becomes
    // "/dav/backups".
    std::string path = url.path.empty() ? "/" : url.path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    base_ =
        url.scheme + "://" + url.host + (url.port.empty() ? "" : ":" + url.port) + (path == "/" ? "" : path);
    // Decoded and always ending in "/" ("/dav/backups/", or "/" for the root), so propfind can cut
    // it off the start of each href.
    basePath_ = internal::unescape(path == "/" ? "/" : path + "/");
}

WebDavTransport::~WebDavTransport() = default;

// The relative name is escaped before it is appended; an empty name gives base_ followed by "/".
std::string WebDavTransport::urlOf(const std::string& relative) const {
    return base_ + "/" + internal::escape(relative);
}

// Only a failed transfer throws here; HTTP statuses, including errors, are returned for the caller
// to check against what it expects.
WebDavTransport::Answer WebDavTransport::send(const Request& request) {
    auto lease = pool_->take();
    CURL* curl = lease.get();
    internal::StringList headers;
    internal::Exchange exchange;
    internal::startHttpRequest(curl, request, config_.caCertificate, headers, exchange);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (!config_.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, config_.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, config_.password.c_str());
    }
    Answer answer;
    answer.code = internal::perform(curl, exchange);
    if (answer.code != CURLE_OK) {
        // A handle whose transfer failed is dropped from the pool instead of being handed to the
        // next request.
        lease.discard();
        answer.message = internal::curlMessage(answer.code, exchange);
        throw TransportError(
            internal::kindOf(answer.code),
            base_ + ": " + request.method + " " +
                internal::unescape(request.url.substr(std::min(request.url.size(), base_.size()))) + ": " +
                answer.message);
    }
    answer.status = exchange.status;
    answer.body = std::move(exchange.body);
    return answer;
}

// Never returns: every status, even a 2xx passed in, becomes an exception whose kind tells callers
// whether to retry, report a missing object, or stop.
void WebDavTransport::fail(const Answer& answer, const std::string& name, const std::string& what) const {
    const long status = answer.status;
    const std::string prefix =
        base_ + ": cannot " + what + " " + name + ": the server answered " + std::to_string(status);
    switch (status) {
    case 401:
        throw TransportError(ErrorKind::Denied, base_ + ": the server refused the user '" + config_.user +
                                                    "' and its password (401)");
    case 403:
        throw TransportError(ErrorKind::Denied, prefix + " (forbidden: the account has no right to do this)");
    case 404:
    case 410:
        throw TransportError(ErrorKind::NotFound, prefix + " (not found)");
    case 412:
        throw TransportError(ErrorKind::Exists, prefix + " (it exists)");
    case 413:
    case 507:
        throw TransportError(ErrorKind::Full, prefix + " (the server has no room for it)");
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        throw TransportError(ErrorKind::Unavailable, prefix + " (try again later)");
    default:
        // A status outside 200..599, such as 0, means the answer was not understood, so it is
        // Garbage; any other unlisted status is Other.
        throw TransportError(status < 200 || status > 599 ? ErrorKind::Garbage : ErrorKind::Other, prefix);
    }
}

// A depth-0 PROPFIND returns at most the entry itself; a 404 yields no entries and so false.
bool WebDavTransport::isFolder(const std::string& relative) {
    bool found = false;
    for (const Entry& entry : propfind(relative, 0, found))
        if (entry.name == relative && entry.folder) return true;
    return false;
}

void WebDavTransport::makeFolders(const std::string& folder) {
    std::lock_guard making(makingMutex_); // one writer of this process makes the folders, the others wait
    // "" stands for the URL's own folder, made first when it is missing.
    std::vector<std::string> levels{""};
    // For "a/b/c" the loop yields "a", "a/b" and "a/b/c": end stops at each '/' (1, then 3), and
    // the last find gives npos, which is clamped to the size, 5. An empty folder adds nothing,
    // leaving only "".
    for (size_t end = 0; end < folder.size(); ++end) {
        end = std::min(folder.find('/', end), folder.size());
        levels.push_back(folder.substr(0, end));
    }
    for (const std::string& level : levels) {
        {
            std::lock_guard lock(foldersMutex_);
            // A level is skipped once made; the check and the insert take the short lock
            // separately, while makingMutex_ keeps two makers from interleaving.
            if (madeFolders_.count(level)) continue;
        }
        const Answer answer =
            send({"MKCOL", level.empty() ? base_ + "/" : urlOf(level) + "/", {}, nullptr, 0, {}});
        // 405: the folder exists already. Another writer making it at the same moment may get 423 or 409:
        // what counts is that the folder is there now.
        if (!answer.ok() && answer.status != 405 && !isFolder(level))
            fail(answer, level.empty() ? "/" : level + "/", "make the folder");
        // Recorded only after the folder is known to exist, so a failed level is tried again next
        // time.
        std::lock_guard lock(foldersMutex_);
        madeFolders_.insert(level);
    }
}

void WebDavTransport::putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                                const PutOptions& options) {
    requireObjectName(name);
    // Checked first so that no upload is wasted; the MOVE below refuses to replace in any case.
    if (options.writeOnce && stat(name))
        throw TransportError(ErrorKind::Exists, base_ + ": " + name + " exists");
    // The temporary name sits in the same folder as the object, so the MOVE stays within one
    // collection.
    const std::string temp = internal::temporaryBeside(name, ".tmp");
    // Errors while deleting the temporary object are swallowed so that the original failure is the
    // one reported.
    const auto removeTemp = [&] {
        try {
            send({"DELETE", urlOf(temp), {}, nullptr, 0, {}});
        } catch (const TransportError&) {
            // A temporary name left behind is never listed.
        }
    };
    const std::string folder = internal::parentOf(name);
    // Folders must exist before the PUT, since the upload goes into the object's folder.
    makeFolders(folder);
    // Kept as a value so the same request, with the same reader factory and size, can be sent
    // again on retry.
    const Request upload{"PUT", urlOf(temp), {}, &reader, size, {}};
    Answer answer;
    try {
        answer = send(upload);
        // The cache may still list a folder that was deleted on the server, so it is cleared and
        // every level is made again before one retry.
        if (answer.status == 409 || answer.status == 404) {
            // Someone removed a folder since it was made here.
            {
                std::lock_guard lock(foldersMutex_);
                madeFolders_.clear();
            }
            makeFolders(folder);
            answer = send(upload);
        }
    } catch (...) {
        removeTemp();
        throw;
    }
    if (!answer.ok()) {
        removeTemp();
        fail(answer, name, "store");
    }
    try {
        // With writeOnce, "Overwrite: F" makes the server refuse to replace an object created
        // between the stat and the MOVE; without it the object is replaced.
        answer = send({"MOVE",
                       urlOf(temp),
                       {"Destination: " + urlOf(name), options.writeOnce ? "Overwrite: F" : "Overwrite: T"},
                       nullptr,
                       0,
                       {}});
    } catch (...) {
        removeTemp();
        throw;
    }
    if (!answer.ok()) {
        removeTemp();
        // 412 is the server refusing to overwrite, reported as Exists before the general mapping.
        if (answer.status == 412) throw TransportError(ErrorKind::Exists, base_ + ": " + name + " exists");
        fail(answer, name, "store");
    }
}

std::vector<std::uint8_t> WebDavTransport::get(const std::string& name, std::uint64_t offset,
                                               std::optional<std::uint64_t> length) {
    requireObjectName(name);
    // A zero length is answered without a GET, through emptyRead.
    if (length == 0) return internal::emptyRead(*this, name);
    Request request{"GET", urlOf(name), {}, nullptr, 0, {}};
    // A Range header is added only when rangeHeader returns one for this offset and length.
    if (auto range = internal::rangeHeader(offset, length)) request.headers.push_back(std::move(*range));
    Answer answer = send(request);
    // rangeOf returns the bytes when the status and body match the asked range; otherwise the
    // status is mapped to an error.
    if (auto bytes = internal::rangeOf(answer.status, answer.body, offset, length)) return std::move(*bytes);
    if (answer.status == 404) throw TransportError(ErrorKind::NotFound, base_ + ": no object " + name);
    fail(answer, name, "read");
}

std::vector<WebDavTransport::Entry> WebDavTransport::propfind(const std::string& relative, int depth,
                                                              bool& found) {
    // The folder itself is addressed as base_ followed by "/"; a depth-0 query names the entry
    // without a trailing "/", and a depth-1 query names it as a collection with one.
    const std::string url = relative.empty() ? base_ + "/"
                            : depth == 0     ? urlOf(relative)
                                             : urlOf(relative) + "/";
    Answer answer = send({"PROPFIND",
                          url,
                          {"Depth: " + std::to_string(depth), "Content-Type: application/xml; charset=utf-8"},
                          nullptr,
                          0,
                          kPropfindBody});
    // A 404 is not an error here: callers learn through found that the path is missing.
    found = answer.status != 404;
    if (!found) return {};
    // A successful PROPFIND answers 207 Multi-Status; any other status, even a 200, is refused.
    if (answer.status != 207) fail(answer, relative.empty() ? "/" : relative, "list");
    const std::string what = base_ + ": the listing of " + (relative.empty() ? "/" : relative);
    const internal::XmlElement root = internal::parseXml(
        std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()), what);
    if (root.name != "multistatus")
        throw TransportError(ErrorKind::Garbage, what + " is not a WebDAV answer");
    std::vector<Entry> entries;
    for (const auto& response : root.children) {
        if (response.name != "response") continue;
        std::string href = internal::unescape(response.childText("href"));
        if (const size_t scheme = href.find("://"); scheme != std::string::npos)
            href = href.substr(std::min(href.size(), href.find('/', scheme + 3)));
        // Besides entries under basePath_, the folder itself may be named without its trailing
        // slash ("/dav/backups").
        if (!href.starts_with(basePath_) && href + "/" != basePath_)
            throw TransportError(ErrorKind::Garbage, what + " names " + href + ", outside the folder");
        // "/dav/backups/a/b/" becomes "a/b" after the prefix and trailing slashes go; the folder
        // itself becomes "".
        std::string entryName = href.size() > basePath_.size() ? href.substr(basePath_.size()) : "";
        while (!entryName.empty() && entryName.back() == '/')
            entryName.pop_back();
        Entry entry{entryName, false, 0};
        for (const auto& propstat : response.children) {
            // Only property blocks whose status contains " 200" are read; a block reporting a
            // missing property is skipped.
            if (propstat.name != "propstat" || propstat.childText("status").find(" 200") == std::string::npos)
                continue;
            if (const auto* prop = propstat.child("prop")) {
                if (const auto* type = prop->child("resourcetype"); type && type->child("collection"))
                    entry.folder = true;
                const std::string size = prop->childText("getcontentlength");
                if (!size.empty()) {
                    // Only decimal digits are accepted, so a sign or a space makes the listing
                    // Garbage rather than a wrong size.
                    if (size.find_first_not_of("0123456789") != std::string::npos)
                        throw TransportError(ErrorKind::Garbage, what + " gives the size '" + size + "'");
                    entry.size = std::stoull(size);
                }
            }
        }
        // The asked entry itself is kept only at depth 0, so a depth-1 query returns just what
        // lies inside.
        if (entry.name != relative)
            entries.push_back(entry);
        else if (depth == 0)
            entries.push_back(entry);
    }
    return entries;
}

std::optional<ObjectInfo> WebDavTransport::stat(const std::string& name) {
    requireObjectName(name);
    bool found = false;
    // A folder with this name is not an object, so it gives nullopt like a missing name.
    for (const Entry& entry : propfind(name, 0, found))
        if (entry.name == name && !entry.folder) return ObjectInfo{name, entry.size};
    return std::nullopt;
}

std::vector<ObjectInfo> WebDavTransport::list(const std::string& prefix) {
    return internal::listByFolders(prefix, [&](const std::string& folder) {
        bool found = false;
        std::vector<Entry> inside;
        for (Entry& entry : propfind(folder, 1, found))
            if (folder.empty() || entry.name.starts_with(folder + "/")) inside.push_back(std::move(entry));
        return inside;
    });
}

void WebDavTransport::remove(const std::string& name) {
    requireObjectName(name);
    const Answer answer = send({"DELETE", urlOf(name), {}, nullptr, 0, {}});
    // A 404 is accepted, so removing an absent object succeeds.
    if (!answer.ok() && answer.status != 404) fail(answer, name, "remove");
}

} // namespace transport
