// URL pieces: joining and trimming configured base URLs, and the https
// parser whose output is both signed and sent (so it must equal what the
// transport would send, byte for byte).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/url.h"

namespace kavro::http {
namespace {

TEST(UrlJoin, TrimsBaseSlashesAndPathSlashesToExactlyOne) {
  const struct {
    const char* base;
    const char* path;
    const char* joined;
  } cases[] = {
      {"https://h/v1", "chat", "https://h/v1/chat"},
      {"https://h/v1/", "/chat", "https://h/v1/chat"},
      {"https://h/v1///", "//chat/", "https://h/v1/chat/"},
      {"https://h", "", "https://h/"},
      {"", "x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.path), c.joined) << c.base << " + " << c.path;

  EXPECT_EQ(trim_trailing_slashes("https://h/v1//"), "https://h/v1");
  EXPECT_EQ(trim_trailing_slashes("https://h/v1"), "https://h/v1");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes("/a/"), "/a");
}

TEST(HttpsUrlParse, NormalisesAsABrowserWouldAndRefusesWhatItCannotSign) {
  struct Case {
    const char* url;
    std::string expected;  // serialized, or "!" + error
  };
  const std::vector<Case> cases = {
      {" HTTPS://Host.Example:443/a/./b/../c?q=a b#frag ", "https://host.example/a/c?q=a%20b"},
      {"https://h:8443/x y/\xC3\xA9", "https://h:8443/x%20y/%C3%A9"},
      {"https://h/a:b/%3A", "https://h/a:b/%3A"},
      {"https://h", "https://h/"},
      {"https:///x", "https://x/"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      {"ht\ttps://h/a\nb", "https://h/ab"},
      {"https://h/a/%2E/b/%2e%2E/c", "https://h/a/c"},
      {"https://h/a/b/..", "https://h/a/"},
      {"https://h/a/.", "https://h/a/"},
      {"https://h/../../x", "https://h/x"},
      {"https://h/p?a='b'&c=\"d\"#f", "https://h/p?a=%27b%27&c=%22d%22"},
      {"https://h/p?", "https://h/p?"},
      {"https://h/p#only-fragment", "https://h/p"},
      {"https://h:/p", "https://h/p"},
      {"https://h:0/", "https://h:0/"},
      {"https://H%41ST/", "https://hast/"},
      {"https://:443/x", "!empty host"},
      {"https://h h/x", "!invalid domain character"},
      {"https://h%00/x", "!invalid domain character"},
      {"https://u@h/x", "!credentials in the URL are not supported"},
      {"https://[::1]/x", "!IPv6 hosts are not supported"},
      {"https://h\xC3\xA9.example/", "!non-ASCII domains are not supported"},
      {"https://h:99999/", "!invalid port number"},
      {"https://h:4x/", "!invalid port number"},
      {"http://h/", "!unsupported URL scheme"},
      {"/relative", "!relative URL without a base"},
      {"1https://h/", "!relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto u = parse_https_url(c.url);
    EXPECT_EQ(u ? u->serialize() : "!" + u.error(), c.expected) << c.url;
  }

  auto parts = parse_https_url("https://api.example:9443/v1/m%3A1/invoke?x=1");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->host, "api.example");
  EXPECT_EQ(parts->port, 9443);
  EXPECT_EQ(parts->path, "/v1/m%3A1/invoke");
  EXPECT_EQ(parts->query, "x=1");
}

TEST(ResolveSameOrigin, FollowsReferencesOnTheBaseOriginOnly) {
  const std::string base = "http://127.0.0.1:8000/sse";
  struct Case {
    const char* reference;
    std::string expected;  // resolved URL, or "!" + the start of the error
  };
  const std::vector<Case> cases = {
      {"/messages/?session_id=ab12", "http://127.0.0.1:8000/messages/?session_id=ab12"},
      {"messages?session=1", "http://127.0.0.1:8000/messages?session=1"},
      {"http://127.0.0.1:8000/m", "http://127.0.0.1:8000/m"},
      {"HTTP://127.0.0.1:8000/m", "http://127.0.0.1:8000/m"},
      // Another host, port or scheme: refused, whatever the spelling.
      {"http://localhost:8000/m", "!http://localhost:8000/m is not on the origin of " + base},
      {"http://127.0.0.1:8001/m", "!http://127.0.0.1:8001/m is not on the origin"},
      {"https://127.0.0.1:8000/m", "!https://127.0.0.1:8000/m is not on the origin"},
      {"//evil.example/m", "!http://evil.example/m is not on the origin"},
      {"http://127.0.0.1:8000@evil.example/m", "!http://***@evil.example/m is not on the origin"},
      {"ftp://127.0.0.1:8000/m", "!"},
      // Bytes another parser might read differently never get that far.
      {"/\\evil.example/m", "!not a valid URL: "},
      {"/m x", "!not a valid URL: "},
      {"/m\r\nHost: evil", "!not a valid URL: "},
      {"", "!not a valid URL: "},
  };
  for (const auto& c : cases) {
    auto r = resolve_same_origin(base, c.reference);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.reference << " -> " << *r;
      EXPECT_TRUE(r.error().starts_with(c.expected.substr(1))) << c.reference << ": " << r.error();
    } else {
      ASSERT_TRUE(r.has_value()) << c.reference << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.reference;
    }
  }
  // The scheme's default port is the same origin as no port at all.
  EXPECT_EQ(resolve_same_origin("http://h.example/sse", "http://h.example:80/x").value(), "http://h.example:80/x");
  EXPECT_FALSE(resolve_same_origin("not a url", "/x").has_value());
}

TEST(UrlRedact, ARefusedOriginQuotesBothUrlsMasked) {
  auto r = resolve_same_origin("https://h.example/sse?token=s3cret", "https://evil.example/m?session=abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "https://evil.example/m?session=*** is not on the origin of https://h.example/sse?token=***");
}

}  // namespace
}  // namespace kavro::http
