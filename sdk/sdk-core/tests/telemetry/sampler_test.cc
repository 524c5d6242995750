#include <gtest/gtest.h>

#include "collecting_processor.h"
#include "telemetry/tracer.h"

namespace kavro::telemetry {
namespace {

SpanContext ctx(bool valid, bool sampled) {
  SpanContext c;
  if (valid) {
    c.trace_id = random_trace_id();
    c.span_id = random_span_id();
  }
  c.trace_flags = sampled ? 1 : 0;
  return c;
}

TEST(Sampler, ParentBasedAlwaysOn) {
  EXPECT_TRUE(should_sample(ctx(false, false)));  // root
  EXPECT_TRUE(should_sample(ctx(true, true)));
  EXPECT_FALSE(should_sample(ctx(true, false)));
}

TEST(Tracer, ChildrenInheritTraceAndFollowParentSampling) {
  testing::ScopedTracerProvider provider;
  Tracer tracer = global_tracer("kavro-sdk-core");

  auto root = tracer.start("root", SpanKind::Server, {}, Context());
  ASSERT_TRUE(root->is_recording());
  auto child = tracer.start("child", SpanKind::Internal, {}, Context().with_span(root));
  EXPECT_EQ(child->context().trace_id, root->context().trace_id);

  SpanContext unsampled = ctx(true, false);
  auto dropped = tracer.start("dropped", SpanKind::Internal, {},
                              Context().with_remote_span_context(unsampled));
  EXPECT_FALSE(dropped->is_recording());
  EXPECT_EQ(dropped->context().trace_id, unsampled.trace_id);
  EXPECT_NE(dropped->context().span_id, unsampled.span_id);

  child->end();
  root.reset();  // the last holder's release ends the span
  dropped->end();
  auto spans = provider.spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "child");
  EXPECT_EQ(spans[0].parent_span_id, spans[1].context.span_id);
  EXPECT_EQ(spans[1].name, "root");
  EXPECT_FALSE(is_valid(spans[1].parent_span_id));
  EXPECT_EQ(spans[1].scope_name, "kavro-sdk-core");
}

TEST(Tracer, NoProviderGivesNonRecordingSpansCarryingParent) {
  auto saved = global_tracer_provider();
  set_global_tracer_provider(nullptr);
  SpanContext parent = ctx(true, true);
  auto span = global_tracer("x").start("s", SpanKind::Internal, {}, Context().with_remote_span_context(parent));
  EXPECT_FALSE(span->is_recording());
  EXPECT_EQ(span->context().span_id, parent.span_id);
  EXPECT_FALSE(global_tracer("x").start("s", SpanKind::Internal, {}, Context())->context().is_valid());
  set_global_tracer_provider(saved);
}

TEST(Span, StatusRulesAndSingleEnd) {
  testing::ScopedTracerProvider provider;
  auto span = global_tracer("t").start("s", SpanKind::Internal, {kv("a", "1"), kv("a", "2")}, Context());
  span->set_status(StatusCode::Error, "boom");
  span->set_status(StatusCode::Unset);
  span->add_event("e", {KeyValue{"n", AttributeValue(int64_t{3})}});
  span->set_status(StatusCode::Ok, "ignored");
  span->set_status(StatusCode::Error, "too late");  // Ok is final
  span->end();
  span->end();
  auto spans = provider.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status, StatusCode::Ok);
  EXPECT_EQ(spans[0].status_message, "");
  EXPECT_EQ(spans[0].attributes.size(), 2u);  // repeated keys at start are kept as given
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0].name, "e");
}

TEST(ContextScope, RestoresPreviousContext) {
  SpanContext a = ctx(true, true);
  EXPECT_FALSE(Context::current().span_context().is_valid());
  {
    ContextScope scope(Context().with_remote_span_context(a));
    EXPECT_EQ(Context::current().span_context().span_id, a.span_id);
    {
      ContextScope inner{Context()};
      EXPECT_FALSE(Context::current().span_context().is_valid());
    }
    EXPECT_EQ(Context::current().span_context().span_id, a.span_id);
  }
  EXPECT_FALSE(Context::current().span_context().is_valid());
}

}  // namespace
}  // namespace kavro::telemetry
