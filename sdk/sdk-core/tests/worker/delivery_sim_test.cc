// The delivery of streamed deltas and replies under the deterministic
// simulation (delivery_sim.h): a swarm of seeds, exact replay, and one
// scenario per fault the simulation found.
//
// KAVRO_SIM_SEEDS and KAVRO_SIM_FIRST_SEED widen the swarm (scripts/delivery_sim.sh
// runs a million); KAVRO_SIM_SCALE sets the size of its work (CI: 0.25);
// KAVRO_SIM_SEED=<n> with --gtest_filter=DeliverySim.Replay prints one seed's
// run, event by event.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>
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

std::string replay_command(uint64_t seed, double scale) {
  return fmt::format("KAVRO_SIM_SEED={} KAVRO_SIM_SCALE={} kavro_worker_tests --gtest_filter=DeliverySim.Replay", seed,
                     scale);
}

TEST(DeliverySim, SwarmOfSeeds) {
  const uint64_t first = env_u64("KAVRO_SIM_FIRST_SEED", 1);
  const uint64_t count = env_u64("KAVRO_SIM_SEEDS", 2000);
  const double scale = env_double("KAVRO_SIM_SCALE", 0.25);
  const auto started = std::chrono::steady_clock::now();
  uint64_t failed = 0, deltas = 0, engine = 0, coordinator = 0, named = 0, replies = 0, connections = 0;
  double virtual_seconds = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const Scenario scenario = swarm(seed, scale);
    const Outcome out = run(scenario);
    deltas += out.deltas;
    engine += out.arrived_engine;
    coordinator += out.arrived_coordinator;
    named += out.named;
    replies += out.replies;
    connections += out.connections;
    virtual_seconds += out.virtual_seconds;
    if (out.ok()) continue;
    if (++failed <= 5) {
      ADD_FAILURE() << scenario.describe() << "\n" << out.report() << "  replay: " << replay_command(seed, scale);
    }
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

}  // namespace
}  // namespace kavro::worker::sim
