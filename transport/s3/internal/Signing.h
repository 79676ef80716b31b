#pragma once
// Signature V4 for S3 requests, computed by libcurl: what this program adds is the payload-hash header S3
// requires and a query string in the canonical order and encoding (libcurl signs the query as it is given).
#include "transport/internal/Curl.h"

#include <string>
#include <utility>
#include <vector>

namespace transport::internal {

// The hash of an empty payload, for requests without a body.
inline constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigningKeys {
    std::string accessKeyId, secretAccessKey, sessionToken;
};

// Has curl sign the request for `service` in `region`; for "s3" adds x-amz-content-sha256 with
// `payloadHash` (the hash of the body, or UNSIGNED-PAYLOAD for a streamed body), and the session token.
void signRequest(CURL* curl, StringList& headers, const SigningKeys& keys, const std::string& region,
                 const std::string& service, const std::string& payloadHash);

// "a=1&b=2": sorted by name, then value, each encoded as Signature V4 encodes them.
std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> parameters);

} // namespace transport::internal
