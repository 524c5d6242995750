/*
 * Checks how Backoff turns an attempt number, or the previous wait, into the next wait, and how
 * the random jitter behind it is drawn. The table passes the jitter unit explicitly, so its
 * expected milliseconds are exact; the range test lets delay() draw its own. Walking with after()
 * uses no jitter and needs only the last wait. The last test forks, and compares the child's draws
 * with those the parent makes afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "runtime/backoff.h"
#include "runtime/fork.h"
#include "support/forked_child.h"

namespace kavro::rt {
namespace {

using std::chrono::milliseconds;
using Growth = Backoff::Growth;
using Jitter = Backoff::Jitter;

TEST(BackoffTest, DelayTable) {
  // The cap applies before the jitter, so a delay may exceed max: attempt 9 gives 500 x 2^8 =
  // 128000, capped to 8000, then x 1.25 = 10000.
  const Backoff doubling{.base = milliseconds(500), .max = milliseconds(8000), .jitter = 0.25};
  // The maximum is far off, so only max_doublings limits attempt 40: 1 x 2^10 = 1024.
  const Backoff few_doublings{.base = milliseconds(1), .max = milliseconds(3600000), .max_doublings = 10};
  const Backoff linear{.base = milliseconds(100), .max = milliseconds(350), .growth = Growth::Linear};
  const Backoff offset{.base = milliseconds(1000), .max = milliseconds(32000), .jitter = 0.25,
                       .jitter_mode = Jitter::Offset};
  const Backoff huge{.base = milliseconds(std::numeric_limits<int64_t>::max()),
                     .max = milliseconds(std::numeric_limits<int64_t>::max())};
  const Backoff negative{.base = milliseconds(-5), .max = milliseconds(100), .jitter = 0.5};
  struct Case {
    const char* what;
    // A reference is enough even for the Backoff written inline in the table: brace initialization
    // of the aggregate extends that temporary's life to that of cases.
    const Backoff& b;
    uint32_t attempt;
    double unit;
    int64_t expected;
  };
  const Case cases[] = {
      {"attempt 0 counts as 1", doubling, 0, 0.0, 500},
      {"first, lowest jitter", doubling, 1, -1.0, 375},
      {"first, highest jitter", doubling, 1, 1.0, 625},
      {"second doubles", doubling, 2, 0.0, 1000},
      {"capped before jitter", doubling, 9, 1.0, 10000},
      {"unit clamped", doubling, 1, 7.0, 625},
      {"doublings capped", few_doublings, 40, 0.0, 1024},
      {"linear", linear, 3, 0.0, 300},
      {"linear capped", linear, 9, 0.0, 350},
      // Scaling truncates the jittered total, the offset only the jitter:
      // 1000 x (1 - 0.24945) = 750.55 -> 750, but 1000 + trunc(-249.45) = 751.
      {"scale truncates the total", Backoff{.base = milliseconds(1000), .max = milliseconds(32000), .jitter = 0.25},
       1, -0.9978, 750},
      {"offset truncates the jitter", offset, 1, -0.9978, 751},
      {"offset, doubled five times", offset, 6, 0.0, 32000},
      {"no overflow near the top", huge, 64, 0.0, 9000000000000000},  // a scaled delay tops out at 9e15 ms
      {"a negative base waits nothing", negative, 3, -1.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.b.delay(c.attempt, c.unit).count(), c.expected) << c.what;
}

TEST(BackoffTest, WalkingByTheLastWait) {
  const Backoff doubling{.base = milliseconds(1000), .max = milliseconds(30000)};
  std::vector<int64_t> seen;
  // Each wait is computed from the one before; 16000 doubles to 32000, which the maximum cuts to
  // 30000, where it stays.
  for (milliseconds d = doubling.base; seen.size() < 7; d = doubling.after(d)) seen.push_back(d.count());
  EXPECT_EQ(seen, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));

  const Backoff linear{.base = milliseconds(100), .max = milliseconds(250), .growth = Growth::Linear};
  EXPECT_EQ(linear.after(milliseconds(100)).count(), 200);
  EXPECT_EQ(linear.after(milliseconds(200)).count(), 250);
  // A first wait above the maximum is the caller's; the next one is capped.
  EXPECT_EQ(doubling.after(milliseconds(50000)).count(), 30000);
  // Doubling this value would overflow int64_t, so the cap must hold without a wrapped result.
  EXPECT_EQ(doubling.after(milliseconds(std::numeric_limits<int64_t>::max())).count(), 30000);
}

TEST(BackoffTest, DrawsStayInRangeAndVary) {
  const Backoff b{.base = milliseconds(1000), .max = milliseconds(1000), .jitter = 0.25};
  // Starting at the opposite ends makes the first draw replace both.
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; ++i) {
    const double r = random_unit();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
    const double u = jitter_unit();
    ASSERT_GE(u, -1.0);
    ASSERT_LT(u, 1.0);
    const auto d = b.delay(1);
    ASSERT_GE(d, milliseconds(750));
    ASSERT_LE(d, milliseconds(1250));
  }
  // With 10000 even draws, missing either outer hundredth has a chance of about 0.99^10000,
  // practically nil.
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

// A forked child must not draw the same jitter as its parent, or a pool of
// forked workers would retry in step.
TEST(BackoffTest, ForkedChildDrawsItsOwnJitter) {
  (void)random_unit();  // the parent's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kDraws = 4;
  auto child = testing::run_in_forked_child([&] {
    double draws[kDraws];
    for (double& d : draws) d = random_unit();
    return ::write(fds[1], draws, sizeof draws) == static_cast<ssize_t>(sizeof draws);
  });
  ::close(fds[1]);
  double theirs[kDraws] = {};
  // The parent's write end is already closed, so a child that wrote nothing yields end of file
  // here instead of a hang.
  const ssize_t n = ::read(fds[0], theirs, sizeof theirs);
  ::close(fds[0]);
  ASSERT_EQ(child, std::optional<int>(0));
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof theirs));
  int same = 0;
  // The parent has not drawn since the fork, so a copied generator state would make all four pairs
  // equal.
  for (double t : theirs) same += random_unit() == t;
  EXPECT_LT(same, kDraws);
}

}  // namespace
}  // namespace kavro::rt
