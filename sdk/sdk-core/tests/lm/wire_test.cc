// The providers against a fake provider server (tests/lm/fake_provider.py) on
// loopback, replaying each service's wire format piece by piece.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lm/providers/bedrock/bedrock.h"
#include "lm/providers/openai/azure.h"
#include "lm/providers/openai/embedder.h"
#include "lm/providers/openai/responses.h"
#include "lm/providers/openai/presets.h"
#include "lm/core/telemetry.h"
#include "lm/fake_provider_client.h"
#include "support/log_recorder.h"

#include <fmt/format.h>

namespace kavro::lm {
namespace {

using json::Value;
using namespace test_support;

// Fixture for these tests. A test points a provider at server_ through environment variables,
// scripts the answers in the order the requests will take them, makes the call, and then checks
// both the result and the server's log of what arrived. Calling script() again starts a new log,
// so each request count covers only the calls made since the last script().
class Wire : public FakeProviderTest {
 protected:
  // The factory is installed through a free function and not held by the fixture, so without this
  // a test's recording factory would stay in place for the next test.
  void TearDown() override { set_span_factory(nullptr); }

  // A request to the bounded-client tests' path.
  http::HttpRequest limited(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    // With no argument the request carries no time-out of its own, and only the one the client was
    // built with applies.
    http::HttpRequest r;
    r.url = server_->base("/limited");
    r.body = "{}";
    r.timeout = timeout;
    return r;
  }
};

// A client bounded to one connection, while the first answer's body is held
// at the server: later requests wait and go out once it is read; one that waits
// past its time-out fails with a time-out, and one dropped while waiting is
// withdrawn; neither reaches the server.
TEST_F(Wire, ConnectionLimitQueuesRequestsBehindTheOneInFlight) {
  // The client's 10 s is far above the roughly 500 ms the body is held, so only the request with
  // its own 200 ms can expire.
  auto client = http::build_http_client(std::chrono::milliseconds(10000)).value().with_connection_limit(1);
  Value held = answer(200, {"first", "-end"});
  // The gate's key is the zero-based index of a piece: "first" goes out at once and "-end" waits
  // until release("g").
  held["gates"] = Value{{"1", "g"}};
  server_->script(Value::array({held, answer(200, {"second"})}));
  // send() completes once the head has arrived. The body is still unread, so this answer keeps the
  // only connection busy.
  auto first = rt::block_on(client.send(limited()));
  ASSERT_TRUE(first && *first);
  auto expires = rt::spawn(client.send(limited(std::chrono::milliseconds(200))));
  auto waits = rt::spawn(client.send(limited()));
  auto dropped = rt::spawn(client.send(limited()));
  // Gives the spawned sends time to join the queue, so the abort hits a request that is already
  // waiting and not one that has yet to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  dropped.abort();
  // Brings the total wait to about 500 ms, well past the 200 ms limit of the expiring request,
  // while the gate is still shut.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(waits.is_finished());
  EXPECT_EQ(server_->log()["requests"].size(), 1u);

  // Opening the gate is not enough by itself: the connection becomes free when text() has read the
  // body to its end, and only then can the waiting request go out.
  server_->release("g");
  auto body = rt::block_on((*first)->text());
  ASSERT_TRUE(body && *body);
  // The server writes comment lines while a piece is held.
  EXPECT_TRUE(body->value().starts_with("first") && body->value().ends_with("-end")) << **body;
  // The outer layer of a join says whether the task ran to its end, the inner one whether the send
  // succeeded. The expired request finished with an error, so only its inner layer fails.
  auto late = expires.blocking_join();
  ASSERT_TRUE(late);
  ASSERT_FALSE(late->has_value());
  EXPECT_EQ(late->error().kind, http::HttpError::Kind::Timeout);
  EXPECT_NE(late->error().text.find("no connection became free"), std::string::npos) << late->error().text;
  auto second = waits.blocking_join();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->status(), 200);
  auto second_body = rt::block_on((*second)->text());
  ASSERT_TRUE(second_body && *second_body);
  EXPECT_EQ(**second_body, "second");
  // An aborted task has no result at all, so here the outer layer is the empty one.
  EXPECT_FALSE(dropped.blocking_join());
  // The held request and the second one. Had the expired or the dropped request gone out, it would
  // also have used up a scripted answer.
  EXPECT_EQ(server_->log()["requests"].size(), 2u);
}

// A request's whole time-out counts from its send: time spent waiting for a
// connection is not given again once it reaches the server.
TEST_F(Wire, ConnectionLimitWaitCountsAgainstTheWholeTimeout) {
  auto client = http::build_http_client(std::chrono::milliseconds(10000)).value().with_connection_limit(1);
  Value held = answer(200, {"first", "-end"});
  held["gates"] = Value{{"1", "g"}};
  Value slow = answer(200, {"second"});
  // Delays the status line and headers, so the time passes while the client waits for the head and
  // not while it reads the body.
  slow["head_delay_ms"] = 900;
  server_->script(Value::array({held, slow}));
  auto first = rt::block_on(client.send(limited()));
  ASSERT_TRUE(first && *first);
  // Either 900 ms would fit in 1,500 ms alone. Only the sum of 1,800 ms exceeds it, so a clock
  // restarted when the connection became free would let this request succeed.
  auto queued = rt::spawn(client.send(limited(std::chrono::milliseconds(1500))));
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  server_->release("g");
  // Reading the body to its end hands the connection to the queued request, which by then has
  // about 600 ms left.
  ASSERT_TRUE(rt::block_on((*first)->text()));
  // 900 ms waiting plus a 900 ms head: past 1,500 ms from the send.
  auto late = queued.blocking_join();
  ASSERT_TRUE(late);
  ASSERT_FALSE(late->has_value());
  EXPECT_EQ(late->error().kind, http::HttpError::Kind::Timeout) << late->error().text;
  // The text owns up to the wait, not only to the short rest curl was given.
  EXPECT_NE(late->error().text.find("ms for a free connection)"), std::string::npos) << late->error().text;
}

// One whole non-streaming call, checked from every side: the parsed answer, the metadata taken
// from the response headers, the exact request on the wire, and the span recorded for it.
TEST_F(Wire, ResponsesGenerateWithSpanAndMetadata) {
  setenv("OPENAI_API_KEY", "sk-test", 1);
  // The base ends in a slash on purpose: the logged path must still be /v1/responses, with no
  // doubled slash.
  setenv("OPENAI_BASE_URL", server_->base("/v1/").c_str(), 1);
  setenv("OPENAI_PROJECT", "proj", 1);
  auto p = openai::OpenAiProvider::from_env().value();
  // from_env() has already read the variable, so the provider still sends the project header
  // below, while later tests do not inherit the setting.
  unsetenv("OPENAI_PROJECT");
  std::string body = R"({"id":"resp_1","created_at":7,"model":"gpt-4o-2024-08-06","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Hello"}]}],"usage":{"input_tokens":1000,"output_tokens":500}})";
  // The body arrives in pieces split inside a key.
  server_->script(Value::array({answer(200, {body.substr(0, 10), body.substr(10)},
                                       {{"x-request-id", "req-9"}, {"x-ratelimit-remaining-requests", "41"}})}));
  auto spans = std::make_shared<RecordingSpanFactory>();
  // Only the first identity field is set. It must come out on the span as kavro.project.id.
  spans->set_identity({std::string("p1"), std::nullopt, std::nullopt});
  // Has to come before generate(), as the span is recorded during that call.
  set_span_factory(spans);
  auto r = rt::block_on(p.generate(GenerateRequest::make("openai/gpt-4o").message(Message::user("hi")))).value();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text, "Hello");
  EXPECT_EQ(r->metadata->request_id, "req-9");
  EXPECT_EQ(r->metadata->rate_limit_remaining, 41u);
  auto log = server_->log();
  ASSERT_EQ(log["requests"].size(), 1u);
  const auto& req = log["requests"][0];
  EXPECT_EQ(req["path"], "/v1/responses");
  EXPECT_EQ(header(req, "Authorization"), "Bearer sk-test");
  EXPECT_EQ(header(req, "OpenAI-Project"), "proj");
  // Compared as text, so a changed key order or one extra field fails too. The model has lost its
  // "openai/" prefix here, while the span name below keeps it.
  EXPECT_EQ(req["body"], R"({"model":"gpt-4o","input":[{"type":"message","role":"user","content":"hi"}],"store":false})");
  auto recorded = spans->spans();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "chat openai/gpt-4o");
  EXPECT_EQ(std::get<std::string>(*recorded[0].find("kavro.project.id")), "p1");
  // The answer carries no price, so the cost must be worked out from its 1,000 input and 500
  // output tokens. It is a floating-point result, hence the tolerance.
  EXPECT_NEAR(std::get<double>(*recorded[0].find("gen_ai.usage.cost")), 0.0075, 1e-12);
  EXPECT_EQ(recorded[0].status, RecordedSpan::Status::Ok);
}

