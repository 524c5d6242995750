// EventChunks: order across chunk boundaries, what each event costs on the way
// through (constructed in its chunk, a whole chunk handed out without moving
// its events, never copied), dead slots reused by the front, and clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/event_chunks.h"

namespace kavro::journal {
namespace {

struct Counted {
  static inline int copies = 0, moves = 0, live = 0;
  int id = -100;
  std::string payload;
  Counted() { ++live; }
  explicit Counted(int i) : id(i), payload(40, 'x') { ++live; }
  Counted(const Counted& o) : id(o.id), payload(o.payload) { ++copies, ++live; }
  Counted(Counted&& o) noexcept : id(o.id), payload(std::move(o.payload)) { ++moves, ++live; }
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&& o) noexcept {
    id = o.id;
    payload = std::move(o.payload);
    ++moves;
    return *this;
  }
  ~Counted() { --live; }
  static void reset() { copies = moves = 0; }
};

std::vector<int> ids(const std::vector<Counted>& v) {
  std::vector<int> out;
  for (const auto& c : v) out.push_back(c.id);
  return out;
}

TEST(EventChunks, WholeChunksLeaveWithoutMovingTheirEvents) {
  {
    EventChunks<Counted> q(4);
    Counted::reset();
    for (int i = 0; i < 10; ++i) q.emplace_back(i);
    ASSERT_EQ(q.size(), 10u);
    // A drain of one chunk's worth is that chunk: nothing moved.
    auto first = q.take_front(4);
    EXPECT_EQ(ids(first), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(Counted::moves, 0);
    // Part of a chunk, then the rest of it: moved out one by one.
    EXPECT_EQ(ids(q.take_front(1)), (std::vector<int>{4}));
    EXPECT_EQ(ids(q.take_front(3)), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(Counted::moves, 4);
    // More than is held: the partly filled last chunk, as it is.
    EXPECT_EQ(ids(q.take_front(100)), (std::vector<int>{8, 9}));
    EXPECT_EQ(Counted::moves, 4);
    // A drain that starts mid-chunk and crosses into the next.
    for (int i = 10; i < 16; ++i) q.emplace_back(i);
    EXPECT_EQ(q.pop_front().id, 10);
    EXPECT_EQ(ids(q.take_front(4)), (std::vector<int>{11, 12, 13, 14}));
    EXPECT_EQ(q.pop_front().id, 15);
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(q.take_front(3).empty());
    // A whole chunk and then more: the chunk first, the rest moved after it.
    for (int i = 0; i < 6; ++i) q.emplace_back(i);
    EXPECT_EQ(ids(q.take_front(5)), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(q.pop_front().id, 5);
    EXPECT_EQ(Counted::copies, 0);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(EventChunks, FrontReusesDeadSlotsAndPartitionKeepsOrder) {
  {
    EventChunks<Counted> q(3);
    for (int i = 0; i < 5; ++i) q.emplace_back(i);
    auto drained = q.take_front(2);  // leaves two dead slots in the first chunk
    // Put back in reverse, as a re-queue does; the third needs a new first chunk.
    q.emplace_front(-1);
    q.emplace_front(-2);
    q.emplace_front(-3);
    q.emplace_back(5);
    ASSERT_EQ(q.size(), 7u);
    // Odd ids and -2 out, in order; the rest stay in order across three chunks.
    std::vector<Counted> taken;
    q.partition([](const Counted& c) { return c.id % 2 == 0 && c.id != -2; },
                [&](Counted&& c) { taken.push_back(std::move(c)); });
    EXPECT_EQ(ids(taken), (std::vector<int>{-3, -2, -1, 3, 5}));
    ASSERT_EQ(q.size(), 2u);
    q.emplace_back(6);
    q.emplace_front(-4);
    EXPECT_EQ(ids(q.take_front(10)), (std::vector<int>{-4, 2, 4, 6}));
    // Nothing kept empties the queue; it works on afterwards.
    for (int i = 0; i < 4; ++i) q.emplace_back(i);
    taken.clear();
    q.partition([](const Counted&) { return false; }, [&](Counted&& c) { taken.push_back(std::move(c)); });
    EXPECT_EQ(ids(taken), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(q.empty());
    q.emplace_back(7);
    q.emplace_back(8);
    EXPECT_EQ(Counted::copies, 0);
    // Events left in the queue are destroyed with it.
  }
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace kavro::journal
