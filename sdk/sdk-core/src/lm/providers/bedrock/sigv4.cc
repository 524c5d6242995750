// AWS Signature Version 4 for one POST: hashes, HMAC, key derivation and the
// canonical request, string to sign and headers. Holds no state between
// requests; the URL parser is http/url.h's.
#include "lm/providers/bedrock/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "util/percent.h"

namespace kavro::lm::bedrock {

namespace {

// Computes the AWS signature that lets the service check who sent a POST and that it arrived
// unchanged. sign_post runs the chain: the body's hash goes into the canonical request, that
// request's hash into the string to sign, and the string is signed with a key that
// derive_signing_key makes from secret, date, region and service. The same time stamp, scope and
// header values feed both the signature and the headers sent, so a change to one side must be made
// on the other.
std::string to_hex(const uint8_t* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// AWS's canonical form of a header value: trimmed, inner white-space runs as one space.
std::string canonical_value(std::string_view v) {
  // A space is written just before the next visible character, so leading and trailing runs
  // vanish: "  a \t b " becomes "a b".
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (space) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string hex(const std::array<uint8_t, 32>& bytes) { return to_hex(bytes.data(), bytes.size()); }

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  // An empty string_view may carry a null pointer; the static byte gives HMAC a valid address to
  // go with the length 0.
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&empty) : key.data(), static_cast<int>(key.size()),
       data.empty() ? &empty : reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &n);
  return out;
}

// Each HMAC result is the key of the next, in the order date, region, service, "aws4_request". The
// final key therefore fits one day, region and service, and the arguments must equal those in the
// credential scope.
std::array<uint8_t, 32> derive_signing_key(std::string_view secret_access_key, std::string_view date_stamp,
                                           std::string_view region, std::string_view service) {
  auto as_view = [](const std::array<uint8_t, 32>& k) {
    return std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
  };
  std::string key = "AWS4" + std::string(secret_access_key);
  auto k_date = hmac_sha256(key, date_stamp);
  auto k_region = hmac_sha256(as_view(k_date), region);
  auto k_service = hmac_sha256(as_view(k_region), service);
  return hmac_sha256(as_view(k_service), "aws4_request");
}

Result<SignedRequest> sign_post(std::string_view url_text, std::string_view region, std::string_view service,
                                std::string_view body, const AwsCredentials& credentials,
                                std::chrono::system_clock::time_point now) {
  auto parsed = http::parse_https_url(url_text);
  if (!parsed) return fail(SdkError::Other(fmt::format("invalid Bedrock URL: {}", parsed.error())));
  if (parsed->host.empty()) return fail(SdkError::InvalidConfiguration("Bedrock URL missing host", "url"));
  SignedRequest s;
  s.url = std::move(*parsed);

  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  s.amz_date = buf;
  // The first eight characters are the UTC date: "20240102T030405Z" gives "20240102". Cutting it
  // from amz_date keeps the two on the same day around midnight.
  const std::string date_stamp = s.amz_date.substr(0, 8);
  s.payload_hash = sha256_hex(body);

  std::vector<std::pair<std::string, std::string>> signed_list = {
      {"content-type", "application/json"},
      {"host", s.url.host},
      {"x-amz-content-sha256", s.payload_hash},
      {"x-amz-date", s.amz_date},
  };
  if (credentials.session_token) signed_list.emplace_back("x-amz-security-token", *credentials.session_token);
  // SigV4 wants the names in sorted order, and the canonical lines and the signed_headers list
  // must agree on it. Sorting keeps that true when an entry is added above.
  std::stable_sort(signed_list.begin(), signed_list.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : signed_list) {
    canonical_headers += name + ":" + canonical_value(value) + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  // canonical_headers already ends in a line feed, so the one in the format yields the blank line
  // SigV4 expects after the headers.
  s.canonical_request = fmt::format("POST\n{}\n{}\n{}\n{}\n{}", percent::encode(s.url.path, true), s.url.query.value_or(""),
                                    canonical_headers, signed_headers, s.payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date_stamp, region, service);
  s.string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", s.amz_date, scope, sha256_hex(s.canonical_request));
  auto key = derive_signing_key(credentials.secret_access_key, date_stamp, region, service);
  const std::string signature =
      hex(hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), s.string_to_sign));
  s.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                credentials.access_key_id, scope, signed_headers, signature);
  // These values must equal the signed ones. Authorization is sent unsigned, since it contains the
  // signature. The capitals differ from the signed lower-case names, but HTTP header names ignore
  // case.
  s.headers = {{"Content-Type", "application/json"},
               {"Host", s.url.host},
               {"x-amz-date", s.amz_date},
               {"x-amz-content-sha256", s.payload_hash},
               {"Authorization", s.authorization}};
  if (credentials.session_token) s.headers.emplace_back("x-amz-security-token", *credentials.session_token);
  return s;
}

}  // namespace kavro::lm::bedrock
