// AWS Signature Version 4 in its header form ("AWS4-HMAC-SHA256") for the
// one request shape the Bedrock provider sends: a POST with a JSON body, no
// query, five fixed header names. Nothing here touches the network or keeps
// state between requests; the clock is an argument so a signature can be
// reproduced.
//
// The canonical URI is the request path URI-encoded once more, as AWS's
// services (all but S3) compute it on their side: a path the URL already
// carries percent-encoded ("%3A" for the ":" of a model version) is signed as
// "%253A". Signing the path as sent would make every such request fail
// verification.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "http/url.h"
#include "lm/core/retry.h"

namespace kavro::lm::bedrock {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
// RFC 2104 HMAC with SHA-256; any key length.
std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data);
std::string hex(const std::array<uint8_t, 32>& bytes);
std::array<uint8_t, 32> derive_signing_key(std::string_view secret_access_key, std::string_view date_stamp,
                                           std::string_view region, std::string_view service);

// One signed request and the intermediate texts (kept for tests).
struct SignedRequest {
  http::HttpsUrl url;
  std::string amz_date;  // "20240102T030405Z"
  std::string payload_hash;
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
  Headers headers;  // in sending order
};

// Signs a POST of `body` to `url` for `service` in `region` at time `now`.
// Errors: Other "invalid Bedrock URL: {e}"; InvalidConfiguration "Bedrock URL
// missing host" (key "url").
Result<SignedRequest> sign_post(std::string_view url, std::string_view region, std::string_view service,
                                std::string_view body, const AwsCredentials& credentials,
                                std::chrono::system_clock::time_point now);

}  // namespace kavro::lm::bedrock
