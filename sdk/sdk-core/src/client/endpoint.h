// A platform endpoint text read as a URI: "scheme://host[:port][/path]" or the
// bare authority "host:port". Nothing is added or guessed here; the text must
// already be what the caller means. The gRPC target and the transport security
// follow from the scheme.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kavro::client {

struct Endpoint {
  std::string scheme;     // lower-cased; empty for a bare authority
  std::string authority;  // host[:port] as written (IPv6 hosts in brackets)
  std::string host;       // without brackets
  std::string port;       // digits, empty when not written
};

// Parses `text`. The error is the parser's own text (e.g. "invalid uri
// character"), meant to follow the endpoint in a message.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

}  // namespace kavro::client
