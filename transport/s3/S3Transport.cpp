/*
 * Stores objects in an S3 bucket over HTTP through pooled libcurl handles. The constructor checks
 * the configuration and fixes the bucket URL and key prefix once. Each operation builds a Request
 * and passes it to send, which signs and performs it; the operation then reads the Answer for the
 * statuses it expects and hands any other answer to fail, which turns the status and S3's XML
 * error code into a TransportError kind. After construction, conditionalPuts_ is the only member
 * that changes: it is cleared the first time the store rejects a conditional put.
 */
#include "transport/s3/S3Transport.h"

#include "transport/MemoryTransport.h"
#include "transport/internal/Curl.h"
#include "transport/internal/Xml.h"
#include "transport/s3/internal/Signing.h"

#include <openssl/evp.h>

#include <ctime>

namespace transport {
namespace {

constexpr std::uint64_t kLargestSinglePut = 5ull << 30; // S3's limit for one PUT

std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The base64 MD5 of a stream, which S3 wants with every put that sets a retention.
std::string contentMd5(const ReaderFactory& reader) {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) throw std::bad_alloc();
    std::vector<std::uint8_t> buffer(1 << 20);
    // Draws a reader of its own from the factory and reads the stream to its end; next returns 0
    // when the stream is done.
    auto next = reader();
    for (size_t n; (n = next(buffer.data(), buffer.size())) > 0;)
        EVP_DigestUpdate(context.get(), buffer.data(), n);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // An MD5 digest is 16 bytes, whose base64 is 24 characters; EVP_EncodeBlock writes them plus a
    // terminating NUL, so 64 bytes is ample.
    unsigned char encoded[64];
    EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return reinterpret_cast<const char*>(encoded);
}

std::string retainUntil(int days) {
    // Now plus whole days of 86400 seconds, written in UTC with a Z suffix; for 30 days this is
    // the instant 30 days from now.
    const std::time_t until = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    std::tm utc{};
    gmtime_r(&until, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return stamp;
}

} // namespace

struct S3Transport::Request : internal::HttpRequest {};

struct S3Transport::Answer {
    long status = 0;
    std::vector<std::uint8_t> body;
    std::map<std::string, std::string> headers;
    // Only 2xx counts as success; every other status, including a 3xx, is left to the caller to
    // interpret.
    bool ok() const { return status >= 200 && status < 300; }
};

S3Transport::S3Transport(S3Config config)
    : config_(std::move(config)), pool_(std::make_unique<internal::CurlPool>()) {
    const internal::Url url = internal::parseUrl(config_.url);
    if (url.scheme != "s3" || url.host.empty())
        throw TransportError(ErrorKind::Other, "'" + config_.url + "' is not an s3://bucket/prefix URL");
    if (!url.user.empty() || !url.password.empty() || !url.port.empty() || !url.query.empty())
        throw TransportError(ErrorKind::Other,
                             "s3://" + url.host +
                                 ": the URL names only the bucket and prefix; keys go in the "
                                 "credentials file or the environment");
    bucket_ = url.host;
    prefix_ = internal::unescape(url.path);
    while (prefix_.starts_with('/'))
        prefix_.erase(0, 1);
    while (prefix_.ends_with('/'))
        prefix_.pop_back();
    if (!prefix_.empty()) {
        requireObjectName(prefix_);
        prefix_ += "/";
    }
    describe_ = "s3://" + bucket_ + "/" + prefix_;
    if (config_.accessKeyId.empty() || config_.secretAccessKey.empty())
        throw TransportError(ErrorKind::Denied,
                             describe_ + ": no access key (access_key_id and secret_access_key in the "
                                         "credentials file, or AWS_ACCESS_KEY_ID and "
                                         "AWS_SECRET_ACCESS_KEY)");
    if (config_.region.empty()) config_.region = "us-east-1";
    if (!config_.objectLockMode.empty() && config_.objectLockMode != "GOVERNANCE" &&
        config_.objectLockMode != "COMPLIANCE")
        throw TransportError(ErrorKind::Other,
                             describe_ + ": the object lock mode is GOVERNANCE or COMPLIANCE, not '" +
                                 config_.objectLockMode + "'");
    if (!config_.objectLockMode.empty() && config_.objectLockDays <= 0)
        throw TransportError(ErrorKind::Other,
                             describe_ + ": object lock needs a number of days to keep objects");
    if (config_.endpoint.empty()) {
        bucketUrl_ = "https://" + bucket_ + ".s3." + config_.region + ".amazonaws.com/";
    } else {
        const internal::Url endpoint = internal::parseUrl(config_.endpoint);
        if (endpoint.scheme != "https" && endpoint.scheme != "http")
            throw TransportError(ErrorKind::Other, describe_ + ": the endpoint " + config_.endpoint +
                                                       " is not an https:// URL");
        if (endpoint.scheme == "http" && !internal::isLoopback(endpoint.host))
            throw TransportError(ErrorKind::Other, describe_ + ": the endpoint " + config_.endpoint +
                                                       " is plain http, accepted only for this machine "
                                                       "(127.0.0.1, ::1, localhost); use https://");
        std::string path = endpoint.path;
        while (path.ends_with('/'))
            path.pop_back();
        bucketUrl_ = endpoint.scheme + "://" + endpoint.host +
                     (endpoint.port.empty() ? "" : ":" + endpoint.port) + path + "/" +
                     internal::escape(bucket_) + "/";
    }
}

S3Transport::~S3Transport() = default;

std::string S3Transport::keyOf(const std::string& name) const {
    return prefix_ + name;
}

std::string S3Transport::requestUrl(const std::string& key,
                                    std::vector<std::pair<std::string, std::string>> query) const {
    // The key is percent-escaped after the bucket URL, and the query parameters are put in signing
    // order, so the URL libcurl signs matches the canonical form S3 checks.
    return bucketUrl_ + internal::escape(key) +
           (query.empty() ? "" : "?" + internal::canonicalQuery(std::move(query)));
}

S3Transport::Answer S3Transport::send(const Request& request) {
    auto lease = pool_->take();
    CURL* curl = lease.get();
    internal::StringList headers;
    internal::Exchange exchange;
    internal::startHttpRequest(curl, request, config_.caCertificate, headers, exchange);
    // A streamed upload is sent as UNSIGNED-PAYLOAD, so its body need not be hashed before
    // sending; a request without a body uses the empty-payload hash.
    internal::signRequest(curl, headers, {config_.accessKeyId, config_.secretAccessKey, config_.sessionToken},
                          config_.region, "s3",
                          request.upload ? "UNSIGNED-PAYLOAD" : internal::kEmptyPayloadHash);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    const CURLcode code = internal::perform(curl, exchange);
    if (code != CURLE_OK) {
        // A handle whose transfer failed at the curl level is discarded rather than put back for
        // reuse.
        lease.discard();
        // Only curl-level failures throw here, with the kind kindOf gives; HTTP error statuses
        // come back as an Answer for the caller. The message names the method and the unescaped
        // key, which is the part of the URL after bucketUrl_; min keeps substr in range.
        throw TransportError(
            internal::kindOf(code),
            describe_ + ": " + request.method + " " +
                internal::unescape(request.url.substr(std::min(request.url.size(), bucketUrl_.size()))) +
                ": " + internal::curlMessage(code, exchange));
    }
    return {exchange.status, std::move(exchange.body), std::move(exchange.headers)};
}

void S3Transport::fail(const Answer& answer, const std::string& name, const std::string& what) const {
    std::string code, message;
    try {
        if (!answer.body.empty()) {
            const auto error = internal::parseXml(text(answer.body), describe_);
            code = error.childText("Code");
            message = error.childText("Message");
        }
    } catch (const TransportError&) {
        // An error page that is not S3's XML: the status says enough.
    }
    const std::string prefix = describe_ + ": cannot " + what + (name.empty() ? "" : " " + name) +
                               ": the store answered " + std::to_string(answer.status) +
                               (code.empty() ? "" : " " + code) +
                               (message.empty() ? "" : " (" + message + ")");
    const long status = answer.status;
    // The checks run in order and the first match wins. NoSuchBucket comes before the 404 test, so
    // a missing bucket is reported as such rather than as a missing object, and denial comes
    // before the other checks.
    if (code == "NoSuchBucket")
        throw TransportError(ErrorKind::NotFound, describe_ + ": the store has no bucket " + bucket_);
    if (status == 401 || status == 403 || code == "AccessDenied" || code == "InvalidAccessKeyId" ||
        code == "SignatureDoesNotMatch")
        throw TransportError(ErrorKind::Denied, prefix);
    if (status == 404) throw TransportError(ErrorKind::NotFound, prefix);
    if (status == 412) throw TransportError(ErrorKind::Exists, prefix);
    if (status == 507 || code == "XMinioStorageFull" || code == "QuotaExceeded")
        throw TransportError(ErrorKind::Full, prefix);
    // Unavailable is the kind RetryTransport repeats: a 503, or any status with code SlowDown, is
    // retried, while a 400 falls through to Other.
    if (status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504 ||
        code == "RequestTimeout" || code == "SlowDown")
        throw TransportError(ErrorKind::Unavailable, prefix);
    // A status outside 200–599 becomes Garbage; anything else left, such as a 400 or a 409, is
    // Other.
    throw TransportError(status < 200 || status > 599 ? ErrorKind::Garbage : ErrorKind::Other, prefix);
}

void S3Transport::putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                            const PutOptions& options) {
    requireObjectName(name);
    if (size > kLargestSinglePut)
        throw TransportError(ErrorKind::Other, describe_ + ": cannot store " + name + ": " +
                                                   std::to_string(size) +
                                                   " bytes is more than one S3 put takes (5 GiB)");
    // Stores that ignore If-None-Match would replace the object: the check comes first for them.
    if (options.writeOnce && stat(name))
        throw TransportError(ErrorKind::Exists, describe_ + ": " + name + " exists");
    // The request holds a pointer to the caller's factory and the declared size; the body is read
    // from that factory while send runs.
    Request request{"PUT", requestUrl(keyOf(name), {}), {}, &reader, size, {}};
    if (!config_.objectLockMode.empty()) {
        // Content-MD5 is computed by reading the whole stream once before the upload reads it
        // again, so the factory must give the same bytes each time it is called.
        request.headers.push_back("Content-MD5: " + contentMd5(reader));
        request.headers.push_back("x-amz-object-lock-mode: " + config_.objectLockMode);
        request.headers.push_back("x-amz-object-lock-retain-until-date: " +
                                  retainUntil(config_.objectLockDays));
    }
    // If-None-Match is sent only while conditionalPuts_ holds, and it is pushed last, so the
    // pop_back below removes exactly that header.
    const bool conditional = options.writeOnce && conditionalPuts_;
    if (conditional) request.headers.push_back("If-None-Match: *");
    Answer answer = send(request);
    // A 501 means the store does not support the condition. The request is sent again without it,
    // and the cleared flag, shared by every thread using this transport, keeps later puts from
    // sending it.
    if (conditional && answer.status == 501) {
        conditionalPuts_ = false; // this store does not do conditional puts; the check above stands alone
        request.headers.pop_back();
        answer = send(request);
    }
    if (answer.ok()) return;
    // On a write-once put, a 412 or 409 means another writer got there first. On a plain put these
    // statuses go to fail, where 412 still maps to Exists and 409 to Other.
    if (answer.status == 412 || answer.status == 409) {
        if (options.writeOnce) throw TransportError(ErrorKind::Exists, describe_ + ": " + name + " exists");
    }
    fail(answer, name, "store");
}

