// The endpoint reader (endpoint.h): scheme, authority and path of a platform
// endpoint text, with the refusal texts.
#include "client/endpoint.h"

#include <algorithm>
#include <cctype>

#include "util/ascii.h"

namespace kavro::client {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// may hold. A space, a quote such as '"' or a control character ends in the default case and is
// refused.
bool is_uri_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    // unreserved, reserved (gen-delims and sub-delims) and '%'
    case '-': case '.': case '_': case '~':
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

bool valid_scheme(std::string_view s) {
  // The empty test comes first because s[0] needs a character. It also refuses a text such as
  // "://host", whose scheme part is empty.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// Checks an authority already cut free of scheme and path. `ep` comes in with the scheme set, and
// the three authority fields are stored after the last check, so a refusal returns no half-filled
// Endpoint.
std::expected<Endpoint, std::string> parse_authority(std::string_view auth, Endpoint ep) {
  if (auth.empty()) return std::unexpected(std::string("empty authority"));
  if (auth.find('@') != std::string_view::npos) return std::unexpected(std::string("user info is not supported"));
  std::string_view host = auth, port;
  if (auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters "::1", the
    // rest is ":80" and the port "80". "[]" gives an empty host, refused below.
    host = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(std::string("invalid authority"));
      port = rest.substr(1);
    }
    if (host.empty()) return std::unexpected(std::string("invalid IPv6 address"));
  } else {
    if (auth.find_first_of("[]") != std::string_view::npos) return std::unexpected(std::string("invalid authority"));
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      // The split is at the last colon, so a colon left in the host means an unbracketed IPv6
      // address or a text such as "a:1:2", where the host would be "a:1".
      if (host.find(':') != std::string_view::npos) return std::unexpected(std::string("invalid authority"));
    }
    if (host.empty()) return std::unexpected(std::string("empty host"));
  }
  // Tells a missing port from an empty one: "host" skips the check, "host:" enters it and is
  // refused. Colons inside "[::1]" don't count, as that text ends with the bracket.
  if (auth.find(':') != std::string_view::npos && auth.back() != ']') {
    // The order matters: std::stoul runs after the length and digit tests, so it sees 1 to 5
    // digits and can't throw. "65535" passes and "65536" is refused.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535) {
      return std::unexpected(std::string("invalid port"));
    }
  }
  ep.authority = std::string(auth);
  ep.host = std::string(host);
  ep.port = std::string(port);
  return ep;
}

}  // namespace

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string"));
  for (char ch : text) {
    if (!is_uri_char(static_cast<unsigned char>(ch))) return std::unexpected(std::string("invalid uri character"));
  }
  Endpoint ep;
  auto sep = text.find("://");
  std::string_view rest = text;
  if (sep != std::string_view::npos) {
    std::string_view scheme = text.substr(0, sep);
    if (!valid_scheme(scheme)) return std::unexpected(std::string("invalid scheme"));
    ep.scheme = ascii::to_lower(scheme);
    rest = text.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    return parse_authority(rest.substr(0, end), std::move(ep));
  }
  // Without a scheme only the authority form "host:port" is a URI here.
  if (rest.find_first_of("/?#") != std::string_view::npos) return std::unexpected(std::string("invalid format"));
  return parse_authority(rest, std::move(ep));
}

}  // namespace kavro::client
