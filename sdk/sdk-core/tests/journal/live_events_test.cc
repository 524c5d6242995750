#include "journal/live_events.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "journal/records.h"
#include "journal/test_support.h"

namespace kavro::journal {
namespace {

using namespace std::chrono_literals;
using testing::event;
using testing::RecorderGuard;

// How one scripted EventStream ends once the worker half-closes it (Late:
// all, 100 ms after the half-close was read; Trickle: all, 450 ms after it,
// its writes going on meanwhile as over a slow link; Slow: all, once read at
// 250 events a second after it, an empty stream at once, as an engine that
// has slowed; SlowMute: the same, an empty stream never).
enum class Answer { All, First3, Fails, Never, Late, Trickle, Slow, SlowMute };

// An execution engine whose streams end as scripted (the last answer
// repeats); it keeps what it acknowledged, in arrival order.
class ScriptedEngine {
 public:
  explicit ScriptedEngine(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  class Call final : public EventStreamWrites {
   public:
    Call(ScriptedEngine& engine, Answer answer, rt::Receiver<api::v1::EventStreamMessage> rx)
        : engine_(engine), answer_(answer), rx_(std::move(rx)) {}
    std::optional<EventStreamEnd> ended() const override {
      std::lock_guard lk(m_);
      if (end_) return end_;
      for (;;) {
        if (!engine_.take_read()) break;  // an engine reading at a set rate has read enough for now
        auto m = rx_.try_recv();
        if (!m) {
          engine_.untake_read();
          break;
        }
        if (!*m) {  // half-closed and read to the end
          if (answer_ == Answer::Never || (answer_ == Answer::SlowMute && read_.empty())) return std::nullopt;
          if (answer_ == Answer::Late || answer_ == Answer::Trickle ||
              ((answer_ == Answer::Slow || answer_ == Answer::SlowMute) && !read_.empty())) {
            if (!closed_at_) {
              closed_at_ = std::chrono::steady_clock::now();
              awaits_ = read_.empty() ? 0 : 1;  // a window (an empty stream only asks whether the engine answers)
              engine_.awaiting(awaits_);
            }
            if (std::chrono::steady_clock::now() - *closed_at_ < late()) return std::nullopt;
            engine_.awaiting(-awaits_);
          }
          if (answer_ == Answer::Fails) return end_ = EventStreamEnd{};
          const std::size_t kept = answer_ == Answer::All ? read_.size() : std::min<std::size_t>(3, read_.size());
          engine_.keep(read_, kept);
          return end_ = EventStreamEnd{kept};
        }
        read_.push_back((*m)->event_type());
      }
      if (closed_at_) {  // a late answer, read already
        if (std::chrono::steady_clock::now() - *closed_at_ < late()) return std::nullopt;
        engine_.awaiting(-awaits_);
        engine_.keep(read_, read_.size());
        return end_ = EventStreamEnd{read_.size()};
      }
      return std::nullopt;
    }
    void end() override {
      std::lock_guard lk(m_);
      if (!end_) end_ = EventStreamEnd{};
    }
    // A trickling stream writes one more message every 50 ms until it is
    // answered; on an engine reading at a set rate, a message is written once read.
    uint64_t written() const override {
      (void)ended();
      std::lock_guard lk(m_);
      if (engine_.rated()) return read_.size();
      if (answer_ != Answer::Trickle || !closed_at_) return 0;
      return static_cast<uint64_t>((std::chrono::steady_clock::now() - *closed_at_) / 50ms);
    }
    // The fake engine reads only when asked: look again every millisecond.
    rt::Task<std::optional<EventStreamEnd>> wait_end(rt::Clock::duration bound) override {
      const auto deadline = rt::Clock::now() + bound;
      for (;;) {
        if (auto e = ended()) co_return e;
        if (rt::Clock::now() >= deadline) co_return std::nullopt;
        co_await rt::sleep_for(std::chrono::milliseconds(1));
      }
    }

   private:
    std::chrono::milliseconds late() const {
      if (answer_ == Answer::Trickle) return 450ms;
      if (answer_ == Answer::Late) return 100ms;
      return std::chrono::milliseconds(4 * read_.size());  // 250 a second
    }
    ScriptedEngine& engine_;
    Answer answer_;
    mutable std::mutex m_;
    mutable rt::Receiver<api::v1::EventStreamMessage> rx_;
    mutable std::vector<std::string> read_;
    mutable std::optional<EventStreamEnd> end_;
    mutable std::optional<std::chrono::steady_clock::time_point> closed_at_;
    mutable int awaits_ = 0;
  };

  EventStreamSender open() {
    std::lock_guard lk(m_);
    const Answer a = answers_[std::min(opened_, answers_.size() - 1)];
    ++opened_;
    auto [tx, rx] = rt::channel<api::v1::EventStreamMessage>(1000);
    auto call = std::make_shared<Call>(*this, a, std::move(rx));
    calls_.push_back(call);
    return EventStreamSender(std::move(tx), std::move(call));
  }
  // From now on the engine reads at most `per_second` messages a second, all
  // streams together (0: as fast as they come).
  void read_at(double per_second) {
    std::lock_guard lk(m_);
    rate_ = per_second;
    tokens_ = 0;
    refilled_ = std::chrono::steady_clock::now();
  }
  bool rated() {
    std::lock_guard lk(m_);
    return rate_ > 0;
  }
  bool take_read() {
    std::lock_guard lk(m_);
    if (rate_ <= 0) return true;
    const auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(rate_ / 10, tokens_ + rate_ * std::chrono::duration<double>(now - refilled_).count());
    refilled_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  void untake_read() {
    std::lock_guard lk(m_);
    if (rate_ > 0) tokens_ += 1;
  }
  void script(std::vector<Answer> answers) {
    std::lock_guard lk(m_);
    answers_ = std::move(answers);
  }
  void keep(const std::vector<std::string>& read, std::size_t n) {
    std::lock_guard lk(m_);
    kept_.insert(kept_.end(), read.begin(), read.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // The engine reads every stream whether or not the worker still waits for it.
  std::vector<std::string> kept() {
    std::vector<std::shared_ptr<Call>> calls;
    {
      std::lock_guard lk(m_);
      calls = calls_;
    }
    for (auto& c : calls) (void)c->ended();
    std::lock_guard lk(m_);
    return kept_;
  }
  std::size_t opened() {
    std::lock_guard lk(m_);
    return opened_;
  }
  // Late streams read to their end and not answered yet: now, and at most.
  void awaiting(int d) {
    std::lock_guard lk(m_);
    awaiting_ += d;
    most_awaiting_ = std::max(most_awaiting_, awaiting_);
  }
  int most_awaiting() {
    (void)kept();
    std::lock_guard lk(m_);
    return most_awaiting_;
  }

 private:
  std::mutex m_;
  std::vector<Answer> answers_;
  std::size_t opened_ = 0;
  std::vector<std::string> kept_;
  std::vector<std::shared_ptr<Call>> calls_;
  int awaiting_ = 0;
  int most_awaiting_ = 0;
  double rate_ = 0;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refilled_{};
};

class LiveEventsTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // `reachable`: whether a connect finds the engine. With `marks` the
  // coordinator stream tells each event's place (1, 2, ... per stream).
  void start(std::shared_ptr<CoordinatorMarks> marks = nullptr) {
    LiveRoutes routes;
    routes.marks = marks;
    // The connection loop may finish an attempt after the delivery ended:
    // what it touches outlives the fixture.
    routes.connect = [this, reach = reach_]() -> rt::Task<std::optional<EventStreamOpen>> {
      ++reach->connects;
      if (!reach->reachable.load()) co_return std::nullopt;
      co_return EventStreamOpen([this]() -> std::optional<EventStreamSender> { return engine_.open(); });
    };
    places_ = 0;
    routes.fallback = [this](const JournalEventMessage& e) -> rt::Task<CoordinatorSend> {
      if (e.event_data.size() > too_large_) co_return CoordinatorSend{CoordinatorSend::Kind::TooLarge};
      std::lock_guard lk(m_);
      coordinator_.push_back(e.event_type);
      stamps_.push_back(e.source_timestamp_ns);
      co_return CoordinatorSend{CoordinatorSend::Kind::Queued, ++places_};
    };
    routes.message = [](const JournalEventMessage& e) { return event_stream_message(e, "p", "w"); };
    task_ = rt::spawn(live_->run(std::move(routes)));
  }
  void stop() {
    if (task_) {
      task_.abort();
      task_.blocking_join();
      task_ = {};
    }
  }
  void put(const std::string& run, int from, int to) {
    std::vector<JournalEventMessage> events;
    for (int i = from; i < to; ++i) {
      events.push_back(event(run, "d" + std::to_string(i)));
      events.back().source_timestamp_ns = 1000 + static_cast<uint64_t>(i);
    }
    live_->put(std::move(events));
  }
  bool wait_run(const std::string& run, std::chrono::milliseconds limit = 10s, bool until_written = false) {
    auto r = rt::block_on(live_->wait_run(run, rt::Clock::now() + limit, until_written));
    return r && *r;
  }
  std::vector<std::string> coordinator() {
    std::lock_guard lk(m_);
    return coordinator_;
  }
  static std::vector<std::string> names(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("d" + std::to_string(i));
    return out;
  }

  JournalEventQueue queue_{JournalQueueConfig{}};
  std::shared_ptr<LiveEvents> live_ = std::make_shared<LiveEvents>(
      queue_, LiveEventsLimits{.window_events = 4, .window_age = 5ms, .ack_bound = 150ms, .reconnect_min = 10ms,
                               .reconnect_max = 40ms});
  ScriptedEngine engine_{{Answer::All}};
  struct Reach {
    std::atomic<bool> reachable{true};
    std::atomic<int> connects{0};
  };
  std::shared_ptr<Reach> reach_ = std::make_shared<Reach>();
  std::mutex m_;
  std::vector<std::string> coordinator_;
  std::vector<uint64_t> stamps_;  // of coordinator_
  uint64_t places_ = 0;
  std::size_t too_large_ = SIZE_MAX;  // what the coordinator stream refuses as over its limit
  rt::JoinHandle<void> task_;
};

// The answer releases exactly what the engine received; what it did not
// receive goes again, in order, on the next stream (after a partial answer,
// after a stream that ended without one), so the engine keeps every event
// once and in order, and nothing takes the coordinator stream.
TEST_F(LiveEventsTest, AnswersReleaseExactlyWhatTheEngineReceived) {
  engine_.script({Answer::First3, Answer::Fails, Answer::All, Answer::First3, Answer::All});
  start();
  put("r", 0, 10);
  ASSERT_TRUE(wait_run("r"));
  EXPECT_EQ(engine_.kept(), names(0, 10));
  EXPECT_TRUE(coordinator().empty());
  EXPECT_EQ(live_->held(), 0u);
  EXPECT_EQ(queue_.full_metrics().sse_only_sent, 10u);
}

// An engine that answers a window later than the bound has slowed if it
// answers an empty stream: its windows are waited for (up to what a slow
// engine reads of all in flight); one that answers no empty stream either is
// given up after the bound, its windows taking the coordinator stream.
TEST_F(LiveEventsTest, AnEngineAnsweringAnEmptyStreamIsWaitedForPastTheBound) {
  for (const Answer a : {Answer::Slow, Answer::SlowMute}) {
    SCOPED_TRACE(a == Answer::Slow ? "answers an empty stream" : "answers no empty stream");
    RecorderGuard rec;
    stop();
    live_ = std::make_shared<LiveEvents>(
        queue_, LiveEventsLimits{.window_events = 64, .window_age = 5ms, .ack_bound = 150ms, .reconnect_min = 10s});
    engine_.script({a});
    const std::size_t kept_before = engine_.kept().size();
    {
      std::lock_guard lk(m_);
      coordinator_.clear();
    }
    start();
    // Four runs' windows of 64 side by side, each answered 256 ms after its
    // half-close, with 256 in flight (1.3 s of a slow engine's reading).
    for (const char* run : {"a", "b", "c", "d"}) put(run, 0, 64);
    auto left = rt::block_on(live_->wait_all(rt::Clock::now() + 20s));
    ASSERT_TRUE(left && left->empty());
    if (a == Answer::Slow) {
      EXPECT_EQ(engine_.kept().size() - kept_before, 256u);
      EXPECT_TRUE(coordinator().empty());
      EXPECT_EQ(rec->count_prefix(log::Level::Warn, "The execution engine's EventStream is unavailable"), 0);
    } else {
      EXPECT_EQ(coordinator().size(), 256u);  // given up, before any answer came
      EXPECT_EQ(engine_.kept().size(), kept_before);
    }
  }
}

// An engine that never answers (reads nothing, or black-holed) is given up
// after the bound: its window and everything after it take the coordinator
// stream in order, and once it answers again the EventStream carries the
// events. One warning for the outage, with its count.
TEST_F(LiveEventsTest, UnansweredWindowTakesTheCoordinatorStreamUntilTheEngineAnswers) {
  RecorderGuard rec;
  engine_.script({Answer::Never, Answer::All});
  start();
  put("r", 0, 6);
  ASSERT_TRUE(wait_run("r"));
  EXPECT_EQ(coordinator(), names(0, 6));
  EXPECT_TRUE(engine_.kept().empty());

  // Connected again: the outage is over.
  ASSERT_TRUE(rec->wait_for(log::Level::Info, "The execution engine's EventStream was unavailable for "));
  put("r", 6, 9);
  ASSERT_TRUE(wait_run("r"));
  EXPECT_EQ(engine_.kept(), names(6, 9));
  EXPECT_EQ(coordinator(), names(0, 6));
  // One warning as the outage begins; its end says how long it lasted, from
  // the first unanswered event on (the answer bound included).
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "The execution engine"), 1);
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "The execution engine's EventStream is unavailable (no answer"), 1);
  EXPECT_EQ(rec->count_prefix(log::Level::Info, "The execution engine's EventStream was unavailable for "), 1);
  EXPECT_EQ(rec->count(log::Level::Info, ": 6 streamed events went by the coordinator stream"), 1);
}

// While no connection to the engine can be made the events go by the
// coordinator stream at once; the connection is retried with back-off,
// and once made the EventStream carries the events.
TEST_F(LiveEventsTest, UnreachableEngineNeverHoldsEventsBack) {
  reach_->reachable = false;
  start();
  put("r", 0, 3);
  ASSERT_TRUE(wait_run("r", 2s));
  EXPECT_EQ(coordinator(), names(0, 3));
  ASSERT_TRUE(testing::wait_until([&] { return reach_->connects.load() >= 3; }));
  reach_->reachable = true;
  ASSERT_TRUE(testing::wait_until([&] { return engine_.opened() >= 1; }));
  put("r", 3, 5);
  ASSERT_TRUE(wait_run("r"));
  EXPECT_EQ(engine_.kept(), names(3, 5));
}

// A wait is for the events its invocation queued: those a handler queued
// under a step's id are its own, a sibling's are not.
TEST_F(LiveEventsTest, AWaitIsForWhatItsInvocationQueued) {
  put("R:step-2", 0, 2);
  JournalEventMessage by_run = event("R:step-1", "d2");
  by_run.queued_by = "R";
  live_->put(std::move(by_run));
  put("R", 3, 4);
  EXPECT_TRUE(wait_run("R:step-1", 20ms));
  EXPECT_FALSE(wait_run("R", 20ms));
  auto left = rt::block_on(live_->wait_all(rt::Clock::now() + 20ms));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<std::pair<std::string, uint64_t>>{{"R", 2}, {"R:step-2", 2}}));
  start();
  ASSERT_TRUE(wait_run("R"));
  ASSERT_TRUE(wait_run("R:step-2"));
  EXPECT_EQ(engine_.kept(), names(0, 4));
}

