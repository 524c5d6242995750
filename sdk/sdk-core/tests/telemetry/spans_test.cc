/*
 * Checks how spans get their name, parent, attributes and status, for component, tool and log
 * spans. Most tests install a ScopedTracerProvider, create a span, end it, and read the finished
 * copy back through provider.spans(), which lists spans in the order they ended. Parents come from
 * a traceparent header in message metadata, from the current Context, or from nothing. The last
 * test runs with no provider and expects trace context to pass through unrecorded.
 */
#include "telemetry/spans.h"

#include <gtest/gtest.h>

#include "collecting_processor.h"
#include "telemetry/log_bridge.h"
#include "telemetry/log_span.h"
#include "telemetry/propagation.h"

namespace kavro::telemetry {
namespace {

using testing::find_attr;
using testing::str_attr;

// W3C form: version, 32 hex digits of trace id, 16 of parent span id, then flags, where 01 means
// sampled. Tests compare the two ids with literals, so a change here must be repeated there.
constexpr const char* kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(ExtractContext, TraceparentAndBaggage) {
  Metadata md{{"traceparent", kTraceparent}, {"baggage", "tenant=t1"}};
  Context ctx = extract_context_from_runtime_message(md);
  EXPECT_EQ(to_hex(ctx.span_context().trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_TRUE(ctx.span_context().remote);
  ASSERT_EQ(ctx.baggage().entries().size(), 1u);

  // The standard forbids an all-zero trace id, so the header yields an invalid span context
  // although its span id is good.
  Metadata zero{{"traceparent", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}};
  EXPECT_FALSE(extract_context_from_runtime_message(zero).span_context().is_valid());
}

TEST(ComponentSpan, AttributesInOrderWithMappedMetadataAndRemoteParent) {
  testing::ScopedTracerProvider provider;
  Metadata md{{"traceparent", kTraceparent}, {"baggage", "region=eu"}};
  Context parent = extract_context_from_runtime_message(md);
  Metadata meta{{"run_id", "r-meta"}};
  auto span = create_component_span("greet", "function", "my-app", "w-1", "r-1", parent, &meta);
  // Dropping the only reference ends the span; until then provider.spans() would not list it.
  span.reset();
  auto spans = provider.spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  EXPECT_EQ(s.name, "function.greet");
  EXPECT_EQ(s.kind, SpanKind::Server);
  EXPECT_EQ(to_hex(s.parent_span_id), "00f067aa0ba902b7");
  EXPECT_EQ(to_hex(s.context.trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");
  // Keys are compared as a list because order and duplicates matter. The run id argument "r-1" and
  // the metadata entry run_id "r-meta" both become kavro.run.id; the second is appended after the
  // baggage and does not replace the first.
  std::vector<std::string> keys;
  for (const auto& a : s.attributes) keys.push_back(a.key);
  // Identity cells are empty in this process (no set-up), so rows 9-11 are absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"component.name", "component.type", "service.name",
                                            "service.namespace", "kavro.app_name", "kavro.worker.id",
                                            "service.instance.id", "kavro.run.id", "baggage.region",
                                            "kavro.run.id"}));
  EXPECT_EQ(std::get<std::string>(s.attributes.back().value), "r-meta");
  EXPECT_EQ(str_attr(s.attributes, "service.name"), "kavro-worker");
}

TEST(ComponentSpan, NoParentUsesCurrentContextAndNoBaggage) {
  testing::ScopedTracerProvider provider;
  Baggage b;
  b.set("k", "v");
  // The explicit empty Context makes this span a root, whatever is current.
  auto outer = global_tracer("kavro-sdk-core").start("outer", SpanKind::Internal, {}, Context());
  {
    // With nullopt as parent, the child takes its trace from the context this scope makes current.
    // The baggage set on the same context must not turn into attributes, unlike baggage on a
    // parent passed explicitly.
    ContextScope scope(Context().with_span(outer).with_baggage(b));
    auto child = create_component_span("c", "task", "s", "", "r", std::nullopt, nullptr);
    EXPECT_EQ(child->context().trace_id, outer->context().trace_id);
  }
  outer->end();
  auto spans = provider.spans();
  ASSERT_EQ(spans.size(), 2u);
  // The child ends when the block drops it, before outer->end(), so it comes first in the list.
  EXPECT_EQ(spans[0].parent_span_id, spans[1].context.span_id);
  EXPECT_EQ(find_attr(spans[0].attributes, "baggage.k"), nullptr);
}

TEST(ComponentSpan, AttemptValuesTable) {
  struct Case {
    const char* value;
    std::optional<int64_t> number;
  };
  // The whole text must be a number with at most one sign: "+5" gives 5, while "+-1" and "3.0"
  // give nothing. INT64_MIN still fits, but a value beyond the int64 range gives nothing instead
  // of being clamped.
  const Case cases[] = {{"3", 3},        {"+5", 5},       {"-7", -7},
                        {"x", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                        {"3.0", std::nullopt}, {"99999999999999999999", std::nullopt},
                        {"-9223372036854775808", INT64_MIN}, {"+-1", std::nullopt}};
  testing::ScopedTracerProvider provider;
  for (const auto& c : cases) {
    EXPECT_EQ(parse_attempt(c.value), c.number) << c.value;
    Metadata meta{{"attempt", c.value}};
    create_component_span("n", "t", "s", "", "r", std::nullopt, &meta).reset();
    // Spans pile up across rows, so back() picks this row's. The attributes are held in a local
    // because the pointer from find_attr is read further down.
    const Attributes attrs = provider.spans().back().attributes;
    const AttributeValue* v = find_attr(attrs, "function.step_attempt");
    ASSERT_NE(v, nullptr);
    if (c.number) {
      EXPECT_EQ(std::get<int64_t>(*v), *c.number);
    } else {
      // Text that does not parse is kept as a string attribute, not dropped.
      EXPECT_EQ(std::get<std::string>(*v), c.value);
    }
  }
}

// Matching is case-sensitive: run_id is mapped, but Run_Id passes through unchanged, as do unknown
// keys.
TEST(ComponentSpan, MetadataKeyMapping) {
  EXPECT_EQ(metadata_attribute_key("customer_tenant_id"), "tenant.id");
  EXPECT_EQ(metadata_attribute_key("step_name"), "function.step_name");
  EXPECT_EQ(metadata_attribute_key("Run_Id"), "Run_Id");
  EXPECT_EQ(metadata_attribute_key("custom"), "custom");
}

TEST(Shorten, Table) {
  // The two-byte character fills bytes 5000 and 5001, so a cut at 5000 would split it. The cut
  // moves back to 4999 and the note counts 5002 - 4999 = 3 bytes removed.
  std::string two_byte_at_end = std::string(4999, 'a') + "\xC3\xA9" + "b";  // 5002 bytes
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(2000, 'x'), 2000, std::string(2000, 'x')},
      {std::string(2001, 'x'), 2000, std::string(2000, 'x') + "... [truncated 1 bytes]"},
      {two_byte_at_end, 5000, std::string(4999, 'a') + "... [truncated 3 bytes]"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten(c.text, c.limit), c.expected);
}

TEST(ToolSpan, AttributesTruncationAndOutcomes) {
  testing::ScopedTracerProvider provider;
  // An empty call id is still written as an attribute, whereas nullopt leaves it out. Arguments
  // are cut at 2000 bytes, so 2500 leaves a note of 500.
  auto ok = create_tool_execution_span("search", std::string(""), std::nullopt, std::string(2500, 'a'));
  record_tool_success(*ok, std::string(6000, 'r'));
  ok->end();
  auto bad = create_tool_execution_span("fetch", std::nullopt, std::string("desc"), std::nullopt);
  // Error text is kept whole in both the attribute and the status message, while a result of the
  // same 6000 bytes is cut at 5000.
  record_tool_error(*bad, std::string(6000, 'e'));
  bad->end();
  auto bare = create_tool_execution_span("noop", std::nullopt, std::nullopt, std::nullopt);
  record_tool_success(*bare, std::nullopt);
  bare->end();

  auto spans = provider.spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "execute_tool search");
  EXPECT_EQ(spans[0].kind, SpanKind::Internal);
  EXPECT_EQ(str_attr(spans[0].attributes, "gen_ai.operation.name"), "execute_tool");
  EXPECT_EQ(str_attr(spans[0].attributes, "gen_ai.tool.call.id"), "");
  EXPECT_EQ(str_attr(spans[0].attributes, "gen_ai.tool.arguments"),
            std::string(2000, 'a') + "... [truncated 500 bytes]");
  EXPECT_EQ(str_attr(spans[0].attributes, "gen_ai.tool.result"),
            std::string(5000, 'r') + "... [truncated 1000 bytes]");
  EXPECT_EQ(spans[0].status, StatusCode::Ok);

  EXPECT_EQ(find_attr(spans[1].attributes, "gen_ai.tool.call.id"), nullptr);
  EXPECT_EQ(str_attr(spans[1].attributes, "gen_ai.tool.error"), std::string(6000, 'e'));
  EXPECT_EQ(spans[1].status, StatusCode::Error);
  EXPECT_EQ(spans[1].status_message, std::string(6000, 'e'));

  EXPECT_EQ(str_attr(spans[2].attributes, "gen_ai.tool.status"), "success");
  EXPECT_EQ(find_attr(spans[2].attributes, "gen_ai.tool.result"), nullptr);
}

TEST(LogSpan, BecomesTelemetrySpanWithExplicitParentAndStampsLogRecords) {
  testing::ScopedTracerProvider provider;
  Context parent = extract_context_from_runtime_message(Metadata{{"traceparent", kTraceparent}});
  LogRecord record;
  {
    LogSpan span("python_component_execution", {{"kavro.run.id", "r-5"}});
    span.set_parent(parent);
    // Declared after span, so the guard is destroyed first: the span stops being current before it
    // is itself destroyed and shows up in provider.spans().
    auto entered = span.enter();
    log::Event e;
    e.level = log::Level::Info;
    e.message = "inside";
    // The record has to be built while the span is entered, since it takes its trace and span ids
    // from there and the event carries none.
    record = to_log_record(e);
  }
  auto spans = provider.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "python_component_execution");
  EXPECT_EQ(to_hex(spans[0].parent_span_id), "00f067aa0ba902b7");
  EXPECT_EQ(str_attr(spans[0].attributes, "kavro.run.id"), "r-5");
  EXPECT_EQ(record.trace_id, spans[0].context.trace_id);
  EXPECT_EQ(record.span_id, spans[0].context.span_id);
  // 9 is the OpenTelemetry severity number for INFO.
  EXPECT_EQ(record.severity_number, 9);
  EXPECT_EQ(record.severity_text, "INFO");
  EXPECT_FALSE(Context::current().span_context().is_valid());
}

// Without telemetry set up a dispatch still hands its caller's trace context on:
// the spans it makes record nothing but carry their parent's context.
TEST(Spans, WithoutProviderRecordNothingAndCarryTheParent) {
  // Needs a process where no provider is installed at this point, so one left behind by an earlier
  // test stops this test here.
  ASSERT_EQ(global_tracer_provider(), nullptr);
  Context parent = extract_context_from_runtime_message(Metadata{{"traceparent", kTraceparent}});

  auto component = create_component_span("greet", "function", "my-app", "w-1", "r-1", parent, nullptr);
  EXPECT_FALSE(component->is_recording());
  EXPECT_EQ(to_hex(component->context().trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");
  // No new span id is made: the component reports the parent's own id, so whatever is created
  // below it still links to the remote caller.
  EXPECT_EQ(to_hex(component->context().span_id), "00f067aa0ba902b7");
  // With neither an explicit parent nor a current span there is nothing to carry, and the context
  // is invalid.
  EXPECT_FALSE(create_component_span("c", "task", "s", "", "r", std::nullopt, nullptr)->context().is_valid());

  LogSpan span("python_component_execution", {{"kavro.run.id", "r-5"}});
  span.set_parent(parent.with_span(component));
  {
    auto entered = span.enter();
    EXPECT_EQ(to_hex(Context::current().span_context().trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");
    // Log spans are tracked even without a provider, so log output can still show their fields.
    auto views = entered_log_spans();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].fields.size(), 1u);
    EXPECT_EQ(views[0].fields[0].value, "r-5");
  }
  EXPECT_FALSE(span.telemetry_span()->is_recording());
  EXPECT_FALSE(Context::current().span_context().is_valid());
}

}  // namespace
}  // namespace kavro::telemetry
