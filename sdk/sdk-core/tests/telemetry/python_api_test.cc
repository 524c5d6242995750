#include "telemetry/python_api.h"

#include <gtest/gtest.h>

#include "collecting_processor.h"
#include "telemetry/telemetry.h"

namespace kavro::telemetry {
namespace {

using testing::str_attr;

TEST(PythonSpan, ExplicitParentIds) {
  testing::ScopedTracerProvider provider;
  RuntimeContextInfo var{"svc-var", std::nullopt, "run-var"};
  PythonSpanRequest req;
  req.name = "step";
  req.component_type = "task";
  req.from_contextvar = var;
  req.parent_trace_id = "4BF92F3577B34DA6A3CE929D0E0E4736";
  req.parent_span_id = "00F067AA0BA902B7";
  PythonSpan s = create_python_span(req);
  EXPECT_EQ(s.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(s.span_id.size(), 16u);
  EXPECT_EQ(s.parent_span_id, "00F067AA0BA902B7");  // as passed
  s.span.reset();
  auto spans = provider.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(to_hex(spans[0].parent_span_id), "00f067aa0ba902b7");
  EXPECT_EQ(str_attr(spans[0].attributes, "kavro.app_name"), "");  // context variable not used
  EXPECT_EQ(str_attr(spans[0].attributes, "kavro.run.id"), "");
}

TEST(PythonSpan, ZeroOrPartialIdsFallBack) {
  testing::ScopedTracerProvider provider;
  SpanContext rc;
  rc.trace_id = random_trace_id();
  rc.span_id = random_span_id();
  rc.trace_flags = 1;
  RuntimeContextInfo ctx{"svc", Context().with_remote_span_context(rc), "run-1"};

  PythonSpanRequest zeros{.name = "a", .component_type = "t", .runtime_context = ctx,
                          .parent_trace_id = "0", .parent_span_id = "0"};
  PythonSpan z = create_python_span(zeros);
  EXPECT_EQ(z.parent_span_id, "0");
  EXPECT_EQ(z.trace_id, to_hex(rc.trace_id));  // fell back to the runtime context's parent

  PythonSpanRequest only_trace{.name = "b", .component_type = "t",
                               .parent_trace_id = "4bf92f3577b34da6a3ce929d0e0e4736"};
  PythonSpan o = create_python_span(only_trace);
  EXPECT_FALSE(o.parent_span_id.has_value());

  PythonSpanRequest with_ctx{.name = "c", .component_type = "t", .runtime_context = ctx};
  EXPECT_EQ(create_python_span(with_ctx).parent_span_id, to_hex(rc.span_id));
}

TEST(PythonSpan, EndAndExitRules) {
  testing::ScopedTracerProvider provider;
  struct Case {
    std::optional<std::string> status;
    StatusCode expected;
  };
  const Case cases[] = {{std::nullopt, StatusCode::Ok}, {"ERROR", StatusCode::Error},
                        {"eRRor", StatusCode::Error},   {"error ", StatusCode::Ok},
                        {"fine", StatusCode::Ok}};
  for (const auto& c : cases) {
    SpanSlot slot(create_python_span({.name = "x", .component_type = "t"}).span);
    slot.finish([&](Span& s) { set_end_status(s, c.status); });
    slot.finish([&](Span& s) { ADD_FAILURE() << "second end must do nothing"; });
    EXPECT_FALSE(slot.with([](Span&) {}));
    EXPECT_EQ(provider.spans().back().status, c.expected);
  }

  EXPECT_EQ(classify_exit(false, std::nullopt), ExitKind::Normal);
  EXPECT_EQ(classify_exit(true, "WaitingForUserInputException"), ExitKind::Pause);
  EXPECT_EQ(classify_exit(true, "SubWaitingForUserInputException"), ExitKind::Error);
  EXPECT_EQ(classify_exit(true, std::nullopt), ExitKind::Error);

  auto paused = create_python_span({.name = "p", .component_type = "t"}).span;
  apply_span_exit(*paused, ExitKind::Pause, "Which colour?");
  paused->end();
  auto p = provider.spans().back();
  EXPECT_EQ(std::get<bool>(*testing::find_attr(p.attributes, "hitl.pause")), true);
  EXPECT_EQ(str_attr(p.attributes, "hitl.question"), "Which colour?");
  EXPECT_EQ(p.status, StatusCode::Ok);

  auto tool = create_tool_execution_span("t", std::nullopt, std::nullopt, std::nullopt);
  apply_tool_span_exit(*tool, ExitKind::Normal, "");
  tool->end();
  EXPECT_EQ(provider.spans().back().status, StatusCode::Unset);
}

TEST(PythonLog, LevelTable) {
  struct Case {
    const char* level;
    log::Level expected;
    const char* message;
  };
  const Case cases[] = {
      {"debug", log::Level::Debug, "m"},      {"INFO", log::Level::Info, "m"},
      {"warning", log::Level::Warn, "m"},     {"Warn", log::Level::Warn, "m"},
      {"error", log::Level::Error, "m"},      {"critical", log::Level::Error, "[CRITICAL] m"},
      {"notice", log::Level::Info, "[notice] m"},
  };
  for (const auto& c : cases) {
    PythonLogRecord r{.level = c.level, .message = "m"};
    log::Event e = python_log_event(r);
    EXPECT_EQ(e.level, c.expected) << c.level;
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.target, "kavro_sdk_python");
  }
}

TEST(PythonLog, FieldsAndPayload) {
  PythonLogRecord r{.level = "info", .message = "hello", .target = "app", .module_path = "app.mod",
                    .filename = "mod.py", .line = 12, .run_id = "r-1", .is_streaming = true,
                    .tenant_id = "t-1",
                    .attributes = std::vector<std::pair<std::string, std::string>>{{"z", "1"}, {"a", "2"}}};
  log::Event e = python_log_event(r);
  std::vector<std::string> keys;
  for (const auto& f : e.fields) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"log_source", "python_module", "python_filename", "python_line",
                                            "python_target", "run_id", "tenant_id", "log_attributes"}));
  EXPECT_EQ(streaming_log_payload(r),
            R"({"attributes":{"a":"2","z":"1"},"body":"hello","deployment_id":null,"severity":"info","tenant_id":"t-1"})");
  EXPECT_TRUE(wants_streaming(r));

  PythonLogRecord empty_attrs{.level = "INFO", .message = "m",
                              .attributes = std::vector<std::pair<std::string, std::string>>{}};
  EXPECT_EQ(python_log_event(empty_attrs).fields.back().value, "{}");
  PythonLogRecord none{.level = "INFO", .message = "m", .is_streaming = true};
  EXPECT_FALSE(wants_streaming(none));
  EXPECT_EQ(streaming_log_payload(none),
            R"({"attributes":null,"body":"m","deployment_id":null,"severity":"INFO","tenant_id":null})");
}