// Waits are per run, and what is left is named per run. A delivery that is
// cancelled with a window on a stream keeps it for the next one: every event
// arrives, by one route or the other.
TEST_F(LiveEventsTest, WhatIsNotAcknowledgedStaysHeldAcrossDeliveries) {
  put("a", 0, 2);
  put("b", 2, 3);
  EXPECT_FALSE(wait_run("a", 20ms));
  auto left = rt::block_on(live_->wait_all(rt::Clock::now() + 20ms));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<std::pair<std::string, uint64_t>>{{"a", 2}, {"b", 1}}));

  // Runs go on windows of their own: none of the streams this delivery can
  // open (a window for each run, one opened ahead) answers.
  engine_.script({Answer::Never, Answer::Never, Answer::Never, Answer::All});
  start();
  ASSERT_TRUE(testing::wait_until([&] { return engine_.opened() >= 1; }));
  stop();
  EXPECT_EQ(live_->held(), 3u);
  start();
  ASSERT_TRUE(wait_run("a"));
  ASSERT_TRUE(wait_run("b"));
  auto all = engine_.kept();
  auto by_coordinator = coordinator();
  all.insert(all.end(), by_coordinator.begin(), by_coordinator.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, names(0, 3));
}

}  // namespace
}  // namespace kavro::journal

