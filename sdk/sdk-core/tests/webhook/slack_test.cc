// SlackVerifier against signatures computed independently: with OpenSSL here,
// and by the slack-sdk Python package as an outside peer.
#include "webhook/slack.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kavro::webhook {
namespace {

// Every test runs against this one fixed second, handed to the verifier through at(), so no result
// depends on the machine's clock. Timestamps are written as offsets from it.
constexpr int64_t kNow = 1'700'000'000;
constexpr std::string_view kSecret = "8f359700w13i8333xqmg33prvxfe75g6";
const std::string kBody = R"({"type":"event_callback","event":{"type":"app_mention","text":"hi"}})";

// Gives the tag as lower-case hex, high half of each byte first: a byte 0xa5 becomes "a5", so
// SHA-256's 32 bytes become 64 digits.
std::string hex_hmac(std::string_view key, std::string_view data) {
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char empty = 0;
  // An empty string_view may carry a null data pointer; pointing at a static byte with length 0
  // gives OpenSSL a real zero-length key instead.
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&empty) : key.data(),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), tag, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[tag[i] >> 4];
    out += digits[tag[i] & 15];
  }
  return out;
}

// Signs "v0:<ts>:<body>" and prefixes "v0=", 67 characters in all. The timestamp is taken as text,
// so a test decides exactly which spelling of the number is signed, apart from the one it sends.
std::string sign(std::string_view ts, std::string_view body, std::string_view secret = kSecret) {
  return "v0=" + hex_hmac(secret, std::string("v0:") + std::string(ts) + ":" + std::string(body));
}

// The names must stay lower case, since the verifier matches them exactly (see
// HeaderFaultsInOrder).
HeaderMap headers(std::string ts, std::string sig) {
  return {{"x-slack-request-timestamp", std::move(ts)}, {"x-slack-signature", std::move(sig)}};
}

// Builds a verifier whose clock is stuck at the given second. The lambda captures by value because
// it outlives this call inside the returned verifier.
SlackVerifier at(int64_t now) {
  return SlackVerifier([now] { return now; });
}

using Kind = WebhookError::Kind;

TEST(SlackVerifier, GenuineRequestVerifiesWithEventType) {
  const std::string ts = std::to_string(kNow);
  auto r = at(kNow).verify(kSecret, headers(ts, sign(ts, kBody)), kBody);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->timestamp, kNow);
  EXPECT_FALSE(r->aux_text.has_value());
  // The body has two types, "event_callback" outside and "app_mention" in the nested event; the
  // nested one is reported.
  EXPECT_EQ(r->event_type, "app_mention");
}

// The event type is a best effort taken from a body that already verified: a nested string type
// wins, a nested type that is no string (7) falls back to the outer one, and a body that is not a
// JSON object gives none. None of these makes verification fail.
TEST(SlackVerifier, EventTypeFromBody) {
  struct Case {
    std::string body;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {R"({"type":"url_verification","challenge":"abc"})", "url_verification"},
      {R"({"type":"event_callback","event":{"type":"reaction_added"}})", "reaction_added"},
      {R"({"type":"event_callback","event":{"type":7}})", "event_callback"},
      {"token=x&command=%2Fhello", std::nullopt},  // form-encoded slash command
      {"[1,2]", std::nullopt},
  };
  const std::string ts = std::to_string(kNow);
  for (const auto& c : cases) {
    auto r = at(kNow).verify(kSecret, headers(ts, sign(ts, c.body)), c.body);
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->event_type, c.type) << c.body;
  }
}

// The tolerance is 300 seconds to either side of the clock, both ends included: 300 passes and 301
// fails, for the past and the future alike.
TEST(SlackVerifier, TimestampWindowIsSymmetricAndInclusive) {
  struct Case {
    int64_t offset;
    bool ok;
  };
  for (auto [offset, ok] : {Case{-300, true}, Case{300, true}, Case{-301, false},
                            Case{301, false}, Case{0, true}}) {
    // The shifted timestamp is itself signed, so the signature is right in each case and only the
    // window can refuse it.
    const std::string ts = std::to_string(kNow + offset);
    auto r = at(kNow).verify(kSecret, headers(ts, sign(ts, kBody)), kBody);
    EXPECT_EQ(r.has_value(), ok) << offset;
    if (!ok) {
      EXPECT_EQ(r.error().kind, Kind::TimestampOutOfTolerance) << offset;
    }
  }
}

