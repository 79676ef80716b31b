/*
 * Leaves Signature V4 signing of each request to libcurl and adds the headers S3 checks alongside
 * it. It also builds query strings in the order and encoding that the signature expects.
 */
#include "transport/s3/internal/Signing.h"

#include <algorithm>

namespace transport::internal {

void signRequest(CURL* curl, StringList& headers, const SigningKeys& keys, const std::string& region,
                 const std::string& service, const std::string& payloadHash) {
    const std::string how = "aws:amz:" + region + ":" + service;
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, how.c_str()); // curl copies the string
    // The access key id and the secret reach libcurl's signer through the user name and password
    // options.
    curl_easy_setopt(curl, CURLOPT_USERNAME, keys.accessKeyId.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, keys.secretAccessKey.c_str());
    if (service == "s3") headers.add("x-amz-content-sha256: " + payloadHash);
    if (!keys.sessionToken.empty()) headers.add("x-amz-security-token: " + keys.sessionToken);
}

std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> parameters) {
    for (auto& [name, value] : parameters) {
        name = escape(name, false);
        value = escape(value, false);
    }
    // Sorting after escaping orders the pairs by encoded name, then by value: {max-keys, 1000} and
    // {list-type, 2} are joined as "list-type=2&max-keys=1000".
    std::sort(parameters.begin(), parameters.end());
    std::string query;
    for (const auto& [name, value] : parameters)
        query += (query.empty() ? "" : "&") + name + "=" + value;
    return query;
}

} // namespace transport::internal
