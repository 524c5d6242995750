// The bounded in-memory journal queue.
//
// Every journal event a run produces waits here until the flush task or a
// synchronous checkpoint takes it out. The queue never sends anything and
// never blocks a producer: at `max_size` a push drops the oldest event. Drops
// are counted, the first of a burst is logged at once and the burst's count
// per run when it ends.
// `push_front` (re-queueing a failed send) ignores the bound, so the queue may
// hold more than `max_size` until later pushes drop the excess one by one.
//
// Copies of a JournalEventQueue share the events and the counters. The events
// sit behind one lock; the counters are atomics and take none (a snapshot may
// mix counts from either side of a concurrent push). A holder that fails
// inside the events' critical section breaks that cell for good (see
// guarded.h): pushes are then refused with an error text and drains return
// nothing. Broken counters (only tests break them) read 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/event_chunks.h"
#include "runtime/guarded.h"
#include "util/flat_string_map.h"

namespace kavro::journal {

inline constexpr std::string_view kQueueLogTarget = "kavro_sdk_core::journal_queue";

// The run an invocation id belongs to: the id up to its first ':' ("run-7"
// for "run-7:step-1"), the whole id when it has none.
inline std::string_view run_key(std::string_view invocation_id) {
  return invocation_id.substr(0, invocation_id.find(':'));
}

// Small (a handful of entries) and copied with every event: one table, not a
// node per entry.
using Metadata = FlatStringMap;

struct JournalQueueConfig {
  uint64_t max_size = 5000;
  uint64_t batch_size = 100;
  uint64_t flush_interval_ms = 50;

  // KAVRO_JOURNAL_QUEUE_SIZE, KAVRO_JOURNAL_BATCH_SIZE and
  // KAVRO_JOURNAL_FLUSH_INTERVAL_MS; unset or unparsable values keep their
  // defaults, 0 is taken as it is.
  static JournalQueueConfig from_env();
};

struct JournalEventMessage {
  std::string run_id;
  std::string event_type;
  std::string event_data;  // bytes, JSON encoded by the producer
  std::string correlation_id;
  std::string parent_correlation_id;
  std::optional<std::string> project_id;
  std::chrono::steady_clock::time_point queued_at = std::chrono::steady_clock::now();
  Metadata metadata;
  uint64_t source_timestamp_ns = 0;
  uint64_t sequence = 0;
  uint32_t content_index = 0;
  bool is_log_event = false;
  bool is_sse_only = false;
  // What the producer knew of its run when it queued the event: whether
  // someone watches it live, and the lease of the attempt that queued it.
  // Unset (a producer without the worker, such as the log bridge): looked up
  // when the event is sent. Kept with the event, a run's streamed events go
  // out under their own attempt's lease even after the run's reply (or a
  // later attempt) changed the worker's maps.
  std::optional<bool> run_streaming;
  std::string lease_id;
  // The invocation whose handler queued it, when not `run_id` itself (a run's
  // handler may queue under a step's id): its terminal reply waits for it.
  std::string queued_by;

  // Streaming-only (SSE-only) event types are meant for live watchers of a
  // run; every other type is a boundary event of the durable journal.
  static bool is_sse_only_event_type(std::string_view event_type);
};

// The snapshot `get_metrics` returns.
struct JournalQueueMetricsSnapshot {
  uint64_t enqueued = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  uint64_t errors = 0;
  friend bool operator==(const JournalQueueMetricsSnapshot&, const JournalQueueMetricsSnapshot&) = default;
};

struct JournalQueueMetrics {
  uint64_t enqueued = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  uint64_t errors = 0;
  uint64_t boundary_sent = 0;
  uint64_t sse_only_sent = 0;
};

class JournalEventQueue {
 public:
  explicit JournalEventQueue(const JournalQueueConfig& config);
  static JournalEventQueue create(const JournalQueueConfig& config) { return JournalEventQueue(config); }

  // Appends at the back, dropping the oldest event first when full. The event
  // is moved (or copied) straight into its slot.
  std::expected<void, std::string> push(JournalEventMessage&& event) const;
  std::expected<void, std::string> push(const JournalEventMessage& event) const;
  // Puts an event back at the front; no bound applies.
  std::expected<void, std::string> push_front(JournalEventMessage event) const;
  // Up to `max_count` events from the front, oldest first.
  std::vector<JournalEventMessage> drain_batch(uint64_t max_count) const;
  // Every event of `run_id`, in queue order; the others keep their order.
  std::vector<JournalEventMessage> drain_run_events(std::string_view run_id) const;
  // Every streaming-only event whose run id, up to its first ':', is
  // `run_key` ("run-7" takes "run-7" and "run-7:step-1"), in queue order.
  std::vector<JournalEventMessage> drain_run_key_stream_events(std::string_view run_key) const;
  // Every streaming-only event, in queue order.
  std::vector<JournalEventMessage> drain_stream_events() const;
  uint64_t len() const;

  JournalQueueMetricsSnapshot get_metrics() const;
  // The two split counters as well; 0s when the counters' lock is broken.
  JournalQueueMetrics full_metrics() const;
  void record_error() const;
  // Events given up outside a push (one that can never be sent): counted with
  // the drops of a full queue.
  void record_dropped(uint64_t count) const;
  void record_sent_batch(uint64_t total, uint64_t sse_only) const;

  uint64_t max_size() const { return max_size_; }
  uint64_t batch_size() const { return batch_size_; }
  uint64_t flush_interval_ms() const { return flush_interval_ms_; }

  // Breaks a cell as a failing holder would; for tests of the refusal paths.
  void poison_events_for_testing() const { events_->poison(); }
  void poison_metrics_for_testing() const { metrics_->broken.store(true); }

 private:
  struct Counters {
    // enqueued and dropped change only under the events' lock.
    std::atomic<uint64_t> enqueued{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> boundary_sent{0};
    std::atomic<uint64_t> sse_only_sent{0};
    std::atomic<bool> broken{false};
  };
  // The drops of the current burst, per run in the order of their first drop;
  // read and written only under the events' lock. A burst ends when room
  // appears (a push that drops nothing, a drain): then each run's count is
  // logged once, so a flood of drops costs a few lines, not one per event.
  struct DropBurst {
    std::vector<std::pair<std::string, uint64_t>> by_run;
    uint64_t total = 0;
  };
  template <class E>
  std::expected<void, std::string> push_event(E&& event) const;
  // Takes out every event `take` accepts, in queue order; the rest keep
  // theirs. `run` and `caller` only label the log lines.
  template <class Take>
  std::vector<JournalEventMessage> drain_where(Take take, std::string_view run, std::string_view caller) const;
  void end_drop_burst() const;

  std::shared_ptr<rt::Guarded<EventChunks<JournalEventMessage>>> events_;
  std::shared_ptr<Counters> metrics_;
  std::shared_ptr<DropBurst> burst_;
  uint64_t max_size_;
  uint64_t batch_size_;
  uint64_t flush_interval_ms_;
};

// Puts `events` back at the front of `queue` in their order (pushing from the
// last to the first). A refused push loses that event only.
void requeue_front(const JournalEventQueue& queue, std::vector<JournalEventMessage>& events);

}  // namespace kavro::journal
