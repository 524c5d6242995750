// The dispatch bridge with a scripted handler in place of Python: routing,
// replies, the component span's attributes, and the payload preview.
#include "worker_binding/dispatch.h"

#include <mutex>

#include <gtest/gtest.h>

#include "telemetry/propagation.h"
#include "telemetry/tracer.h"

namespace kavro::worker_binding {
namespace {

using api::v1::RuntimeMessage;
using api::v1::ServiceMessage;

// Drives handle_runtime_message with a C++ handler whose answer each test scripts. A message goes
// in through the fixture's handle(), the scripted handler records the request and returns a chosen
// result, and the final reply comes back as the outcome while earlier ones land on the channel
// that sent() drains. Finished spans go to one recorder, which is installed as the global tracer's
// processor once for the whole suite, so spans from earlier tests stay visible to later ones.
class Recorder final : public telemetry::SpanProcessor {
 public:
  void on_end(telemetry::SpanData span) override {
    std::lock_guard lk(m);
    spans.push_back(std::move(span));
  }
  bool force_flush(std::chrono::milliseconds) override { return true; }
  void shutdown(std::chrono::milliseconds) override {}
  // Returns a copy of the first span with this name, which stays valid after the lock is released
  // and the vector grows. Since the recorder is shared, tests that look up a span need a component
  // name whose first use is their own, such as "failing" or "invalid".
  std::optional<telemetry::SpanData> find(std::string_view name) {
    std::lock_guard lk(m);
    for (auto& s : spans) {
      if (s.name == name) return s;
    }
    return std::nullopt;
  }
  std::mutex m;
  std::vector<telemetry::SpanData> spans;
};

// The pointer leads into the given span, so it is good only while that span lives. An absent key
// gives nullptr, which one test uses to show that an attribute was not set.
const telemetry::AttributeValue* attr(const telemetry::SpanData& s, std::string_view key) {
  for (const auto& kv : s.attributes) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

class Scripted final : public PythonHandler {
 public:
  std::function<Result<HandlerReturn>(const ExecuteRequest&)> fn;
  std::vector<ExecuteRequest> requests;
  std::vector<Metadata> headers;
  rt::Task<Result<HandlerReturn>> call(ExecuteRequest request, Metadata trace_headers, const CallSpans&,
                                       worker::DispatchCancelRef) override {
    // The script runs before the request is moved into the record; the other way round it would
    // see an emptied request.
    auto r = fn(request);
    requests.push_back(std::move(request));
    headers.push_back(std::move(trace_headers));
    co_return r;
  }
};

struct Bridge : ::testing::Test {
  // The tracer provider and the propagator are global to the process, so they are set once for the
  // suite and not for each test.
  static void SetUpTestSuite() {
    recorder = std::make_shared<Recorder>();
    telemetry::set_global_tracer_provider(
        std::make_shared<telemetry::TracerProvider>(telemetry::Resource(), recorder));
    telemetry::install_global_propagator();
  }
  static inline std::shared_ptr<Recorder> recorder;

  std::shared_ptr<Scripted> handler = std::make_shared<Scripted>();
  bool handler_set = true;
  std::shared_ptr<EntitySlot> entity = std::make_shared<EntitySlot>();
  // Unbounded, because handle() blocks the test's thread until the bridge is done and nobody reads
  // meanwhile. A bounded channel could leave a long sequence waiting for space.
  std::pair<rt::Sender<ServiceMessage>, rt::Receiver<ServiceMessage>> channel = rt::unbounded_channel<ServiceMessage>();

  BridgeSlots slots() {
    BridgeSlots s;
    // The handler is looked up through this call for each message, so changing `handler_set`
    // between two messages takes effect on the next one.
    s.take_handler = [this]() -> std::expected<std::shared_ptr<PythonHandler>, std::string> {
      if (!handler_set) return std::unexpected(std::string("No message handler set"));
      return handler;
    };
    s.entity_state_manager = entity;
    return s;
  }
  // Runs one message to its end and strips the runtime's own layer. What remains has two: whether
  // handling succeeded, and whether there is a reply to send.
  worker::HandlerOutcome handle(RuntimeMessage m) {
    auto r = rt::block_on(handle_runtime_message(std::move(m), channel.first, slots()));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::vector<ServiceMessage> sent() {
    std::vector<ServiceMessage> out;
    while (auto m = channel.second.try_recv()) {
      if (!*m) break;
      out.push_back(std::move(**m));
    }
    return out;
  }
};

// The fixed traceparent gives the tests known trace and span ids to compare with, and project_id
// supplies the tenant.
RuntimeMessage dispatch(std::string id, std::string component = "greet", int type = 1) {
  RuntimeMessage m;
  m.set_worker_id("w-1");
  auto* d = m.mutable_dispatch_component();
  d->set_invocation_id(std::move(id));
  d->set_component_name(std::move(component));
  d->set_service_name("svc");
  d->set_component_type(type);
  d->set_input_data("in");
  (*d->mutable_metadata())["traceparent"] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  (*d->mutable_metadata())["project_id"] = "proj";
  return m;
}

ExecuteResponse ok(std::string id, std::string out) {
  return ExecuteResponse{.invocation_id = std::move(id), .success = true, .output_data = std::move(out)};
}

TEST_F(Bridge, OneResponseBecomesTheReplyWithSpanAttributes) {
  handler->fn = [](const ExecuteRequest& r) -> Result<HandlerReturn> {
    return HandlerReturn{HandlerReturn::Kind::One, {ok(r.invocation_id, "out")}, {}};
  };
  // Component type 42 is handled as "function", the same label the default type 1 gets, so an
  // unfamiliar number does not fail the dispatch.
  auto outcome = handle(dispatch("run-1", "greet", 42));
  ASSERT_TRUE(outcome && *outcome);
  const auto& reply = **outcome;
  EXPECT_EQ(reply.worker_id(), "w-1");
  EXPECT_TRUE(reply.metadata().empty());
  EXPECT_EQ(reply.dispatch_component_response().output_data(), "out");

  ASSERT_EQ(handler->requests.size(), 1u);
  const auto& req = handler->requests[0];
  EXPECT_EQ(req.component_type, "function");
  ASSERT_TRUE(req.runtime_context);
  EXPECT_EQ(req.runtime_context->tenant_id, "proj");
  EXPECT_EQ(req.runtime_context->trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  // The runtime context keeps the caller's span id as it arrived, while the request's traceparent
  // checked below names a new span.
  EXPECT_EQ(req.runtime_context->span_id, "00f067aa0ba902b7");
  // The request carries the component span; the headers a span below it.
  const std::string& tp = req.metadata.at("traceparent");
  // A traceparent is a two-digit version, a dash, 32 digits of trace id, a dash and 16 digits of
  // span id. The trace id therefore starts at 3 and the span id at 36; the first must match the
  // caller's and the second must not.
  EXPECT_EQ(tp.substr(3, 32), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_NE(tp.substr(36, 16), "00f067aa0ba902b7");
  EXPECT_NE(handler->headers[0].at("traceparent"), tp);

  auto span = recorder->find("function.greet");
  ASSERT_TRUE(span);
  EXPECT_EQ(std::get<std::string>(*attr(*span, "input.data")), "in");
  EXPECT_EQ(std::get<int64_t>(*attr(*span, "input.size_bytes")), 2);
  EXPECT_EQ(std::get<std::string>(*attr(*span, "function.status")), "success");
  // Sizes count bytes of the payload: 3 for "out" here and 2 for "in" above.
  EXPECT_EQ(std::get<int64_t>(*attr(*span, "function.output_size")), 3);
  EXPECT_EQ(span->status, telemetry::StatusCode::Ok);
}

TEST_F(Bridge, FailedResponseRecordsErrorAndStack) {
  handler->fn = [](const ExecuteRequest& r) -> Result<HandlerReturn> {
    ExecuteResponse resp{.invocation_id = r.invocation_id, .success = false};
    resp.metadata["stack_trace"] = "trace";
    return HandlerReturn{HandlerReturn::Kind::One, {resp}, {}};
  };
  auto outcome = handle(dispatch("run-2", "failing"));
  // A response with success = false is still a reply to deliver. Only the span is marked as
  // failed; the bridge itself reports no error.
  ASSERT_TRUE(outcome && *outcome);
  auto span = recorder->find("function.failing");
  ASSERT_TRUE(span);
  // The response has no error message, so the span gets this fallback text in its place.
  EXPECT_EQ(std::get<std::string>(*attr(*span, "function.error")), "Unknown error");
  EXPECT_EQ(std::get<std::string>(*attr(*span, "exception.stacktrace")), "trace");
  EXPECT_EQ(attr(*span, "exception.type"), nullptr);
  EXPECT_EQ(span->status, telemetry::StatusCode::Error);
}

// The last of a sequence is the outcome, which the pool sends after the
// others: the order holds, and the pool sees the invocation's final reply.
TEST_F(Bridge, SequencesKeepTheirOrderWithTheLastAsTheOutcome) {
  handler->fn = [](const ExecuteRequest& r) -> Result<HandlerReturn> {
    return HandlerReturn{HandlerReturn::Kind::Sequence,
                         {ok(r.invocation_id, "1"), ok(r.invocation_id, "2"), ok(r.invocation_id, "3")}, {}};
  };
  auto outcome = handle(dispatch("run-3"));
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((**outcome).dispatch_component_response().output_data(), "3");
  auto out = sent();
  // Two of the three responses went out on the channel during handling. The third is the outcome
  // and must not appear here too, or it would be sent twice.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dispatch_component_response().output_data(), "1");
  EXPECT_EQ(out[1].dispatch_component_response().output_data(), "2");

  handler->fn = [](const ExecuteRequest&) -> Result<HandlerReturn> {
    return HandlerReturn{HandlerReturn::Kind::Sequence, {}, {}};
  };
  outcome = handle(dispatch("run-3b"));
  ASSERT_TRUE(outcome);
  // An empty sequence is a success with nothing to send, unlike a result that cannot be converted,
  // which is an error.
  EXPECT_FALSE(*outcome);
}

TEST_F(Bridge, InvalidResultAndHandlerFailures) {
  handler->fn = [](const ExecuteRequest&) -> Result<HandlerReturn> {
    return HandlerReturn{HandlerReturn::Kind::Invalid, {}, "'str' object cannot be converted"};
  };
  auto outcome = handle(dispatch("run-4", "invalid"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "Other error: Failed to extract Python response: 'str' object cannot be converted");
  auto span = recorder->find("function.invalid");
  ASSERT_TRUE(span);
  // The call returned, but its result was unusable, so the span must end as an error even though
  // no reply exists.
  EXPECT_EQ(std::get<std::string>(*attr(*span, "function.status")), "error");

  handler->fn = [](const ExecuteRequest&) -> Result<HandlerReturn> {
    return std::unexpected(SdkError::Other("Python async execution failed: ValueError: boom"));
  };
  outcome = handle(dispatch("run-5"));
  ASSERT_FALSE(outcome);
  // Neither failure left a partial message on the channel; the error outcome is the sole report.
  EXPECT_TRUE(sent().empty());
}

TEST_F(Bridge, RoutingOfOtherMessages) {
  RuntimeMessage health;
  health.mutable_health_response();
  auto r = handle(health);
  EXPECT_TRUE(r && !*r);

  RuntimeMessage ack;
  ack.mutable_checkpoint_ack();
  r = handle(ack);
  EXPECT_TRUE(r && !*r);
  // Both messages succeed without a reply, and the handler was not called for either.
  EXPECT_TRUE(handler->requests.empty());

  // No handler: every message fails, a runtime-service answer included.
  handler_set = false;
  RuntimeMessage answer;
  answer.mutable_runtime_service_response()->set_request_id("x");
  r = handle(answer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Other error: No message handler set");
}

TEST_F(Bridge, RuntimeServiceAnswersReachTheManagerAndItsSenderIsRefreshed) {
  // The slot receives a copy of this manager, yet the answer handled through the slot completes
  // the call made on `mgr`, so copies must share their pending requests and their sender.
  EntityStateManager mgr("t", std::chrono::seconds(5));
  rt::block_on([](std::shared_ptr<EntitySlot> slot, EntityStateManager m) -> rt::Task<void> {
    auto g = co_await slot->mutex().lock();
    slot->get() = std::move(m);
  }(entity, mgr));
  // The manager sends through the sender the bridge installed for the first
  // message; the request starts only once that message has been handled.
  RuntimeMessage health;
  health.mutable_health_response();
  handle(health);
  // Spawned because the call waits for an answer that this same thread supplies further down;
  // blocking on it here would never end.
  auto pending = rt::spawn(mgr.create_session("s", "c", "chat"));
  ServiceMessage request;
  // Polls for up to about 2 s (200 x 10 ms), since the spawned task sends its request at a time
  // the test does not control.
  for (int i = 0; i < 200; ++i) {
    auto out = sent();
    if (!out.empty()) {
      request = out[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(request.has_runtime_service_request()) << "no request went out";
  RuntimeMessage answer;
  auto* resp = answer.mutable_runtime_service_response();
  // The answer must carry the id of the request just captured, as that is how it finds the waiting
  // call.
  resp->set_request_id(request.runtime_service_request().request_id());
  resp->set_success(true);
  resp->mutable_session_create()->set_session_id("srv");
  handle(answer);
  auto result = pending.blocking_join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, "srv");
}

TEST(SpanPreview, LimitParsingAndTruncation) {
  struct Case {
    std::optional<std::string_view> value;
    std::size_t want;
  };
  // A leading plus and a plain 0 are accepted. Blanks, a minus sign, a lone plus and 2^64, one
  // more than a 64-bit size can hold, fall back to 8192 and are not clamped or partly read.
  for (auto c : {Case{std::nullopt, 8192}, Case{"+100", 100}, Case{"0", 0}, Case{" 100", 8192}, Case{"-1", 8192},
                 Case{"", 8192}, Case{"+", 8192}, Case{"18446744073709551616", 8192}}) {
    EXPECT_EQ(parse_span_payload_limit(c.value), c.want) << (c.value ? *c.value : "unset");
  }
  std::string exact(8192, 'a');
  EXPECT_EQ(span_payload_preview(exact, 8192), std::make_pair(exact, false));
  // Exactly 8192 bytes pass unchanged, and one more triggers the cut. The marker is added after
  // the kept bytes, so the preview may be longer than the limit, and it gives the size before the
  // cut.
  auto [text, cut] = span_payload_preview(exact + "b", 8192);
  EXPECT_TRUE(cut);
  EXPECT_EQ(text, exact + "...[truncated, original_bytes=8193]");
  // A limit inside a two-byte character leaves a replacement character.
  auto [mb, mb_cut] = span_payload_preview("a\xc3\xa9z", 2);
  // The input has 4 bytes: "a", the two bytes of the accented letter, and "z". A limit of 2 splits
  // that letter, and its leftover first byte becomes the three-byte replacement character, so the
  // preview stays valid UTF-8.
  EXPECT_EQ(mb, "a\xef\xbf\xbd...[truncated, original_bytes=4]");
  EXPECT_EQ(span_payload_preview("abc", 0).first, "...[truncated, original_bytes=3]");
  EXPECT_EQ(span_payload_preview("", 0), std::make_pair(std::string(), false));
}

}  // namespace
}  // namespace kavro::worker_binding
