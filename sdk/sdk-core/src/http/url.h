// URL pieces every HTTP peer shares: joining a configured base with a path,
// trimming the trailing slashes users put on base URLs, and a parser for the
// https URLs that must be taken apart (to sign a request, or to check one).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/redact.h"

namespace kavro::http {

// `text` without trailing "/" ("https://h/v1//" -> "https://h/v1"; "/" -> "").
std::string_view trim_trailing_slashes(std::string_view text);
// `base` and `path` joined by exactly one "/" ("https://h/v1/" + "/chat" ->
// "https://h/v1/chat"); an empty path still gets the "/" ("https://h/").
std::string join_url(std::string_view base, std::string_view path);

// The parts of an https URL that signing and sending need, parsed the way a
// WHATWG URL parser does for the "https" scheme: host lower-cased, default
// port dropped, path segments percent-encoded with the path set and dot
// segments resolved, query kept, fragment dropped. Credentials in the URL,
// IPv6 literals, non-ASCII hosts and other schemes are refused.
struct HttpsUrl {
  std::string host;
  std::optional<uint16_t> port;
  std::string path;                  // starts with "/"
  std::optional<std::string> query;  // without "?"

  // "https://host[:port]/path[?query]"
  std::string serialize() const;
};

// Errors are the parser's description ("invalid domain character", ...).
std::expected<HttpsUrl, std::string> parse_https_url(std::string_view text);

// `url` as it may be quoted in an error or a log line (redact::url): the
// user info and every query value masked ("https://***@h/p?key=***").
inline std::string redact_url(std::string_view url) { return redact::url(url); }

// `reference` (absolute, "//host/...", "/path", or a path relative to base's
// directory) resolved against the http or https URL `base`, as the transfer
// will see it, provided it stays on base's origin: the same scheme, host and
// port (an absent port counts as the scheme's default). A URL a peer hands
// out must pass this before anything is sent there, or the peer could send
// our requests, and the credentials in their headers, to another host.
// Errors: "not a valid URL: {reason}" or "{resolved} is not on the origin of {base}",
// each URL quoted through redact_url.
std::expected<std::string, std::string> resolve_same_origin(std::string_view base, std::string_view reference);

}  // namespace kavro::http