namespace kavro::journal {
namespace {

// A delivery cancelled while its window waits for the engine's answer (a
// coordinator reconnect) lets that answer come before the window is put
// back: what the engine received is never sent again.
TEST_F(LiveEventsTest, CancelledDeliveryAwaitsItsWindowsAnswer) {
  engine_.script({Answer::Late, Answer::All});
  start();
  put("r", 0, 4);  // a full window: half-closed at once
  ASSERT_TRUE(testing::wait_until([&] { return engine_.opened() >= 1; }));
  std::this_thread::sleep_for(20ms);
  stop();
  start();
  put("r", 4, 6);
  ASSERT_TRUE(wait_run("r"));
  (void)engine_.kept();
  std::this_thread::sleep_for(150ms);  // a late answer nobody waited for would have come by now
  EXPECT_EQ(engine_.kept(), names(0, 6));
  EXPECT_TRUE(coordinator().empty());
}

// The bound on the engine's answer counts from the last message written: a
// stream whose writes go on (a slow link, a slow reader) is waited for well
// past it, and nothing takes the coordinator stream.
TEST_F(LiveEventsTest, StreamThatStillWritesIsNotGivenUp) {
  engine_.script({Answer::Trickle, Answer::All});
  start();
  put("r", 0, 6);
  ASSERT_TRUE(wait_run("r"));
  EXPECT_EQ(engine_.kept(), names(0, 6));
  EXPECT_TRUE(coordinator().empty());
}

// An event over the coordinator stream's limit is dropped there: named once
// per run, counted as dropped, not as sent, and not among the outage's count.
TEST_F(LiveEventsTest, OverLimitEventsOnTheCoordinatorStreamAreDroppedOnce) {
  RecorderGuard rec;
  reach_->reachable = false;
  too_large_ = 100;
  start();
  std::vector<JournalEventMessage> events;
  for (int i = 0; i < 6; ++i) {
    events.push_back(event("r", "d" + std::to_string(i), i % 2 ? std::string(200, 'x') : "{}"));
  }
  live_->put(std::move(events));
  ASSERT_TRUE(wait_run("r"));
  EXPECT_EQ(coordinator(), (std::vector<std::string>{"d0", "d2", "d4"}));
  EXPECT_EQ(queue_.get_metrics().dropped, 3u);
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "Dropped streamed events of run r"), 1);
  stop();
  live_->end_outage_note();  // the worker stops while the engine is away
  EXPECT_EQ(rec->count(log::Level::Info, ": 3 streamed events went by the coordinator stream"), 1);
}

