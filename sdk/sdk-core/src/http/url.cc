// URL pieces shared by every HTTP peer (see url.h). The https parser follows
// the WHATWG URL parser for the "https" scheme closely enough that a signed
// URL is byte for byte the URL the transport then sends.
#include "http/url.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/ascii.h"
#include "util/percent.h"

namespace kavro::http {

namespace {

// What the URL Standard's path and special-query percent-encode sets leave
// as they stand.
bool path_keeps(unsigned char c) {
  // '%' is not in this list, so an escape already in the input stays as it is: "a%20b c" becomes
  // "a%20b%20c", without turning "%20" into "%2520".
  return !(c < 0x20 || c >= 0x7f || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
           c == '`' || c == '{' || c == '}');
}
// Differs from the path rule both ways: '?', '`', '{' and '}' stay in a query, while a single
// quote is escaped.
bool query_keeps(unsigned char c) {
  return !(c < 0x20 || c >= 0x7f || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'');
}

bool is_single_dot(std::string_view s) { return s == "." || ascii::iequal(s, "%2e"); }
// Segments are compared before any decoding, so the escaped spellings of a dot, in either case,
// have to be matched here to count as "..".
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii::iequal(s, ".%2e") || ascii::iequal(s, "%2e.") || ascii::iequal(s, "%2e%2e");
}

// Applied to the host after percent-decoding. A '%' still present at that point, as "%25" leaves
// behind, is refused rather than decoded a second time.
bool forbidden_domain_char(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%';
}

}  // namespace

// The result is a view into `text`, so it lives no longer than the caller's buffer; a text of
// slashes alone gives an empty view.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", trim_trailing_slashes(base), path);
}

std::string HttpsUrl::serialize() const {
  std::string out = "https://" + host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  // Tests presence, not emptiness: a URL ending in a bare "?" keeps it.
  if (query) out += "?" + *query;
  return out;
}

// Works in order through scheme, authority, path and query, each cut from the cleaned copy
// `input`; the views below point into it, so it must not change after the scheme check. The first
// broken rule returns its message. A fragment is dropped.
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
    // Digits, '+', '-' and '.' count only after the first letter. The loop stops at the first bad
    // character, so "/a:b" is reported as relative.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                           c == '-' || c == '.'));
    has_scheme = ok;
  }
  if (!has_scheme) return std::unexpected(std::string("relative URL without a base"));
  if (!ascii::iequal(std::string_view(input).substr(0, colon), "https")) {
    return std::unexpected(std::string("unsupported URL scheme"));
  }
  std::size_t pos = colon + 1;
  while (pos < input.size() && (input[pos] == '/' || input[pos] == '\\')) ++pos;
  std::size_t end = input.find_first_of("/\\?#", pos);
  if (end == std::string::npos) end = input.size();
  std::string_view authority = std::string_view(input).substr(pos, end - pos);
  // Comes before the port split, which would take "u:p@h" for host "u" with a bad port and report
  // the wrong reason.
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("credentials in the URL are not supported"));
  }
  if (!authority.empty() && authority.front() == '[') {
    return std::unexpected(std::string("IPv6 hosts are not supported"));
  }
  HttpsUrl url;
  std::string_view host_part = authority;
  // Splits at the last colon; an earlier one stays in the host and is refused there. A port left
  // empty, as in "h:", means the default.
  if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host_part = authority.substr(0, c);
    std::string_view port = authority.substr(c + 1);
    if (!port.empty()) {
      uint32_t n = 0;
      for (char d : port) {
        if (d < '0' || d > '9') return std::unexpected(std::string("invalid port number"));
        n = n * 10 + static_cast<uint32_t>(d - '0');
        // Checked after each digit, so `n` never passes 655359 and cannot wrap, however long the
        // digit string is.
        if (n > 65535) return std::unexpected(std::string("invalid port number"));
      }
      // The default port is left unset, so "h:443" and "h" serialize alike.
      if (n != 443) url.port = static_cast<uint16_t>(n);
    }
  }
  if (host_part.empty()) return std::unexpected(std::string("empty host"));
  // Decoding precedes the checks so that an escaped delimiter cannot slip through: "%2F" becomes
  // '/' and is refused, while "%41" becomes 'A' and is then lower-cased.
  std::string host = percent::decode_lossy(host_part);
  for (char& c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::unexpected(std::string("non-ASCII domains are not supported"));
    if (forbidden_domain_char(u)) return std::unexpected(std::string("invalid domain character"));
    c = ascii::lower(c);
  }
  url.host = std::move(host);

  std::string_view rest = std::string_view(input).substr(end);
  std::string_view path_part = rest;
  std::optional<std::string_view> query_part;
  // Whichever mark comes first decides: in "/a#b?c" the '?' belongs to the fragment, so there is
  // no query.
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
        // A closing dot segment leaves an empty one behind to keep the trailing slash: "/a/b/.."
        // ends as "a" and "", giving "/a/". Going above the root simply stays there.
        if (last) segments.emplace_back();
      } else if (is_single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(percent::encode_except(seg, path_keeps));
      }
      if (last) break;
      p = p.substr(slash + 1);
    }
  }
  // Built in a local: GCC 12 warns (falsely, -Wrestrict) on `url.path = "/"` here.
  std::string path(1, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) path += '/';
    path += segments[i];
  }
  url.path = std::move(path);
  if (query_part) url.query = percent::encode_except(*query_part, query_keeps);
  return url;
}

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// Copies the part out because curl allocates the string and it must be released with curl_free.
// Any curl error, a missing part included, becomes nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Read by the same parser the transfer uses, so the check and the request
// cannot disagree about where a URL points.
std::optional<Origin> origin_of(CURLU* u) {
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{ascii::to_lower(*scheme), ascii::to_lower(*host), *port};
}

}  // namespace

// Returns the absolute URL for `reference`, or an error unless scheme, host and port all match
// those of `base`. URLs quoted in errors pass through redact_url first.
std::expected<std::string, std::string> resolve_same_origin(std::string_view base, std::string_view reference) {
  auto invalid = [](std::string_view why) { return std::unexpected(fmt::format("not a valid URL: {}", why)); };
  // Bytes curl would drop, keep or encode on its own stay out: what is
  // checked must be what is sent.
  for (unsigned char c : reference) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') return invalid("control, blank, backslash or non-ASCII byte");
  }
  if (reference.empty()) return invalid("empty");
  CurlUrl u(curl_url());
  if (!u) return invalid("out of memory");
  const std::string base_text(base);
  if (curl_url_set(u.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK) return invalid("bad base URL");
  // Has to be read now: setting the reference below overwrites the base held in the same handle.
  auto base_origin = origin_of(u.get());
  if (!base_origin || (base_origin->scheme != "http" && base_origin->scheme != "https")) {
    return invalid("base is not an http or https URL");
  }
  const std::string ref_text(reference);
  // Set on a handle that holds the base, a relative URL is resolved against it.
  if (curl_url_set(u.get(), CURLUPART_URL, ref_text.c_str(), 0) != CURLUE_OK) return invalid(redact_url(reference));
  auto resolved = url_part(u.get(), CURLUPART_URL);
  auto origin = origin_of(u.get());
  if (!resolved || !origin) return invalid(redact_url(reference));
  // Catches absolute references and also "//other/x", which keeps the base's scheme but changes
  // the host.
  if (*origin != *base_origin) {
    return std::unexpected(fmt::format("{} is not on the origin of {}", redact_url(*resolved), redact_url(base)));
  }
  // Callers should send this text, the one whose origin was compared, rather than join the
  // reference again themselves.
  return *resolved;
}

}  // namespace kavro::http
