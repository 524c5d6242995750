// EventRing: order across wrap-around and growth, and what each event costs on
// the way through (constructed in its slot, moved out once, never copied).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/event_ring.h"

namespace kavro::journal {
namespace {

struct Counted {
  static inline int copies = 0, moves = 0, live = 0;
  int id = 0;
  std::string payload;
  explicit Counted(int i) : id(i), payload(40, 'x') { ++live; }
  Counted(const Counted& o) : id(o.id), payload(o.payload) { ++copies, ++live; }
  Counted(Counted&& o) noexcept : id(o.id), payload(std::move(o.payload)) { ++moves, ++live; }
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;
  ~Counted() { --live; }
  static void reset() { copies = moves = 0; }
};

std::vector<int> ids(const std::vector<Counted>& v) {
  std::vector<int> out;
  for (const auto& c : v) out.push_back(c.id);
  return out;
}

TEST(EventRing, OrderCostsAndCleanup) {
  {
    EventRing<Counted> ring;
    ring.reserve(4);
    Counted::reset();
    // Wraps: head moves on, then the back passes the buffer's end.
    for (int i = 0; i < 3; ++i) ring.emplace_back(i);
    std::vector<Counted> out;
    out.reserve(16);
    ring.drain_front_into(2, out);
    for (int i = 3; i < 6; ++i) ring.emplace_back(i);
    EXPECT_EQ(Counted::copies, 0);
    EXPECT_EQ(Counted::moves, 2);  // the two drained events, once each
    // Full: growing keeps the order and moves each held event once.
    ring.emplace_front(-1);
    EXPECT_EQ(Counted::moves, 6);
    for (int i = 6; i < 9; ++i) ring.emplace_back(i);
    ASSERT_EQ(ring.size(), 8u);
    // Partition across the wrapped, grown buffer: evens out in order, odds stay in order.
    std::vector<Counted> evens;
    evens.reserve(16);
    ring.partition([](const Counted& c) { return c.id % 2 != 0 && c.id != -1; },
                   [&](Counted&& c) { evens.push_back(std::move(c)); });
    EXPECT_EQ(ids(evens), (std::vector<int>{-1, 2, 4, 6, 8}));
    out.clear();
    ring.drain_front_into(100, out);
    EXPECT_EQ(ids(out), (std::vector<int>{3, 5, 7}));
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(Counted::copies, 0);
    ring.emplace_back(10);
    ring.emplace_back(11);
    EXPECT_EQ(ring.pop_front().id, 10);
  }
  EXPECT_EQ(Counted::live, 0);  // every slot destroyed, the one left in the ring too
}

}  // namespace
}  // namespace kavro::journal