// Held events are bounded in bytes as well as in count: with nowhere to go,
// 100 events of 1 MiB keep at most 64 MiB (the floor of the bound for a
// small queue); the oldest are dropped, counted, and named once for the run.
TEST_F(LiveEventsTest, HeldEventsAreBoundedInBytes) {
  RecorderGuard rec;
  JournalEventQueue small(JournalQueueConfig{.max_size = 10});
  LiveEvents live(small);
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 100; ++i) live.put(event("big", "d" + std::to_string(i), mib));
  EXPECT_LT(live.held(), 64u);
  EXPECT_GE(live.held(), 60u);
  EXPECT_EQ(small.get_metrics().dropped, 100 - live.held());
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "Dropped streamed events of run big"), 1);
}

// The runs named for their drops do not pile up in a long-lived worker:
// 6,000 runs of one event each, the oldest dropped one by one past the count
// bound (20,000), keep at most 1,024 names. A run still holding events is not
// named again; one forgotten is named again at its next drop, so every
// dropped event is still told.
TEST(LiveEventsDropNames, NamesOfRunsThatHoldNothingAreForgotten) {
  RecorderGuard rec;
  JournalEventQueue small(JournalQueueConfig{.max_size = 10});
  LiveEvents live(small);
  const int cap = 20000;
  for (int i = 0; i < 3; ++i) live.put(event("long", "l" + std::to_string(i), "{}"));
  for (int i = 0; i < cap - 3; ++i) live.put(event("fill", "f" + std::to_string(i), "{}"));
  for (int i = 0; i < 6000; ++i) {
    live.put(event("r" + std::to_string(i), "d", "{}"));
    if (i == 0) live.put(event("long", "l3", "{}"));  // "long" holds an event past its first drops
  }
  for (int i = 0; i < cap; ++i) live.put(event("fill2", "g" + std::to_string(i), "{}"));
  const uint64_t dropped = small.get_metrics().dropped;
  ASSERT_EQ(dropped, 3u + (cap - 3) + 6000 + 1);  // everything before fill2
  EXPECT_LE(live.drop_names_for_testing(), 1024u);
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "Dropped streamed events of run long:"), 1);
  for (const std::string run : {"r0", "r2999", "r5999"}) {
    EXPECT_EQ(rec->count_prefix(log::Level::Warn, "Dropped streamed events of run " + run + ":"), 1) << run;
  }

  // r0 holds nothing and was forgotten: a new event of it dropped is named again.
  live.put(event("r0", "again", "{}"));
  for (int i = 0; i < cap; ++i) live.put(event("fill3", "h" + std::to_string(i), "{}"));
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "Dropped streamed events of run r0:"), 2);
}

