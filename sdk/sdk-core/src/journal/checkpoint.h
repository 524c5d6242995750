// Checkpoint emission: writing one checkpoint of a run straight to the
// platform while the caller waits (awaitable or blocking), and writing a
// caller's batch of events to the engine in one call.
//
// Before a terminal checkpoint ("run.completed", "run.failed") the run's
// events still in the journal queue are sent first, so they reach the platform
// ahead of the run's end; events of that pre-flush that cannot be delivered go
// back to the front of the queue in their order for the flush task. After a
// terminal checkpoint the run's tracking entries are forgotten.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "journal/backend.h"
#include "journal/clients.h"
#include "journal/journal_queue.h"
#include "journal/live_events.h"
#include "journal/records.h"
#include "runtime/runtime.h"

namespace kavro::journal {

// Records one checkpoint sample: type, success, experiment id, duration in seconds.
using CheckpointMetric =
    std::function<void(std::string_view type, bool success, const std::optional<std::string>& experiment_id,
                       double seconds)>;

// The slice of a worker's state that checkpoint emission reads. Copies share
// every cell, as clones of the worker do.
struct JournalWorkerState {
  std::string worker_id;
  Metadata service_metadata;
  JournalEventQueue queue{JournalQueueConfig{}};
  std::shared_ptr<JournalClients> clients;
  std::shared_ptr<rt::Guarded<std::optional<DispatchSender>>> dispatch_sender =
      std::make_shared<rt::Guarded<std::optional<DispatchSender>>>();
  std::shared_ptr<RunTracking> run_tracking = std::make_shared<RunTracking>();
  std::shared_ptr<StreamingRuns> streaming_runs = std::make_shared<StreamingRuns>();
  // Set by the worker's run loop when it starts; blocking emission needs it.
  std::shared_ptr<rt::Guarded<std::optional<rt::Executor>>> runtime_handle =
      std::make_shared<rt::Guarded<std::optional<rt::Executor>>>();
  CheckpointMetric record_checkpoint;
  // Keeps streamed events until the execution engine acknowledges them.
  std::shared_ptr<LiveEvents> live = std::make_shared<LiveEvents>(queue);
  // Held from taking streamed events out of the queue until they are on a
  // stream (shared with the flush task): a run's events leave in order.
  std::shared_ptr<rt::AsyncMutex> live_order = std::make_shared<rt::AsyncMutex>();
};

// Forgets the run's lease; a broken lock skips the removal. The streaming
// flag of its run stays: only the end of a streaming dispatch takes its own
// count away (a sibling may still stream).
void cleanup_run_tracking(const JournalWorkerState& worker, std::string_view run_id);

// Hands the streamed events of streaming runs to the live delivery, in order
// (call with `live_order` held); events of runs nobody watches are left out.
void hand_over_streamed(const JournalWorkerState& worker, std::vector<JournalEventMessage>& events);

// Before an invocation's terminal reply: the streaming-only events of its run
// (every invocation id with the same run key) still queued are handed to the
// live delivery, in order, and the wait lasts until the execution engine has
// acknowledged every one the invocation queued (see
// JournalEventMessage::queued_by; or the coordinator stream took it), for as
// long as each `stalled` brings some of them further, at most `most`: a
// sibling that keeps streaming holds no other's reply. The run's other
// events stay queued for the flush task. Nothing to do with an engine URL,
// where the flush task sends every event whatever the run.
rt::Task<void> flush_run_stream_events(JournalWorkerState worker, std::string invocation_id,
                                       rt::Clock::duration stalled, rt::Clock::duration most,
                                       std::shared_ptr<const std::atomic<bool>> leaving = nullptr);

// Waits (LiveEvents::wait_run) for the events the invocation `key` queued,
// for as long as each `stalled` sees fewer of them left, until `most` after
// `since`: a far engine, or one answering once a second, takes a run's last
// windows a round trip each, and a reply should not go ahead of them while
// they move. Once `leaving` is set (the connection is going), progress
// draws it out no more. True when none is left.
rt::Task<bool> wait_run_moving(LiveEvents& live, const std::string& key, rt::Clock::time_point since,
                               rt::Clock::duration stalled, rt::Clock::duration most, bool until_confirmed = false,
                               std::shared_ptr<const std::atomic<bool>> leaving = nullptr);

// A graceful stop: every streamed event still queued is handed over, and the
// wait lasts until all are acknowledged (or on the coordinator stream), at
// most `limit`. What is left stays with the live delivery (name_stream_events_left).
rt::Task<void> settle_stream_events(JournalWorkerState worker, rt::Clock::duration limit);

// The worker's end, however it ends (stopped, replaced, given up, with or
// without a connection): the streamed events of watched runs still queued are
// handed to the live delivery, and everything it still holds is named per
// run (LiveEvents::name_left), within `limit`.
rt::Task<void> name_stream_events_left(JournalWorkerState worker, rt::Clock::duration limit);

// Writes one checkpoint, bounded by timeout_ms: the wait for the backend's
// connection and the write share it (a pre-checkpoint flush does not count).
// Success means the platform acknowledged it. A write that runs past its
// time-out is abandoned with a warning and fails with SdkError::Timeout: it
// may or may not have been stored, so it is never reported as stored; a
// connection not made within it fails the same way, nothing sent.
// Unless `forget_run` is false (a checkpoint one invocation writes for its
// run while the run's other invocations go on), a terminal checkpoint forgets
// the run's tracking (cleanup_run_tracking).
// A failed write is logged as a warning (FailureLog::Each), or only returned
// (FailureLog::Caller: a caller that reports failures in bulk, the built-in
// scorers' one line per outage; the details go to the debug log).
enum class FailureLog { Each, Caller };
rt::Task<Status> emit_checkpoint_sync(JournalWorkerState worker, std::string run_id, std::string event_type,
                                      std::string event_data, int64_t sequence_number, Metadata metadata,
                                      uint64_t source_timestamp_ns, uint64_t timeout_ms, bool forget_run = true,
                                      FailureLog failures = FailureLog::Each);

// The same, blocking the calling thread until it ends.
Status emit_checkpoint_sync_blocking(const JournalWorkerState& worker, std::string run_id, std::string event_type,
                                     std::string event_data, int64_t sequence_number, Metadata metadata,
                                     uint64_t source_timestamp_ns, uint64_t timeout_ms);

// Writes the entries to the engine in one AppendBatch. Without an engine URL
// they are dropped with a warning and the call fails; when the write fails
// they go back to the front of the journal queue for the flush task and the
// call fails too (SdkError::Connection): nothing unacknowledged is success.
rt::Task<Status> emit_checkpoint_batch(JournalWorkerState worker, std::vector<BatchEntry> entries);

}  // namespace kavro::journal