std::vector<std::uint8_t> S3Transport::get(const std::string& name, std::uint64_t offset,
                                           std::optional<std::uint64_t> length) {
    requireObjectName(name);
    if (length == 0) return internal::emptyRead(*this, name);
    Request request{"GET", requestUrl(keyOf(name), {}), {}, nullptr, 0, {}};
    if (auto range = internal::rangeHeader(offset, length)) request.headers.push_back(std::move(*range));
    Answer answer = send(request);
    // When rangeOf yields bytes the read is done; otherwise the status is examined below.
    if (auto bytes = internal::rangeOf(answer.status, answer.body, offset, length)) return std::move(*bytes);
    // A 404 is a missing object unless the XML error says NoSuchBucket; that case goes on to fail
    // and is reported as a missing bucket. A body that is not XML leaves code empty and counts as
    // a missing object.
    if (answer.status == 404) {
        std::string code;
        try {
            code = internal::parseXml(text(answer.body), describe_).childText("Code");
        } catch (const TransportError&) {
        }
        if (code != "NoSuchBucket")
            throw TransportError(ErrorKind::NotFound, describe_ + ": no object " + name);
    }
    fail(answer, name, "read");
}

std::optional<ObjectInfo> S3Transport::stat(const std::string& name) {
    requireObjectName(name);
    const Answer answer = send({"HEAD", requestUrl(keyOf(name), {}), {}, nullptr, 0, {}});
    if (answer.status == 404) return std::nullopt;
    if (!answer.ok()) fail(answer, name, "look at");
    // The size comes from Content-Length, looked up under its lowercase name; only an all-digit
    // value is accepted, so stoull never sees a sign or letters.
    const auto length = answer.headers.find("content-length");
    if (length == answer.headers.end() || length->second.empty() ||
        length->second.find_first_not_of("0123456789") != std::string::npos)
        throw TransportError(ErrorKind::Garbage, describe_ + ": the store gave no size for " + name);
    return ObjectInfo{name, std::stoull(length->second)};
}

