// The delivery of streamed deltas and replies under the deterministic
// simulation (delivery_sim.h): a swarm of seeds, exact replay, and one
// scenario per fault the simulation found.
//
// KAVRO_SIM_SEEDS and KAVRO_SIM_FIRST_SEED widen the swarm (scripts/delivery_sim.py
// runs a million); KAVRO_SIM_SCALE sets the size of its work (CI: 0.25);
// KAVRO_SIM_SEED=<n> with --gtest_filter=DeliverySim.Replay prints one seed's
// run, event by event.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "worker/delivery_sim.h"

namespace kavro::worker::sim {
namespace {

uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

double env_double(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtod(v, nullptr);
}

// The seeds of the test command. The sanitizers' builds run several times
// slower (the address sanitizer's is unoptimised too) and take a tenth of
// them, so that the worker suite stays well within its test timeout there:
// the same swarm, its first seeds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kCiSeeds = 200;
constexpr int kCaseSeedsDivisor = 4;  // and a quarter of each fault case's seeds
#else
constexpr uint64_t kCiSeeds = 2000;
constexpr int kCaseSeedsDivisor = 1;
#endif

std::string replay_command(uint64_t seed, double scale) {
  return fmt::format("KAVRO_SIM_SEED={} KAVRO_SIM_SCALE={} kavro_worker_tests --gtest_filter=DeliverySim.Replay", seed,
                     scale);
}

TEST(DeliverySim, SwarmOfSeeds) {
  const uint64_t first = env_u64("KAVRO_SIM_FIRST_SEED", 1);
  const uint64_t count = env_u64("KAVRO_SIM_SEEDS", kCiSeeds);
  const double scale = env_double("KAVRO_SIM_SCALE", 0.25);
  const auto started = std::chrono::steady_clock::now();
  const uint64_t shown = env_u64("KAVRO_SIM_SHOW", 5);
  std::map<std::string, std::vector<uint64_t>> by_invariant;
  uint64_t failed = 0, deltas = 0, engine = 0, coordinator = 0, named = 0, replies = 0, connections = 0;
  double virtual_seconds = 0;
  // KAVRO_SIM_STOP_AT_FIRST: stop at the first failing seed (the mutations'
  // script); KAVRO_SIM_ANNOUNCE: name each seed before it runs (a crash then
  // tells which).
  const bool stop_at_first = env_u64("KAVRO_SIM_STOP_AT_FIRST", 0) != 0;
  const bool announce = env_u64("KAVRO_SIM_ANNOUNCE", 0) != 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const Scenario scenario = swarm(seed, scale);
    if (announce) std::cout << "running seed " << seed << std::endl;
    const Outcome out = run(scenario);
    deltas += out.deltas;
    engine += out.arrived_engine;
    coordinator += out.arrived_coordinator;
    named += out.named;
    replies += out.replies;
    connections += out.connections;
    virtual_seconds += out.virtual_seconds;
    if (out.ok()) continue;
    std::set<std::string> kinds;
    for (const Violation& v : out.violations) kinds.insert(v.invariant);
    for (const std::string& k : kinds) by_invariant[k].push_back(seed);
    if (++failed <= shown) {
      ADD_FAILURE() << scenario.describe() << "\n" << out.report() << "  replay: " << replay_command(seed, scale);
    }
    if (stop_at_first) break;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string invariants;
  for (const char* name : kInvariants) invariants += fmt::format("{}{}", invariants.empty() ? "" : ", ", name);
  std::cout << fmt::format(
                   "delivery simulation: seeds {}..{} (scale {}), {} failing; {} deltas ({} arrivals at the engine, {} "
                   "at the coordinator, {} named), {} replies, {} connections, {:.0f} virtual seconds in {:.1f} s; "
                   "invariants: {}",
                   first, first + count - 1, scale, failed, deltas, engine, coordinator, named, replies, connections,
                   virtual_seconds, wall, invariants)
            << std::endl;
  EXPECT_EQ(failed, 0u) << "failing seeds, by invariant, below";
  for (const auto& [invariant, seeds] : by_invariant) {
    std::vector<uint64_t> some(seeds.begin(), seeds.begin() + std::min<std::size_t>(seeds.size(), 12));
    std::cout << fmt::format("  {}: {} seeds ({})", invariant, seeds.size(), fmt::join(some, " ")) << std::endl;
  }
}

TEST(DeliverySim, Replay) {
  const char* seed = std::getenv("KAVRO_SIM_SEED");
  if (!seed) GTEST_SKIP() << "KAVRO_SIM_SEED names the seed to replay";
  const Scenario scenario = swarm(std::strtoull(seed, nullptr, 10), env_double("KAVRO_SIM_SCALE", 0.25));
  const Outcome out = run(scenario, RunOptions{.trace = true});
  std::cout << out.trace << out.report(100);
  EXPECT_TRUE(out.ok());
}

TEST(DeliverySim, ASeedReplaysBitForBit) {
  // Seeds with faults of every family, their traces compared whole.
  for (uint64_t seed : {3u, 17u, 29u}) {
    const Scenario scenario = swarm(seed, 0.25);
    const Outcome a = run(scenario, RunOptions{.trace = true});
    const Outcome b = run(scenario, RunOptions{.trace = true});
    EXPECT_EQ(a.trace, b.trace) << scenario.describe();
    EXPECT_GT(a.trace.size(), 100u);
  }
}

// Seeds of the long runs (scripts/delivery_sim.py) that failed once, kept as
// they were found with the scale of their run: each replays what it caught.
TEST(DeliverySim, SeedsTheLongRunsFound) {
  struct Found {
    uint64_t seed;
    double scale;
    const char* what;
  };
  const Found found[] = {
      // The worker replaced, the coordinator vanishing behind it while a run
      // goes on for 12 s: the replaced worker's stop waits for the run, not
      // for the liveness bound (the check had counted only a told stop).
      {1023335, 1.0, "silence-detected: a vanished coordinator after WORKER_REPLACED"},
      // Windows kept for their answers when the engine went away, on
      // streams of the connection given up, were looked at only once the
      // coordinator stream had taken the outage's events (seconds behind a
      // slow coordinator), or, the engine back, waited as long as a slow
      // engine would take while the new connection answered.
      {1004566, 0.25, "engine-given-up: a kept window's bound passes while the coordinator stream takes an outage"},
      {1006040, 0.25, "engine-given-up: a kept window on the connection given up waits on the next one's answers"},
      {1002988, 0.25, "engine-given-up: a kept window waits behind a run's events for a vanished coordinator"},
      // Giving the engine up ended the other windows' streams while their
      // answers waited in the transport (a loaded, paused worker); a kept
      // window's bound passed as its answer came: what the engine
      // acknowledged went again by the coordinator stream.
      {1019741, 0.25, "no-copy-after-ack: the other windows' answers lost when the engine is given up"},
      {1018658, 0.25, "no-copy-after-ack: a kept window given up while the transport holds its answer"},
      // A stop, then a reset: the events let go past the held bounds before
      // the stream confirmed them were named only at the worker's end,
      // seconds after their payloads were gone and the stream with them.
      {1001208, 0.25, "held-bound: events let go on a stream reset during a stop named at the end"},
      {1014533, 0.25, "held-bound: events let go on a stream reset during a stop named at the end"},
      // The same, the events written to the stream that ended: kept to go
      // again (the delivery's own count has them) or let go, not held.
      {1007499, 0.25, "held-bound: events written to a stream that ended counted as held"},
      // A connection's clean-up waited for the replies' flushes (behind an
      // engine that answers late) before it read the coordinator's cancels.
      {1004148, 0.25, "loop-responsive: a cancel waits behind the clean-up's flushes"},
      {1007704, 0.25, "loop-responsive: a cancel waits behind the clean-up's flushes"},
      {1025858, 0.25, "loop-responsive: a cancel waits behind the clean-up's flushes"},
      // ... or behind the engine client's clearing, which waited for a
      // connection into a black hole.
      {1025978, 0.25, "loop-responsive: a cancel waits behind the clean-up's clearing of the engine client"},
      // A drain's clean-up stopped reading before the answer confirming a
      // reply came: the reply went again on the next connection.
      {1045726, 0.25, "reply-once: a confirmed reply sent again after a drain"},
      // A cancelled delivery's window, its bound passed, was ended while its
      // answer waited in the transport of a loaded worker: what the engine
      // acknowledged went again on the next delivery's stream.
      {1010062, 0.25, "no-copy-after-ack: a cancelled delivery's window ended with its answer in the transport"},
      // A stop, the coordinator stream reset before the last flush ended (or
      // the reply after it finding the stream gone): the clean-up did not
      // take the stream for gone, so the events let go past the held bounds
      // were named only at the worker's end, after the stop's settling.
      {1098521, 0.25, "held-bound: a stream reset during a stop's flushes taken for gone only at the end"},
      {1021112, 0.25, "held-bound: a stream reset during a stop's flushes taken for gone only at the end"},
      {1050324, 0.25, "held-bound: a stream reset during a stop's flushes taken for gone only at the end"},
      // The same while the stop still waits for runs to finish and flush, or
      // while it settles the runs' events (nobody read the stream's end).
      {1079143, 0.25, "held-bound: a stream reset while a stop waits for its runs' flushes"},
      {1074547, 0.25, "held-bound: a stream reset while a stop settles the runs' events"},
      {1008155, 0.25, "held-bound: a stream reset while a stop settles the runs' events"},
      // Two windows answered with nothing (or not at all) gave the engine up
      // at once, after a pause: the other windows past their bound were
      // ended while their answers waited in the transport, and what the
      // engine acknowledged went again by the coordinator stream.
      {1028837, 0.25, "no-copy-after-ack: empty answers give the engine up while another's answer waits"},
      {1053583, 0.25, "no-copy-after-ack: unanswered streams give the engine up while another's answer waits"},
      // A stop, its coordinator vanished: a reply left queued as the stop's
      // wait for its runs ended had its flush started only after the others'
      // had ended, two bounds in a row, and the vanished stream was left late.
      {1093278, 0.25, "silence-detected: a stop's last reply flushed only after the flushes in flight"},
      // A stream swallowed by a short black hole carried a small window:
      // the later, larger windows answered around it kept the engine alive,
      // so it waited as for a slow engine, until a drain ended it.
      {1030045, 0.25, "engine-given-up: a window overtaken by later answered ones held for seconds"},
  };
  for (const Found& f : found) {
    const Scenario scenario = swarm(f.seed, f.scale);
    const Outcome out = run(scenario);
    EXPECT_TRUE(out.ok()) << f.what << "\n" << scenario.describe() << "\n" << out.report();
  }
}

// --- the faults the simulation found, one scenario each ---------------------------------------

Attempt streaming_run(std::string id, uint32_t deltas, uint32_t bytes, double per_second, Duration at = {}) {
  Attempt a;
  a.invocation = id;
  a.lease = "L-" + id;
  a.dispatch_at = at;
  a.deltas = deltas;
  a.delta_bytes_min = a.delta_bytes_max = bytes;
  a.per_second = per_second;
  return a;
}

// The engine refuses connections: every delta takes the coordinator stream.
EnginePlan engine_away() {
  EnginePlan e;
  e.reachable = false;
  return e;
}

CoordinatorFault fault(CoordinatorFault::Kind kind, CoordinatorFault::Trigger trigger, Duration delay) {
  return CoordinatorFault{kind, trigger, delay};
}

struct FaultCase {
  const char* name;
  Scenario (*make)();
  int seeds = 8;  // runs of the case, seeds 1..n (the heavy ones fewer)
  // No reply may wait out its deltas' bound (named, which the swarm's
  // invariants allow): the engine is near enough, or read fast enough.
  bool replies_within_bound = false;
  // No delta may be named (dropped, lost): a route could take them all.
  bool nothing_named = false;
  // The replies of attempts that streamed nothing arrive within this of
  // their handlers' return (0: not checked).
  Duration plain_replies_within{};
  // A fault not mended yet: run only with KAVRO_SIM_OPEN_FAULTS set.
  bool open = false;
};

// One run of a case: its invariants, and its own bounds when it asks.
bool expect_holds(const FaultCase& c, const Scenario& s, const Outcome& out) {
  EXPECT_TRUE(out.ok()) << s.describe() << "\n" << out.report();
  const bool in_time = !c.replies_within_bound || out.replies_at_bound == 0;
  EXPECT_TRUE(in_time) << s.describe() << ": " << out.replies_at_bound
                       << " replies went when their deltas' bound passed";
  const bool kept = !c.nothing_named || out.named == 0;
  EXPECT_TRUE(kept) << s.describe() << ": " << out.named << " deltas named though a route could take them";
  const bool plain = c.plain_replies_within == Duration{} || out.slowest_plain_reply <= c.plain_replies_within;
  EXPECT_TRUE(plain) << s.describe() << ": a reply that needed no delivery of deltas took "
                     << std::chrono::duration_cast<milliseconds>(out.slowest_plain_reply).count() << "ms";
  return out.ok() && in_time && kept && plain;
}

// A far engine's cases: 4 runs stream 2,000 deltas of 100 B at 400/s.
Scenario four_runs_at_400_a_second() {
  Scenario s;
  for (int i = 0; i < 4; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 2000, 100, 400));
  s.stop_at = seconds(12);
  return s;
}

// 12,000 small replies written to a coordinator that stops reading and
// answering (a black hole) after 50 ms, then resets at 3 s ...
Scenario replies_into_a_black_hole(bool reads_again) {
  Scenario s;
  s.concurrency = 200;
  for (int i = 0; i < 12000; ++i) {
    s.attempts.push_back(streaming_run(fmt::format("b{}", i), 0, 100, 0, std::chrono::microseconds(100 * i)));
  }
  s.coordinator.window_bytes = 16 << 20;
  s.coordinator.rate = {Rate{Duration{}, kUnlimited}, Rate{milliseconds(50), 0}};
  if (reads_again) s.coordinator.rate.push_back(Rate{seconds(3), kUnlimited});
  s.coordinator.faults = {fault(CoordinatorFault::Kind::Reset, CoordinatorFault::Trigger::Start, seconds(3))};
  s.stop_at = seconds(10);
  return s;
}

// 12 runs stream 1,000 deltas a second for 6 s; 2 s in the engine becomes
// a black hole (or refuses and ends its connections), and 20 dispatches that
// stream nothing come over the next 4 s, while the coordinator reads 1,000
// messages a second (a twelfth of what the runs stream) behind a transport
// that holds megabytes. The deltas the outage moves pile up in the worker
// (past the held bound some are dropped, named); each plain reply waits
// behind the thousand the coordinator reads in a second, not behind all the
// transport took (its confirmations come a step a second there: taken for
// answers no longer read, they had let the next thousands through, and
// replies waited 7 s).
Scenario outage_behind_a_slow_coordinator(bool black_hole) {
  Scenario s;
  for (int i = 0; i < 12; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 6000, 100, 1000));
  for (int i = 0; i < 20; ++i) {
    s.attempts.push_back(streaming_run(fmt::format("p{}", i), 0, 100, 0, milliseconds(2000 + 200 * i)));
  }
  s.engine.outages = {{seconds(2), seconds(60), black_hole}};
  s.coordinator.rate = {Rate{Duration{}, 1000}};
  s.coordinator.window_bytes = 4 << 20;
  s.stop_at = seconds(12);
  return s;
}

