#include "journal/live_events.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "journal/records.h"
#include "journal/test_support.h"

namespace kavro::journal {
namespace {

using namespace std::chrono_literals;
using testing::event;
using testing::RecorderGuard;

// How one scripted EventStream ends once the worker half-closes it.
enum class Answer { All, First3, Fails, Never };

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
      while (auto m = rx_.try_recv()) {
        if (!*m) {  // half-closed and read to the end
          if (answer_ == Answer::Never) return std::nullopt;
          if (answer_ == Answer::Fails) return end_ = EventStreamEnd{};
          const std::size_t kept = answer_ == Answer::All ? read_.size() : std::min<std::size_t>(3, read_.size());
          engine_.keep(read_, kept);
          return end_ = EventStreamEnd{kept};
        }
        read_.push_back((*m)->event_type());
      }
      return std::nullopt;
    }
    void end() override {
      std::lock_guard lk(m_);
      if (!end_) end_ = EventStreamEnd{};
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
    ScriptedEngine& engine_;
    Answer answer_;
    mutable std::mutex m_;
    mutable rt::Receiver<api::v1::EventStreamMessage> rx_;
    mutable std::vector<std::string> read_;
    mutable std::optional<EventStreamEnd> end_;
  };

  EventStreamSender open() {
    std::lock_guard lk(m_);
    const Answer a = answers_[std::min(opened_, answers_.size() - 1)];
    ++opened_;
    auto [tx, rx] = rt::channel<api::v1::EventStreamMessage>(1000);
    return EventStreamSender(std::move(tx), std::make_shared<Call>(*this, a, std::move(rx)));
  }
  void script(std::vector<Answer> answers) {
    std::lock_guard lk(m_);
    answers_ = std::move(answers);
  }
  void keep(const std::vector<std::string>& read, std::size_t n) {
    std::lock_guard lk(m_);
    kept_.insert(kept_.end(), read.begin(), read.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<std::string> kept() {
    std::lock_guard lk(m_);
    return kept_;
  }
  std::size_t opened() {
    std::lock_guard lk(m_);
    return opened_;
  }

 private:
  std::mutex m_;
  std::vector<Answer> answers_;
  std::size_t opened_ = 0;
  std::vector<std::string> kept_;
};

class LiveEventsTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // `reachable`: whether a connect finds the engine.
  void start() {
    LiveRoutes routes;
    routes.connect = [this]() -> rt::Task<std::optional<EventStreamOpen>> {
      ++connects_;
      if (!reachable_.load()) co_return std::nullopt;
      co_return EventStreamOpen([this]() -> std::optional<EventStreamSender> { return engine_.open(); });
    };
    routes.fallback = [this](const JournalEventMessage& e) -> rt::Task<bool> {
      std::lock_guard lk(m_);
      coordinator_.push_back(e.event_type);
      co_return true;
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
    for (int i = from; i < to; ++i) events.push_back(event(run, "d" + std::to_string(i)));
    live_->put(std::move(events));
  }
  bool wait_run(const std::string& run, std::chrono::milliseconds limit = 10s) {
    auto r = rt::block_on(live_->wait_run(run, rt::Clock::now() + limit));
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
  std::atomic<bool> reachable_{true};
  std::atomic<int> connects_{0};
  std::mutex m_;
  std::vector<std::string> coordinator_;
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
  ASSERT_TRUE(rec->wait_for(log::Level::Warn, "The execution engine's EventStream was unavailable for "));
  put("r", 6, 9);
  ASSERT_TRUE(wait_run("r"));
  EXPECT_EQ(engine_.kept(), names(6, 9));
  EXPECT_EQ(coordinator(), names(0, 6));
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "The execution engine's EventStream was unavailable for "), 1);
  EXPECT_EQ(rec->count(log::Level::Warn, ": 6 streamed events went by the coordinator stream"), 1);
}

// While no connection to the engine can be made the events go by the
// coordinator stream at once; the connection is retried with back-off,
// and once made the EventStream carries the events.
TEST_F(LiveEventsTest, UnreachableEngineNeverHoldsEventsBack) {
  reachable_ = false;
  start();
  put("r", 0, 3);
  ASSERT_TRUE(wait_run("r", 2s));
  EXPECT_EQ(coordinator(), names(0, 3));
  ASSERT_TRUE(testing::wait_until([&] { return connects_.load() >= 3; }));
  reachable_ = true;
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

  engine_.script({Answer::Never, Answer::All});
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
