#pragma once
// libcurl underneath the network transports: pooled easy handles (so TCP, TLS and SSH sessions are
// reused between calls), one request's exchange with streamed uploads, and the mapping of curl's failures
// onto ErrorKind.
#include "transport/Transport.h"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transport::internal {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// A list of header lines or quote commands, freed with the object.
class StringList {
  public:
    StringList() = default;
    StringList(StringList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    ~StringList() { curl_slist_free_all(list_); }
    void add(const std::string& line);
    curl_slist* get() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

// Easy handles waiting for the next request; a handle is reset, not closed, between requests.
class CurlPool {
  public:
    class Lease {
      public:
        Lease(CurlPool& pool, CurlHandle handle) : pool_(&pool), handle_(std::move(handle)) {}
        Lease(Lease&&) = default;
        ~Lease();
        CURL* get() const { return handle_.get(); }
        // The connection is in an unknown state (a failed request): close it instead of reusing it.
        void discard() { handle_.reset(); }

      private:
        CurlPool* pool_;
        CurlHandle handle_;
    };
    Lease take();

  private:
    std::mutex mutex_;
    std::vector<CurlHandle> idle_;
};

// One request: what it uploads, and what came back.
struct Exchange {
    const ReaderFactory* upload = nullptr;
    std::uint64_t uploadSize = 0;
    std::uint64_t uploaded = 0;
    long status = 0;
    std::vector<std::uint8_t> body;
    std::map<std::string, std::string> headers; // names in lower case, from the last response
    char error[CURL_ERROR_SIZE] = {};
};

// Installs the exchange's callbacks, runs the request and returns curl's code; an exception thrown by the
// upload's reader is rethrown.
CURLcode perform(CURL* curl, Exchange& exchange);

// Settings every network transport shares: no signals, connect and stall time-outs, no redirects.
void setCommonOptions(CURL* curl);

// One HTTP request of the WebDAV and S3 transports.
struct HttpRequest {
    std::string method;
    std::string url;
    std::vector<std::string> headers;
    const ReaderFactory* upload = nullptr; // a PUT's body
    std::uint64_t uploadSize = 0;
    std::string body; // another method's body, such as PROPFIND's
};
// Sets up an HTTP request on a handle with the common options: its URL, method and body, its upload in
// the exchange, and its header lines in `headers`, which the caller may add to before it hands them to
// CURLOPT_HTTPHEADER.
void startHttpRequest(CURL* curl, const HttpRequest& request, const std::string& caCertificate,
                      StringList& headers, Exchange& exchange);

// A read of no bytes: nothing, once the object is found to be there; NotFound when it is not.
std::vector<std::uint8_t> emptyRead(Transport& transport, const std::string& name);
// The Range header of a read of `length` bytes from `offset` (or to the end); none for a whole object.
std::optional<std::string> rangeHeader(std::uint64_t offset, std::optional<std::uint64_t> length);
// What the answer to a ranged GET holds of the range: the body of a 206, the range cut from a 200's whole
// object (the server ignored the range), nothing when the object ends before `offset` (416); nullopt when
// the status is none of these.
std::optional<std::vector<std::uint8_t>> rangeOf(long status, std::vector<std::uint8_t>& body,
                                                 std::uint64_t offset, std::optional<std::uint64_t> length);

ErrorKind kindOf(CURLcode code);
// curl's own words for a failure: its error buffer, or the code's text.
std::string curlMessage(CURLcode code, const Exchange& exchange);

// Percent-encodes everything but unreserved characters (RFC 3986) and, when keepSlash, "/".
std::string escape(std::string_view text, bool keepSlash = true);
std::string unescape(std::string_view text);

struct Url {
    std::string scheme, user, password, host, port, path, query;
};
// Splits a URL; throws TransportError(Other) naming it when curl cannot read it.
Url parseUrl(const std::string& url);
// 127.0.0.0/8, ::1 and localhost.
bool isLoopback(std::string_view host);

} // namespace transport::internal