std::vector<ObjectInfo> S3Transport::list(const std::string& prefix) {
    std::vector<ObjectInfo> objects;
    std::string token;
    for (;;) {
        // This is ListObjectsV2, with at most listPageSize keys per page. With prefix_ "host1/"
        // and list("data/"), the query prefix is "host1/data/".
        std::vector<std::pair<std::string, std::string>> query{
            {"list-type", "2"},
            {"prefix", keyOf(prefix)},
            {"max-keys", std::to_string(config_.listPageSize)}};
        if (!token.empty()) query.emplace_back("continuation-token", token);
        const Answer answer = send({"GET", requestUrl("", std::move(query)), {}, nullptr, 0, {}});
        if (!answer.ok()) fail(answer, prefix.empty() ? "" : prefix, "list");
        const std::string what = describe_ + ": the listing of " + (prefix.empty() ? "/" : prefix);
        const auto result = internal::parseXml(text(answer.body), what);
        if (result.name != "ListBucketResult")
            throw TransportError(ErrorKind::Garbage, what + " is not S3's");
        for (const auto& entry : result.children) {
            if (entry.name != "Contents") continue;
            const std::string key = entry.childText("Key");
            const std::string size = entry.childText("Size");
            // Every key must lie under the requested prefix and have a numeric size; a stray entry
            // makes the whole listing Garbage rather than being skipped.
            if (!key.starts_with(keyOf(prefix)) || size.empty() ||
                size.find_first_not_of("0123456789") != std::string::npos)
                throw TransportError(ErrorKind::Garbage,
                                     what + " has an entry this program cannot read: " + key);
            // Names are returned relative to prefix_, not to the listed prefix: the key
            // "host1/data/3f/ab" becomes "data/3f/ab".
            objects.push_back({key.substr(prefix_.size()), std::stoull(size)});
        }
        if (result.childText("IsTruncated") != "true") return objects;
        token = result.childText("NextContinuationToken");
        // A truncated page without a token would otherwise restart the listing from the first page
        // and never end.
        if (token.empty())
            throw TransportError(ErrorKind::Garbage, what + " is cut short without a way to go on");
    }
}

void S3Transport::remove(const std::string& name) {
    requireObjectName(name);
    const Answer answer = send({"DELETE", requestUrl(keyOf(name), {}), {}, nullptr, 0, {}});
    // A 404 counts as removed, so removing an absent name succeeds, and a retried remove whose
    // first try got through does not fail.
    if (!answer.ok() && answer.status != 404) fail(answer, name, "remove");
}

} // namespace transport
