// The remote provider's wire helpers: the status-to-kind table and message,
// strict base64, form encoding, header checks and the base URL.
#include <gtest/gtest.h>

#include <vector>

#include "sandbox/providers/remote.h"

namespace kavro::sandbox::providers::remote {
namespace {

// Each row sends one status through map_http_error and checks kind, message, full text and
// retryability together. Kind 15 is the fallback here: it takes 500, but also 203 and 302, which
// are not error statuses, and 599, whose missing reason phrase becomes a placeholder.
TEST(RemoteSandbox, MapHttpError) {
  struct Case {
    uint16_t status;
    uint8_t kind;
    const char* message;
  };
  for (auto c : {Case{404, 16, "HTTP 404 Not Found \u2014 body"}, Case{429, 16, "HTTP 429 Too Many Requests \u2014 body"},
                 Case{503, 16, "HTTP 503 Service Unavailable \u2014 body"},
                 Case{408, 6, "HTTP 408 Request Timeout \u2014 body"}, Case{504, 6, "HTTP 504 Gateway Timeout \u2014 body"},
                 Case{500, 15, "HTTP 500 Internal Server Error \u2014 body"},
                 Case{203, 15, "HTTP 203 Non Authoritative Information \u2014 body"},
                 Case{302, 15, "HTTP 302 Found \u2014 body"},
                 Case{599, 15, "HTTP 599 <unknown status code> \u2014 body"}}) {
    SdkError e = RemoteSandbox::map_http_error("read_file", c.status, "body");
    EXPECT_EQ(e.code(), c.kind) << c.status;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.to_string(), std::string("Sandbox error (read_file): ") + c.message);
    // Only kind 16 is retryable, so the timeouts 408 and 504, which map to kind 6, must not be.
    EXPECT_EQ(e.is_retryable(), c.kind == 16) << c.status;
  }
}

TEST(RemoteSandbox, Base64) {
  // Lengths 0 to 6 cover every remainder modulo 3, hence zero, one and two padding characters. The
  // last string needs its explicit length because it begins with a NUL.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = base64_decode(base64_encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // In order: missing padding, a trailing newline, the URL-safe alphabet, a lone character with
  // too few bits for a byte, non-zero leftover bits, a leading space, and padding before data. For
  // "Zm9=", '9' is 61 (111101), whose low two bits belong to no byte and must be zero; '8' is 60
  // (111100) and passes.
  for (const char* bad : {"Zm8", "Zm8=\n", "Zm-_", "Z===", "Zm9=", " Zm8=", "Zm=8"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(RemoteSandbox, FormEncode) {
  EXPECT_EQ(form_encode("/a b/c.txt"), "%2Fa+b%2Fc.txt");
  EXPECT_EQ(form_encode("."), ".");
  // The tilde is escaped while the asterisk stays, and é is escaped as its two UTF-8 bytes.
  EXPECT_EQ(form_encode("*-._~&=é"), "*-._%7E%26%3D%C3%A9");
}

// The rules the auth settings are checked with (the shared http/ ones).
TEST(RemoteSandbox, HeaderChecks) {
  EXPECT_TRUE(http::is_field_value(""));
  EXPECT_TRUE(http::is_field_value("a\tb \x80\xff"));
  for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f", "\x1f"}) {
    EXPECT_FALSE(http::is_field_value(bad));
  }
  EXPECT_TRUE(http::is_valid_header_name("X-Custom_1!"));
  EXPECT_FALSE(http::is_valid_header_name(""));
  EXPECT_FALSE(http::is_valid_header_name("a b"));
  EXPECT_FALSE(http::is_valid_header_name("a:b"));
}

TEST(RemoteSandbox, ConstructionAndBaseUrl) {
  struct Case {
    const char* endpoint;
    const char* prefix;
    const char* base;
  };
  for (auto c : {Case{"http://h/", "", "http://h"}, Case{"http://h//", "/api/", "http://h/api"},
                 Case{"http://h", "///", "http://h"}, Case{"http://h/x", "a/b", "http://h/x/a/b"}}) {
    auto s = RemoteSandbox::create({c.endpoint, "id", c.prefix, SandboxAuthNone{}, std::chrono::seconds(5)});
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->base_url(), c.base);
  }
  auto bad = RemoteSandbox::create({"http://h", "id", "", SandboxAuthCustomHeader{"bad name", "v"}, std::chrono::seconds(1)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Invalid configuration: invalid custom header name: invalid HTTP header name");
  EXPECT_EQ(bad.error().detail(), "auth");
  auto s = RemoteSandbox::create({"http://h", "id", "", SandboxAuthNone{}, std::chrono::seconds(1)});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->capabilities().max_timeout_ms, 300000u);
  // Comparing addresses requires both calls to return the same object, not equal copies.
  EXPECT_EQ(&(*s)->capabilities(), &(*s)->capabilities());
  EXPECT_EQ((*s)->backend_kind(), SandboxBackendKind::Remote);
}

TEST(SandboxTypes, TextForms) {
  EXPECT_EQ(parse_backend_kind("wasm"), SandboxBackendKind::Wasm);
  EXPECT_EQ(parse_backend_kind("remote"), SandboxBackendKind::Remote);
  // Matching is case-sensitive, and an unknown name yields nullopt.
  EXPECT_EQ(parse_backend_kind("Wasm"), std::nullopt);
  EXPECT_EQ(to_text(SandboxBackendKind::Remote), "remote");
  EXPECT_EQ(to_text(Language::JavaScript), "javascript");
}

}  // namespace
}  // namespace kavro::sandbox::providers::remote
