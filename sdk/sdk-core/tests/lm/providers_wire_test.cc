// The Anthropic and Gemini providers against the fake provider server
// (tests/lm/fake_provider.py) replaying recorded transcripts in each
// service's wire format, piece by piece with chosen boundaries: what reaches
// the server (path, headers, body, retries and their pauses), what comes back,
// the GenAI span of each call, and streams broken on either side.
#include <gtest/gtest.h>

#include "lm/providers/anthropic/anthropic.h"
#include "lm/fake_provider_client.h"
#include "lm/providers/google/google.h"
#include "lm/core/telemetry.h"

namespace kavro::lm {
namespace {

using json::Value;
using namespace test_support;

// Fixture for tests that send real requests to the scripted server. Spans pile up in `spans_` for
// the whole of one test, while the server's request log starts afresh with each `script` call, so
// later checks read the last span but request 0.
class ProviderWire : public FakeProviderTest {
 protected:
  void SetUp() override {
    FakeProviderTest::SetUp();
    spans_ = std::make_shared<RecordingSpanFactory>();
    // The factory is set through a free function rather than held by the provider, so it outlives
    // the fixture unless TearDown clears it; otherwise later tests would record into this one's
    // factory.
    set_span_factory(spans_);
  }
  void TearDown() override { set_span_factory(nullptr); }

  // Builds the provider from the environment, so the variables have to be set before `from_env`
  // reads them. The base URL gets two trailing slashes on purpose: the path check for
  // "/v1/messages" holds only if they are trimmed. The version variable is removed so that the
  // default header value is what gets tested, whatever the developer's shell exports.
  anthropic::AnthropicProvider anthropic_provider() {
    setenv("ANTHROPIC_API_KEY", "sk-ant", 1);
    setenv("ANTHROPIC_BASE_URL", (server_->base() + "//").c_str(), 1);
    unsetenv("ANTHROPIC_API_VERSION");
    return anthropic::AnthropicProvider::from_env().value();
  }
  // As above with a single trailing slash, which must likewise not show up as a double slash in
  // the request path.
  google::GoogleProvider google_provider() {
    setenv("GOOGLE_API_KEY", "g-secret-key", 1);
    setenv("GOOGLE_BASE_URL", (server_->base() + "/").c_str(), 1);
    return google::GoogleProvider::from_env().value();
  }

  std::shared_ptr<RecordingSpanFactory> spans_;
};

TEST_F(ProviderWire, AnthropicGenerate) {
  auto p = anthropic_provider();
  std::string body = transcript("anthropic_message.json");
  // The body arrives in three pieces, bytes 0-6, 7-206 and the rest, so the JSON can be parsed
  // only after the pieces are joined. The transcript must be at least 207 bytes long, or `substr`
  // throws.
  server_->script(Value::array({answer(200, {body.substr(0, 7), body.substr(7, 200), body.substr(207)},
                                       {{"request-id", "req_1"}})}));
  auto request = GenerateRequest::make("anthropic/claude-sonnet-4-20250514").message(Message::user("Weather?"));
  // 0.5 has an exact binary form, so the float prints as 0.5 in the body compared below.
  request.config.temperature = 0.5f;
  // Two layers are unwrapped here: `value()` takes the outcome out of `block_on`, and `r` is still
  // a result that may hold a provider error.
  auto r = rt::block_on(p.generate(request)).value();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text, "Let me check.");
  ASSERT_TRUE(r->tool_calls);
  EXPECT_EQ((*r->tool_calls)[0].arguments, R"({"location":"Paris","unit":"c"})");
  EXPECT_EQ(r->metadata->request_id, "req_1");
  EXPECT_EQ(r->metadata->status, 200);

