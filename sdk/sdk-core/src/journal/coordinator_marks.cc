// CoordinatorMarks (live_events.h): what a coordinator stream wrote and
// confirmed of the messages queued on it; the coordinator stream as the
// route of streamed events while the engine is away.
#include "journal/live_events.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "journal/records.h"

namespace kavro::journal {

void CoordinatorMarks::heartbeat_sending() {
  std::lock_guard lk(m_);
  heartbeats_.push_back(0);
}

void CoordinatorMarks::heartbeat_sent(uint64_t place) {
  {
    std::lock_guard lk(m_);
    if (heartbeats_.empty() || heartbeats_.back() != 0) {
      heartbeats_.push_back(place);
      return;
    }
    heartbeats_.back() = place;
    // Its answer came before its place was known (a near coordinator).
    if (!std::exchange(answered_early_, false)) return;
    heartbeats_.pop_front();
    while (!events_.empty() && events_.front() <= place) events_.pop_front();
  }
  confirmed_.advance_to(place);
}

void CoordinatorMarks::heartbeat_answered() {
  uint64_t place;
  {
    std::lock_guard lk(m_);
    // An answer no heartbeat waits for (an unasked one) confirms nothing;
    // were one heartbeat left unanswered, an answer would be matched with an
    // earlier one: that only ever confirms less, never more.
    if (heartbeats_.empty()) return;
    if (heartbeats_.front() == 0) {
      answered_early_ = true;
      return;
    }
    place = heartbeats_.front();
    heartbeats_.pop_front();
    while (!events_.empty() && events_.front() <= place) events_.pop_front();
  }
  confirmed_.advance_to(place);
}

void CoordinatorMarks::event_queued(uint64_t place) {
  // Only what the stream has not written yet can be left in its queue: the
  // rest need not be remembered (a coordinator that never answers a
  // heartbeat would make them pile up).
  const uint64_t written = written_->value();
  std::lock_guard lk(m_);
  while (!events_.empty() && events_.front() <= written) events_.pop_front();
  events_.push_back(place);
}

bool CoordinatorMarks::is_event(uint64_t place) const {
  std::lock_guard lk(m_);
  return std::binary_search(events_.begin(), events_.end(), place);
}

void CoordinatorMarks::ended_cleanly() {
  confirmed_.advance_to(written_->value());
  confirmed_.close();
}

std::function<rt::Task<CoordinatorSend>(const JournalEventMessage&)> dispatch_route(
    DispatchSender dispatch, std::shared_ptr<RunTracking> tracking, std::string worker_id, std::string project_id,
    std::string deployment_id) {
  return [dispatch = std::move(dispatch), tracking = std::move(tracking), id = std::move(worker_id),
          project = std::move(project_id),
          deployment = std::move(deployment_id)](const JournalEventMessage& e) -> rt::Task<CoordinatorSend> {
    std::string lease = e.lease_id;
    if (lease.empty()) {
      // A broken lock is read all the same: the lease only labels the message.
      auto t = tracking->lock_anyway();
      auto it = t->find(e.run_id);
      // A step's events ("run-7:step-1") take the lease of the run's dispatch.
      if (it == t->end()) it = t->find(std::string(run_key(e.run_id)));
      if (it != t->end()) lease = it->second;
    }
    auto msg = dispatch_event_message(e, id, dispatch_fallback_metadata(e, project, deployment), std::move(lease));
    // The coordinator stream carries every run's replies: one message over its
    // limit would end it for all of them.
    if (msg.ByteSizeLong() > kPlatformMessageLimit) co_return CoordinatorSend{CoordinatorSend::Kind::TooLarge};
    DispatchSender out = dispatch;
    std::optional<uint64_t> place = co_await out.send_counted(std::move(msg));
    if (!place) co_return CoordinatorSend{};
    co_return CoordinatorSend{CoordinatorSend::Kind::Queued, *place};
  };
}

}  // namespace kavro::journal