// Checks that a character cut across two network reads is put together again, and that dropping a
// stream closes the connection instead of reading on to the end.
TEST_F(Wire, ResponsesStreamSplitCharacterAndDrop) {
  setenv("OPENAI_API_KEY", "sk-test", 1);
  setenv("OPENAI_BASE_URL", server_->base("/v1").c_str(), 1);
  auto p = openai::OpenAiProvider::from_env().value();
  // This event ends its lines with CRLF and the closing one with a bare LF, so the parser has to
  // take both within one stream.
  std::string ev = "event: response.output_text.delta\r\ndata: {\"delta\":\"h\xC3\xA9\"}\r\n\r\n";
  std::size_t cut = ev.find('\xC3') + 1;  // between the two bytes of é
  std::string done = "event: response.completed\ndata: {\"response\":{\"id\":\"r\",\"created_at\":1,\"model\":\"m\",\"status\":\"completed\"}}\n\n";
  // The first answer sends three pieces: up to the middle of the character, the rest of that
  // event, then the closing event. The second sends one event and then holds the connection open
  // for 5,000 ms, for the dropped stream below.
  server_->script(Value::array({answer(200, {ev.substr(0, cut), ev.substr(cut), done}, {{"Content-Type", "text/event-stream"}}),
                                answer(200, {ev}, Value::object(), 5000)}));
  auto items = stream_all(p, GenerateRequest::make("openai/m").message(Message::user("x")));
  // The single delta is at index 1 and the complete response at index 3. The text is checked in
  // both, as the response is put together separately from the deltas.
  ASSERT_EQ(items.size(), 4u);
  ASSERT_TRUE(items[1]) << items[1].error().to_string();
  EXPECT_EQ(items[1]->text, "h\xC3\xA9");
  EXPECT_EQ(items[3]->response->text, "h\xC3\xA9");
  EXPECT_EQ(header(server_->log()["requests"][0], "Accept"), "text/event-stream");

  // The consumer reads one chunk and goes away: the server sees the disconnect.
  EXPECT_TRUE(read_first_then_drop(p, GenerateRequest::make("openai/m").message(Message::user("x"))));
  EXPECT_EQ(wait_for_disconnect(*server_), 1);
  // No hold ran its full 5,000 ms, so the server noticed the disconnect during the hold and not
  // after it.
  EXPECT_EQ(server_->log()["completed_holds"], 0);
}

