// The producers' entry points into a worker's journal queue. They only build
// a JournalEventMessage and push it; delivery is the flush task's job. The
// worker's queue_delta / queue_checkpoint / queue_event / journal_metrics
// forward here.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "journal/backend.h"
#include "journal/journal_queue.h"

namespace kavro::journal {

// What the worker knows of an invocation's run when one of its events is
// queued: whether the run streams (by run key) and the lease of its attempt.
struct RunStamp {
  bool streaming = false;
  std::string lease_id;
  // The invocation queueing it (a handler's own, whatever id it queues
  // under); empty: the event's own id.
  std::string queued_by;
};
// The run as the worker's maps have it now; a broken lock reads as not
// streaming, or no lease.
RunStamp run_stamp(StreamingRuns& streaming_runs, RunTracking& run_tracking,
                   std::string_view invocation_id);

// The streaming flag of a run key counts its streaming dispatches in progress
// (steps, attempts), and only a dispatch's own end takes its count away:
// nothing run-wide (a cancel, a terminal checkpoint, another attempt's end)
// does, so an invocation that still streams keeps its events live.
void streaming_started(StreamingRuns& runs, std::string_view key);
// One streaming dispatch that counted has ended; the run's other counts stay.
void streaming_ended(StreamingRuns& runs, std::string_view key);

// A streamed event: SSE-only when its type says so. With `run`, the event
// keeps what was known of its run at this moment (see JournalEventMessage).
Status queue_delta(const JournalEventQueue& queue, std::string run_id, std::string event_type, std::string event_data,
                   uint32_t content_index, uint64_t sequence, Metadata metadata, uint64_t source_timestamp_ns,
                   std::string correlation_id, std::string parent_correlation_id,
                   std::optional<RunStamp> run = std::nullopt);

// A buffered checkpoint: always a boundary event with content index 0.
Status queue_checkpoint(const JournalEventQueue& queue, std::string run_id, std::string event_type,
                        std::string event_data, uint64_t sequence, Metadata metadata, uint64_t source_timestamp_ns,
                        std::string correlation_id, std::string parent_correlation_id);

// Pushes one complete event; a broken queue lock becomes SdkError::Internal.
Status queue_event(const JournalEventQueue& queue, JournalEventMessage event);

inline JournalQueueMetricsSnapshot journal_metrics(const JournalEventQueue& queue) { return queue.get_metrics(); }

}  // namespace kavro::journal