const FaultCase kFaultCases[] = {
    {"stop-in-the-reconnect-delay-names-the-held-deltas",
     [] {
       // Engine away, the coordinator reading one message per 4 ms; a reset
       // (then refused connections) while 3,000 deltas of 1 KB wait, and the
       // stop during the reconnect delay.
       Scenario s;
       s.attempts = {streaming_run("r0", 3000, 1000, 0)};
       s.engine = engine_away();
       s.coordinator.rate = {Rate{Duration{}, 250}};
       s.coordinator.faults = {fault(CoordinatorFault::Kind::Reset, CoordinatorFault::Trigger::Start, seconds(1))};
       s.coordinator.refusals = {{seconds(1), seconds(30)}};
       s.stop_at = milliseconds(2500);
       return s;
     }},
    {"reset-during-a-graceful-stop-names-the-tails",
     [] {
       // Runs streaming 2,000 deltas at 1,000/s to an engine that is up;
       // the stop, and 0.3 s later a reset.
       Scenario s;
       for (int i = 0; i < 4; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 2000, 200, 1000));
       s.stop_at = milliseconds(500);
       s.coordinator.faults = {fault(CoordinatorFault::Kind::Reset, CoordinatorFault::Trigger::Stop, milliseconds(300))};
       return s;
     }},
    {"held-reply-follows-its-runs-resent-deltas-after-a-reset",
     [] {
       // Engine away, the coordinator reading one message per 4 ms behind a
       // transport that holds megabytes; a run's 3,000 deltas of 1 KB and
       // its reply queued (written), then a reset.
       Scenario s;
       s.attempts = {streaming_run("r0", 3000, 1000, 0)};
       s.engine = engine_away();
       s.coordinator.rate = {Rate{Duration{}, 250}};
       s.coordinator.window_bytes = 4 << 20;
       s.coordinator.faults = {fault(CoordinatorFault::Kind::Reset, CoordinatorFault::Trigger::Start, seconds(1))};
       s.stop_at = seconds(20);
       return s;
     }},
    {"held-reply-follows-its-runs-resent-deltas-after-a-drain-engine-back",
     [] {
       // The same with a drain, and the engine back after it: the resent
       // deltas go by the EventStream, the reply after their answers.
       Scenario s;
       s.attempts = {streaming_run("r0", 3000, 1000, 0)};
       s.engine.outages = {{Duration{}, milliseconds(1500), false}};
       s.coordinator.rate = {Rate{Duration{}, 250}, Rate{seconds(2), kUnlimited}};
       s.coordinator.faults = {fault(CoordinatorFault::Kind::Drain, CoordinatorFault::Trigger::Start, seconds(1)),
                               fault(CoordinatorFault::Kind::Reset, CoordinatorFault::Trigger::Drain,
                                     milliseconds(600))};
       s.stop_at = seconds(20);
       return s;
     }},
    {"slow-coordinator-holds-no-cancel-nor-the-stop",
     [] {
       // The coordinator reads 2 messages a second; 1,200 dispatches answer
       // at once with 30 KB replies while one run waits for its cancel, and
       // the stop comes while the replies wait.
       Scenario s;
       s.concurrency = 100;
       for (int i = 0; i < 1200; ++i) {
         Attempt a = streaming_run(fmt::format("q{}", i), 0, 100, 0, milliseconds(i / 10));
         a.reply_bytes = 30000;
         s.attempts.push_back(a);
       }
       Attempt slow = streaming_run("long", 0, 100, 0);
       slow.work_after = seconds(120);
       slow.cancel_after = seconds(3);
       s.attempts.push_back(slow);
       s.coordinator.rate = {Rate{Duration{}, 2}};
       s.coordinator.window_bytes = 64 << 10;
       s.stop_at = seconds(8);
       return s;
     }},
    {"coordinator-vanishing-during-a-reply-flood-is-left",
     [] {
       // 60 KB replies flood a coordinator that vanishes (no reset): the
       // connection's own liveness check leaves it.
       Scenario s;
       for (int i = 0; i < 1300; ++i) {
         Attempt a = streaming_run(fmt::format("q{}", i), 0, 100, 0, milliseconds(i));
         a.reply_bytes = 60000;
         s.attempts.push_back(a);
       }
       s.heartbeat = seconds(2);
       s.coordinator.window_bytes = 256 << 10;
       s.coordinator.rate = {Rate{Duration{}, 50}};
       s.coordinator.faults = {fault(CoordinatorFault::Kind::Vanish, CoordinatorFault::Trigger::Start, seconds(2))};
       s.stop_at = seconds(30);
       return s;
     }},
    {"written-but-unconfirmed-past-the-held-bound-is-named-when-a-reset-loses-it",
     [] {
       // Engine away, the coordinator reading one message per 2 ms; 30,000
       // deltas of 200 B at 3,000/s (past the held bound of 20,000), a reset
       // at 9 s, and a coordinator that keeps up from then on.
       Scenario s;
       s.attempts = {streaming_run("r0", 30000, 200, 3000)};
       s.engine = engine_away();
       s.queue_size = 5000;
       s.coordinator.rate = {Rate{Duration{}, 500}, Rate{seconds(9), kUnlimited}};
       s.coordinator.window_bytes = 4 << 20;
       s.coordinator.faults = {fault(CoordinatorFault::Kind::Reset, CoordinatorFault::Trigger::Start, seconds(9))};
       s.stop_at = seconds(30);
       return s;
     }},
    {"outage-then-reset-keeps-each-routes-order",
     [] {
       // The engine refuses connections for a second while two runs stream
       // 1,000 deltas a second each to a coordinator reading 300 a second;
       // the engine comes back, then the coordinator resets.
       Scenario s;
       s.attempts = {streaming_run("r0", 3000, 300, 1000), streaming_run("r1", 3000, 300, 1000)};
       s.engine.outages = {{Duration{}, seconds(1), false}};
       s.coordinator.rate = {Rate{Duration{}, 300}};
       s.coordinator.window_bytes = 1 << 20;
       s.coordinator.faults = {fault(CoordinatorFault::Kind::Reset, CoordinatorFault::Trigger::Start, seconds(3))};
       s.stop_at = seconds(10);
       return s;
     }},
    {"replies-let-go-past-64-mib-are-named",
     [] {
       // 100 invocations reply 1 MB each behind a transport that takes them
       // all; the coordinator stops reading after the first, then resets.
       Scenario s;
       for (int i = 0; i < 100; ++i) {
         Attempt a = streaming_run(fmt::format("m{}", i), 0, 100, 0, milliseconds(10 * i));
         a.reply_bytes = 1 << 20;
         s.attempts.push_back(a);
       }
       s.coordinator.window_bytes = 256ull << 20;
       s.coordinator.rate = {Rate{Duration{}, kUnlimited}, Rate{milliseconds(5), 0}};
       s.coordinator.faults = {fault(CoordinatorFault::Kind::Reset, CoordinatorFault::Trigger::Start, seconds(3))};
       s.stop_at = seconds(10);
       return s;
     }},
    {"replies-never-read-again-after-a-black-hole-are-named",
     [] {
       // ... and reads nothing on the next connection either: every reply
       // is named at the stop.
       return replies_into_a_black_hole(false);
     },
     2},
    {"replies-of-a-black-holed-coordinator-reach-the-next-connection",
     [] {
       // ... and reads again on the next connection: every one reaches it,
       // none is only let go.
       return replies_into_a_black_hole(true);
     },
     2},
    {"a-coordinator-reset-leaves-the-engine-route-draining",
     [] {
       // 6 runs stream 4,000 deltas of 100 B at 1,500/s each to a healthy
       // engine through a journal queue of 5,000; the coordinator resets
       // after 1.2 s and the worker reconnects a second later: the queue
       // keeps draining to the engine meanwhile, nothing is dropped.
       Scenario s;
       for (int i = 0; i < 6; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 4000, 100, 1500));
       s.queue_size = 5000;
       s.coordinator.faults = {fault(CoordinatorFault::Kind::Reset, CoordinatorFault::Trigger::Start,
                                     milliseconds(1200))};
       s.stop_at = seconds(10);
       return s;
     },
     4, false, true},
    {"an-engine-outage-holds-no-plain-reply",
     [] {
       // 12 runs stream 1,000 deltas a second for 6 s to a coordinator that
       // reads 6,000 messages a second; 2 s in the engine becomes a black
       // hole, and 20 dispatches that stream nothing come over the next 4 s:
       // each is answered at once, not behind the deltas the outage moves.
       Scenario s;
       for (int i = 0; i < 12; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 6000, 100, 1000));
       for (int i = 0; i < 20; ++i) {
         s.attempts.push_back(streaming_run(fmt::format("p{}", i), 0, 100, 0, milliseconds(2000 + 200 * i)));
       }
       s.engine.outages = {{seconds(2), seconds(60), true}};
       s.coordinator.rate = {Rate{Duration{}, 6000}};
       s.coordinator.window_bytes = 4 << 20;
       s.stop_at = seconds(12);
       return s;
     },
     4, false, false, milliseconds(1000)},
    {"an-engine-outage-behind-a-slow-coordinator-holds-no-plain-reply",
     [] { return outage_behind_a_slow_coordinator(true); },
     4, false, false, milliseconds(1500)},
    {"an-engine-killed-behind-a-slow-coordinator-holds-no-plain-reply",
     [] {
       // ... the engine's connections refused and ended: the flood starts
       // at once.
       return outage_behind_a_slow_coordinator(false);
     },
     4, false, false, milliseconds(1500)},
    {"an-answer-the-transport-holds-past-the-bound-is-not-sent-again",
     [] {
       // 8 runs of 500 deltas at 250/s to an engine that answers 0.5 s after
       // each half-close; a loaded worker hands each answer over 1.2 s after
       // its transport received it, past the 1.5 s bound: the window is not
       // given up while its answer waits in the worker's own process.
       Scenario s;
       for (int i = 0; i < 8; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 500, 150, 250));
       s.engine.latency_min = s.engine.latency_max = milliseconds(500);
       s.host.handover_min = s.host.handover_max = milliseconds(1200);
       s.stop_at = seconds(8);
       return s;
     },
     4},
    {"windows-the-engine-acknowledged-are-not-sent-again-when-another-lane-fails",
     [] {
       // 50 runs of 1,000 deltas at 200/s; of the engine's streams every
       // 7th ends (reset) after its half-close, another every 7th ends
       // without an answer after reading all, every 11th answers after
       // reading 50.
       Scenario s;
       for (int i = 0; i < 50; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 1000, 150, 200));
       s.engine.error = 2.0 / 7;
       s.engine.early = 1.0 / 11;
       s.stop_at = seconds(8);
       return s;
     },
     3},
    {"a-window-answered-before-its-half-close-is-kept-when-another-lane-fails",
     [] {
       // An engine that answers 1.7 s after a half-close, or as soon as it
       // has read 50 events: run b's window goes unanswered past the bound
       // just after run a's 60 deltas were answered (50 of them) while their
       // window was still open.
       Scenario s;
       s.attempts = {streaming_run("b", 10, 100, 0)};
       for (int i = 0; i < 12; ++i) {
         // Bursts of 60 at staggered moments around b's bound (one of them
         // is answered between two of the delivery's looks).
         s.attempts.push_back(streaming_run(fmt::format("a{}", i), 60, 100, 0, milliseconds(1500 + 13 * i)));
         s.attempts.back().work_after = seconds(1);  // nobody waits for its window yet
       }
       s.engine.early = 1.0;
       s.engine.rate = {Rate{Duration{}, 10000}};  // reading 50 takes 5 ms: the answer comes between looks
       s.engine.per_stream = true;
       s.engine.latency_min = s.engine.latency_max = milliseconds(1700);
       s.stop_at = seconds(8);
       return s;
     },
     8},
    {"held-bytes-stay-within-their-bound-while-nothing-reads",
     [] {
       // Engine away, the coordinator reading 100 messages a second: 4 runs
       // queue 3,000 deltas of 1 KB at once against a held bound of 1 MiB,
       // and the coordinator resets at 2 s. The oldest past the bound are
       // dropped (named); what is held is counted by the deltas' own sizes.
       Scenario s;
       for (int i = 0; i < 4; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 3000, 1000, 0));
       s.engine = engine_away();
       s.held_events = 100000;
       s.held_bytes = 1 << 20;
       s.coordinator.rate = {Rate{Duration{}, 100}};
       s.coordinator.faults = {fault(CoordinatorFault::Kind::Reset, CoordinatorFault::Trigger::Start, seconds(2))};
       s.stop_at = seconds(6);
       return s;
     },
     2},
    {"a-far-engine-is-not-throttled",
     [] {
       // 4 runs stream 2,000 deltas at 400/s to an engine that answers 1.0 s
       // after each half-close: their deltas are acknowledged before their
       // replies, none of which waits out its bound.
       Scenario s = four_runs_at_400_a_second();
       s.engine.latency_min = s.engine.latency_max = milliseconds(1000);
       return s;
     },
     4, true},
    {"an-engine-answering-in-batches-each-second-is-not-throttled",
     [] {
       // The same runs; the engine answers the windows it read in one batch
       // at the turn of each second, so a window waits 0-1 s for its answer
       // whatever it carries.
       Scenario s = four_runs_at_400_a_second();
       s.engine.batches = true;
       return s;
     },
     4, true},
    {"answers-of-a-coordinator-back-from-a-stall-confirm-what-it-read",
     [] {
       // Runs stream 40 or 400 deltas at 100/s each to an engine answering
       // 1.4 s after each half-close, then reply; the coordinator stalls at
       // 2 s (reads and sends nothing) past the worker's liveness bound (two
       // heartbeats of 1 s) and goes on while the worker winds that
       // connection down, the long runs' replies still waiting for their
       // deltas' answers: the answers to the heartbeats it then reads
       // confirm the short runs' replies written before them, which the next
       // connection must not send again.
       Scenario s;
       for (int i = 0; i < 40; ++i) {
         s.attempts.push_back(
             streaming_run(fmt::format("r{}", i), i % 2 ? 40 : 400, 100, 100, milliseconds(50 * i)));
       }
       s.heartbeat = seconds(1);
       s.engine.latency_min = s.engine.latency_max = milliseconds(1400);
       s.coordinator.answer_latency = milliseconds(10);
       CoordinatorFault stall = fault(CoordinatorFault::Kind::Freeze, CoordinatorFault::Trigger::Start,
                                      milliseconds(2050));
       stall.length = milliseconds(2600);
       s.coordinator.faults = {stall};
       s.stop_at = seconds(12);
       return s;
     },
     4},
    {"a-silent-engines-deltas-go-by-the-coordinator-none-named",
     [] {
       // 4 runs stream 2,500 deltas at 250/s each to an engine that becomes a
       // black hole after a second, beside a coordinator that reads
       // everything as it comes, with a held bound of 6,000: the engine is
       // given up and the coordinator takes the rest before the bound is
       // reached.
       Scenario s;
       for (int i = 0; i < 4; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 2500, 100, 250));
       s.engine.outages = {{seconds(1), seconds(60), true}};
       s.held_events = 6000;
       s.stop_at = seconds(14);
       return s;
     },
     4, false, true},
    {"a-window-overtaken-by-later-answered-ones-is-given-up",
     [] {
       // The engine swallows the streams open at 1.1 s for half a second
       // (the stream waiting for the next window among them), then reads
       // and answers again: run a's 4 deltas at 1.65 s go on that stream,
       // while 4 runs stream 100 a second each on fresh ones, answered. A
       // stream nobody reads is given up within the bound of the first
       // answer to a later, larger window, not held while the others come.
       Scenario s;
       s.attempts = {streaming_run("a", 4, 100, 0, milliseconds(1650))};
       for (int i = 0; i < 4; ++i) {
         s.attempts.push_back(streaming_run(fmt::format("b{}", i), 800, 100, 100, milliseconds(1700)));
       }
       s.engine.outages = {{milliseconds(1100), milliseconds(1600), true}};
       s.stop_at = seconds(12);
       return s;
     },
     4},
    {"a-far-engine-going-silent-is-given-up-while-probes-ask",
     [] {
       // 4 runs stream 100 deltas a second each for 10 s to an engine that
       // answers 1.45 s after each half-close (its probes' answers take as
       // long) and becomes a black hole at 6 s: each probe goes unanswered
       // a whole bound, and the next one must not hold the windows again.
       Scenario s;
       for (int i = 0; i < 4; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 1000, 100, 100));
       s.engine.latency_min = s.engine.latency_max = milliseconds(1450);
       s.engine.outages = {{seconds(6), seconds(60), true}};
       s.stop_at = seconds(14);
       return s;
     },
     4},
    {"an-engine-slowing-to-300-a-second-is-kept",
     [] {
       // 8 runs stream 3,000 deltas at 1,000/s; a second in, the engine
       // reads 300 a second in all, for 8 s: more is in flight than it then
       // reads within the answer bound, but it answers an empty stream.
       Scenario s;
       for (int i = 0; i < 8; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 3000, 100, 1000));
       s.engine.rate = {Rate{Duration{}, kUnlimited}, Rate{seconds(1), 300}, Rate{seconds(9), kUnlimited}};
       s.engine.window_bytes = 16 << 10;
       s.stop_at = seconds(40);
       return s;
     },
     4},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DeliverySimFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DeliverySimFaults, HoldsItsPromises) {
  // A few seeds each: the order of tasks readied together and the peers' draws.
  if (GetParam().open && !std::getenv("KAVRO_SIM_OPEN_FAULTS")) GTEST_SKIP() << "an open fault";
  const int seeds = std::max(1, GetParam().seeds / kCaseSeedsDivisor);
  for (uint64_t seed = 1; seed <= static_cast<uint64_t>(seeds); ++seed) {
    Scenario s = GetParam().make();
    s.seed = seed;
    s.swarm = GetParam().name;
    const Outcome out = run(s);
    const bool held = expect_holds(GetParam(), s, out);
    if (std::getenv("KAVRO_SIM_VERBOSE")) {
      std::cout << fmt::format("{}: {} deltas, {} at the engine, {} at the coordinator, {} named", s.describe(),
                               out.deltas, out.arrived_engine, out.arrived_coordinator, out.named)
                << std::endl;
    }
    if (!held) break;
  }
}

