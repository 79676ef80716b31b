#pragma once
// Objects in a bucket of an S3-compatible store: s3://bucket/prefix. Requests are signed with AWS
// Signature V4 (by libcurl); a custom endpoint is addressed path-style (endpoint/bucket/key), AWS itself
// virtual-host style. Write-once puts check first and send If-None-Match: *, which stores that support it
// enforce; with object lock configured, each put also sets the object's retention.
#include "transport/Transport.h"

#include <atomic>

namespace transport::internal {
class CurlPool;
}

namespace transport {

struct S3Config {
    std::string url;      // s3://bucket/prefix
    std::string endpoint; // https://host[:port]; empty: AWS in the region
    std::string region = "us-east-1";
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
    std::filesystem::path caCertificate;
    std::string objectLockMode; // "GOVERNANCE" or "COMPLIANCE"; empty: no retention set by puts
    int objectLockDays = 0;
    int listPageSize = 1000;
};

class S3Transport final : public Transport {
  public:
    explicit S3Transport(S3Config config);
    ~S3Transport() override;

    void putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                   const PutOptions& options = {}) override;
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset = 0,
                                  std::optional<std::uint64_t> length = std::nullopt) override;
    std::optional<ObjectInfo> stat(const std::string& name) override;
    std::vector<ObjectInfo> list(const std::string& prefix) override;
    void remove(const std::string& name) override;
    std::string describe() const override { return describe_; }

    // The request URL for a key and query parameters (sorted and encoded as Signature V4 signs them).
    std::string requestUrl(const std::string& key,
                           std::vector<std::pair<std::string, std::string>> query) const;

  private:
    struct Answer;
    struct Request;
    Answer send(const Request& request);
    [[noreturn]] void fail(const Answer& answer, const std::string& name, const std::string& what) const;
    std::string keyOf(const std::string& name) const;

    S3Config config_;
    std::string bucket_;
    std::string prefix_;    // "" or ending in "/"
    std::string bucketUrl_; // where keys are appended, ending in "/"
    std::string describe_;
    std::atomic<bool> conditionalPuts_ = true; // cleared when the store answers If-None-Match with 501
    std::unique_ptr<internal::CurlPool> pool_;
};

} // namespace transport