// Measures the retries by the server's own arrival times, so the pauses checked are those that
// really passed between attempts.
TEST_F(Wire, EngineRetriesAreObservedAtTheServer) {
  setenv("GROQ_API_KEY", "gk", 1);
  setenv("GROQ_BASE_URL", server_->base("/openai/v1").c_str(), 1);
  auto p = GroqProvider::from_env().value();
  std::string ok = R"({"id":"c","model":"llama-3.1-8b-instant","choices":[{"message":{"content":"fine"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";
  // The 503 gives no hint, so the client's own back-off sets the first pause. The 429 names 400
  // ms, which sets the second.
  server_->script(Value::array({answer(503, {"busy"}), answer(429, {R"({"error":{"message":"slow down"}})"}, {{"retry-after-ms", "400"}}),
                                answer(200, {ok})}));
  auto r = rt::block_on(p.generate(GenerateRequest::make("groq/llama-3.1-8b-instant").message(Message::user("hi")))).value();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text, "fine");
  auto reqs = server_->log()["requests"];
  ASSERT_EQ(reqs.size(), 3u);
  double gap1 = reqs[1]["time"].get<double>() - reqs[0]["time"].get<double>();
  double gap2 = reqs[2]["time"].get<double>() - reqs[1]["time"].get<double>();
  EXPECT_GE(gap1, 0.075);  // 100 ms less the jitter
  // A loose upper bound: the pause is at most 125 ms, and the rest leaves room for a slow machine.
  EXPECT_LT(gap1, 1.0);
  // The back-off alone would double 100 ms to 200 ms, give or take a quarter, so at most 250 ms. A
  // gap of 400 ms can only come from the header.
  EXPECT_GE(gap2, 0.4);  // the server's retry-after-ms wins over 150..250 ms
  EXPECT_EQ(reqs[0]["path"], "/openai/v1/chat/completions");
  EXPECT_EQ(header(reqs[0], "Authorization"), "Bearer gk");

  // Exhausted: three attempts, the last answer's error.
  server_->script(Value::array({answer(503, {"a"}), answer(503, {"b"}), answer(503, {"c"})}));
  auto e = rt::block_on(p.generate(GenerateRequest::make("groq/x").message(Message::user("hi")))).value();
  ASSERT_FALSE(e);
  // The three bodies differ so that the text shows which attempt was reported: "c" belongs to the
  // third. A body that is not JSON is quoted whole after the status.
  EXPECT_EQ(e.error().to_string(), "LM API error (503): openai_chat API error (503 Service Unavailable): c");
  EXPECT_EQ(server_->log()["requests"].size(), 3u);

  // Not retried: a 400 and a 200 whose body is not JSON.
  server_->script(Value::array({answer(400, {R"({"message":"bad"})"})}));
  e = rt::block_on(p.generate(GenerateRequest::make("groq/x").message(Message::user("hi")))).value();
  // Here the body is JSON with a message field, so that message alone becomes the text, without
  // the "openai_chat API error" wrapping seen above.
  EXPECT_EQ(e.error().to_string(), "LM API error (400): bad");
  server_->script(Value::array({answer(200, {"<html>"})}));
  e = rt::block_on(p.generate(GenerateRequest::make("groq/x").message(Message::user("hi")))).value();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().to_string().starts_with("Other error: openai_chat API request failed: ")) << e.error().to_string();
  // The 200 was already an answer from the service, so failing to parse it must not send the
  // request again.
  EXPECT_EQ(server_->log()["requests"].size(), 1u);
}