  auto req = server_->log()["requests"][0];
  EXPECT_EQ(req["path"], "/v1/messages");
  EXPECT_EQ(req["query"], "");
  EXPECT_EQ(header(req, "x-api-key"), "sk-ant");
  EXPECT_EQ(header(req, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(header(req, "content-type"), "application/json");
  // `header` gives "<absent>" for a header that was not sent. The key travels in x-api-key alone,
  // and a call that doesn't stream sends no accept header.
  EXPECT_EQ(header(req, "authorization"), "<absent>");
  EXPECT_EQ(header(req, "accept"), "<absent>");
  // Compared as text, so the order of the keys and the number format count too. The "anthropic/"
  // prefix is gone from the model, and max_tokens 1024 is filled in by the provider because the
  // request sets none.
  EXPECT_EQ(req["body"],
            R"({"model":"claude-sonnet-4-20250514","messages":[{"role":"user","content":[{"type":"text","text":"Weather?"}]}],"max_tokens":1024,"temperature":0.5})");

  // One call gives one span, whose name keeps the "anthropic/" prefix that the body drops. The
  // cost checked below adds up as 0.00009 + 0.00003 + 0.000075 = 0.000195.
  auto spans = spans_->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "chat anthropic/claude-sonnet-4-20250514");
  EXPECT_EQ(std::get<std::string>(*spans[0].find("gen_ai.provider.name")), "anthropic");
  EXPECT_EQ(spans[0].find("gen_ai.request.max_tokens"), nullptr);  // the body's default is not the request's
  // 30 fresh input tokens at $3/M, 100 cached at a tenth, 5 output at $15/M.
  EXPECT_NEAR(std::get<double>(*spans[0].find("gen_ai.usage.cost")), 0.000195, 1e-12);
  EXPECT_EQ(spans[0].status, RecordedSpan::Status::Ok);
}

TEST_F(ProviderWire, AnthropicStreamsToolCallsAndErrors) {
  auto p = anthropic_provider();
  server_->script(Value::array({answer(200, bytewise(transcript("anthropic_tool.sse")),
                                       {{"Content-Type", "text/event-stream"}})}));
  // The model is given without the "anthropic/" prefix here, which the provider accepts as well.
  auto items = stream_all(p, GenerateRequest::make("claude-sonnet-4-20250514").message(Message::user("Weather?")));
  // The text block's start, delta and stop, then the completion: the tool-use block yields no chunk.
  ASSERT_EQ(items.size(), 4u) << (items.empty() || items.back() ? "" : items.back().error().to_string());
  const auto& done = *items.back()->response;
  EXPECT_EQ(done.text, "Let me check the weather.");
  ASSERT_TRUE(done.tool_calls);
  EXPECT_EQ((*done.tool_calls)[0],
            (ToolCall{"toolu_01T1x1fJ34qAmk2tNTrN7Up6", "get_weather", R"({"location":"San Francisco, CA","unit":"fahrenheit"})"}));
  EXPECT_EQ(done.usage->total_tokens, 561u);
  auto req = server_->log()["requests"][0];
  EXPECT_EQ(header(req, "accept"), "text/event-stream");
  // The log keeps the body as a string, so it has to be parsed before a field can be read.
  EXPECT_TRUE(Value::parse(req["body"].get<std::string>())["stream"].get<bool>());
  auto spans = spans_->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status, RecordedSpan::Status::Ok);
  EXPECT_TRUE(std::get<bool>(*spans[0].find("llm.streaming")));

  // The service's error event mid-stream ends it with the service's message.
  server_->script(Value::array({answer(200, {transcript("anthropic_error.sse")}, {{"Content-Type", "text/event-stream"}})}));
  items = stream_all(p, GenerateRequest::make("anthropic/m").message(Message::user("x")));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1]->text, "Hel");
  ASSERT_FALSE(items[2]);
  // The HTTP status was 200, so the 529 can't come from the response line; it is derived from the
  // error event in the stream.
  EXPECT_EQ(items[2].error().to_string(), "LM API error (529): Overloaded");

  // The server drops the connection mid-body.
  std::string text = transcript("anthropic_text.sse");
  // The cut falls inside the line that names the stop event, so the last event is incomplete and
  // must not produce a chunk.
  Value dropped = answer(200, {text.substr(0, text.find("content_block_stop"))}, {{"Content-Type", "text/event-stream"}});
  dropped["abort"] = true;
  server_->script(Value::array({dropped}));
  items = stream_all(p, GenerateRequest::make("anthropic/m").message(Message::user("x")));
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items.back());
  EXPECT_TRUE(items.back().error().to_string().starts_with("Other error: error reading streaming chunk: "))
      << items.back().error().to_string();
  EXPECT_EQ(items.size(), 4u);  // start and two deltas came first

  // The consumer reads one chunk and goes away: the server sees the disconnect.
  server_->script(Value::array({answer(200, {text.substr(0, text.find("event: content_block_stop"))},
                                       {{"Content-Type", "text/event-stream"}}, 5000)}));
  // This text is cut just before a whole event, and the 5000 keeps the response open after it, so
  // the stream is still live when the reader leaves.
  EXPECT_TRUE(read_first_then_drop(p, GenerateRequest::make("anthropic/m").message(Message::user("x"))));
  // The server notices the disconnect some time after the client drops the stream, so the wait has
  // to come before the log is read. Zero completed holds shows that the hold was cut short instead
  // of running out.
  EXPECT_EQ(wait_for_disconnect(*server_), 1);
  EXPECT_EQ(server_->log()["completed_holds"], 0);
}