// On the coordinator stream an event is on its way once queued (the run's
// reply follows it on the same stream), and leaves the worker once the
// answer to a later heartbeat confirmed it (a pulled job's completion, which
// goes by another call, waits for that and asks for the heartbeat). What the
// stream never confirmed goes again, with its timestamp, by the next
// delivery; what it confirmed does not.
TEST_F(LiveEventsTest, CoordinatorStreamKeepsEventsUntilConfirmed) {
  RecorderGuard rec;
  reach_->reachable = false;
  auto written = std::make_shared<rt::Progress>();
  auto marks = std::make_shared<CoordinatorMarks>(written);
  start(marks);
  put("r", 0, 6);
  ASSERT_TRUE(wait_run("r"));
  EXPECT_EQ(coordinator().size(), 6u);
  EXPECT_FALSE(wait_run("r", 50ms, true));
  EXPECT_TRUE(marks->asks().try_recv().has_value());  // the wait asked for a heartbeat
  written->advance_to(6);
  marks->heartbeat_sent(3);
  marks->heartbeat_answered();
  ASSERT_TRUE(testing::wait_until([&] { return live_->held() == 3; }));
  EXPECT_FALSE(wait_run("r", 50ms, true));

  // The connection is reset: a new delivery, on a new stream. The outage's
  // line counts what went and what the stream has not confirmed of it.
  stop();
  live_->end_outage_note();
  EXPECT_EQ(rec->count(log::Level::Info,
                       ": 6 streamed events went by the coordinator stream (3 of them not confirmed by it yet)"),
            1);
  marks->ended();
  auto written2 = std::make_shared<rt::Progress>();
  auto marks2 = std::make_shared<CoordinatorMarks>(written2);
  start(marks2);
  ASSERT_TRUE(testing::wait_until([&] { return coordinator().size() == 9; }));
  const auto sent = coordinator();
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 6, sent.end()), names(3, 6));
  {
    std::lock_guard lk(m_);
    EXPECT_EQ(std::vector<uint64_t>(stamps_.begin() + 6, stamps_.end()), (std::vector<uint64_t>{1003, 1004, 1005}));
  }
  written2->advance_to(3);
  marks2->heartbeat_sent(3);
  marks2->heartbeat_answered();
  ASSERT_TRUE(wait_run("r", 10s, true));
  EXPECT_EQ(live_->held(), 0u);

  // A stream the coordinator ended after reading everything confirms it all.
  put("r", 6, 8);
  ASSERT_TRUE(testing::wait_until([&] { return coordinator().size() == 11; }));
  written2->advance_to(5);
  marks2->ended_cleanly();
  stop();
  start(std::make_shared<CoordinatorMarks>(std::make_shared<rt::Progress>()));
  ASSERT_TRUE(testing::wait_until([&] { return live_->held() == 0; }));
  EXPECT_EQ(coordinator().size(), 11u);
}

}  // namespace
}  // namespace kavro::journal

