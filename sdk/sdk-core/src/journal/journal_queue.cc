#include "journal/journal_queue.h"

#include <algorithm>
#include <array>

#include "log/log.h"
#include "util/env.h"

namespace kavro::journal {

namespace {
// A very large configured bound must not reserve gigabytes up front; past this
// the ring grows on demand.
constexpr uint64_t kMaxReservation = 1 << 16;
}  // namespace

JournalQueueConfig JournalQueueConfig::from_env() {
  JournalQueueConfig c;
  c.max_size = env::u64_or("KAVRO_JOURNAL_QUEUE_SIZE", c.max_size);
  c.batch_size = env::u64_or("KAVRO_JOURNAL_BATCH_SIZE", c.batch_size);
  c.flush_interval_ms = env::u64_or("KAVRO_JOURNAL_FLUSH_INTERVAL_MS", c.flush_interval_ms);
  return c;
}

bool JournalEventMessage::is_sse_only_event_type(std::string_view event_type) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {
      "output.", "lm.stream.", "lm.message.", "lm.thinking.", "lm.tool_call.", "progress.", "log"};
  for (std::string_view p : kPrefixes) {
    if (event_type.starts_with(p)) return true;
  }
  return false;
}

JournalEventQueue::JournalEventQueue(const JournalQueueConfig& config)
    : events_(std::make_shared<rt::Guarded<EventRing<JournalEventMessage>>>()),
      metrics_(std::make_shared<rt::Guarded<JournalQueueMetrics>>()),
      max_size_(config.max_size),
      batch_size_(config.batch_size),
      flush_interval_ms_(config.flush_interval_ms) {
  log::info(kQueueLogTarget, "Creating unified journal event queue: max_size={}, batch_size={}, flush_interval_ms={}",
            max_size_, batch_size_, flush_interval_ms_);
  events_->lock_anyway()->reserve(static_cast<std::size_t>(std::min(max_size_, kMaxReservation)));
}

std::expected<void, std::string> JournalEventQueue::push(JournalEventMessage event) const {
  auto events = events_->lock();
  if (!events) return std::unexpected(fmt::format("Failed to lock journal queue for push: {}", events.error()));
  auto& ring = **events;
  const uint64_t len = ring.size();
  if (len >= max_size_ && len > 0) {
    JournalEventMessage dropped = ring.pop_front();
    log::warn(kQueueLogTarget, "Journal queue full ({}), dropped oldest event: type={} run_id={}", max_size_,
              dropped.event_type, dropped.run_id);
    if (auto m = metrics_->lock()) ++(*m)->dropped;
  }
  log::debug(kQueueLogTarget, "Queued journal event: type={} run_id={} is_sse_only={} queue_size={}",
             event.event_type, event.run_id, event.is_sse_only, ring.size() + 1);
  ring.push_back(std::move(event));
  if (auto m = metrics_->lock()) ++(*m)->enqueued;
  return {};
}

std::expected<void, std::string> JournalEventQueue::push_front(JournalEventMessage event) const {
  auto events = events_->lock();
  if (!events) return std::unexpected(fmt::format("Failed to lock journal queue for push_front: {}", events.error()));
  log::debug(kQueueLogTarget, "Re-queuing event at front: type={} run_id={}", event.event_type, event.run_id);
  (*events)->push_front(std::move(event));
  return {};
}

std::vector<JournalEventMessage> JournalEventQueue::drain_batch(uint64_t max_count) const {
  auto events = events_->lock();
  if (!events) {
    log::error(kQueueLogTarget, "Failed to lock journal queue for drain_batch: {}", events.error());
    return {};
  }
  auto& ring = **events;
  const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(max_count, ring.size()));
  std::vector<JournalEventMessage> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(ring.pop_front());
  if (n > 0) log::debug(kQueueLogTarget, "Drained {} events from journal queue (remaining={})", n, ring.size());
  return out;
}

std::vector<JournalEventMessage> JournalEventQueue::drain_run_events(std::string_view run_id) const {
  auto events = events_->lock();
  if (!events) {
    log::error(kQueueLogTarget, "Failed to lock journal queue for drain_run_events: {}", events.error());
    return {};
  }
  auto& ring = **events;
  std::vector<JournalEventMessage> out;
  ring.partition([&](const JournalEventMessage& e) { return e.run_id != run_id; },
                 [&](JournalEventMessage&& e) { out.push_back(std::move(e)); });
  if (!out.empty()) {
    log::debug(kQueueLogTarget, "Drained {} events for run_id={} (remaining={})", out.size(), run_id, ring.size());
  }
  return out;
}

uint64_t JournalEventQueue::len() const {
  auto events = events_->lock();
  return events ? (*events)->size() : 0;
}

JournalQueueMetricsSnapshot JournalEventQueue::get_metrics() const {
  auto m = metrics_->lock();
  if (!m) return {};
  return {(*m)->enqueued, (*m)->sent, (*m)->dropped, (*m)->errors};
}

JournalQueueMetrics JournalEventQueue::full_metrics() const {
  auto m = metrics_->lock();
  return m ? **m : JournalQueueMetrics{};
}

void JournalEventQueue::record_error() const {
  if (auto m = metrics_->lock()) ++(*m)->errors;
}

void JournalEventQueue::record_sent_batch(uint64_t total, uint64_t sse_only) const {
  auto m = metrics_->lock();
  if (!m) return;
  // Callers pass sse_only <= total; clamp so a caller's slip cannot wrap the counter.
  sse_only = std::min(sse_only, total);
  (*m)->sent += total;
  (*m)->boundary_sent += total - sse_only;
  (*m)->sse_only_sent += sse_only;
}

void requeue_front(const JournalEventQueue& queue, std::vector<JournalEventMessage>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) (void)queue.push_front(std::move(*it));
  events.clear();
}

}  // namespace kavro::journal
