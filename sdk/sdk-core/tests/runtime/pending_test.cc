#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace kavro::rt {
namespace {

using namespace std::chrono_literals;
using Table = PendingReplies<std::string, int>;
using Waiter = Table::Waiter;

// Waits for one reply on a runtime thread; nullopt when none came in 5 s.
std::optional<std::optional<int>> wait_bounded(Waiter& w) {
  auto r = block_on([](Waiter& w) -> Task<std::optional<std::optional<int>>> {
    auto got = co_await timeout(5s, w.wait());
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }(w));
  return r ? *r : std::nullopt;
}

TEST(PendingRepliesTest, DeliveryRoutesByIdAndEndsTheEntry) {
  Table t;
  auto a = t.add("a");
  auto b = t.add("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.deliver("b", 2), Table::Delivery::Delivered);
  EXPECT_EQ(t.deliver("b", 3), Table::Delivery::Unknown);  // one reply per request
  EXPECT_EQ(t.deliver("ghost", 9), Table::Delivery::Unknown);
  EXPECT_EQ(t.deliver("a", 1), Table::Delivery::Delivered);
  EXPECT_EQ(wait_bounded(*a), std::optional<std::optional<int>>(1));
  EXPECT_EQ(wait_bounded(*b), std::optional<std::optional<int>>(2));
  EXPECT_EQ(t.size(), 0u);
}

// A waiter that goes without its reply (failed send, time-out, its caller
// aborted) takes its entry with it unless it asked to keep it; a kept entry
// tells the late reply that nobody listens.
TEST(PendingRepliesTest, DepartedWaiterForgetsOrKeepsItsEntry) {
  Table t;
  { auto gone = t.add("forget"); }
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.deliver("forget", 1), Table::Delivery::Unknown);

  { auto gone = t.add("keep", Table::OnDrop::Keep); }
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.deliver("keep", 1), Table::Delivery::Departed);
  EXPECT_EQ(t.size(), 0u);

  auto kept = t.add("kept-then-forgotten", Table::OnDrop::Keep);
  kept->forget();
  EXPECT_EQ(t.deliver("kept-then-forgotten", 1), Table::Delivery::Unknown);

  // Aborting a task that waits removes its entry too.
  auto w = t.add("aborted");
  auto h = spawn([](Waiter w) -> Task<void> { co_await w.wait(); }(std::move(*w)));
  for (int i = 0; i < 500 && t.size() != 1; ++i) std::this_thread::sleep_for(1ms);
  h.abort();
  h.blocking_join();
  EXPECT_EQ(t.size(), 0u);
}

TEST(PendingRepliesTest, SecondRequestUnderAnIdReplacesTheFirst) {
  Table t;
  auto first = t.add("id");
  auto second = t.add("id");
  EXPECT_EQ(wait_bounded(*first), std::optional<std::optional<int>>(std::optional<int>()));  // woken without a reply
  first.reset();  // its departure leaves the new entry alone
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.deliver("id", 7), Table::Delivery::Delivered);
  EXPECT_EQ(wait_bounded(*second), std::optional<std::optional<int>>(7));
}

TEST(PendingRepliesTest, CloseWakesEveryWaiterAndRefusesNewOnes) {
  Table plain;
  Table with_reply;
  auto p = plain.add("x");
  auto r1 = with_reply.add("r1");
  auto r2 = with_reply.add("r2");
  plain.close();
  with_reply.close_with([](const std::string& id) { return static_cast<int>(id.size()) * 10 + (id == "r2"); });
  EXPECT_TRUE(plain.closed());
  EXPECT_EQ(wait_bounded(*p), std::optional<std::optional<int>>(std::optional<int>()));
  EXPECT_EQ(wait_bounded(*r1), std::optional<std::optional<int>>(20));
  EXPECT_EQ(wait_bounded(*r2), std::optional<std::optional<int>>(21));
  EXPECT_FALSE(plain.add("late").has_value());
  EXPECT_FALSE(with_reply.add("late").has_value());
  EXPECT_EQ(plain.deliver("x", 1), Table::Delivery::Unknown);
}

// The end of a stream racing with requests: every request either is refused
// or ends (with its reply or woken by the close); none waits for ever.
TEST(PendingRepliesTest, CloseRacingWithRequestsLeavesNoWaiterBehind) {
  for (int round = 0; round < 20; ++round) {
    PendingReplies<int, int> t;
    std::atomic<int> refused{0}, answered{0}, woken{0};
    std::vector<JoinHandle<void>> requests;
    for (int i = 0; i < 50; ++i) {
      requests.push_back(spawn([](PendingReplies<int, int> t, int id, std::atomic<int>& refused,
                                  std::atomic<int>& answered, std::atomic<int>& woken) -> Task<void> {
        auto w = t.add(id);
        if (!w) {
          ++refused;
          co_return;
        }
        auto got = co_await timeout(10s, w->wait());
        if (got && *got) ++answered;
        if (got && !*got) ++woken;
      }(t, i, refused, answered, woken)));
    }
    std::thread replier([t] {
      for (int i = 0; i < 50; i += 2) t.deliver(i, i);
    });
    t.close();
    replier.join();
    for (auto& h : requests) h.blocking_join();
    EXPECT_EQ(refused + answered + woken, 50);
    EXPECT_EQ(t.size(), 0u);
  }
}

}  // namespace
}  // namespace kavro::rt
