#include "journal/event_stream.h"

#include <atomic>

#include <gtest/gtest.h>

#include "journal/ee_delivery.h"
#include "journal/held_events.h"
#include "journal/records.h"
#include "journal/test_support.h"

namespace kavro::journal {
namespace {

using namespace std::chrono_literals;
using testing::event;
using testing::FakeBackend;
using testing::types_of;

// A stream whose writes the test moves along by hand.
struct ManualWrites : EventStreamWrites {
  uint64_t written() const override { return count.load(); }
  void end() override { ended.store(true); }
  std::atomic<uint64_t> count{0};
  std::atomic<bool> ended{false};
};

JournalEventMessage delta(const std::string& run, const std::string& data) {
  JournalEventMessage e = event(run, "lm.stream.delta", data);
  e.run_streaming = true;
  return e;
}

struct Stream {
  explicit Stream(std::size_t capacity, std::chrono::milliseconds stall = 50ms)
      : channel(rt::channel<api::v1::EventStreamMessage>(capacity)),
        writes(std::make_shared<ManualWrites>()),
        sender(channel.first, writes, stall) {}
  // Sends one delta; the refusal when the stream would not take it.
  std::optional<EventStreamSender::Refused> send(const JournalEventMessage& e) {
    auto out = rt::block_on(sender.send(e, event_stream_message(e, "", "w")));
    return out ? std::move(*out) : std::nullopt;
  }
  std::pair<rt::Sender<api::v1::EventStreamMessage>, rt::Receiver<api::v1::EventStreamMessage>> channel;
  std::shared_ptr<ManualWrites> writes;
  EventStreamSender sender;
};

std::vector<std::string> data_of(const std::vector<JournalEventMessage>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_data);
  return out;
}

TEST(EventStreamSenderTest, WaitEndsWhenWrittenOrAtTheDeadline) {
  Stream s(10, 10s);  // no stall within this test
  ASSERT_FALSE(s.send(delta("A", "1")));
  ASSERT_FALSE(s.send(delta("A", "2")));
  EXPECT_EQ(s.sender.handed(), 2u);
  s.writes->count = 1;
  auto early = rt::block_on(s.sender.wait_written(2, rt::Clock::now() + 20ms));
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->written);
  EXPECT_TRUE(early->recovered.empty());
  s.writes->count = 2;
  auto done = rt::block_on(s.sender.wait_written(2, rt::Clock::now() + 5s));
  ASSERT_TRUE(done && done->written);
  EXPECT_FALSE(s.writes->ended);
}

// A stream that writes nothing for the stall limit while it has messages to
// write is ended, and what it never wrote comes back in order, once.
TEST(EventStreamSenderTest, StalledStreamGivesBackWhatItNeverWrote) {
  struct Case {
    const char* name;
    bool by_wait;  // judged by a wait for the writes, else by a send that finds the queue full
  };
  for (const Case& c : {Case{"send", false}, Case{"wait", true}}) {
    SCOPED_TRACE(c.name);
    Stream s(3);
    for (const char* d : {"1", "2", "3"}) ASSERT_FALSE(s.send(delta("A", d)));
    s.writes->count = 1;  // "1" went out; the engine reads no more
    std::vector<std::string> back;
    if (c.by_wait) {
      auto waited = rt::block_on(s.sender.wait_written(3, rt::Clock::now() + 5s));
      ASSERT_TRUE(waited);
      EXPECT_FALSE(waited->written);
      back = data_of(waited->recovered);
    } else {
      auto refused = s.send(delta("A", "4"));
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->event.event_data, "4");
      back = data_of(refused->recovered);
    }
    EXPECT_EQ(back, (std::vector<std::string>{"2", "3"}));
    EXPECT_TRUE(s.writes->ended);
    EXPECT_TRUE(s.sender.is_closed());
    auto later = s.send(delta("A", "5"));
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->recovered.empty()) << "given back once only";
  }
}

// A stream that is idle for longer than the stall limit is not stalled: the
// clock starts when it has something to write.
TEST(EventStreamSenderTest, IdleStreamIsNotStalled) {
  Stream s(10, 30ms);
  ASSERT_FALSE(s.send(delta("A", "1")));
  s.writes->count = 1;
  auto first = rt::block_on(s.sender.wait_written(1, rt::Clock::now() + 1s));
  ASSERT_TRUE(first && first->written);
  rt::block_on(rt::sleep_for(80ms));
  ASSERT_FALSE(s.send(delta("A", "2")));
  auto second = rt::block_on(s.sender.wait_written(2, rt::Clock::now() + 10ms));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->recovered.empty());
  EXPECT_FALSE(s.writes->ended);
}

// The flush task's delivery with a stalled EventStream: the events the
// stream never wrote and those after them go over the dispatch stream in
// their order, each with the lease it was queued under.
TEST(EventStreamSenderTest, DeliveryRoutesAroundAStalledStream) {
  Stream s(2);
  JournalEventQueue queue{JournalQueueConfig{1000, 100, 2}};
  auto streaming = std::make_shared<StreamingRuns>();
  auto tracking = std::make_shared<RunTracking>();
  (**tracking->lock())["A"] = "L-latest";
  auto [dispatch_tx, dispatch_rx] = rt::channel<api::v1::ServiceMessage>(100);
  ExecutionEngineDelivery d(EeDeliverySettings{"p1", "", "worker-1", "ee:1", queue, streaming, tracking, dispatch_tx,
                                               s.sender, std::make_shared<FakeBackend>()});
  std::vector<JournalEventMessage> events;
  for (int i = 1; i <= 5; ++i) {
    JournalEventMessage e = delta("A", std::to_string(i));
    e.lease_id = i <= 3 ? "L1" : "";  // the last two were queued without a known lease
    events.push_back(std::move(e));
  }
  auto done = rt::block_on([](ExecutionEngineDelivery& d, JournalEventQueue q,
                              std::vector<JournalEventMessage> events) -> rt::Task<void> {
    HeldEvents held(q, std::move(events));
    co_await d.deliver(held);
  }(d, queue, std::move(events)));
  ASSERT_TRUE(done);
  std::vector<std::pair<std::string, std::string>> fallback;
  while (auto m = dispatch_rx.try_recv()) {
    const auto& r = (*m)->dispatch_component_response();
    fallback.emplace_back(r.output_data(), r.lease_id());
  }
  // "1" and "2" filled the queue, nothing was written: all five go around.
  EXPECT_EQ(fallback, (std::vector<std::pair<std::string, std::string>>{
                          {"1", "L1"}, {"2", "L1"}, {"3", "L1"}, {"4", "L-latest"}, {"5", "L-latest"}}));
  EXPECT_EQ(queue.len(), 0u);
}

}  // namespace
}  // namespace kavro::journal