namespace kavro::journal {
namespace {

// With an engine that answers each stream late, windows of different runs
// wait for their answers side by side (the pipeline), while a run's events
// are never on two streams at once: each run reaches the engine once and in
// order, and nothing takes the coordinator stream.
TEST_F(LiveEventsTest, OtherRunsWindowsWaitForTheirAnswersSideBySide) {
  engine_.script({Answer::Late});
  start();
  const int runs = 8, each = 12;
  for (int i = 0; i < each; ++i) {
    std::vector<JournalEventMessage> events;
    for (int r = 0; r < runs; ++r) {
      const std::string run = "r" + std::to_string(r);
      events.push_back(event(run, run + "-" + std::to_string(i)));
    }
    live_->put(std::move(events));
  }
  auto left = rt::block_on(live_->wait_all(rt::Clock::now() + 20s));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  const auto kept = engine_.kept();
  for (int r = 0; r < runs; ++r) {
    const std::string run = "r" + std::to_string(r) + "-";
    std::vector<std::string> got, want;
    for (const auto& k : kept) {
      if (k.starts_with(run)) got.push_back(k);
    }
    for (int i = 0; i < each; ++i) want.push_back(run + std::to_string(i));
    EXPECT_EQ(got, want);
  }
  EXPECT_GT(engine_.most_awaiting(), 1);
  EXPECT_LE(engine_.most_awaiting(), static_cast<int>(live_->limits().streams_in_flight));
  EXPECT_TRUE(coordinator().empty());
}

}  // namespace
}  // namespace kavro::journal

