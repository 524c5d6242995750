// The journal queue (journal_queue.h): its settings from the environment,
// push with drop-oldest at the bound, drains, and the drop counters.
#include "journal/journal_queue.h"

#include <algorithm>
#include <array>

#include "log/log.h"
#include "util/env.h"

namespace kavro::journal {

namespace {
// Events are stored in chunks of one batch, so the flush task's drain of a
// batch takes a chunk as it is. A very large configured batch must not reserve
// megabytes per chunk: past this a drain takes one chunk and moves the rest.
constexpr uint64_t kMaxChunk = 1024;
}  // namespace

// Each default doubles as the fallback of its own variable. Values are not adjusted here: a batch
// size of 0 stays 0, and the places that need at least 1 raise it themselves.
JournalQueueConfig JournalQueueConfig::from_env() {
  JournalQueueConfig c;
  c.max_size = env::u64_or("KAVRO_JOURNAL_QUEUE_SIZE", c.max_size);
  c.batch_size = env::u64_or("KAVRO_JOURNAL_BATCH_SIZE", c.batch_size);
  c.flush_interval_ms = env::u64_or("KAVRO_JOURNAL_FLUSH_INTERVAL_MS", c.flush_interval_ms);
  return c;
}

// Matches by prefix, so "output.delta" is streaming-only while "run.completed" fits no entry and
// counts as a boundary event. "log" has no trailing dot and therefore matches the bare type as
// well as "log.info".
bool JournalEventMessage::is_sse_only_event_type(std::string_view event_type) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {
      "output.", "lm.stream.", "lm.message.", "lm.thinking.", "lm.tool_call.", "progress.", "log"};
  for (std::string_view p : kPrefixes) {
    if (event_type.starts_with(p)) return true;
  }
  return false;
}

