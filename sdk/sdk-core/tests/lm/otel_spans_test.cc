// GenAI spans through the telemetry layer's own tracer and an in-memory span
// processor: what a span looks like once the pipeline is set up, where its
// parent comes from, and that nothing is recorded or installed before set-up.
#include <gtest/gtest.h>

#include "lm/core/otel_spans.h"
#include "lm/core/telemetry.h"
#include "telemetry/collecting_processor.h"
#include "telemetry/context.h"
#include "telemetry/span.h"
#include "telemetry/tracer.h"

namespace kavro::lm {
namespace {

using telemetry::SpanData;
using telemetry::SpanKind;
using telemetry::StatusCode;
using telemetry::testing::ScopedEnv;
using telemetry::testing::ScopedTracerProvider;

// The span factory is shared by the whole process, so a factory installed or chosen in one case
// would otherwise decide where the next case's spans go.
class OtelSpans : public ::testing::Test {
 protected:
  // Each case starts with no factory chosen, as a fresh process does.
  void SetUp() override { set_span_factory(nullptr); }
  // Clears the choice again for tests outside this fixture that run later in the same process.
  void TearDown() override { set_span_factory(nullptr); }
};

// The full sequence a traced provider runs for one successful generate.
void traced_generate(const GenerateRequest& request, const GenerateResponse& response) {
  // The parent is passed as a raw pointer that the request keeps alive. It may be null, in which
  // case the current context supplies the parent.
  auto span = create_gen_ai_span("openai", request.model, request.parent_context.get());
  // The returned flag says whether message content may be recorded. It is handed on to the finish
  // step, so that the request and the response follow one decision.
  bool capture = record_request_attributes(*span, request, false);
  finish_generate_span(*span, response, capture, "openai", 42);
}

GenerateRequest chat_request() {
  auto r = GenerateRequest::make("openai/gpt-4o").message(Message::user("hi"));
  // 0.5 has an exact float form, so widening it to double for the span attribute adds no rounding
  // error.
  r.config.temperature = 0.5f;
  r.config.max_tokens = 64;
  return r;
}

GenerateResponse chat_response() {
  GenerateResponse r;
  r.model = "gpt-4o-2024-08-06";
  r.text = "Hello";
  r.finish_reason = "stop";
  // These counts lead to the cost checked below: 1000 / 1e6 * 2.5 + 500 / 1e6 * 10 = 0.0075.
  r.usage = Usage{.input_tokens = 1000, .output_tokens = 500};
  return r;
}

TEST_F(OtelSpans, NothingIsRecordedOrInstalledBeforeSetUp) {
  // A precondition: a tracer provider left behind by another test would make the checks below
  // meaningless.
  ASSERT_EQ(telemetry::global_tracer_provider(), nullptr);
  traced_generate(chat_request(), chat_response());
  // The factory is installed on demand by a traced call, and with no provider set up that call
  // must leave the slot empty, so that a later set-up can still take effect.
  EXPECT_EQ(span_factory(), nullptr);

  // A factory chosen by the process is never replaced by the pipeline's.
  auto recording = std::make_shared<RecordingSpanFactory>();
  set_span_factory(recording);
  ScopedTracerProvider pipeline;
  traced_generate(chat_request(), chat_response());
  EXPECT_EQ(span_factory(), recording);
  EXPECT_EQ(recording->spans().size(), 1u);
  EXPECT_TRUE(pipeline.spans().empty());
}

TEST_F(OtelSpans, GenerateSpanAttributesKindScopeAndCost) {
  // Unsetting the variable leaves capture at its default, which is on. The two message attributes
  // in the expected list depend on this.
  ScopedEnv capture("KAVRO_LLM_CAPTURE_CONTENT", std::nullopt);
  ScopedTracerProvider pipeline;
  traced_generate(chat_request(), chat_response());
  // Nobody chose a factory here: the traced call found a provider and installed the adapter
  // itself.
  EXPECT_NE(std::dynamic_pointer_cast<OtelSpanFactory>(span_factory()), nullptr);

  auto spans = pipeline.spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  EXPECT_EQ(s.name, "chat openai/gpt-4o");
  EXPECT_EQ(s.kind, SpanKind::Client);
  EXPECT_EQ(s.scope_name, "kavro-sdk-core");
  EXPECT_EQ(s.status, StatusCode::Ok);
  EXPECT_FALSE(telemetry::is_valid(s.parent_span_id));
  EXPECT_GE(s.end_unix_nano, s.start_unix_nano);

  // Keys in the order set, each with the value type a collector must see.
  using V = telemetry::AttributeValue;
  // The order matters, because the comparison below goes by index. Token counts and the duration
  // are integers, while temperature and cost are doubles. The variant keeps those types apart, so
  // 64 stored as a double would not match.
  std::vector<std::pair<std::string, V>> expected = {
      {"gen_ai.operation.name", V(std::string("chat"))},
      {"gen_ai.provider.name", V(std::string("openai"))},
      {"gen_ai.request.model", V(std::string("openai/gpt-4o"))},
      {"gen_ai.request.temperature", V(0.5)},
      {"gen_ai.request.max_tokens", V(int64_t{64})},
      {"gen_ai.input.messages", V(std::string(R"([{"parts":[{"content":"hi","type":"text"}],"role":"user"}])"))},
      {"gen_ai.request.duration_ms", V(int64_t{42})},
      {"gen_ai.response.model", V(std::string("gpt-4o-2024-08-06"))},
      {"gen_ai.usage.input_tokens", V(int64_t{1000})},
      {"gen_ai.usage.output_tokens", V(int64_t{500})},
      {"gen_ai.response.finish_reasons", V(std::string(R"(["stop"])"))},
      {"gen_ai.output.messages",
       V(std::string(R"([{"parts":[{"content":"Hello","type":"text"}],"role":"assistant"}])"))},
      {"gen_ai.usage.cost", V(0.0075)},
      {"gen_ai.usage.cost.currency", V(std::string("USD"))},
  };
  // Equal sizes mean that an unexpected extra attribute fails the test, and they keep the indexing
  // in the loop within bounds.
  ASSERT_EQ(s.attributes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(s.attributes[i].key, expected[i].first);
    // Doubles are compared with a tolerance because the cost is a sum of rounded products. The
    // type is asserted first, since std::get throws when the variant holds something else.
    if (auto* d = std::get_if<double>(&expected[i].second)) {
      ASSERT_TRUE(std::holds_alternative<double>(s.attributes[i].value));
      EXPECT_NEAR(std::get<double>(s.attributes[i].value), *d, 1e-12);
    } else {
      EXPECT_EQ(s.attributes[i].value, expected[i].second);
    }
  }
}

TEST_F(OtelSpans, FailedAndStreamingCallsCloseTheSpan) {
  ScopedTracerProvider pipeline;
  auto request = chat_request();
  {
    auto span = create_gen_ai_span("openai_chat", request.model, nullptr);
    record_request_attributes(*span, request, true);
    // Finishing with an error also ends the span, and the error's full text becomes the status
    // message, with the status code 429 in it.
    finish_span_error(*span, SdkError::LmApi("openai", "rate limited", 429), 7);
    // Ending twice hands the span over once.
    span->end();
  }
  {
    auto span = create_gen_ai_span("openai_chat", request.model, nullptr);
    record_request_attributes(*span, request, true);
    // A streaming call can finish without a response object. The span then closes as Ok with an
    // empty message, and no response model is recorded.
    finish_span_ok(*span, 3);
    span->end();
  }
  auto spans = pipeline.spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].status, StatusCode::Error);
  EXPECT_EQ(spans[0].status_message, "LM API error (429): rate limited");
  EXPECT_EQ(spans[1].status, StatusCode::Ok);
  EXPECT_EQ(spans[1].status_message, "");
  for (const auto& s : spans) {
    EXPECT_EQ(telemetry::testing::str_attr(s.attributes, "gen_ai.provider.name"), "openai_chat");
    auto* streaming = telemetry::testing::find_attr(s.attributes, "llm.streaming");
    ASSERT_NE(streaming, nullptr);
    EXPECT_EQ(*streaming, telemetry::AttributeValue(true));
    EXPECT_EQ(telemetry::testing::find_attr(s.attributes, "gen_ai.response.model"), nullptr);
  }
}