namespace kavro::journal {
namespace {

// Windows cut by their bytes, several runs each: what a window could not
// take goes out on that run's next window, in order, with nothing extra and
// nothing twice at the engine.
TEST_F(LiveEventsTest, WhatAWindowCannotTakeGoesOnTheNextOne) {
  live_ = std::make_shared<LiveEvents>(
      queue_, LiveEventsLimits{.window_events = 64, .window_bytes = 2500, .window_age = 5ms, .ack_bound = 1s});
  start();
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) {
    std::vector<JournalEventMessage> events;
    for (const std::string run : {"a", "b", "c"}) {
      events.push_back(event(run, run + std::to_string(i), std::string(1000, 'x')));
      want.push_back(events.back().event_type);
    }
    live_->put(std::move(events));
  }
  auto left = rt::block_on(live_->wait_all(rt::Clock::now() + 20s));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  auto kept = engine_.kept();
  for (const std::string run : {"a", "b", "c"}) {
    std::vector<std::string> got;
    for (const auto& k : kept) {
      if (k.starts_with(run)) got.push_back(k);
    }
    std::vector<std::string> in_order;
    for (int i = 0; i < 10; ++i) in_order.push_back(run + std::to_string(i));
    EXPECT_EQ(got, in_order);
  }
  std::sort(kept.begin(), kept.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  EXPECT_GE(engine_.opened(), 10u);  // two or so events a window
  EXPECT_TRUE(coordinator().empty());
}

}  // namespace
}  // namespace kavro::journal

namespace kavro::journal {
namespace {

// Two runs stream 24,000 events while the engine, fast at first (the budget
// grows), reads only 300 a second for a while: past the held bound the
// oldest waiting are dropped, in the middle of a run whose window is on a
// stream. Every event reaches the engine or the coordinator stream, or is
// named among the dropped with its run and count; the engine sees each
// run's events in order.
TEST_F(LiveEventsTest, EngineThatSlowsMidStreamLosesNothingUnnamed) {
  RecorderGuard rec;
  live_ = std::make_shared<LiveEvents>(queue_, LiveEventsLimits{.window_age = 20ms});
  start();
  const int each = 12000;
  std::thread producer([&] {
    for (int i = 0; i < each; i += 200) {
      std::vector<JournalEventMessage> events;
      for (int k = i; k < i + 200; ++k) {
        for (const std::string run : {"s", "w"}) {
          events.push_back(event(run, run + std::to_string(k), std::string(200, 'x')));
          events.back().source_timestamp_ns = static_cast<uint64_t>(k);
        }
      }
      live_->put(std::move(events));
      if (i == 1000) engine_.read_at(300);
      std::this_thread::sleep_for(5ms);
    }
  });
  producer.join();
  std::this_thread::sleep_for(2s);
  engine_.read_at(0);
  auto left = rt::block_on(live_->wait_all(rt::Clock::now() + 60s));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  stop();
  EXPECT_GT(queue_.get_metrics().dropped, 0u);  // the bound was reached
  const auto kept = engine_.kept();
  const auto by_coordinator = coordinator();
  uint64_t named_total = 0;
  for (const std::string run : {"s", "w"}) {
    std::set<int> all;
    std::vector<int> at_engine;
    for (const auto& k : kept) {
      if (!k.starts_with(run)) continue;
      const int seq = std::stoi(k.substr(1));
      if (all.insert(seq).second) at_engine.push_back(seq);
    }
    for (const auto& k : by_coordinator) {
      if (k.starts_with(run)) all.insert(std::stoi(k.substr(1)));
    }
    uint64_t named = static_cast<uint64_t>(rec->count_prefix(log::Level::Warn, "Dropped streamed events of run " + run));
    const std::string more = " more streamed events of run " + run + ":";
    for (const auto& m : rec->messages(log::Level::Warn)) {
      if (m.starts_with("Dropped ") && m.find(more) != std::string::npos) named += std::stoull(m.substr(8));
    }
    named_total += named;
    EXPECT_EQ(all.size() + named, static_cast<std::size_t>(each)) << run;
    EXPECT_TRUE(std::is_sorted(at_engine.begin(), at_engine.end())) << run;
  }
  EXPECT_EQ(named_total, queue_.get_metrics().dropped);
}

}  // namespace
}  // namespace kavro::journal