TEST(PythonLog, TraceIdsMustDecodeToExactSizes) {
  PythonLogRecord ok{.level = "info", .message = "m",
                     .trace_id = "4BF92F3577B34DA6A3CE929D0E0E4736", .span_id = "00f067aa0ba902b7"};
  auto ctx = python_log_span_context(ok);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->sampled());
  EXPECT_FALSE(ctx->remote);
  PythonLogRecord short_span = ok;
  short_span.span_id = "00f067aa0ba902b";
  EXPECT_FALSE(python_log_span_context(short_span));
  PythonLogRecord non_hex = ok;
  non_hex.trace_id = "4bf92f3577b34da6a3ce929d0e0e47zz";
  EXPECT_FALSE(python_log_span_context(non_hex));
}

TEST(MemoryKind, Table) {
  EXPECT_EQ(memory_kind("rss_bytes"), "rss");
  EXPECT_EQ(memory_kind("rss"), "rss");
  EXPECT_EQ(memory_kind("_bytes"), "");
  EXPECT_EQ(memory_kind("heap_bytes_bytes"), "heap_bytes");
}

}  // namespace
}  // namespace kavro::telemetry

namespace kavro::telemetry {
namespace {

// Sees every event with the thread's context at the moment of the event.
class CapturingLayer : public log::Layer {
 public:
  bool enabled(log::Level, std::string_view target) const override {
    return target == "kavro_sdk_python";
  }
  void on_event(const log::Event& e) override {
    events.push_back(e);
    contexts.push_back(Context::current().span_context());
  }
  log::Level max_level() const override { return log::Level::Trace; }
  std::vector<log::Event> events;
  std::vector<SpanContext> contexts;
};

TEST(PythonLog, AttachesRecordContextOnlyForTheCall) {
  auto layer = std::make_shared<CapturingLayer>();
  log::add_layer(layer);
  log_from_python({.level = "info", .message = "with ids",
                   .trace_id = "4bf92f3577b34da6a3ce929d0e0e4736", .span_id = "00f067aa0ba902b7"});
  log_from_python({.level = "info", .message = "bad ids",
                   .trace_id = "4bf92f3577b34da6a3ce929d0e0e4736", .span_id = "00f067aa0ba902b"});
  log::remove_layer(layer.get());
  ASSERT_EQ(layer->events.size(), 2u);
  EXPECT_EQ(to_hex(layer->contexts[0].span_id), "00f067aa0ba902b7");
  EXPECT_FALSE(layer->contexts[1].is_valid());  // undecodable ids: event still emitted
  EXPECT_FALSE(Context::current().span_context().is_valid());
}

TEST(Shutdown, WithoutSetUpSignalsAtOnceAndWarnsNothing) {
  ::testing::internal::CaptureStderr();
  shutdown_telemetry();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kavro::telemetry