// Covers where the presets built on the chat format differ: extra headers, the authorization
// scheme, and what counts as the end of a stream.
TEST_F(Wire, PresetsStreamAndHeaders) {
  setenv("OPENROUTER_API_KEY", "ork", 1);
  setenv("OPENROUTER_BASE_URL", server_->base("/api/v1").c_str(), 1);
  setenv("OPENROUTER_REFERER", "https://app.example", 1);
  setenv("OPENROUTER_APP_ID", "My App", 1);
  auto router = OpenRouterProvider::from_env().value();
  std::string body = "data: {\"id\":\"s\",\"model\":\"v/m\",\"choices\":[{\"delta\":{\"content\":\"Grüß\"}}]}\n\n"
                     "data: {\"choices\":[{\"delta\":{\"content\":\" dich\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  // The text holds the two-byte characters ü and ß, so a decoder that handled each piece
  // separately would damage them.
  server_->script(Value::array({answer(200, bytewise(body), {{"Content-Type", "text/event-stream"}})}));
  // The blanks around the id are trimmed and only the leading "openrouter/" is removed. The rest,
  // "v/m", has a slash of its own that must reach the service.
  auto items = stream_all(router, GenerateRequest::make(" openrouter/v/m ").message(Message::user("x")));
  // Two deltas give one item more than the four of a stream with a single delta. The message first
  // checks that an item exists before it reads an error from it.
  ASSERT_EQ(items.size(), 5u) << (items.empty() || items[0] ? "" : items[0].error().to_string());
  EXPECT_EQ(items[4]->response->text, "Grüß dich");
  auto req = server_->log()["requests"][0];
  EXPECT_EQ(Value::parse(req["body"].get<std::string>())["model"], "v/m");
  EXPECT_EQ(header(req, "HTTP-Referer"), "https://app.example");
  EXPECT_EQ(header(req, "X-Title"), "My App");

  setenv("BASETEN_API_KEY", "bk", 1);
  setenv("BASETEN_BASE_URL", server_->base("/v1").c_str(), 1);
  auto baseten = BasetenProvider::from_env().value();
  // An answer with an empty choices list still counts as a success. The call only serves to get
  // the request headers logged.
  server_->script(Value::array({answer(200, {R"({"id":"c","model":"m","choices":[]})"})}));
  auto r = rt::block_on(baseten.generate(GenerateRequest::make("baseten/m").message(Message::user("x")))).value();
  ASSERT_TRUE(r) << r.error().to_string();
  // This preset sends its key under the Api-Key scheme, where the Groq one above uses Bearer.
  EXPECT_EQ(header(server_->log()["requests"][0], "Authorization"), "Api-Key bk");

  setenv("MISTRAL_API_KEY", "mk", 1);
  setenv("MISTRAL_BASE_URL", server_->base("/v1").c_str(), 1);
  auto mistral = MistralProvider::from_env().value();
  // The body ends after one delta, with neither a finish_reason nor [DONE]. A closed connection
  // must not pass for a complete answer.
  server_->script(Value::array({answer(200, {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"})}));
  items = stream_all(mistral, GenerateRequest::make("mistral/m").message(Message::user("x")));
  ASSERT_EQ(items.size(), 3u);
  // The text received so far is still delivered, and the error comes after it as the last item.
  EXPECT_EQ(items[2].error().to_string(), "Other error: stream ended before termination signal");
}

// The deployment goes into the path and the API version into the query. The checks look at the
// second request, so they also show that a resent request carries the same address and headers as
// a first one.
TEST_F(Wire, AzureDeploymentUrlAndKeyHeader) {
  setenv("AZURE_OPENAI_API_KEY", "az-key", 1);
  // The two trailing slashes must not show up in the request path.
  setenv("AZURE_OPENAI_ENDPOINT", (server_->base() + "//").c_str(), 1);
  // A blank value counts as unset, which is why the query below carries the default version and
  // not blanks.
  setenv("AZURE_OPENAI_API_VERSION", "  ", 1);
  auto p = azure::AzureOpenAiProvider::from_env().value();
  server_->script(Value::array({answer(429, {"{}"}, {{"retry-after", "0"}}),
                                answer(200, {R"({"id":"c","model":"gpt","choices":[{"message":{"content":"ok"}}]})"})}));
  // Blanks around the deployment name are trimmed, but the one inside "my dep" belongs to the name
  // and has to survive.
  auto r = rt::block_on(p.generate(GenerateRequest::make("azure/ my dep ").message(Message::user("x")))).value();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text, "ok");
  auto reqs = server_->log()["requests"];
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["path"], "/openai/deployments/my dep/chat/completions");
  EXPECT_EQ(reqs[1]["query"], "api-version=2024-02-01");
  EXPECT_EQ(header(reqs[1], "api-key"), "az-key");
  // header() gives "<absent>" for a header that was not sent. The key travels in api-key, so there
  // must be no Authorization header beside it.
  EXPECT_EQ(header(reqs[1], "Authorization"), "<absent>");
  EXPECT_EQ(header(reqs[1], "Accept"), "<absent>");

  server_->script(Value::array({answer(400, {"no"})}));
  auto e = rt::block_on(p.generate(GenerateRequest::make("azure/d").message(Message::user("x")))).value();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "LM API error (400): azure API error (400 Bad Request): no");
  EXPECT_EQ(server_->log()["requests"].size(), 1u);
}

// Follows the embedder from a good batch through answers it must reject to a key it must refuse to
// send.
TEST_F(Wire, Embeddings) {
  setenv("OPENAI_API_KEY", "sk-emb", 1);
  setenv("OPENAI_BASE_URL", (server_->base("/v1") + "//").c_str(), 1);
  auto e = embedder::OpenAiEmbedder::from_env().value();
  // Known before any request has been made, so it comes from the configured model and not from a
  // returned vector, which here has only two numbers.
  EXPECT_EQ(e->dimension(), 1536u);
  // The vectors come back in reverse, index 1 before index 0. Each must be placed by its index:
  // taking them in order of arrival would give text "a" the vector of "b".
  server_->script(Value::array({answer(200, {R"({"data":[{"embedding":[3,4],"index":1},{"embedding":[1,2],"index":0}],"model":"m","usage":{"prompt_tokens":1,"total_tokens":1}})"})}));
  auto v = rt::block_on(e->embed_batch({"a", "b"})).value();
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ((*v)[0], (std::vector<float>{1, 2}));
  EXPECT_EQ((*v)[1], (std::vector<float>{3, 4}));
  auto req = server_->log()["requests"][0];
  EXPECT_EQ(req["path"], "/v1/embeddings");
  EXPECT_EQ(req["body"], R"({"input":["a","b"],"model":"text-embedding-3-small","encoding_format":"float"})");

  // One vector for two texts (or a repeated index) is refused before use.
  server_->script(Value::array({answer(200, {R"({"data":[{"embedding":[1],"index":0}],"model":"m","usage":{"prompt_tokens":1,"total_tokens":1}})"}),
                                answer(200, {R"({"data":[{"embedding":[1],"index":0},{"embedding":[2],"index":0}],"model":"m","usage":{"prompt_tokens":1,"total_tokens":1}})"})}));
  auto short_answer = rt::block_on(e->embed_batch({"a", "b"})).value();
  ASSERT_FALSE(short_answer);
  EXPECT_TRUE(short_answer.error().message().starts_with("Failed to parse embedding response: expected 2 embeddings"));
  // Here the count of two is right, so only a check of the indexes can catch that both vectors
  // claim position 0 and position 1 has none.
  auto repeated = rt::block_on(e->embed_batch({"a", "b"})).value();
  ASSERT_FALSE(repeated);

  server_->script(Value::array({answer(401, {R"({"error":{"message":"bad key","type":"auth","code":null}})"}),
                                answer(200, {R"({"data":[],"model":"m","usage":{"prompt_tokens":0,"total_tokens":0}})"})}));
  auto unauthorized = rt::block_on(e->embed("x")).value();
  // The service's type and code fields are written into the text, and a JSON null shows up as
  // None.
  EXPECT_EQ(unauthorized.error().to_string(), "Other error: OpenAI API error: bad key (type: Some(\"auth\"), code: None)");
  // An empty data list for a single text must end in an error, as there is no first vector to
  // return.
  auto empty = rt::block_on(e->embed("x")).value();
  EXPECT_EQ(empty.error().to_string(), "Other error: Empty embedding response");

  // from_env() takes the key as it is, line break included. The refusal comes from the embed call,
  // before anything is sent.
  setenv("OPENAI_API_KEY", "sk-\nbad", 1);
  auto bad = embedder::OpenAiEmbedder::from_env().value();
  server_->script(Value::array());
  auto refused = rt::block_on(bad->embed("x")).value();
  EXPECT_EQ(refused.error().to_string(), "Invalid configuration: Invalid API key format");
  EXPECT_EQ(server_->log()["requests"].size(), 0u);
  // The environment belongs to the whole process, so a well-formed key is put back for whatever
  // runs next.
  setenv("OPENAI_API_KEY", "sk-test", 1);
}

// Bedrock and the embedder make one attempt per call, even with retries
// configured: a send that got no answer (refused, or stalled past the
// time-out) is an Other error carrying the client's description, and an error
// answer is not sent again.
TEST_F(Wire, BedrockAndEmbedderMakeOneAttempt) {
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
  // Three retries would allow up to four attempts, so a count of one below means that the setting
  // was not applied to these two clients.
  setenv("KAVRO_LM_MAX_RETRIES", "3", 1);
  setenv("OPENAI_API_KEY", "sk-emb", 1);
  // Goes through the config to set the time-out, then moves the finished provider to the given
  // origin. EXPECT is used because ASSERT returns without a value, which a lambda that returns a
  // provider does not allow.
  auto bedrock_at = [](const std::string& origin, std::chrono::milliseconds timeout) {
    bedrock::BedrockConfig c = bedrock::BedrockConfig::from_env().value();
    c.timeout = timeout;
    auto p = bedrock::BedrockProvider::make(std::move(c)).value();
    EXPECT_TRUE(p.redirect_for_testing(origin));
    return p;
  };
  auto embedder_at = [](const std::string& base, std::chrono::milliseconds timeout) {
    auto c = embedder::OpenAiEmbedderConfig::from_env().value();
    c.base_url = base;
    c.timeout = timeout;
    return embedder::OpenAiEmbedder::make(std::move(c)).value();
  };
  const auto request = GenerateRequest::make("bedrock/us-east-1/anthropic.m").message(Message::user("x"));
  auto run_bedrock = [&](bedrock::BedrockProvider& p) { return rt::block_on(p.generate(request)).value(); };
  // Drops the vector and keeps only the outcome, as the cases compare nothing but errors.
  auto run_embedder = [&](const std::shared_ptr<embedder::OpenAiEmbedder>& e) -> Status {
    auto r = rt::block_on(e->embed("x")).value();
    if (!r) return fail(r.error());
    return {};
  };
  Value slow = answer(200, {"{}"});
  // Five times the 300 ms of short_wait, so the client gives up long before the server answers.
  slow["head_delay_ms"] = 1500;
  // A generous limit, so the refused and overloaded cases end with their own error and never with
  // a time-out.
  const auto fast = std::chrono::milliseconds(30000);
  const auto short_wait = std::chrono::milliseconds(300);

  // One failure and what each client makes of it. The kind is compared for Bedrock only, the text
  // prefix for both, and the same script is played once to each client.
  struct Case {
    const char* name;
    Value script;
    bool to_server;
    std::chrono::milliseconds timeout;
    SdkError::Kind kind;
    std::string bedrock_prefix, embedder_prefix;
    std::size_t requests;  // each, at the server
  };
  const std::vector<Case> cases = {
      {"refused", Value::array(), false, fast, SdkError::Kind::Other, "Other error: Bedrock request failed: ",
       "Other error: Embedding request failed: ", 0},
      {"stalled", Value::array({slow}), true, short_wait, SdkError::Kind::Other, "Other error: Bedrock request failed: ",
       "Other error: Embedding request failed: ", 1},
      {"overloaded", Value::array({answer(503, {R"({"message":"slow down"})"})}), true, fast, SdkError::Kind::LmApi,
       "LM API error (503): slow down", "Other error: OpenAI API error (503 Service Unavailable): ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused case aims at loopback port 1, where no listener is expected. The fake server
    // must then log nothing.
    const std::string origin = c.to_server ? server_->base() : "http://127.0.0.1:1";
    server_->script(c.script);
    auto p = bedrock_at(origin, c.timeout);
    auto b = run_bedrock(p);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), c.kind);
    EXPECT_TRUE(b.error().to_string().starts_with(c.bedrock_prefix)) << b.error().to_string();
    EXPECT_EQ(server_->log()["requests"].size(), c.requests);

    // Bedrock has used up the scripted answer, so the script is set again. That also restarts the
    // log, and the count below covers the embedder alone.
    server_->script(c.script);
    auto e = run_embedder(embedder_at(origin + "/v1", c.timeout));
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().to_string().starts_with(c.embedder_prefix)) << e.error().to_string();
    EXPECT_EQ(server_->log()["requests"].size(), c.requests);
  }
  unsetenv("KAVRO_LM_MAX_RETRIES");
}

