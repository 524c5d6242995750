// The durable controls where Python cannot reach: durations at the edge of
// the millisecond range, seconds-to-duration rounding, a control called on a
// runtime thread, and the local tool registry's handles.
#include "adk/context/context.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "adk/tool.h"
#include "client/devplatform_process.h"

namespace kavro::adk::context {
namespace {

using client::testing::DevPlatformProcess;
using timers::SleepDuration;

// Held unsigned so that kMaxMillis + 1 below is an ordinary value (2^63) and not a signed
// overflow.
constexpr uint64_t kMaxMillis = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

TEST(SleepDurationEdge, LargestMillisecondCountIsSentAndOneMoreRefused) {
  // The platform must answer by itself: the sleep below blocks this thread until its response
  // arrives, so the test could not send one in the meantime.
  DevPlatformProcess platform(json::Value{{"coordinator", {{"runtime_service", {{"auto_reply", true}}}}}});
  worker::WorkerConfig config = worker::WorkerConfig::create("svc", "1", kRuntimeClientServiceType);
  config.coordinator_endpoint = platform.address();
  auto client = rt::block_on(RuntimeServiceClient::connect(config));
  ASSERT_TRUE(client && client->has_value());
  ContextRuntimeState state;
  state.run_id = "r1";
  state.step_id = "s1";
  state.client = **client;
  ContextHandle ctx = ContextHandle::new_runtime(std::move(state));

  // This is 9223372036854775 s and 807999999 ns. The last 999999 ns do not fill a millisecond and
  // must be dropped: rounding up would give 2^63 and push a valid duration out of range.
  Status at_max = ctx.timers.sleep(SleepDuration{kMaxMillis / 1000, static_cast<uint32_t>(kMaxMillis % 1000) * 1'000'000u + 999'999u});
  ASSERT_TRUE(at_max.has_value()) << at_max.error().to_string();
  auto sent = platform.command({{"op", "runtime_requests"}})["requests"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["request"]["timer_sleep"]["duration_ms"], std::to_string(kMaxMillis));
  // The key is the step id, the control and the millisecond count after truncation, so it carries
  // the same number as duration_ms.
  EXPECT_EQ(sent[0]["request"]["timer_sleep"]["timer_key"], "s1:sleep:" + std::to_string(kMaxMillis));

  // The first is one millisecond too many: 9223372036854775 s and 808000000 ns. In the second,
  // seconds * 1000 does not even fit 64 unsigned bits, so a wrapped product must not pass as a
  // small duration.
  const SleepDuration beyond[] = {{(kMaxMillis + 1) / 1000, static_cast<uint32_t>((kMaxMillis + 1) % 1000) * 1'000'000u},
                                  {std::numeric_limits<uint64_t>::max(), 999'999'999u}};
  for (const SleepDuration& d : beyond) {
    Status s = ctx.timers.sleep(d);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string(), "Invalid argument: timer duration exceeds maximum supported range");
    EXPECT_EQ(s.error().detail(), "duration");
  }
  // Still only the request sent at the limit: both refusals happened before anything was sent.
  EXPECT_EQ(platform.command({{"op", "runtime_requests"}})["requests"].size(), 1u);
}

struct SecondsCase {
  double seconds;
  uint64_t want_seconds;
  uint32_t want_nanos;
};

TEST(DurationFromSeconds, RoundsToTheNearestNanosecond) {
  // 1e-10 s is 0.1 ns and becomes zero without an error. Near 123456789 adjacent doubles lie about
  // 15 ns apart, so the literal's extra nanosecond is already lost before the call.
  const SecondsCase cases[] = {
      {1.5, 1, 500'000'000},
      {0.0005, 0, 500'000},
      {1e-10, 0, 0},
      {0.1, 0, 100'000'000},
      {2.5e-9, 0, 3},  // just above the tie as a double (2.5000000000000001e-9)
      {std::ldexp(1.0, -31), 0, 0},  // 0.4656... ns
      {std::ldexp(3.0, -31), 0, 1},  // 1.397 ns
      {123456789.000000001, 123456789, 0},
      {18446744073709549568.0, 18446744073709549568ull, 0},  // the largest double below 2^64
  };
  for (const auto& c : cases) {
    auto d = timers::duration_from_seconds(c.seconds);
    ASSERT_TRUE(d.has_value()) << c.seconds << ": " << d.error();
    EXPECT_EQ(d->seconds, c.want_seconds) << c.seconds;
    EXPECT_EQ(d->nanos, c.want_nanos) << c.seconds;
  }
  // Exact ties go to the even count: 1/1024 s is 976562.5 ns, 3/1024 s is 2929687.5 ns.
  EXPECT_EQ(timers::duration_from_seconds(1.0 / 1024)->nanos, 976'562u);
  // This tie rounds up (2929687 is odd) while the one above rounds down (976562 is even); together
  // they rule out both half-up and half-down rounding.
  EXPECT_EQ(timers::duration_from_seconds(3.0 / 1024)->nanos, 2'929'688u);
  // -0.0 compares equal to zero, so a plain "less than 0" test would let it through; the sign
  // itself is refused. The last value is 2^64, the first double too large for the unsigned
  // seconds.
  for (double bad : {-1.0, -0.0, -std::nan(""), std::nan(""), std::numeric_limits<double>::infinity(), 18446744073709551616.0}) {
    EXPECT_FALSE(timers::duration_from_seconds(bad).has_value()) << bad;
  }
}

// A control called on a thread of the runtime cannot block it: it fails at
// once and sends nothing.
rt::Task<Status> spawn_from_runtime_thread(tasks::TaskControls tasks) { co_return tasks.spawn("child"); }

TEST(ControlOnRuntimeThread, FailsWithoutSending) {
  DevPlatformProcess platform(json::Value{{"coordinator", {{"runtime_service", {{"auto_reply", true}}}}}});
  worker::WorkerConfig config = worker::WorkerConfig::create("svc", "1", kRuntimeClientServiceType);
  config.coordinator_endpoint = platform.address();
  auto client = rt::block_on(RuntimeServiceClient::connect(config));
  ASSERT_TRUE(client && client->has_value());
  ContextRuntimeState state;
  // Run and step ids stay empty; the plain-thread call below succeeds with this same context, so
  // the earlier failure can only come from the calling thread.
  state.client = **client;
  ContextHandle ctx = ContextHandle::new_runtime(std::move(state));
  auto status = rt::block_on(spawn_from_runtime_thread(ctx.tasks));
  // The outer result says that the task ran to its end, the inner one is what the control
  // returned.
  ASSERT_TRUE(status.has_value());
  ASSERT_FALSE(status->has_value());
  EXPECT_EQ(status->error().to_string(), std::string("Internal error: ") + kOnRuntimeThread);
  EXPECT_TRUE(ctx.tasks.spawn("child").has_value());  // the same control from a plain thread
  // One request for two calls: it belongs to the plain-thread call.
  EXPECT_EQ(platform.command({{"op", "runtime_requests"}})["requests"].size(), 1u);
}

TEST(ToolRegistryHandles, ShareOneMapAndKeepItAlive) {
  tool::ToolHandle handle;
  {
    tool::ToolRegistry registry;
    tool::ToolRegistry copy = registry;
    // Registered through the copy but looked up through the original below, which works only if
    // both share one map.
    auto h = copy.register_tool({"search", "A", std::nullopt, std::nullopt});
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->name, "search");
    EXPECT_TRUE(h->registry.same_registry(registry));
    ASSERT_TRUE(registry.register_tool({"search", "B", "{}", "{}"}).has_value());
    // The first definition stays: registering "search" again reports success but does not replace
    // "A" or add a second entry.
    EXPECT_EQ(*registry.list(), (std::vector<tool::ToolDefinition>{{"search", "A", std::nullopt, std::nullopt}}));
    EXPECT_FALSE(tool::ToolRegistry().same_registry(registry));
    // Moved out of the block so that the handle is the only thing left referring to the map once
    // both registries and h are destroyed.
    handle = std::move(*h);
  }
  // The registry outlives every ToolRegistry copy through the handle.
  EXPECT_EQ(handle.registry.list()->size(), 1u);
}

}  // namespace
}  // namespace kavro::adk::context
