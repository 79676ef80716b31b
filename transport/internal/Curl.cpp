/*
 * Drives libcurl for the network transports. take lends an easy handle from CurlPool, and
 * startHttpRequest or setCommonOptions configures it. perform then installs the body, header and
 * read callbacks, which share one Callbacks record pointing at the Exchange, runs the transfer and
 * rethrows any exception the upload's reader raised. kindOf and curlMessage turn a failed CURLcode
 * into an ErrorKind and text; the remaining functions handle ranges, percent-encoding, URL
 * splitting and loopback hosts.
 */
#include "transport/internal/Curl.h"

#include "fsutil/Io.h"
#include "transport/MemoryTransport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <exception>

namespace transport::internal {
namespace {

// State the callbacks share during one perform: the exchange they fill, the upload's reader, and
// the exception a read raised, held here because an exception must not unwind through libcurl's C
// frames.
struct Callbacks {
    Exchange& exchange;
    std::function<size_t(std::uint8_t*, size_t)> next;
    std::exception_ptr failure;
};

size_t readBody(char* into, size_t size, size_t count, void* user) {
    auto& callbacks = *static_cast<Callbacks*>(user);
    Exchange& exchange = callbacks.exchange;
    try {
        // What is still owed of the announced size; at 0 the upload is complete, and returning 0
        // tells libcurl the body has ended.
        const std::uint64_t left = exchange.uploadSize - exchange.uploaded;
        if (left == 0) return 0;
        // Asks for at most the buffer's room and never more than is left, so 10 bytes announced
        // into a 64 KiB buffer asks the reader for 10.
        const size_t n = callbacks.next(reinterpret_cast<std::uint8_t*>(into),
                                        static_cast<size_t>(std::min<std::uint64_t>(size * count, left)));
        // The reader ran dry before the announced size: the upload fails instead of sending a
        // short body.
        if (n == 0)
            throw TransportError(ErrorKind::Other,
                                 "the data to store has " + std::to_string(exchange.uploaded) +
                                     " bytes, not the " + std::to_string(exchange.uploadSize) + " announced");
        exchange.uploaded += n;
        // Checked before the last bytes go out: a reader with more to give would be stored cut short.
        std::uint8_t spare;
        if (exchange.uploaded == exchange.uploadSize && callbacks.next(&spare, 1) != 0)
            throw TransportError(ErrorKind::Other, "the data to store has more than the " +
                                                       std::to_string(exchange.uploadSize) +
                                                       " bytes announced");
        return n;
    } catch (...) {
        // The exception is kept and the transfer aborted; perform rethrows it once
        // curl_easy_perform has returned.
        callbacks.failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto& exchange = static_cast<Callbacks*>(user)->exchange;
    // The whole response body is collected in memory across as many calls as libcurl makes;
    // returning the full count keeps the transfer going.
    exchange.body.insert(exchange.body.end(), data, data + size * count);
    return size * count;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
    auto& exchange = static_cast<Callbacks*>(user)->exchange;
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) exchange.headers.clear(); // a 100 Continue before the real answer
    // Lines without a colon, such as the status line and the closing blank line, are skipped;
    // names are lower-cased, values are trimmed (which also drops the CRLF), and a repeated name
    // keeps its last value.
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
            value.remove_prefix(1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
            value.remove_suffix(1);
        exchange.headers[name] = std::string(value);
    }
    return size * count;
}

// libcurl calls this only because setCommonOptions turns NOPROGRESS off; a nonzero return aborts
// the transfer with CURLE_ABORTED_BY_CALLBACK.
int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return fsutil::io::stopRequested() ? 1 : 0; // a stop signal ends the transfer
}

} // namespace

void StringList::add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list in place, so list_ keeps
    // it and the destructor still frees it.
    curl_slist* longer = curl_slist_append(list_, line.c_str());
    if (!longer) throw std::bad_alloc();
    list_ = longer;
}

CurlPool::Lease::~Lease() {
    // A discarded or moved-from lease holds no handle and gives nothing back to the pool.
    if (!handle_) return;
    // curl_easy_reset clears the last request's options but keeps its open connections and caches,
    // which is what reuse gains; the pool must outlive every lease it hands out.
    curl_easy_reset(handle_.get());
    std::lock_guard lock(pool_->mutex_);
    pool_->idle_.push_back(std::move(handle_));
}

// A target that drops the connection must fail the call, not end the program: with CURLOPT_NOSIGNAL (for
// threads) libcurl and libssh2 leave SIGPIPE as it is, so the process ignores it once, for good.
static CURLcode startCurl() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlPool::Lease CurlPool::take() {
    // A function-local static, so the signal setup and curl_global_init run once on the first
    // take, even with several threads; if that failed, every later take throws.
    static const CURLcode initialized = startCurl();
    if (initialized != CURLE_OK) throw TransportError(ErrorKind::Other, "cannot start libcurl");
    {
        std::lock_guard lock(mutex_);
        // The most recently returned handle is reused; a new one is created outside the lock.
        if (!idle_.empty()) {
            CurlHandle handle = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(handle));
        }
    }
    CurlHandle handle(curl_easy_init());
    if (!handle) throw TransportError(ErrorKind::Other, "cannot start a libcurl session");
    return Lease(*this, std::move(handle));
}

CURLcode perform(CURL* curl, Exchange& exchange) {
    // Lives on this stack frame, so the pointers handed to libcurl are valid only for this one
    // perform.
    Callbacks callbacks{exchange, {}, {}};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, exchange.error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &callbacks);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &callbacks);
    if (exchange.upload) {
        // A fresh reader from the factory on every perform, so a retried request streams its body
        // from the start.
        callbacks.next = (*exchange.upload)();
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &callbacks);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(exchange.uploadSize));
    }
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
    // The reader's own exception takes priority over the abort code it caused; the status has
    // already been read, and is 0 when no response arrived.
    if (callbacks.failure) std::rethrow_exception(callbacks.failure);
    return code;
}