// The distance from the clock must not be computed by plain int64 subtraction: 1700000000 minus
// the smallest int64 exceeds the largest one, and a wrapped result could look like a small or
// negative age. Both extremes parse as numbers, so the error is the window's and not
// MalformedHeader.
TEST(SlackVerifier, ExtremeTimestampsDoNotWrapIntoTheWindow) {
  for (int64_t ts : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    const std::string text = std::to_string(ts);
    auto r = at(kNow).verify(kSecret, headers(text, sign(text, kBody)), kBody);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::TimestampOutOfTolerance);
  }
  // A clock before the epoch reads as 0; a timestamp of 0 is then current.
  auto r = at(0).verify(kSecret, headers("0", sign("0", kBody)), kBody);
  EXPECT_TRUE(r.has_value());
}

// A correct signature that is an hour old gets the timestamp error, so a caller can tell a late
// delivery or a skewed clock from a wrong secret.
TEST(SlackVerifier, StaleGenuineRequestIsReportedAsStale) {
  const std::string ts = std::to_string(kNow - 3600);
  auto r = at(kNow).verify(kSecret, headers(ts, sign(ts, kBody)), kBody);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::TimestampOutOfTolerance);
  EXPECT_EQ(r.error().to_string(), "timestamp out of tolerance");
}

// Each case changes one piece of a good request and must end in the same kind and the same text,
// so the answer does not tell which piece was wrong. A signature of the wrong length or with
// non-hex digits counts as invalid too, not as a malformed header.
TEST(SlackVerifier, TamperingIsRejected) {
  const std::string ts = std::to_string(kNow);
  const std::string good = sign(ts, kBody);
  struct Case {
    const char* what;
    std::string secret, ts, sig, body;
  };
  std::string flipped = good;
  // Picks a digit sure to differ from the present one: '0' becomes '1', anything else becomes '0'.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // The timestamp case moves by one second only, well inside the window, so that the signature
  // check is what refuses it. The 66-digit case starts with all 64 right digits, which catches a
  // comparison that stops at the expected length.
  const Case cases[] = {
      {"body", std::string(kSecret), ts, good, kBody + " "},
      {"timestamp", std::string(kSecret), std::to_string(kNow + 1), good, kBody},
      {"secret", "another-secret", ts, good, kBody},
      {"last digit", std::string(kSecret), ts, flipped, kBody},
      {"62 digits", std::string(kSecret), ts, good.substr(0, good.size() - 2), kBody},
      {"66 digits", std::string(kSecret), ts, good + "ab", kBody},
      {"non-hex", std::string(kSecret), ts, good.substr(0, good.size() - 1) + "g", kBody},
      {"odd length", std::string(kSecret), ts, good.substr(0, good.size() - 1), kBody},
      {"wrong prefix", std::string(kSecret), ts, "v1=" + good.substr(3), kBody},
      {"empty", std::string(kSecret), ts, "", kBody},
  };
  for (const auto& c : cases) {
    auto r = at(kNow).verify(c.secret, headers(c.ts, c.sig), c.body);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, Kind::InvalidSignature) << c.what;
    EXPECT_EQ(r.error().to_string(), "invalid signature");
  }
}