// Bedrock as the other families: every system instruction in its one
// "system" field, a bare model id in the configured region, and the options
// it cannot carry refused before anything is sent.
TEST_F(Wire, BedrockCarriesEveryInstructionAndRefusesWhatItCannot) {
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
  // Needed because the bare model id below names no region, unlike the "bedrock/us-east-1/..."
  // form.
  setenv("AWS_REGION", "eu-west-1", 1);
  auto p = bedrock::BedrockProvider::from_env().value();
  ASSERT_TRUE(p.redirect_for_testing(server_->base()));
  const std::string answer_body =
      R"({"id":"b1","model":"anthropic.m","content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn"})";
  // One answer for generate() and one for stream().
  server_->script(Value::array({answer(200, {answer_body}), answer(200, {answer_body})}));
  auto request = GenerateRequest::make("anthropic.claude-x")
                     .message(Message::system("RULE-A"))
                     .message(Message::user("Q"))
                     .message(Message::system("RULE-C"));
  // The separate prompt comes ahead of the system messages, which keep their own order: the
  // expected sequence is B, A, C, although B was set last.
  request.system_prompt = "RULE-B";
  auto generated = rt::block_on(p.generate(request)).value();
  ASSERT_TRUE(generated) << generated.error().to_string();
  auto streamed = rt::block_on(p.stream(request)).value();
  ASSERT_TRUE(streamed);
  auto items = rt::block_on(streamed->collect()).value();
  // The whole answer arrives as a single item. The streaming call posts to the same /invoke path
  // as the plain one, as the loop below checks.
  ASSERT_EQ(items.size(), 1u);
  auto requests = server_->log()["requests"];
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["path"], "/model/anthropic.claude-x/invoke");
    auto body = json::parse(r["body"].get<std::string>()).value();
    EXPECT_EQ(json::write(body["system"]),
              R"([{"text":"RULE-B","type":"text"},{"text":"RULE-A","type":"text"},{"text":"RULE-C","type":"text"}])");
  }

  // Each copy gets just one option that cannot be carried, so the error shows which one was
  // refused.
  auto continued = request;
  continued.previous_response_id = "resp_1";
  auto hosted = request;
  hosted.config.built_in_tools = {BuiltInTool::WebSearch};
  for (const auto& [r, expected] :
       {std::pair{continued, "Invalid configuration: previous_response_id is not supported by provider `bedrock`"},
        std::pair{hosted, "Invalid configuration: built_in_tools `web_search` is not supported by provider `bedrock` "
                          "(it hosts none)"}}) {
    auto refused = rt::block_on(p.generate(r)).value();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with(expected)) << refused.error().to_string();
  }
  // No new script was set, so the log still counts from the start. Both refusals left it at the
  // two earlier requests.
  EXPECT_EQ(server_->log()["requests"].size(), 2u);
  unsetenv("AWS_REGION");
}