// --- engines far away or answering in batches, at the pace of a real worker ---
//
// Eight runs stream 4,000 deltas of 100 B at 500/s each (4,000/s in all)
// through the worker's own journal queue (5,000 places), as a worker over
// real gRPC was seen to fail: with one window per lane in flight, a window
// must carry what its runs queue within a round trip and the backlog left
// by the first rounds (the windows start small), or the replies wait out
// their bound and the held bound drops deltas.
Scenario eight_runs_at_500_a_second() {
  Scenario s;
  for (int i = 0; i < 8; ++i) s.attempts.push_back(streaming_run(fmt::format("r{}", i), 4000, 100, 500));
  s.queue_size = 5000;
  s.stop_at = seconds(20);
  return s;
}

const FaultCase kPacedEngineCases[] = {
    {"an-engine-answering-in-batches-keeps-up-with-4000-deltas-a-second",
     [] {
       Scenario s = eight_runs_at_500_a_second();
       s.engine.batches = true;
       return s;
     },
     4, true, true},
    // Its seconds turn at another moment than the worker's: the first
    // answers come early (the time to the next turn), every later one a
    // whole second after its half-close, as over real gRPC. The first
    // round's short tails must not pin the latency learnt, or the later
    // whole-second tails read as slow reading and cut the windows for
    // rounds while 4,000 deltas a second pile up past the held bound; yet
    // two rounds cannot tell this from an engine that slowed, which must be
    // cut (an-engine-slowing-to-300-a-second-is-kept).
    {"an-engine-answering-in-batches-at-another-phase-keeps-up-with-4000-deltas-a-second",
     [] {
       Scenario s = eight_runs_at_500_a_second();
       s.engine.batches = true;
       s.engine.batch_phase = milliseconds(600);
       return s;
     },
     4, true, true},
    // Nearly as far as the answer bound: a run's tail takes two round trips
    // (the window in flight, then its own), longer than a reply's first
    // wait, while its windows still come back one by one.
    {"replies-wait-for-an-engine-1400-ms-away-while-its-answers-come",
     [] {
       Scenario s = four_runs_at_400_a_second();
       s.queue_size = 5000;
       s.engine.latency_min = milliseconds(1300);
       s.engine.latency_max = milliseconds(1450);
       return s;
     },
     4, true, true},
    {"a-far-engine-keeps-up-with-4000-deltas-a-second",
     [] {
       Scenario s = eight_runs_at_500_a_second();
       s.engine.latency_min = s.engine.latency_max = milliseconds(1000);
       return s;
     },
     4, true, true},
};

INSTANTIATE_TEST_SUITE_P(Paced, DeliverySimFaults, ::testing::ValuesIn(kPacedEngineCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// KAVRO_SIM_CASE=<name> KAVRO_SIM_SEED=<n>: one run of a case above, event by event.
TEST(DeliverySim, ReplayCase) {
  const char* name = std::getenv("KAVRO_SIM_CASE");
  if (!name) GTEST_SKIP() << "KAVRO_SIM_CASE names the case to replay";
  std::vector<FaultCase> cases(std::begin(kFaultCases), std::end(kFaultCases));
  cases.insert(cases.end(), std::begin(kPacedEngineCases), std::end(kPacedEngineCases));
  for (const FaultCase& c : cases) {
    if (std::string_view(c.name) != name) continue;
    Scenario s = c.make();
    s.seed = env_u64("KAVRO_SIM_SEED", 1);
    s.swarm = c.name;
    const Outcome out = run(s, RunOptions{.trace = true});
    std::cout << out.trace << out.report(100);
    EXPECT_TRUE(out.ok());
    return;
  }
  FAIL() << "no case named " << name;
}

INSTANTIATE_TEST_SUITE_P(Found, DeliverySimFaults, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace kavro::worker::sim
