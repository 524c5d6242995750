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

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The URL Standard's path and special-query percent-encode sets.
bool in_path_set(unsigned char c) {
  return c < 0x20 || c >= 0x7f || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}
bool in_query_set(unsigned char c) {
  return c < 0x20 || c >= 0x7f || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

std::string encode_set(std::string_view s, bool (*in_set)(unsigned char)) {
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || iequal(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequal(s, ".%2e") || iequal(s, "%2e.") || iequal(s, "%2e%2e");
}

bool forbidden_domain_char(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%';
}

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

std::string HttpsUrl::serialize() const {
  std::string out = "https://" + host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::expected<HttpsUrl, std::string> parse_https_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  auto colon = input.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0;
  for (std::size_t i = 0; has_scheme && i < colon; ++i) {
    char c = input[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                           c == '-' || c == '.'));
    has_scheme = ok;
  }
  if (!has_scheme) return std::unexpected(std::string("relative URL without a base"));
  if (!iequal(std::string_view(input).substr(0, colon), "https")) {
    return std::unexpected(std::string("unsupported URL scheme"));
  }
  std::size_t pos = colon + 1;
  while (pos < input.size() && (input[pos] == '/' || input[pos] == '\\')) ++pos;
  std::size_t end = input.find_first_of("/\\?#", pos);
  if (end == std::string::npos) end = input.size();
  std::string_view authority = std::string_view(input).substr(pos, end - pos);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("credentials in the URL are not supported"));
  }
  if (!authority.empty() && authority.front() == '[') {
    return std::unexpected(std::string("IPv6 hosts are not supported"));
  }
  HttpsUrl url;
  std::string_view host_part = authority;
  if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host_part = authority.substr(0, c);
    std::string_view port = authority.substr(c + 1);
    if (!port.empty()) {
      uint32_t n = 0;
      for (char d : port) {
        if (d < '0' || d > '9') return std::unexpected(std::string("invalid port number"));
        n = n * 10 + static_cast<uint32_t>(d - '0');
        if (n > 65535) return std::unexpected(std::string("invalid port number"));
      }
      if (n != 443) url.port = static_cast<uint16_t>(n);
    }
  }
  if (host_part.empty()) return std::unexpected(std::string("empty host"));
  std::string host = percent::decode_lossy(host_part);
  for (char& c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::unexpected(std::string("non-ASCII domains are not supported"));
    if (forbidden_domain_char(u)) return std::unexpected(std::string("invalid domain character"));
    c = lower(c);
  }
  url.host = std::move(host);

  std::string_view rest = std::string_view(input).substr(end);
  std::string_view path_part = rest;
  std::optional<std::string_view> query_part;
  auto q = rest.find_first_of("?#");
  if (q != std::string_view::npos) {
    path_part = rest.substr(0, q);
    if (rest[q] == '?') {
      std::string_view qs = rest.substr(q + 1);
      auto hash = qs.find('#');
      query_part = hash == std::string_view::npos ? qs : qs.substr(0, hash);
    }
  }
  std::vector<std::string> segments;
  if (!path_part.empty()) {
    std::string_view p = path_part.substr(1);  // after the first "/" or "\"
    for (;;) {
      auto slash = p.find_first_of("/\\");
      std::string_view seg = slash == std::string_view::npos ? p : p.substr(0, slash);
      bool last = slash == std::string_view::npos;
      if (is_double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(encode_set(seg, in_path_set));
      }
      if (last) break;
      p = p.substr(slash + 1);
    }
  }
  url.path = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) url.path += '/';
    url.path += segments[i];
  }
  if (query_part) url.query = encode_set(*query_part, in_query_set);
  return url;
}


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
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&empty) : key.data(), static_cast<int>(key.size()),
       data.empty() ? &empty : reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &n);
  return out;
}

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
  auto parsed = parse_https_url(url_text);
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
  const std::string date_stamp = s.amz_date.substr(0, 8);
  s.payload_hash = sha256_hex(body);

  std::vector<std::pair<std::string, std::string>> signed_list = {
      {"content-type", "application/json"},
      {"host", s.url.host},
      {"x-amz-content-sha256", s.payload_hash},
      {"x-amz-date", s.amz_date},
  };
  if (credentials.session_token) signed_list.emplace_back("x-amz-security-token", *credentials.session_token);
  std::stable_sort(signed_list.begin(), signed_list.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : signed_list) {
    canonical_headers += name + ":" + canonical_value(value) + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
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
  s.headers = {{"Content-Type", "application/json"},
               {"Host", s.url.host},
               {"x-amz-date", s.amz_date},
               {"x-amz-content-sha256", s.payload_hash},
               {"Authorization", s.authorization}};
  if (credentials.session_token) s.headers.emplace_back("x-amz-security-token", *credentials.session_token);
  return s;
}

}  // namespace kavro::lm::bedrock