// An answer that does not read is logged as a bounded excerpt, and not at
// all when content capture is off: its body holds the completion.
TEST_F(Wire, AnUnreadableResponsesAnswerIsLoggedBounded) {
  setenv("OPENAI_API_KEY", "sk", 1);
  setenv("OPENAI_BASE_URL", server_->base("/v1").c_str(), 1);
  auto p = openai::OpenAiProvider::from_env().value();
  // A whole answer whose record misses its "status", with 1 MiB of text.
  const std::string secret(1 << 20, 's');
  const std::string body =
      R"({"id":"r","created_at":1,"model":"m","output":[{"type":"message","content":[{"type":"output_text","text":")" +
      secret + R"("}]}]})";
  // Collects the entries of this one log target. It has to be in place before the calls whose
  // errors it should catch.
  auto recorder = kavro::test_support::LogRecorder::install("kavro_sdk_core::lm::openai");
  // The order matters: the run with capture on becomes logged[0] below and the one with it off
  // logged[1].
  for (const char* capture : {"1", "0"}) {
    SCOPED_TRACE(capture);
    setenv("KAVRO_LLM_CAPTURE_CONTENT", capture, 1);
    server_->script(Value::array({answer(200, {body})}));
    auto r = rt::block_on(p.generate(GenerateRequest::make("openai/m").message(Message::user("x")))).value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Other error: failed to parse OpenAI Responses response: missing field `status`");
  }
  // Detaches the recorder once both runs are over. The messages it has collected stay readable.
  log::remove_layer(recorder.get());
  unsetenv("KAVRO_LLM_CAPTURE_CONTENT");
  auto logged = recorder->messages(log::Level::Error);
  ASSERT_EQ(logged.size(), 2u);
  // The body is over 1,048,576 bytes long, so staying under 4,096 proves that it was cut.
  EXPECT_LT(logged[0].size(), 4096u);
  EXPECT_NE(logged[0].find(R"({"id":"r","created_at":1)"), std::string::npos) << logged[0];
  // The excerpt must still be of use: it starts at the beginning of the body and reaches at least
  // 1,000 characters into the text.
  EXPECT_NE(logged[0].find(std::string(1000, 's')), std::string::npos);
  // Looks for a run of 21 "s" characters, which ordinary log wording does not contain. Finding one
  // would mean that part of the completion was logged.
  EXPECT_EQ(logged[1].find('s' + std::string(20, 's')), std::string::npos) << logged[1];
  EXPECT_NE(logged[1].find("KAVRO_LLM_CAPTURE_CONTENT is off"), std::string::npos) << logged[1];
  // The bound holds for the recorded events of every level, not just for the two errors.
  for (const auto& e : recorder->events()) EXPECT_LT(e.message.size(), 4096u);
}

TEST_F(Wire, HeaderInjectionIsRefusedWithoutTheKey) {
  // A line break inside a header value would end that header, and the rest would be read as one of
  // its own, here X-Evil.
  setenv("XAI_API_KEY", "secret-key\r\nX-Evil: 1", 1);
  setenv("XAI_BASE_URL", server_->base("/v1").c_str(), 1);
  setenv("KAVRO_LM_MAX_RETRIES", "0", 1);
  auto p = XaiProvider::from_env().value();
  server_->script(Value::array());
  auto r = rt::block_on(p.generate(GenerateRequest::make("xai/grok").message(Message::user("x")))).value();
  ASSERT_FALSE(r);
  // The failure must be reported without quoting the rejected value, as error texts tend to end up
  // in logs.
  EXPECT_EQ(r.error().to_string().find("secret-key"), std::string::npos) << r.error().to_string();
  EXPECT_TRUE(r.error().to_string().starts_with("Other error: openai_chat API request failed: "));
  EXPECT_EQ(server_->log()["requests"].size(), 0u);
}

}  // namespace
}  // namespace kavro::lm

