#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace kavro::rt {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1000));

// Picks the last continuation every time: the reverse of the FIFO order.
struct LastFirst final : ReadyOrder {
  std::size_t pick(std::size_t n) override { return n - 1; }
};

Task<void> sleeper(std::vector<std::string>* log, std::string name, Clock::duration d) {
  co_await sleep_for(d);
  log->push_back(name + "@" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  Clock::now() - kStart).count()));
}

TEST(VirtualTimeTest, TheClockJumpsToEachTimerAndNoRealTimePasses) {
  std::vector<std::string> log;
  auto main = [](std::vector<std::string>* log) -> Task<void> {
    auto a = spawn(sleeper(log, "a", 3h));
    auto b = spawn(sleeper(log, "b", 20ms));
    // A time-out's loser is cancelled; the winner's time is the clock's.
    auto r = co_await timeout(5s, sleeper(log, "c", 10s));
    log->push_back(r ? "c finished" : "c timed out");
    co_await a.join();
    co_await b.join();
  };
  const auto real = std::chrono::steady_clock::now();
  VirtualRunOutcome out = run_virtual(main(&log), kStart);
  EXPECT_LT(std::chrono::steady_clock::now() - real, 5s);
  EXPECT_EQ(out.end, VirtualRunOutcome::End::Finished);
  EXPECT_EQ(out.now, kStart + 3h);
  EXPECT_EQ(out.left_waiting, 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"b@20", "c timed out", "a@10800000"}));
  // Off the run, the clock is the steady clock again.
  EXPECT_LT(Clock::now() - std::chrono::steady_clock::now(), 1s);
}

TEST(VirtualTimeTest, EndsOfARunAreTold) {
  // A task waiting on a one-shot nobody completes. Its sender is kept for the
  // life of the process (a task left waiting that way can neither run nor be
  // destroyed from outside).
  static auto* never = new std::vector<OneShotSender<Unit>>();
  auto forever = [](OneShotReceiver<Unit> rx) -> Task<void> { (void)co_await rx.wait(); };
  auto [tx, rx] = oneshot<Unit>();
  never->push_back(std::move(tx));
  EXPECT_EQ(run_virtual(forever(std::move(rx)), kStart).end, VirtualRunOutcome::End::Stuck);

  auto long_sleep = []() -> Task<void> { co_await sleep_for(48h); };
  VirtualRunOutcome out = run_virtual(long_sleep(), kStart, VirtualRunLimits{.time = 1h});
  EXPECT_EQ(out.end, VirtualRunOutcome::End::OutOfTime);

  auto spin = []() -> Task<void> {
    for (;;) co_await sleep_for(0ms);
  };
  out = run_virtual(spin(), kStart, VirtualRunLimits{.steps = 10'000});
  EXPECT_EQ(out.end, VirtualRunOutcome::End::OutOfSteps);

  // A task left behind is given its settling time, then destroyed.
  auto leaves = []() -> Task<void> {
    spawn([]() -> Task<void> { co_await sleep_for(24h); }());
    co_return;
  };
  out = run_virtual(leaves(), kStart, VirtualRunLimits{.settle = 1min});
  EXPECT_EQ(out.end, VirtualRunOutcome::End::Finished);
  EXPECT_EQ(out.left_waiting, 1u);
}

TEST(VirtualTimeTest, TheOrderOfTasksReadiedTogetherIsTheCallers) {
  auto run = [](ReadyOrder* order) {
    std::vector<int> seen;
    auto main = [](std::vector<int>* seen) -> Task<void> {
      auto [tx, rx] = channel<int>(8);
      std::vector<JoinHandle<void>> readers;
      for (int i = 0; i < 4; ++i) {
        readers.push_back(spawn([](Receiver<int> rx, std::vector<int>* seen, int me) -> Task<void> {
          if (co_await rx.recv()) seen->push_back(me);
        }(rx, seen, i)));
      }
      co_await sleep_for(1ms);  // every reader waits
      for (int i = 0; i < 4; ++i) (void)tx.try_send(i);
      for (auto& r : readers) co_await r.join();
    };
    run_virtual(main(&seen), kStart, {}, order);
    return seen;
  };
  EXPECT_EQ(run(nullptr), (std::vector<int>{0, 1, 2, 3}));
  LastFirst reverse;
  EXPECT_EQ(run(&reverse), (std::vector<int>{3, 2, 1, 0}));
}

TEST(VirtualTimeTest, JitterRepeatsWithItsSeed) {
  seed_random(42);
  const double a = random_unit(), b = random_unit();
  seed_random(42);
  EXPECT_EQ(random_unit(), a);
  EXPECT_EQ(random_unit(), b);
}

}  // namespace
}  // namespace kavro::rt