namespace kavro::journal {
namespace {

// Four runs on four windows: two streams end without an answer (the engine
// counts as away), the other two answer late but within the bound. Those
// two windows wait for their answers and reach the engine, once; only the
// failed windows take the coordinator stream.
TEST_F(LiveEventsTest, ALanesFailureLeavesTheOtherWindowsToTheirAnswers) {
  engine_.script({Answer::Late, Answer::Late, Answer::Fails, Answer::Fails, Answer::All});
  live_ = std::make_shared<LiveEvents>(
      queue_, LiveEventsLimits{.window_events = 4, .window_age = 5ms, .ack_bound = 1s, .reconnect_min = 10ms,
                               .reconnect_max = 40ms});
  std::vector<JournalEventMessage> events;
  for (int i = 0; i < 4; ++i) {
    for (const std::string run : {"a", "b", "c", "d"}) events.push_back(event(run, run + std::to_string(i)));
  }
  live_->put(std::move(events));
  start();
  auto left = rt::block_on(live_->wait_all(rt::Clock::now() + 20s));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  auto kept = engine_.kept();
  auto by_coordinator = coordinator();
  std::sort(kept.begin(), kept.end());
  std::sort(by_coordinator.begin(), by_coordinator.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"a0", "a1", "a2", "a3", "b0", "b1", "b2", "b3"}));
  EXPECT_EQ(by_coordinator, (std::vector<std::string>{"c0", "c1", "c2", "c3", "d0", "d1", "d2", "d3"}));
}

}  // namespace
}  // namespace kavro::journal

namespace kavro::journal {
namespace {

// Heartbeat answers confirm in the heartbeats' order: an answer that comes
// before its heartbeat's place is known (a near coordinator) still confirms
// it; an answer no heartbeat waits for confirms nothing.
TEST(CoordinatorMarksTest, AnswersMatchTheirHeartbeats) {
  auto written = std::make_shared<rt::Progress>();
  CoordinatorMarks marks(written);
  marks.heartbeat_answered();  // unasked
  EXPECT_EQ(marks.confirmed().value(), 0u);
  marks.heartbeat_sending();
  marks.heartbeat_answered();  // before its place is known
  EXPECT_EQ(marks.confirmed().value(), 0u);
  marks.heartbeat_sent(5);
  EXPECT_EQ(marks.confirmed().value(), 5u);
  marks.heartbeat_sending();
  marks.heartbeat_sent(9);
  marks.heartbeat_sending();
  marks.heartbeat_sent(12);
  marks.heartbeat_answered();
  EXPECT_EQ(marks.confirmed().value(), 9u);
  marks.heartbeat_answered();
  EXPECT_EQ(marks.confirmed().value(), 12u);
}

}  // namespace
}  // namespace kavro::journal

namespace kavro::journal {
namespace {

// An outage that spans a coordinator reconnect (a new delivery while the
// engine is still away) is one outage: one warning, no end line until the
// engine is back, then one line counting both deliveries' share.
TEST_F(LiveEventsTest, AnOutageAcrossDeliveriesIsToldOnce) {
  RecorderGuard rec;
  reach_->reachable = false;
  start();
  put("r", 0, 2);
  ASSERT_TRUE(wait_run("r"));
  stop();
  start();
  put("r", 2, 5);
  ASSERT_TRUE(wait_run("r"));
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "The execution engine's EventStream is unavailable"), 1);
  EXPECT_EQ(rec->count_prefix(log::Level::Info, "The execution engine's EventStream was"), 0);
  reach_->reachable = true;
  ASSERT_TRUE(rec->wait_for(log::Level::Info, "The execution engine's EventStream was unavailable for "));
  EXPECT_EQ(rec->count(log::Level::Info, ": 5 streamed events went by the coordinator stream"), 1);
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "The execution engine's EventStream is unavailable"), 1);
}

}  // namespace
}  // namespace kavro::journal