// The "v0=" prefix may be left out and the hex digits may be in either case. Another prefix is
// still refused, as the "v1=" case in TamperingIsRejected shows.
TEST(SlackVerifier, SignatureSpellingsThatVerify) {
  const std::string ts = std::to_string(kNow);
  const std::string good = sign(ts, kBody);
  std::string upper = good.substr(3);
  // Only the digits are raised, the prefix having been cut off above; a capital "V0=" is not
  // covered here.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& sig : {good, good.substr(3), "v0=" + upper, upper}) {
    EXPECT_TRUE(at(kNow).verify(kSecret, headers(ts, sig), kBody).has_value()) << sig;
  }
  // The base text uses the timestamp in canonical decimal.
  const std::string canon = sign(std::to_string(kNow), kBody);
  // "+1700000000" and "0001700000000" both parse to 1700000000, and the signature made over the
  // plain form must match. A verifier that signed the header text as received would fail here.
  for (const std::string& spelled : {"+" + ts, "000" + ts}) {
    EXPECT_TRUE(at(kNow).verify(kSecret, headers(spelled, canon), kBody).has_value()) << spelled;
  }
}

// With an empty key anyone can sign: a blank secret refuses every request,
// even one signed with that very secret, before the headers are looked at.
TEST(SlackVerifier, BlankSecretIsRefused) {
  const std::string ts = std::to_string(kNow);
  // Blank covers Unicode white space as well as ASCII: the last two are U+00A0 (no-break space)
  // and U+3000 (ideographic space) followed by a plain space.
  for (const std::string secret : {"", " ", "\t\r\n", "\xc2\xa0", "\xe3\x80\x80 "}) {
    for (const HeaderMap& h : {headers(ts, sign(ts, kBody, secret)), HeaderMap{}}) {
      auto r = at(kNow).verify(secret, h, kBody);
      ASSERT_FALSE(r.has_value()) << '"' << secret << '"';
      EXPECT_EQ(r.error().kind, Kind::EmptySecret);
      EXPECT_EQ(r.error().to_string(), "signing secret must not be empty or blank");
    }
  }
  // Only a wholly blank secret is refused; white space around a real one is
  // part of the key.
  const std::string padded = " s3cret ";
  EXPECT_TRUE(at(kNow).verify(padded, headers(ts, sign(ts, kBody, padded)), kBody).has_value());
  EXPECT_FALSE(at(kNow).verify("s3cret", headers(ts, sign(ts, kBody, padded)), kBody).has_value());
}

// With no body the base text is "v0:1700000000:", which still binds the timestamp. The signature
// has to be checked as for any other body.
TEST(SlackVerifier, EmptyBodyIsStillSigned) {
  const std::string ts = std::to_string(kNow);
  EXPECT_TRUE(at(kNow).verify(kSecret, headers(ts, sign(ts, "")), "").has_value());
  EXPECT_FALSE(at(kNow).verify(kSecret, headers(ts, sign(ts, "x")), "").has_value());
}

// The HMAC runs over the raw bytes, with no decoding or replacement first. The byte 0xe9 followed
// by a quote is not valid UTF-8, so no event type can be read, yet the request still verifies.
TEST(SlackVerifier, NonUtf8BodyIsSignedAsReceived) {
  const std::string body = std::string("{\"text\":\"caf") + '\xe9' + "\"}";  // Latin-1 byte
  const std::string ts = std::to_string(kNow);
  auto genuine = at(kNow).verify(kSecret, headers(ts, sign(ts, body)), body);
  ASSERT_TRUE(genuine.has_value());
  EXPECT_FALSE(genuine->event_type.has_value());
  // A signature over an empty body must not vouch for arbitrary invalid bytes.
  auto forged = at(kNow).verify(kSecret, headers(ts, sign(ts, "")), body);
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().kind, Kind::InvalidSignature);
}