// One `generate` call is answered with 529, 429 and then 200, and the retries are judged by the
// arrival times the server logs. After that come failures that must not be retried.
TEST_F(ProviderWire, AnthropicRetriesAreObservedAtTheServer) {
  auto p = anthropic_provider();
  std::string ok = R"({"id":"m1","model":"claude-3-5-haiku","content":[{"type":"text","text":"fine"}]})";
  server_->script(Value::array({answer(529, {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}),
                                answer(429, {R"({"error":{"message":"slow down"}})"}, {{"retry-after-ms", "400"}}),
                                answer(200, {ok})}));
  auto r = rt::block_on(p.generate(GenerateRequest::make("anthropic/claude-3-5-haiku").message(Message::user("hi")))).value();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text, "fine");
  auto reqs = server_->log()["requests"];
  ASSERT_EQ(reqs.size(), 3u);
  double gap1 = reqs[1]["time"].get<double>() - reqs[0]["time"].get<double>();
  double gap2 = reqs[2]["time"].get<double>() - reqs[1]["time"].get<double>();
  // Only lower bounds are checked, since a slow machine can lengthen a pause but not shorten it.
  // The 0.075 allows for jitter taking up to a quarter off the 100 ms.
  EXPECT_GE(gap1, 0.075);  // 100 ms less the jitter
  EXPECT_GE(gap2, 0.4);    // the server's retry-after-ms
  EXPECT_EQ(reqs[0]["body"], reqs[2]["body"]);

  struct Case {
    Value answer;
    std::string prefix;
  };
  // Neither case may be retried: a 400 would fail again with the same body, and a 200 whose body
  // isn't JSON has already been answered. The second prefix stops before the parser's own wording.
  std::vector<Case> once = {
      {answer(400, {R"({"type":"error","error":{"type":"invalid_request_error","message":"bad max_tokens"}})"}),
       "LM API error (400): bad max_tokens"},
      {answer(200, {"<html>"}), "Other error: failed to parse Anthropic response: "},
  };
  for (const auto& c : once) {
    server_->script(Value::array({c.answer}));
    auto e = rt::block_on(p.generate(GenerateRequest::make("anthropic/m").message(Message::user("hi")))).value();
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().to_string().starts_with(c.prefix)) << e.error().to_string();
    // A count of 1 shows that no retry was made; the three requests from the first part are no
    // longer in the log.
    EXPECT_EQ(server_->log()["requests"].size(), 1u) << c.prefix;
  }
  // The last span belongs to the "<html>" case, so a call that got HTTP 200 is still recorded as
  // an error when its body can't be parsed.
  auto spans = spans_->spans();
  EXPECT_EQ(spans.back().status, RecordedSpan::Status::Error);
  EXPECT_TRUE(spans.back().status_description.starts_with("Other error: failed to parse Anthropic response: "));
}