void setCommonOptions(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that stalls for two minutes is given up, so the retry can start it again.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/1.1: WebDAV's methods and S3's streamed puts are best supported there.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    // Progress reporting must be on for progress to be called, which is how a stop request ends a
    // running transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
}

void startHttpRequest(CURL* curl, const HttpRequest& request, const std::string& caCertificate,
                      StringList& headers, Exchange& exchange) {
    setCommonOptions(curl);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only HTTP and HTTPS are allowed, whatever scheme the URL names.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty path keeps libcurl's default certificate store.
    if (!caCertificate.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caCertificate.c_str());
    headers.add("Expect:"); // the credentials go with the request: no need to wait for a go-ahead
    for (const auto& header : request.headers)
        headers.add(header);
    // GET is libcurl's default; a PUT gets its method from the upload that perform sets up; any
    // other method, such as PROPFIND, is named explicitly.
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "PUT") {
        // Only the factory's address is stored, so the request must outlive perform.
        exchange.upload = request.upload;
        exchange.uploadSize = request.uploadSize;
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            // CURLOPT_POSTFIELDS does not copy the text, so request.body must also stay alive
            // until perform returns.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        }
    }
}

std::vector<std::uint8_t> emptyRead(Transport& transport, const std::string& name) {
    // A read of no bytes needs no transfer; stat alone decides between nothing and NotFound.
    if (!transport.stat(name))
        throw TransportError(ErrorKind::NotFound, transport.describe() + ": no object " + name);
    return {};
}

std::optional<std::string> rangeHeader(std::uint64_t offset, std::optional<std::uint64_t> length) {
    if (offset == 0 && !length) return std::nullopt;
    // HTTP byte ranges are inclusive: offset 100 with length 50 gives "bytes=100-149", and no
    // length gives "bytes=100-"; a length must be at least 1.
    return "Range: bytes=" + std::to_string(offset) + "-" +
           (length ? std::to_string(offset + *length - 1) : "");
}

std::optional<std::vector<std::uint8_t>> rangeOf(long status, std::vector<std::uint8_t>& body,
                                                 std::uint64_t offset, std::optional<std::uint64_t> length) {
    // A 206 body already is the range, so it is moved out of the caller's vector.
    if (status == 206) return std::move(body);
    if (status == 200) return slice(body, offset, length);
    if (status == 416) return std::vector<std::uint8_t>{};
    return std::nullopt;
}

ErrorKind kindOf(CURLcode code) {
    // Connection and transient network failures map to Unavailable, credential and certificate
    // failures to Denied, malformed or unsupported answers to Garbage, and any code not listed to
    // Other.
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_AGAIN:
    case CURLE_UPLOAD_FAILED:
    case CURLE_SEND_FAIL_REWIND: // a reused connection died under an upload; the put is redone whole
        return ErrorKind::Unavailable;
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return ErrorKind::Denied;
    case CURLE_REMOTE_DISK_FULL:
        return ErrorKind::Full;
    case CURLE_REMOTE_FILE_NOT_FOUND:
        return ErrorKind::NotFound;
    case CURLE_REMOTE_FILE_EXISTS:
        return ErrorKind::Exists;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
        return ErrorKind::Garbage;
    default:
        return ErrorKind::Other;
    }
}

std::string curlMessage(CURLcode code, const Exchange& exchange) {
    // An abort caused by a stop request reads as "stopped" rather than as a callback failure.
    if (code == CURLE_ABORTED_BY_CALLBACK && fsutil::io::stopRequested()) return "stopped";
    // The error buffer, when libcurl filled it, is more specific than the code's generic text.
    return exchange.error[0] ? exchange.error : curl_easy_strerror(code);
}

std::string escape(std::string_view text, bool keepSlash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // With keepSlash, "a b/c" becomes "a%20b/c"; without it, "/" becomes "%2F". Each byte of a
    // multibyte character is encoded on its own, in upper-case hex.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" becomes a byte only when two hex digits follow it: "%41" gives "A", while "%zz" or
        // a "%4" at the very end are kept as written, and "+" stays "+".
        if (text[i] == '%' && i + 2 < text.size() + 0 &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

Url parseUrl(const std::string& url) {
    struct Free {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, Free> handle(curl_url());
    if (!handle) throw std::bad_alloc();
    // CURLU_NON_SUPPORT_SCHEME lets a URL be split even when its scheme is one libcurl was not
    // built to handle.
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw TransportError(ErrorKind::Other, "'" + url + "' is not a URL this program can read");
    const auto part = [&](CURLUPart which) {
        char* text = nullptr;
        // A part the URL lacks, such as a user or port, comes back as an empty string.
        if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || !text) return std::string();
        std::string value = text;
        curl_free(text);
        return value;
    };
    return {part(CURLUPART_SCHEME), part(CURLUPART_USER), part(CURLUPART_PASSWORD), part(CURLUPART_HOST),
            part(CURLUPART_PORT),   part(CURLUPART_PATH), part(CURLUPART_QUERY)};
}

bool isLoopback(std::string_view host) {
    // A bracketed host such as "[::1]" is unbracketed before matching.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    std::string name(host);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "localhost" || name == "::1") return true;
    in_addr address{};
    // Any dotted IPv4 address whose first octet is 127 counts, for example 127.0.0.2.
    return inet_pton(AF_INET, name.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace transport::internal