// Pins the order of the checks: timestamp present, signature present, timestamp readable. The
// third case shows it, where "abc" is unreadable but the missing signature is reported first.
// Callers may compare whole errors, so the header name and quoted value are checked along with the
// kind.
TEST(SlackVerifier, HeaderFaultsInOrder) {
  struct Case {
    HeaderMap headers;
    WebhookError error;
    std::string text;
  };
  const std::string ts = std::to_string(kNow);
  const Case cases[] = {
      {{}, {Kind::MissingHeader, "x-slack-request-timestamp", ""},
       "missing required header: x-slack-request-timestamp"},
      {{{"x-slack-signature", "v0=00"}},
       {Kind::MissingHeader, "x-slack-request-timestamp", ""},
       "missing required header: x-slack-request-timestamp"},
      {{{"x-slack-request-timestamp", "abc"}},
       {Kind::MissingHeader, "x-slack-signature", ""},
       "missing required header: x-slack-signature"},
      {headers("abc", "v0=00"), {Kind::MalformedHeader, "x-slack-request-timestamp", "abc"},
       "malformed header x-slack-request-timestamp: abc"},
      // Names are matched exactly: a capitalised name counts as missing.
      {{{"X-Slack-Request-Timestamp", ts}, {"x-slack-signature", "v0=00"}},
       {Kind::MissingHeader, "x-slack-request-timestamp", ""},
       "missing required header: x-slack-request-timestamp"},
  };
  for (const auto& c : cases) {
    auto r = at(kNow).verify(kSecret, c.headers, kBody);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

// The whole value must be one decimal integer with at most one sign; surrounding spaces,
// exponents, hex and fractions are refused. Twenty nines do not fit in an int64 and count as
// malformed, not as out of tolerance. The dummy signature is never reached.
TEST(SlackVerifier, MalformedTimestamps) {
  for (const char* ts : {"", "+", "-", " 1700000000", "1700000000 ", "17e8", "+-5", "0x10",
                         "99999999999999999999", "1.5"}) {
    auto r = at(kNow).verify(kSecret, headers(ts, "v0=00"), kBody);
    ASSERT_FALSE(r.has_value()) << ts;
    EXPECT_EQ(r.error(), (WebhookError{Kind::MalformedHeader, "x-slack-request-timestamp", ts}));
  }
}

// The sender's header value is quoted short and escaped: a huge one does not
// make a huge error, and control bytes do not reach a log or terminal.
TEST(SlackVerifier, MalformedHeaderIsQuotedBoundedAndEscaped) {
  // Five bytes of terminal control text, then 4194304 nines: 4194309 bytes in all. The error must
  // end with that original size, not the size of the shortened or escaped text.
  const std::string huge = "\x1b[2J\n" + std::string(4 << 20, '9');
  auto r = at(kNow).verify(kSecret, headers(huge, "v0=00"), kBody);
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().to_string();
  EXPECT_LT(text.size(), 200u) << text.size();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with("malformed header x-slack-request-timestamp: \\x1b[2J\\n999")) << text;
  EXPECT_TRUE(text.ends_with(fmt::format("... ({} bytes)", huge.size()))) << text;
}

// slack-sdk's own signer, run as an outside peer.
std::optional<std::string> slack_sdk_signature(const std::string& ts, const std::string& body) {
  const char* py = std::getenv("KAVRO_TEST_PYTHON");
  // The values are placed between single quotes for the shell, so neither the timestamp nor the
  // body passed in may contain a single quote.
  std::string cmd = std::string(py != nullptr ? py : "python3") +
                    " -c 'import sys; from slack_sdk.signature import SignatureVerifier; "
                    "print(SignatureVerifier(sys.argv[1]).generate_signature(timestamp=sys.argv[2], "
                    "body=sys.argv[3]))' '" +
                    std::string(kSecret) + "' '" + ts + "' '" + body + "' 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buf[256] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  // A missing interpreter or package makes the command exit non-zero, which becomes nullopt and
  // lets the test skip instead of fail.
  if (pclose(pipe) != 0 || out.empty()) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Guards against sign() and the verifier sharing the same mistake. Without the package it is
// skipped, so a green run alone does not prove that it ran.
TEST(SlackVerifier, AcceptsSignaturesMadeBySlackSdk) {
  const std::string ts = std::to_string(kNow);
  // The accented letter takes two bytes in UTF-8, so both sides must hash the encoded bytes, not
  // characters.
  const std::string body = R"({"type":"event_callback","event":{"type":"message","text":"héllo"}})";
  auto sig = slack_sdk_signature(ts, body);
  if (!sig) GTEST_SKIP() << "slack_sdk not available";
  auto r = at(kNow).verify(kSecret, headers(ts, *sig), body);
  EXPECT_TRUE(r.has_value()) << *sig;
}

}  // namespace
}  // namespace kavro::webhook
