#include "telemetry/propagation.h"

#include <gtest/gtest.h>

#include "telemetry/span.h"

namespace kavro::telemetry {
namespace {

constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kSpan = "00f067aa0ba902b7";

TEST(Traceparent, ParseTable) {
  struct Case {
    std::string header;
    bool valid;
    bool sampled;
  };
  const std::string good = std::string("00-") + kTrace + "-" + kSpan;
  const Case cases[] = {
      {good + "-01", true, true},
      {good + "-00", true, false},
      {"  " + good + "-01 ", true, true},                       // surrounding blanks tolerated
      {std::string("cc-") + kTrace + "-" + kSpan + "-01-extra", true, true},  // future version
      {good + "-01-extra", false, false},                       // version 00 has exactly four fields
      {std::string("ff-") + kTrace + "-" + kSpan + "-01", false, false},
      {std::string("00-00000000000000000000000000000000-") + kSpan + "-01", false, false},
      {std::string("00-") + kTrace + "-0000000000000000-01", false, false},
      {std::string("00-4BF92F3577B34DA6A3CE929D0E0E4736-") + kSpan + "-01", false, false},
      {std::string("00-") + kTrace + "-" + kSpan + "-0x", false, false},
      {std::string("00-") + kTrace + "_" + kSpan + "-01", false, false},
      {std::string("00-") + std::string(kTrace).substr(1) + "-" + kSpan + "-01", false, false},
      {"", false, false},
      {"garbage", false, false},
  };
  for (const auto& c : cases) {
    auto ctx = parse_traceparent(c.header);
    EXPECT_EQ(ctx.has_value(), c.valid) << c.header;
    if (ctx && c.valid) {
      EXPECT_EQ(to_hex(ctx->trace_id), kTrace);
      EXPECT_EQ(to_hex(ctx->span_id), kSpan);
      EXPECT_EQ(ctx->sampled(), c.sampled) << c.header;
      EXPECT_TRUE(ctx->remote);
    }
  }
}

TEST(Traceparent, FormatRoundTrips) {
  // Only the sampled bit is written; the ids keep their leading zeros.
  struct Case {
    const char* trace;
    const char* span;
    uint8_t flags;
    const char* want_flags;
  };
  const Case cases[] = {
      {kTrace, kSpan, 1, "01"},
      {kTrace, kSpan, 0, "00"},
      {kTrace, kSpan, 0x02, "00"},
      {kTrace, kSpan, 0xff, "01"},
      {"00000000000000000000000000000001", "0000000000000001", 1, "01"},
      {"ffffffffffffffffffffffffffffffff", "ffffffffffffffff", 1, "01"},
  };
  for (const auto& c : cases) {
    SpanContext ctx;
    ctx.trace_id = *trace_id_from_hex(c.trace);
    ctx.span_id = *span_id_from_hex(c.span);
    ctx.trace_flags = c.flags;
    std::string header = format_traceparent(ctx);
    EXPECT_EQ(header, std::string("00-") + c.trace + "-" + c.span + "-" + c.want_flags) << int(c.flags);
    auto back = parse_traceparent(header);
    ASSERT_TRUE(back) << header;
    EXPECT_EQ(back->trace_id, ctx.trace_id);
    EXPECT_EQ(back->span_id, ctx.span_id);
  }
}

TEST(TraceContextPropagator, ExtractIsCaseSensitiveAndKeepsTracestate) {
  std::unordered_map<std::string, std::string> map{
      {"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01"},
      {"tracestate", "vendor=abc,other=1"}};
  Context ctx = trace_context::extract(HashMapExtractor(map), Context());
  ASSERT_TRUE(ctx.span_context().is_valid());
  EXPECT_TRUE(ctx.span_context().remote);
  EXPECT_EQ(ctx.span_context().trace_state, "vendor=abc,other=1");

  std::unordered_map<std::string, std::string> capital{
      {"Traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01"}};
  EXPECT_FALSE(trace_context::extract(HashMapExtractor(capital), Context()).span_context().is_valid());
}

TEST(TraceContextPropagator, InvalidHeaderLeavesBaseContext) {
  SpanContext base_ctx;
  base_ctx.trace_id = random_trace_id();
  base_ctx.span_id = random_span_id();
  Context base = Context().with_remote_span_context(base_ctx);
  std::unordered_map<std::string, std::string> map{
      {"traceparent", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}};
  Context out = trace_context::extract(HashMapExtractor(map), base);
  EXPECT_EQ(out.span_context().trace_id, base_ctx.trace_id);
}

TEST(BaggagePropagator, ParseTable) {
  struct Case {
    std::string header;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const Case cases[] = {
      {"user=alice", {{"user", "alice"}}},
      {"a=1, b = 2 ", {{"a", "1"}, {"b", "2"}}},
      {"k=v;prop=1;flag", {{"k", "v"}}},
      {"city=S%C3%A3o%20Paulo", {{"city", "S\xC3\xA3o Paulo"}}},
      {"novalue,=x,k=1", {{"k", "1"}}},
      {"bad=%zz,ok=1", {{"ok", "1"}}},
      {"a=1,a=2", {{"a", "2"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baggage::parse(c.header).entries(), c.entries) << c.header;
  }
}

TEST(BaggagePropagator, FormatEncodesAndParsesBack) {
  Baggage b;
  b.set("k", "a b,c;d=e%");
  std::string header = baggage::format(b);
  EXPECT_EQ(header.find(' '), std::string::npos);
  EXPECT_EQ(baggage::parse(header).entries(), b.entries());
}

TEST(GlobalPropagator, InjectWritesNothingUntilInstalledThenBothHeaders) {
  SpanContext sc;
  sc.trace_id = *trace_id_from_hex(kTrace);
  sc.span_id = *span_id_from_hex(kSpan);
  sc.trace_flags = 1;
  Baggage b;
  b.set("tenant", "t1");
  Context ctx = Context().with_remote_span_context(sc).with_baggage(b);
  std::map<std::string, std::string> out;
  auto setter = [&](std::string_view k, std::string v) { out[std::string(k)] = std::move(v); };
  if (!global_propagator_installed()) {
    inject_global(ctx, setter);
    EXPECT_TRUE(out.empty());
  }
  install_global_propagator();
  inject_global(ctx, setter);
  EXPECT_EQ(out["traceparent"], std::string("00-") + kTrace + "-" + kSpan + "-01");
  EXPECT_EQ(out.count("tracestate"), 1u);
  EXPECT_EQ(out["baggage"], "tenant=t1");

  out.clear();
  inject_global(Context(), setter);  // no span, no baggage
  EXPECT_TRUE(out.empty());
}

TEST(Ids, HexNumbersAreZeroPaddedAndBounded) {
  EXPECT_EQ(to_hex(*span_id_from_number("1")), "0000000000000001");
  EXPECT_EQ(to_hex(*span_id_from_number("ABCDEF")), "0000000000abcdef");
  EXPECT_FALSE(span_id_from_number("11112222333344445"));  // 17 digits
  EXPECT_FALSE(span_id_from_number(""));
  EXPECT_FALSE(span_id_from_number("xyz"));
  EXPECT_EQ(to_hex(*trace_id_from_number(kTrace)), kTrace);
  EXPECT_TRUE(is_valid(random_trace_id()));
  EXPECT_NE(random_span_id(), random_span_id());
}

}  // namespace
}  // namespace kavro::telemetry