namespace kavro::lm {
namespace {

// Goes through the ways a call can run out of time, before the head, within the body and within a
// stream, and ends with a connection that is refused.
TEST_F(Wire, TimeoutsAndRefusedConnections) {
  setenv("DEEPSEEK_API_KEY", "dk", 1);
  setenv("DEEPSEEK_BASE_URL", server_->base("/v1").c_str(), 1);
  // One retry is allowed, so two attempts are possible. A count of one below therefore means that
  // the client chose not to resend.
  setenv("KAVRO_LM_MAX_RETRIES", "1", 1);
  auto p = DeepSeekProvider::from_env().value();
  // A per-request time-out bounds each attempt. A time-out waiting for the
  // answer is not resent: the service got the request and may still be
  // working on it (and billing it).
  Value slow_head = answer(200, {"{}"});
  slow_head["head_delay_ms"] = 1500;
  // A second answer is ready, so a wrongful resend would be served and would show up as a count of
  // two.
  server_->script(Value::array({slow_head, slow_head}));
  auto req = GenerateRequest::make("deepseek/x").message(Message::user("x"));
  req.config.timeout = std::chrono::milliseconds(200);
  auto r = rt::block_on(p.generate(req)).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SdkError::Kind::Timeout);
  EXPECT_TRUE(r.error().to_string().starts_with("Timeout error: openai_chat API request timed out: "));
  EXPECT_EQ(server_->log()["requests"].size(), 1u);

  // A body that stalls after the headers fails the call at once: no retry.
  server_->script(Value::array({answer(200, {"{\"id\""}, Value::object(), 1500)}));
  r = rt::block_on(p.generate(req)).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SdkError::Kind::Timeout);
  EXPECT_EQ(server_->log()["requests"].size(), 1u);

  // A stream's time-out bounds each silence, not its length: one kept alive
  // (a comment every 20 ms) for seven time-outs ends normally...
  const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  Value alive = answer(200, {delta, "data: [DONE]\n\n"}, Value::object());
  // Holds back [DONE] at index 1. While it is held the server keeps writing comments, and these
  // must be enough to restart the 200 ms limit.
  alive["gates"] = Value{{"1", "late"}};
  server_->script(Value::array({alive}));
  // stream_all() blocks this thread until the stream ends, so the gate has to be opened from
  // another one. 1,400 ms is seven times the limit of 200 ms.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    server_->release("late");
  });
  auto items = stream_all(p, req);
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole test program.
  release.join();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[3]) << items[3].error().to_string();
  // ...and one that goes quiet ends with the streaming time-out text.
  Value quiet = answer(200, {delta});
  // Unlike a gate, this leaves the line silent, with no comments to restart the limit.
  quiet["silent_ms"] = 3000;
  server_->script(Value::array({quiet}));
  auto started = std::chrono::steady_clock::now();
  items = stream_all(p, req);
  // The silence lasts 3,000 ms, so finishing within 2,500 ms shows that the client ended the
  // stream and did not wait for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].error().message(),
            "OpenAI API streaming timed out after 600 seconds. To increase, set OPENAI_REQUEST_TIMEOUT_SECS (e.g., "
            "OPENAI_REQUEST_TIMEOUT_SECS=1200)");

  // A refused connection is not retried.
  setenv("DEEPSEEK_BASE_URL", "http://127.0.0.1:1/v1", 1);
  // The address is read in from_env(), so the changed variable needs a new provider; p keeps the
  // old one.
  auto refused = DeepSeekProvider::from_env().value();
  auto e = rt::block_on(refused.generate(GenerateRequest::make("deepseek/x").message(Message::user("x")))).value();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), SdkError::Kind::Connection);
  EXPECT_TRUE(e.error().to_string().starts_with("Connection error: openai_chat API connection failed: "));
}

// Which time-outs are worth a second attempt: one before the request reached
// the peer is, one while the peer holds a request it got is not.
TEST_F(Wire, OnlyATimeOutBeforeTheRequestWentOutIsRetried) {
  setenv("AZURE_OPENAI_API_KEY", "k", 1);
  setenv("KAVRO_LM_MAX_RETRIES", "1", 1);
  // Counts the pauses, and with them the retries, since a retry is preceded by one pause. The hook
  // returns at once, so the test does not sit out the back-off.
  auto sleeps = std::make_shared<int>(0);
  auto hooks = std::make_shared<RetryHooks>();
  hooks->sleep = [sleeps](std::chrono::milliseconds) -> rt::Task<void> {
    ++*sleeps;
    co_return;
  };
  // Sets the endpoint first and then builds a fresh provider from it, as the two halves of the
  // test talk to different peers. The hooks have to be set again on each provider.
  auto attempt = [&](const std::string& origin) {
    setenv("AZURE_OPENAI_ENDPOINT", origin.c_str(), 1);
    auto p = azure::AzureOpenAiProvider::from_env().value();
    p.set_retry_hooks(hooks);
    auto req = GenerateRequest::make("azure/d").message(Message::user("x"));
    req.config.timeout = std::chrono::milliseconds(300);
    return rt::block_on(p.generate(req)).value();
  };

  // A listener whose accept queue is full drops new connections' SYNs: the
  // connect itself times out, and nothing reached the peer.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero, so bind() lets the system choose a free one, and getsockname() below
  // reads back which it was.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // On Linux a backlog of 0 still admits one waiting connection. The filler takes that place, and
  // since nothing calls accept() the queue stays full.
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int filler = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), len), 0);
  auto r = attempt(fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)));
  // Closed only after the attempt: closing either socket earlier would free the queue or turn the
  // time-out into a refusal.
  close(filler);
  close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SdkError::Kind::Timeout) << r.error().to_string();
  // One pause means one retry, the most the setting allows. The second attempt timed out as well,
  // so the call still ends as a time-out.
  EXPECT_EQ(*sleeps, 1);

  *sleeps = 0;
  // Now the peer does take the request and only its answer is late. The error kind is the same as
  // above, so the retry decision must rest on more than the kind.
  Value slow_head = answer(200, {"{}"});
  slow_head["head_delay_ms"] = 1500;
  server_->script(Value::array({slow_head, slow_head}));
  r = attempt(server_->base());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SdkError::Kind::Timeout);
  EXPECT_EQ(*sleeps, 0);
  EXPECT_EQ(server_->log()["requests"].size(), 1u);
}