TEST_F(ProviderWire, GeminiGenerateKeepsTheKeyOutOfTheUrl) {
  auto p = google_provider();
  std::string body = transcript("gemini_generate.json");
  server_->script(Value::array({answer(429, {R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})"}),
                                answer(200, {body.substr(0, 30), body.substr(30)})}));
  auto request = GenerateRequest::make("google/gemini-2.0-flash").message(Message::user("Weather?"));
  request.system_prompt = "Be brief.";
  auto r = rt::block_on(p.generate(request)).value();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text, "Checking now.");
  EXPECT_EQ(r->model, "gemini-2.0-flash");
  ASSERT_TRUE(r->tool_calls);
  EXPECT_EQ((*r->tool_calls)[0].name, "get_weather");
  auto reqs = server_->log()["requests"];
  ASSERT_EQ(reqs.size(), 2u);
  // Both attempts are checked, because a retry must also send the key as a header and leave the
  // query empty.
  for (const auto& req : reqs) {
    EXPECT_EQ(req["path"], "/v1beta/models/gemini-2.0-flash:generateContent");
    EXPECT_EQ(req["query"], "");
    EXPECT_EQ(header(req, "x-goog-api-key"), "g-secret-key");
    EXPECT_EQ(header(req, "content-type"), "application/json");
    EXPECT_EQ(header(req, "accept"), "<absent>");
  }
  // This is the retried request's body. The system prompt goes into its own field instead of
  // `contents`, and 2048 is the provider's default, since the request sets no limit.
  EXPECT_EQ(reqs[1]["body"],
            R"({"contents":[{"role":"user","parts":[{"text":"Weather?"}]}],"system_instruction":{"role":"user","parts":[{"text":"Be brief."}]},"generation_config":{"max_output_tokens":2048}})");
  auto spans = spans_->spans();
  // Two requests but one span: the span covers the whole call, retries included.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "chat google/gemini-2.0-flash");
  EXPECT_NEAR(std::get<double>(*spans[0].find("gen_ai.usage.cost")), 0.0000052, 1e-12);

  // A failure's text never carries the key.
  server_->script(Value::array({answer(400, {"bad request"})}));
  auto e = rt::block_on(p.generate(GenerateRequest::make("google/gemini-2.0-flash").message(Message::user("x")))).value();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string().find("g-secret-key"), std::string::npos);
  // The span's description is checked separately from the returned error, as it is a second way
  // for the key to leave the process.
  EXPECT_EQ(spans_->spans().back().status_description.find("g-secret-key"), std::string::npos);
  EXPECT_EQ(server_->log()["requests"].size(), 1u);
}

TEST_F(ProviderWire, GeminiStreamsOverTheSharedSplitter) {
  auto p = google_provider();
  // "ü" is the two bytes C3 BC, so +1 lands between them; the emoji has four bytes, so +2 lands in
  // its middle. The transcript must contain all three sequences, since the cuts are found by
  // searching for them.
  std::string body = transcript("gemini_stream.sse");
  // Cut inside "ü" and inside the emoji, and between "\r\n" and "\r\n".
  std::size_t a = body.find("\xC3\xBC") + 1, b = body.find("\xF0\x9F") + 2, c = body.find("\r\n\r\n") + 2;
  std::vector<std::size_t> cuts = {a, c, b};
  // The loop needs ascending cuts: with a smaller cut after a larger one, `cut - at` would wrap
  // round to a huge length and the pieces would repeat data. Cuts at 10, 40 and 70 give 0-10,
  // 10-40, 40-70 and then the tail.
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (auto cut : cuts) {
    pieces.push_back(body.substr(at, cut - at));
    at = cut;
  }
  pieces.push_back(body.substr(at));
  server_->script(Value::array({answer(200, pieces, {{"Content-Type", "text/event-stream"}})}));
  auto items = stream_all(p, GenerateRequest::make("google/gemini-2.0-flash").message(Message::user("x")));
  ASSERT_EQ(items.size(), 5u) << (items.empty() || items.back() ? "" : items.back().error().to_string());
  // The "ü" was split between two pieces, so this text is right only if bytes are joined before
  // they are treated as characters.
  EXPECT_EQ(items[1]->text, "Grüße");
  const auto& done = *items[4]->response;
  EXPECT_EQ(done.text, "Grüße, 日本 🎉");
  EXPECT_EQ(done.finish_reason, std::optional<std::string>("STOP"));
  ASSERT_TRUE(done.tool_calls);
  auto req = server_->log()["requests"][0];
  EXPECT_EQ(req["path"], "/v1beta/models/gemini-2.0-flash:streamGenerateContent");
  EXPECT_EQ(req["query"], "alt=sse");
  EXPECT_EQ(header(req, "accept"), "text/event-stream");
  EXPECT_EQ(header(req, "x-goog-api-key"), "g-secret-key");

  // Dropped by the server mid-body.
  Value dropped = answer(200, {body.substr(0, body.find("\r\n\r\n") + 4)}, {{"Content-Type", "text/event-stream"}});
  // The text sent ends right after the first blank line, so its one event is complete. Nothing is
  // left half-read, and the aborted connection alone has to turn the end into an error after the
  // first two chunks.
  dropped["abort"] = true;
  server_->script(Value::array({dropped}));
  items = stream_all(p, GenerateRequest::make("google/gemini-2.0-flash").message(Message::user("x")));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[2].error().to_string().starts_with("Other error: error reading streaming chunk: "));
}

}  // namespace
}  // namespace kavro::lm