namespace {
using Ring = EventChunks<JournalEventMessage>;

// A counter that only the holder of the events' lock changes: a plain
// read-add-store is enough, no locked read-modify-write.
void bump_locked(std::atomic<uint64_t>& c, uint64_t by = 1) {
  // The events' lock keeps two writers from overlapping, so no add is lost; the counter is still
  // atomic because the metrics readers take no lock.
  c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
}  // namespace

// Events, counters and the drop burst sit behind shared pointers, so copies of the queue work on
// the same state, while the three settings are plain values in each copy. The clamp shapes only
// the ring's chunks: a batch size of 0 gives chunks of 1, 100 gives 100 and 5000 gives 1024, but
// `batch_size_` keeps the configured number.
JournalEventQueue::JournalEventQueue(const JournalQueueConfig& config)
    : events_(std::make_shared<rt::Guarded<Ring>>(
          Ring(static_cast<std::size_t>(std::clamp<uint64_t>(config.batch_size, 1, kMaxChunk))))),
      metrics_(std::make_shared<Counters>()),
      burst_(std::make_shared<DropBurst>()),
      max_size_(config.max_size),
      batch_size_(config.batch_size),
      flush_interval_ms_(config.flush_interval_ms) {
  log::info(kQueueLogTarget, "Creating unified journal event queue: max_size={}, batch_size={}, flush_interval_ms={}",
            max_size_, batch_size_, flush_interval_ms_);
}

namespace {
// The rare paths of a push, kept out of line so the common one stays short.
template <class Burst>
[[gnu::noinline, gnu::cold]] void drop_oldest(Ring& ring, uint64_t max_size, std::atomic<uint64_t>& dropped,
                                              const std::atomic<bool>& broken, Burst& burst) {
  // Needs the events' lock and a ring that is not empty; push_event checks both conditions before
  // calling.
  JournalEventMessage oldest = ring.pop_front();
  // A total of 0 means this drop opens a burst. Later drops are only tallied, and end_drop_burst
  // reports them.
  if (burst.total == 0) {
    log::warn(kQueueLogTarget, "Journal queue full ({}), dropped oldest event: type={} run_id={}", max_size,
              oldest.event_type, oldest.run_id);
  }
  ++burst.total;
  auto it = std::find_if(burst.by_run.begin(), burst.by_run.end(),
                         [&](const auto& entry) { return entry.first == oldest.run_id; });
  if (it == burst.by_run.end()) {
    // The run id may be moved out here because the log line above was its last reader.
    burst.by_run.emplace_back(std::move(oldest.run_id), 1);
  } else {
    ++it->second;
  }
  // Broken counters stop only the metric; the event is gone and the burst has counted it either
  // way.
  if (!broken.load(std::memory_order_relaxed)) bump_locked(dropped);
}

[[gnu::noinline, gnu::cold]] void log_queued(const JournalEventMessage& event, std::size_t queue_size) {
  log::debug(kQueueLogTarget, "Queued journal event: type={} run_id={} is_sse_only={} queue_size={}",
             event.event_type, event.run_id, event.is_sse_only, queue_size);
}
}  // namespace

// Dropping, logging, appending and counting all happen under one hold of the events' lock, so no
// other producer can slip in between the drop and the append.
template <class E>
std::expected<void, std::string> JournalEventQueue::push_event(E&& event) const {
  Counters& m = *metrics_;
  auto pushed = events_->with([&](Ring& ring) {
    const uint64_t len = ring.size();
    // With a bound of 3 and 3 events queued, one is dropped and the new one brings the length back
    // to 3. The `len > 0` test covers a bound of 0: there is nothing to drop from an empty ring,
    // so the queue then holds just the newest event.
    if (len >= max_size_ && len > 0) [[unlikely]] {
      drop_oldest(ring, max_size_, m.dropped, m.broken, *burst_);
    } else if (burst_->total > 0) [[unlikely]] {
      end_drop_burst();
    }
    // Logged before the append, since forwarding may move the event's strings away; hence the + 1
    // for the event about to go in.
    if (log::maybe_enabled(log::Level::Debug)) [[unlikely]] {
      log_queued(event, ring.size() + 1);
    }
    ring.emplace_back(std::forward<E>(event));
    if (!m.broken.load(std::memory_order_relaxed)) bump_locked(m.enqueued);
  });
  if (!pushed) [[unlikely]] {
    return std::unexpected(fmt::format("Failed to lock journal queue for push: {}", pushed.error()));
  }
  return {};
}

// With the events' lock held. A burst of one drop was said in full already.
void JournalEventQueue::end_drop_burst() const {
  // Five drops, three of run-a and two of run-b, give two lines here. Resetting `total` to 0 lets
  // the next drop be logged at once again.
  DropBurst& b = *burst_;
  if (b.total > 1) {
    for (const auto& [run_id, count] : b.by_run) {
      log::warn(kQueueLogTarget, "Journal queue full ({}): dropped {} oldest events of run_id={}", max_size_, count,
                run_id);
    }
  }
  b.by_run.clear();
  b.total = 0;
}

std::expected<void, std::string> JournalEventQueue::push(JournalEventMessage&& event) const {
  return push_event(std::move(event));
}

std::expected<void, std::string> JournalEventQueue::push(const JournalEventMessage& event) const {
  return push_event(event);
}

// Leaves `enqueued` alone, as a re-queued event was counted when first pushed, and does not touch
// the drop burst.
std::expected<void, std::string> JournalEventQueue::push_front(JournalEventMessage event) const {
  auto pushed = events_->with([&](Ring& ring) {
    log::debug(kQueueLogTarget, "Re-queuing event at front: type={} run_id={}", event.event_type, event.run_id);
    ring.emplace_front(std::move(event));
  });
  if (!pushed) return std::unexpected(fmt::format("Failed to lock journal queue for push_front: {}", pushed.error()));
  return {};
}

std::vector<JournalEventMessage> JournalEventQueue::drain_batch(uint64_t max_count) const {
  std::vector<JournalEventMessage> out;
  auto drained = events_->with([&](Ring& ring) {
    // Asking for 100 with 30 queued takes 30.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(max_count, ring.size()));
    out = ring.take_front(n);
    if (n > 0) log::debug(kQueueLogTarget, "Drained {} events from journal queue (remaining={})", n, ring.size());
    // Only a drain that removed something made room, so an empty one leaves the burst open.
    if (n > 0 && burst_->total > 0) end_drop_burst();
  });
  if (!drained) log::error(kQueueLogTarget, "Failed to lock journal queue for drain_batch: {}", drained.error());
  return out;
}

template <class Take>
std::vector<JournalEventMessage> JournalEventQueue::drain_where(Take take, std::string_view run,
                                                               std::string_view caller) const {
  std::vector<JournalEventMessage> out;
  auto drained = events_->with([&](Ring& ring) {
    // The first callback says which events stay, hence the negated `take`; the second receives
    // those that leave.
    ring.partition([&](const JournalEventMessage& e) { return !take(e); },
                   [&](JournalEventMessage&& e) { out.push_back(std::move(e)); });
    if (!out.empty()) {
      log::debug(kQueueLogTarget, "Drained {} events for run_id={} (remaining={})", out.size(), run, ring.size());
      if (burst_->total > 0) end_drop_burst();
    }
  });
  if (!drained) log::error(kQueueLogTarget, "Failed to lock journal queue for {}: {}", caller, drained.error());
  return out;
}

// Compares the whole id: "run-7" does not take events of "run-7:step-1", unlike the drain by run
// key below.
std::vector<JournalEventMessage> JournalEventQueue::drain_run_events(std::string_view run_id) const {
  return drain_where([run_id](const JournalEventMessage& e) { return e.run_id == run_id; }, run_id,
                     "drain_run_events");
}

// `key` must already be cut at the first ':', because a key that contains one equals no run_key()
// result. Boundary events of the run stay queued.
std::vector<JournalEventMessage> JournalEventQueue::drain_run_key_stream_events(std::string_view key) const {
  return drain_where([key](const JournalEventMessage& e) { return e.is_sse_only && run_key(e.run_id) == key; }, key,
                     "drain_run_key_stream_events");
}

std::vector<JournalEventMessage> JournalEventQueue::drain_stream_events() const {
  return drain_where([](const JournalEventMessage& e) { return e.is_sse_only; }, "*", "drain_stream_events");
}

uint64_t JournalEventQueue::len() const {
  auto n = events_->with([](Ring& ring) { return static_cast<uint64_t>(ring.size()); });
  // A broken cell reads as empty, so the flush loop skips its tick instead of draining.
  return n ? *n : 0;
}

JournalQueueMetricsSnapshot JournalEventQueue::get_metrics() const {
  const Counters& m = *metrics_;
  if (m.broken.load(std::memory_order_relaxed)) return {};
  return {m.enqueued.load(std::memory_order_relaxed), m.sent.load(std::memory_order_relaxed),
          m.dropped.load(std::memory_order_relaxed), m.errors.load(std::memory_order_relaxed)};
}

JournalQueueMetrics JournalEventQueue::full_metrics() const {
  const Counters& m = *metrics_;
  if (m.broken.load(std::memory_order_relaxed)) return {};
  return {m.enqueued.load(std::memory_order_relaxed),      m.sent.load(std::memory_order_relaxed),
          m.dropped.load(std::memory_order_relaxed),       m.errors.load(std::memory_order_relaxed),
          m.boundary_sent.load(std::memory_order_relaxed), m.sse_only_sent.load(std::memory_order_relaxed)};
}

void JournalEventQueue::record_error() const {
  if (metrics_->broken.load(std::memory_order_relaxed)) return;
  // Callers do not hold the events' lock, so this needs a real atomic add, unlike bump_locked.
  metrics_->errors.fetch_add(1, std::memory_order_relaxed);
}

void JournalEventQueue::record_dropped(uint64_t count) const {
  // `dropped` changes only under the events' lock (see push_event).
  (void)events_->with([&](Ring&) {
    if (!metrics_->broken.load(std::memory_order_relaxed)) bump_locked(metrics_->dropped, count);
  });
}

void JournalEventQueue::record_sent_batch(uint64_t total, uint64_t sse_only) const {
  Counters& m = *metrics_;
  if (m.broken.load(std::memory_order_relaxed)) return;
  // Callers pass sse_only <= total; clamp so a caller's slip cannot wrap the counter.
  sse_only = std::min(sse_only, total);
  m.sent.fetch_add(total, std::memory_order_relaxed);
  // A total of 10 with 4 streaming-only events adds 6 here and 4 below, so the two split counters
  // grow by exactly what `sent` does.
  m.boundary_sent.fetch_add(total - sse_only, std::memory_order_relaxed);
  m.sse_only_sent.fetch_add(sse_only, std::memory_order_relaxed);
}

// Walking backwards restores the order: a, b, c are pushed as c, b, a, which leaves a at the
// front. Each push takes the lock separately, so the batch does not return as one atomic step. The
// final clear removes the moved-from events, so a second call puts nothing back.
void requeue_front(const JournalEventQueue& queue, std::vector<JournalEventMessage>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) (void)queue.push_front(std::move(*it));
  events.clear();
}

}  // namespace kavro::journal