TEST_F(Wire, SlowConsumerGetsEveryByteInOrder) {
  // Far more body than the consumer's queue holds: the transfer pauses and
  // resumes as the consumer catches up, and nothing is lost or reordered;
  // read from a runtime thread, and from the transfer thread itself (where
  // a model call runs), whose resumes it posts to itself.
  std::vector<std::string> pieces;
  std::string expected;
  // Each piece is 6 digits and 4,090 letters, 4,096 bytes in all, so 300 of them make 1,228,800
  // bytes. The number in front makes a lost, doubled or swapped piece change the text, even though
  // the letters repeat after 26 pieces.
  for (int i = 0; i < 300; ++i) {
    std::string p = fmt::format("{:06d}", i) + std::string(4090, static_cast<char>('a' + i % 26));
    expected += p;
    pieces.push_back(std::move(p));
  }
  // Takes its arguments by value and captures nothing, so the coroutine owns what it uses across
  // its suspensions. A failure is returned as text, which then fails the comparison with the
  // expected body.
  auto read_all = [](HttpClient c, HttpRequest r) -> rt::Task<std::string> {
    auto resp = co_await c.send(std::move(r));
    if (!resp) co_return std::string("send failed: ") + resp.error().text;
    std::string out;
    for (int n = 0;; ++n) {
      // Three outcomes: an error, an empty optional at the end of the body, or the next piece.
      auto piece = co_await resp->next_piece();
      if (!piece) co_return std::string("read failed: ") + piece.error().text;
      if (!*piece) break;
      out += **piece;
      // Only the first 40 reads are slow, at least 200 ms together, which lets the server get
      // ahead and fill the queue. The rest run at full speed to keep the test short.
      if (n < 40) co_await rt::sleep_for(std::chrono::milliseconds(5));
    }
    co_return out;
  };
  for (bool on_transfer_thread : {false, true}) {
    SCOPED_TRACE(on_transfer_thread ? "on the transfer thread" : "on a runtime thread");
    server_->script(Value::array({answer(200, pieces)}));
    auto client = build_http_client(std::chrono::seconds(30)).value();
    HttpRequest r;
    r.method = "GET";
    r.url = server_->base("/big");
    std::string got;
    if (on_transfer_thread) {
      // The reader now shares a thread with the transfer that feeds it. It has to give the thread
      // up while it waits, or the next piece could never arrive.
      auto ran = rt::block_on(rt::run_on(http::transfer_executor(), read_all(client, std::move(r))));
      ASSERT_TRUE(ran && *ran);
      got = std::move(**ran);
    } else {
      got = rt::block_on(read_all(client, std::move(r))).value();
    }
    EXPECT_EQ(got.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of over a megabyte.
    EXPECT_TRUE(got == expected);
  }
}

}  // namespace
}  // namespace kavro::lm

namespace kavro::lm {
namespace {

// Checks the exact length of each pause, which the tests on real time can only bound. The random
// draw and the sleep are both replaced.
TEST_F(Wire, RetryPausesWithInjectedJitterAndSleep) {
  setenv("AZURE_OPENAI_API_KEY", "k", 1);
  setenv("AZURE_OPENAI_ENDPOINT", server_->base().c_str(), 1);
  setenv("KAVRO_LM_MAX_RETRIES", "3", 1);
  auto p = azure::AzureOpenAiProvider::from_env().value();
  auto slept = std::make_shared<std::vector<int64_t>>();
  auto hooks = std::make_shared<RetryHooks>();
  hooks->unit_draw = [] { return 1.0; };  // the top of the jitter range
  // Records the pause and returns at once, so the 60 s one costs no time.
  hooks->sleep = [slept](std::chrono::milliseconds d) -> rt::Task<void> {
    slept->push_back(d.count());
    co_return;
  };
  p.set_retry_hooks(hooks);
  // The first pause is 100 ms times 1.25, so 125. The 502 asks for 3,600 s and gets 60,000 ms. The
  // third is 400 ms times 1.25, so 500: the doubling goes on counting through the attempt whose
  // pause came from the header.
  server_->script(Value::array({answer(503, {"a"}), answer(502, {"b"}, {{"retry-after", "3600"}}),
                                answer(504, {"c"}),
                                answer(200, {R"({"id":"c","model":"m","choices":[{"message":{"content":"ok"}}]})"})}));
  // Opening a stream goes through the same retries as generate(). The three failures come before
  // any stream exists, so the caller sees only the fourth answer.
  auto r = rt::block_on(p.stream(GenerateRequest::make("azure/d").message(Message::user("x")))).value();
  ASSERT_TRUE(r) << r.error().to_string();
  // 100 ms doubling with +25 %; the server's hour-long retry-after is held to the 60 s ceiling.
  EXPECT_EQ(*slept, (std::vector<int64_t>{125, 60000, 500}));
  auto reqs = server_->log()["requests"];
  ASSERT_EQ(reqs.size(), 4u);
  // The last attempt must still ask for an event stream, as a first one would.
  EXPECT_EQ(header(reqs[3], "Accept"), "text/event-stream");
}

}  // namespace
}  // namespace kavro::lm