// A parent context type the adapter does not know.
class ForeignParent final : public ParentContext {};

TEST_F(OtelSpans, ParentFromRequestElseCurrentContext) {
  ScopedTracerProvider pipeline;
  auto tracer = telemetry::global_tracer("test");
  // Both parents stay open until the end of the test. The pipeline lists ended spans, so they do
  // not show up among the five that are counted below.
  auto explicit_parent = tracer.start("agent", SpanKind::Internal, {});
  auto current_parent = tracer.start("current", SpanKind::Internal, {});

  auto with_parent = chat_request();
  with_parent.parent_context =
      std::make_shared<OtelParentContext>(telemetry::Context().with_span(explicit_parent));
  auto foreign = chat_request();
  foreign.parent_context = std::make_shared<ForeignParent>();
  {
    // Makes current_parent the current context for this block. Once the scope ends there is no
    // current span, which the root case after it relies on.
    telemetry::ContextScope scope(telemetry::Context().with_span(current_parent));
    traced_generate(with_parent, chat_response());  // the request's parent wins
    traced_generate(chat_request(), chat_response());
    traced_generate(foreign, chat_response());
  }
  traced_generate(chat_request(), chat_response());  // no parent at all: a root

  // A remote parent (as propagated from the platform) works the same way.
  telemetry::SpanContext remote;
  remote.trace_id = telemetry::random_trace_id();
  remote.span_id = telemetry::random_span_id();
  // 0x01 is the sampled flag of the W3C trace context.
  remote.trace_flags = 0x01;
  remote.remote = true;
  auto from_remote = chat_request();
  from_remote.parent_context =
      std::make_shared<OtelParentContext>(telemetry::Context().with_remote_span_context(remote));
  traced_generate(from_remote, chat_response());

  auto spans = pipeline.spans();
  // Three spans from inside the scope, one root and one with a remote parent, in the order in
  // which they ended. The cases table and the fixed indexes 3 and 4 depend on that order.
  ASSERT_EQ(spans.size(), 5u);
  const auto& p = explicit_parent->context();
  const auto& c = current_parent->context();
  struct Case {
    const char* what;
    telemetry::TraceId trace;
    telemetry::SpanId parent;
  } cases[] = {
      {"request parent", p.trace_id, p.span_id},
      {"current context", c.trace_id, c.span_id},
      {"foreign parent falls back to current", c.trace_id, c.span_id},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(spans[i].context.trace_id, cases[i].trace);
    EXPECT_EQ(spans[i].parent_span_id, cases[i].parent);
    EXPECT_EQ(spans[i].kind, SpanKind::Client);
  }
  EXPECT_FALSE(telemetry::is_valid(spans[3].parent_span_id));
  // A root has to start a trace of its own. Sharing an id with either parent would mean that a
  // context had leaked out of the scope.
  EXPECT_NE(spans[3].context.trace_id, p.trace_id);
  EXPECT_NE(spans[3].context.trace_id, c.trace_id);
  EXPECT_EQ(spans[4].context.trace_id, remote.trace_id);
  EXPECT_EQ(spans[4].parent_span_id, remote.span_id);
  explicit_parent->end();
  current_parent->end();
}

TEST_F(OtelSpans, ReplacedProviderIsFollowedAndRemovalStopsRecording) {
  std::vector<SpanData> first_spans;
  {
    ScopedTracerProvider first;
    traced_generate(chat_request(), chat_response());
    {
      // While both providers exist, the newer one receives the spans. The adapter was installed
      // under the first, so it must look up the provider for each span and not hold on to the one
      // it began with.
      ScopedTracerProvider second;
      traced_generate(chat_request(), chat_response());
      EXPECT_EQ(second.spans().size(), 1u);
    }
    // The spans are copied out because first is destroyed at the end of this block. The count of
    // one, checked afterwards, shows that the call made under second did not reach it.
    first_spans = first.spans();
  }
  EXPECT_EQ(first_spans.size(), 1u);
  // The adapter stays installed but, with no provider, records nothing.
  traced_generate(chat_request(), chat_response());
  EXPECT_NE(std::dynamic_pointer_cast<OtelSpanFactory>(span_factory()), nullptr);
}

}  // namespace
}  // namespace kavro::lm
