// Texts as they may be quoted in an error or a log line, with what is secret
// in them masked: a URL's user info and query values, and a credential a peer
// echoed back, however the peer spelled it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::redact {

// `url` with the user info ("user:password@") and every query value masked
// ("https://***@h/p?key=***"), the rest as written. Textual, so it also masks
// what no parser would take.
std::string url(std::string_view url);

// `text` with every occurrence of `secret` replaced by `mask`, in any
// spelling a peer may echo it in: as it is, percent-encoded (%XX in either
// case, a blank also as "+"), escaped for JSON (\/, \\, \", \uXXXX, a
// surrogate pair beyond the first plane) or for HTML (&#xHH;, &#DD;, &quot;
// and the other named references an escaper writes), each character in any
// of these forms, mixed as an encoder that escapes only some characters
// mixes them. An empty secret masks nothing (it would match everywhere).
std::string secret(std::string text, std::string_view secret, std::string_view mask = "[redacted]");

// What one call was configured with that no text built from a peer's bytes
// may quote: its credentials (masked by `secret`, in every spelling) and the
// URLs it reaches (quoted as `url` quotes them; their password and the values
// of credential-like query keys such as "key" or "token" count as
// credentials too, since a peer echoes them on their own). Built once per
// call, applied only on its error paths.
class Secrets {
 public:
  void add_secret(std::string_view secret);
  void add_url(std::string_view url);
  bool empty() const { return secrets_.empty() && urls_.empty(); }
  // `text` with every URL and credential masked; longer credentials first,
  // so one that holds another is masked whole.
  std::string apply(std::string text) const;

 private:
  std::vector<std::string> secrets_;
  std::vector<std::pair<std::string, std::string>> urls_;  // as written, as quoted
};

}  // namespace kavro::redact
