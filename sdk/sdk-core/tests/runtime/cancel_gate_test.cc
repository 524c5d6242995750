// CancelGate: a cancel and a commit racing from two threads, many times over;
// exactly one wins each time, and both sides agree on which.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "runtime/cancel_gate.h"

namespace kavro::rt {
namespace {

TEST(CancelGate, OneOfCancelAndCommitWins) {
  int cancelled = 0, committed = 0;
  for (int round = 0; round < 2000; ++round) {
    CancelGate gate;
    std::atomic<bool> go{false};
    bool commit_won = false;
    std::thread work([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      commit_won = gate.commit();
    });
    go.store(true, std::memory_order_release);
    const bool cancel_won = gate.cancel();
    work.join();
    ASSERT_NE(cancel_won, commit_won) << round;
    EXPECT_EQ(gate.cancelled(), cancel_won);
    EXPECT_EQ(gate.token().stop_requested(), cancel_won);
    // Both answers stay as they were given.
    EXPECT_EQ(gate.cancel(), cancel_won);
    EXPECT_EQ(gate.commit(), commit_won);
    (cancel_won ? cancelled : committed)++;
  }
  EXPECT_EQ(cancelled + committed, 2000);
}

TEST(CancelGate, ACancelEndsAWaitOnItsToken) {
  CancelGate gate;
  std::atomic<bool> woken{false};
  std::stop_callback wake(gate.token(), [&] { woken = true; });
  EXPECT_FALSE(woken);
  EXPECT_TRUE(gate.cancel());
  EXPECT_TRUE(woken);
  EXPECT_FALSE(gate.commit());
}

}  // namespace
}  // namespace kavro::rt
