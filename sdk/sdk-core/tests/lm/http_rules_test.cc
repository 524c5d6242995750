// Retry settings and back-off with an injected jitter draw, answer and header
// classification, GenAI span attributes and the price table.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lm/core/retry.h"
#include "lm/core/telemetry.h"
#include "util/env.h"

namespace kavro::lm {
namespace {

using std::chrono::milliseconds;

// Sets one environment variable for the length of a scope. The destructor unsets it instead of
// restoring an earlier value, so a variable that was set before the guard is gone once the guard
// ends.
struct EnvGuard {
  std::string name;
  explicit EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    // A null value removes the variable, while "" leaves it set but empty. The two are separate
    // inputs for code that reads the environment, and the capture table below uses both.
    if (value) setenv(name.c_str(), value, 1); else unsetenv(name.c_str());
  }
  ~EnvGuard() { unsetenv(name.c_str()); }
};

TEST(RetryConfig, FromEnv) {
  struct Case {
    const char* value;
    uint32_t expected;
  };
  // A leading plus sign is accepted, but a leading space, a minus sign, an empty text and
  // 99999999999, which is above the uint32_t limit of 4294967295, fall back to 2. "0" is a real
  // setting and must not be mistaken for a missing one.
  for (auto c : {Case{"+3", 3}, Case{" 3", 2}, Case{"-1", 2}, Case{"0", 0}, Case{"", 2}, Case{"99999999999", 2}}) {
    EnvGuard g("KAVRO_LM_MAX_RETRIES", c.value);
    EXPECT_EQ(RetryConfig::from_env().max_retries, c.expected) << c.value;
  }
  // An initial delay above the maximum is kept as given: from_env neither swaps nor clamps the
  // pair. The cap takes effect when a delay is calculated.
  EnvGuard a("KAVRO_LM_INITIAL_DELAY_MS", "9000");
  EnvGuard b("KAVRO_LM_MAX_DELAY_MS", "100");
  auto cfg = RetryConfig::from_env();
  EXPECT_EQ(cfg.initial_delay, milliseconds(9000));
  EXPECT_EQ(cfg.max_delay, milliseconds(100));
}

TEST(RetryDelay, BackOffTable) {
  RetryConfig d;  // 500 ms, 8 s, jitter 0.25
  struct Case {
    RetryConfig cfg;
    uint32_t attempt;
    // The jitter draw, from -1 to 1, passed in so that the result is exact. It scales the back-off
    // by 1 + jitter * unit: attempt 1 gives 500 * 0.75 = 375 at -1 and 500 * 1.25 = 625 at 1.
    double unit;
    std::optional<milliseconds> retry_after;
    int64_t expected;
  };
  // With the cap out of the way, the limit on doubling shows. Attempt 12 gives 500 * 1024 =
  // 512000, not 500 * 2048, and attempt 40 gives the same, so the exponent stops at 10 and cannot
  // overflow.
  RetryConfig hour = d;
  hour.max_delay = milliseconds(3600000);
  // A zero initial delay stays zero whatever the attempt or jitter, which leaves the server's wait
  // as the sole source of a delay.
  RetryConfig zero = d;
  zero.initial_delay = milliseconds(0);
  RetryConfig two_s = d;  // KAVRO_LM_MAX_DELAY_MS=2000
  two_s.max_delay = milliseconds(2000);
  // The expected delay is the larger of our own back-off and the server's wait, with the server's
  // wait first cut to 60000 ms. For the last row that is max(512000, min(100000000, 60000)) =
  // 512000. Jitter touches our own part alone: a wait of 1500 with unit 1.0 stays 1500 and does
  // not become 1875.
  std::vector<Case> cases = {
      {d, 1, -1.0, {}, 375},   {d, 1, 1.0, {}, 625},      {d, 2, -1.0, {}, 750},
      {d, 2, 1.0, {}, 1250},   {d, 6, 0.0, {}, 8000},     {hour, 12, 0.0, {}, 512000},
      {hour, 40, 0.0, {}, 512000},
      {d, 1, 0.0, milliseconds(5000), 5000},   // the server's wait wins
      {d, 1, 0.0, milliseconds(100), 500},     // our delay wins
      {d, 1, 0.0, milliseconds(3600000), 60000},  // a peer cannot park us beyond the ceiling
      {zero, 3, 1.0, {}, 0},  {zero, 3, 1.0, milliseconds(1500), 1500},
      // The server's wait is not held to our own maximum delay.
      {two_s, 1, 0.0, milliseconds(5000), 5000},
      {two_s, 3, 0.0, milliseconds(1000), 2000},  // our capped back-off is still the floor
      {two_s, 1, 0.0, milliseconds(60000), 60000},
      {two_s, 1, 0.0, milliseconds(60001), 60000},
      {two_s, 1, 0.0, milliseconds(100000000), 60000},
      {two_s, 1, 0.0, milliseconds(INT64_MAX), 60000},  // a saturated header value
      {hour, 12, 0.0, milliseconds(100000000), 512000},  // a longer configured back-off still wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_retry_delay_with(c.cfg, c.attempt, c.retry_after, c.unit).count(), c.expected)
        << "attempt " << c.attempt << " unit " << c.unit;
  }
  // This overload makes its own random draw, so the test can check just the range, 500 ms plus or
  // minus a quarter, over many draws.
  for (int i = 0; i < 200; ++i) {
    auto ms = calculate_retry_delay(d, 1, std::nullopt).count();
    EXPECT_GE(ms, 375);
    EXPECT_LE(ms, 625);
  }
}

TEST(Classify, HeadersAndBodies) {
  // The millisecond header takes precedence over the one in seconds. When its value does not
  // parse, as in the next check, the seconds header is used, so "9" becomes 9000 ms.
  EXPECT_EQ(parse_retry_after({{"retry-after-ms", "1500"}, {"retry-after", "9"}}), milliseconds(1500));
  EXPECT_EQ(parse_retry_after({{"retry-after-ms", "soon"}, {"retry-after", "9"}}), milliseconds(9000));
  // The date form: the time left until then, from the answer's now; a date
  // past is no wait; what is not a date is nothing.
  const auto now = std::chrono::sys_days(std::chrono::year(2015) / 10 / 21) + std::chrono::hours(7) +
                   std::chrono::minutes(28) + std::chrono::milliseconds(250);
  struct DateCase {
    const char* value;
    std::optional<milliseconds> expected;
  };
  // The now above lies 250 ms past 07:28:00, yet 07:28:03 is expected to give 3000 and not 2750,
  // so the fraction of a second in now is dropped before subtracting. In the year 9999 row,
  // 1445412480 is 07:28:00 on that day as Unix time. The refused rows have a zone other than GMT,
  // a day the month lacks, an hour of 24 and an unknown month name.
  const std::vector<DateCase> dates = {
      {"Wed, 21 Oct 2015 07:28:03 GMT", milliseconds(3000)},   // IMF-fixdate
      {"Wednesday, 21-Oct-15 07:28:03 GMT", milliseconds(3000)},  // RFC 850
      {"Wed Oct 21 07:28:03 2015", milliseconds(3000)},        // asctime
      {"Thu Oct  1 07:28:03 2015", milliseconds(0)},           // asctime's padded day, long past
      {"Wed, 21 Oct 2015 07:27:00 GMT", milliseconds(0)},
      {"Thu, 22 Oct 2015 07:28:00 GMT", milliseconds(86400000)},  // held to 60 s by the retry routine
      {"Fri, 31 Dec 9999 23:59:59 GMT", env::saturating_seconds(253402300799 - 1445412480)},
      {"Wed, 21 Oct 2015 07:28:03 UTC", std::nullopt},
      {"Wed, 30 Feb 2015 07:28:03 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:28:03 GMT", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:03 GMT", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : dates) EXPECT_EQ(parse_retry_after({{"retry-after", c.value}}, now), c.expected) << c.value;
  // The seconds form tolerates surrounding blanks and a plus sign, unlike the retry count setting,
  // which refuses a leading space.
  EXPECT_EQ(parse_retry_after({{"retry-after", " +2 "}}), milliseconds(2000));
  // The choice goes by header name and not by position: request-id comes first in the list, but
  // x-request-id is preferred.
  EXPECT_EQ(extract_request_id({{"request-id", "b"}, {"x-request-id", "a"}}), "a");
  // A value with bytes outside ASCII is passed over, and the search goes on to the next known
  // header name.
  EXPECT_EQ(extract_request_id({{"x-request-id", "caf\xc3\xa9"}, {"x-amzn-requestid", "z"}}), "z");

  // The nested error.message form is read first here, with white space after the JSON tolerated. A
  // flat message also works, but an error that is itself a string yields nothing, as does a body
  // that is not JSON.
  EXPECT_EQ(parse_error_message(R"({"error":{"message":"bad key","type":"x"}} )"), "bad key");
  EXPECT_EQ(parse_error_message(R"({"message":"flat"})"), "flat");
  EXPECT_EQ(parse_error_message(R"({"error":"text"})"), std::nullopt);
  EXPECT_EQ(parse_error_message("not json"), std::nullopt);

  auto meta = extract_metadata(HttpResponse::from_pieces(
      200, {{"x-request-id", "rid"}, {"x-ratelimit-remaining", "7"}, {"x-ratelimit-reset-requests", "1.5"}}, {}));
  EXPECT_EQ(meta.request_id, "rid");
  EXPECT_EQ(meta.rate_limit_remaining, 7u);
  EXPECT_DOUBLE_EQ(meta.rate_limit_reset->count(), 1.5);
  EXPECT_EQ(meta.status, 200);
  // "inf" and "nan" are spellings that C's floating-point parsers accept, so a successful parse is
  // not enough: the value must also be finite and not negative. "6m0s" is refused because of its
  // unit letters.
  for (const char* bad : {"-1", "inf", "6m0s", "nan"}) {
    auto m = extract_metadata(HttpResponse::from_pieces(200, {{"x-ratelimit-reset", bad}}, {}));
    EXPECT_FALSE(m.rate_limit_reset) << bad;
  }

  // There are two layers to unwrap. The outer value must be present, and the inner one must hold
  // an error for this 503; both are asserted because the lines below read info->error().
  auto info = rt::block_on(classify_response(HttpResponse::from_pieces(503, {{"retry-after", "2"}}, {"down"}), "openai"));
  ASSERT_TRUE(info);
  ASSERT_FALSE(info->has_value());
  SdkError e = to_sdk_error(info->error(), "openai");
  EXPECT_EQ(e.to_string(), "LM API error (503): openai API error (503 Service Unavailable): down");
  EXPECT_EQ(info->error().retry_after, milliseconds(2000));
  EXPECT_TRUE(e.is_retryable());

  // Transport failures are told apart by kind. A timeout gets its own error type and text, Other
  // becomes a general error, and a failed connect is not marked as retryable.
  EXPECT_EQ(classify_transport_error({HttpError::Kind::Timeout, "t"}, "groq").to_string(),
            "Timeout error: groq API request timed out: t");
  EXPECT_FALSE(classify_transport_error({HttpError::Kind::Connect, "c"}, "groq").is_retryable());
  EXPECT_EQ(classify_transport_error({HttpError::Kind::Other, "o"}, "groq").to_string(),
            "Other error: groq API request failed: o");
}

TEST(Pricing, Table) {
  struct Case {
    const char* provider;
    const char* model;
    uint32_t in, out;
    std::optional<uint32_t> cached;
    std::optional<double> expected;
  };
  // Prices are per million tokens: the first row is 1000 / 1e6 * 2.5 + 500 / 1e6 * 10 = 0.0075,
  // found despite upper case and a date suffix. gpt-4o-mini must not pick up the gpt-4o price, and
  // o3-pro must not pick up that of o3. A cached count of 150 is cut to the 100 input tokens,
  // which are then charged at a tenth.
  std::vector<Case> cases = {
      {"OpenAI", "GPT-4O-2024-08-06", 1000, 500, {}, 0.0075},
      {"openai", "gpt-4o-mini-2024-07-18", 1000000, 0, {}, 0.15},
      {"openai", "gpt-4-0613", 1000000, 0, {}, 30},
      {"openai", "gpt-4.1", 0, 1000000, {}, 60},
      {"openai", "gpt-4o-realtime", 1000000, 0, {}, 2.5},
      {"openai", "o3", 1000000, 0, {}, 10},
      {"openai", "o3-pro", 1, 1, {}, std::nullopt},
      {"openai", "gpt-4o", 100, 0, 150, 100 / 1e6 * 2.5 * 0.1},
      {"openai", "gpt-4o", 100, 0, 0, 100 / 1e6 * 2.5},
      {"azure", "gpt-4o", 1, 1, {}, std::nullopt},
      {"openai_chat", "gpt-4o", 1, 1, {}, std::nullopt},
      {"ollama", "anything", 1000, 1000, {}, 0.0},
      {"anthropic", "claude-3-5-sonnet-20241022", 1000000, 0, {}, 3},
      {"anthropic", "claude-3-haiku-20240307", 1000000, 0, {}, 0.25},
      {"groq", "llama-3.1-8b-instant", 0, 1000000, {}, 0.08},
      {"deepseek", "deepseek-reasoner", 1000000, 0, {}, 0.55},
  };
  for (const auto& c : cases) {
    auto got = calculate_cost(c.provider, c.model, c.in, c.out, c.cached);
    // No price and a price of zero are different answers: ollama costs 0.0, while azure has no
    // entry. The assertion also guards the dereference of c.expected below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.model;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-12) << c.model;
    }
  }
}

TEST(Telemetry, CaptureAndTruncation) {
  // "FALSE" shows that case is ignored. "no", an empty value and an unset variable leave capture
  // on, so capture has to be turned off explicitly.
  for (auto [v, expected] : std::vector<std::pair<const char*, bool>>{{"FALSE", false}, {"0", false}, {"no", true}, {"", true}, {nullptr, true}}) {
    EnvGuard g("KAVRO_LLM_CAPTURE_CONTENT", v);
    EXPECT_EQ(should_capture_content(), expected) << (v ? v : "unset");
  }
  EXPECT_EQ(truncate_content(std::string(10001, 'a'), 10000), std::string(10000, 'a') + "... [truncated 1 bytes]");
  std::string s = std::string(9999, 'a') + "é";  // the 10000th byte is inside é
  // The cut must not split a character. Byte 10000 falls inside the two-byte é, so the cut moves
  // back to 9999, and of the 10002 bytes 3 are reported as dropped: two for é and one for z.
  EXPECT_EQ(truncate_content(s + "z", 10000), std::string(9999, 'a') + "... [truncated 3 bytes]");

  auto factory = std::make_shared<RecordingSpanFactory>();
  auto span = factory->start_client_span("chat x", nullptr);
  GenerateRequest req = GenerateRequest::make("x");
  json::Value big = json::Value::object();
  big["k"] = std::string(1991, 'x');  // {"k":"..."} writes as exactly 2000 bytes
  req.tools = {ToolDefinition{"t", {}, big, {}}};
  // The quote inside the name shows that the debug form escapes it, as the tool_choice check below
  // expects.
  req.tool_choice = ToolChoice::Tool("a\"b");
  set_tool_request_attributes(*span, req, true);
  GenerateResponse resp;
  resp.finish_reason = "st\"op";
  set_response_attributes(*span, resp, true);
  span->end();
  auto spans = factory->spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& rec = spans[0];
  EXPECT_EQ(std::get<std::string>(*rec.find("gen_ai.request.tool_choice")), "Tool { name: \"a\\\"b\" }");
  EXPECT_EQ(std::get<std::string>(*rec.find("gen_ai.request.tools")).find("truncated"), std::string::npos);
  EXPECT_EQ(std::get<std::string>(*rec.find("gen_ai.response.finish_reasons")), "[\"st\"op\"]");
  // A response without text still produces one assistant message with an empty text part, not an
  // empty list.
  EXPECT_EQ(std::get<std::string>(*rec.find("gen_ai.output.messages")),
            R"([{"parts":[{"content":"","type":"text"}],"role":"assistant"}])");
  EXPECT_EQ(rec.status, RecordedSpan::Status::Ok);
}

}  // namespace
}  // namespace kavro::lm
