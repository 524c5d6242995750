// The journal flush task of one coordinator connection: a supervisor and the
// flush loop it runs. Every tick the loop drains a batch (more when a backlog
// waits) and delivers it: with an engine URL as one AppendBatch of engine
// Records, otherwise through ExecutionEngineDelivery. A failed delivery puts
// the batch back at the front of the queue for the next tick. Batches are cut
// by encoded size under the message limit and a write refused for good is
// narrowed down to the event that causes it (batch_cut.h), so no batch blocks
// the queue behind it for ever. A loop that
// dies of an unexpected failure is restarted with back-off; stopping the
// supervisor stops its loop, and events the loop still held go back to the
// queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "journal/backend.h"
#include "journal/batch_cut.h"
#include "journal/journal_queue.h"
#include "journal/live_events.h"
#include "runtime/runtime.h"

namespace kavro::journal {

inline constexpr uint64_t kDefaultBatchesPerTick = 32;

// Events one tick drains: one batch when that covers the queue, otherwise up
// to `batches_per_tick` batches (the whole queue when the product overflows).
// Both settings count as at least 1.
uint64_t flush_drain_count(uint64_t queue_len, uint64_t batch_size, uint64_t batches_per_tick);

// KAVRO_JOURNAL_MAX_BATCHES_PER_TICK, 32 when unset or unparsable, at least 1.
uint64_t batches_per_tick_from_env();

struct FlushTaskInputs {
  std::string worker_id;
  std::string ee_endpoint;
  std::optional<std::string> engine_url;
  JournalEventQueue queue;
  std::shared_ptr<StreamingRuns> streaming_runs;
  std::shared_ptr<RunTracking> run_tracking;
  // Takes streaming-only events of streaming runs (execution-engine mode).
  std::shared_ptr<LiveEvents> live;
  std::shared_ptr<JournalBackend> backend;
  // Restart back-off of the supervisor: doubles from `initial_backoff` up to
  // `max_backoff` and is never reset.
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{30000};
  // The largest request the loop sends; batches are cut below it.
  std::size_t max_message_bytes = kPlatformMessageLimit;
  // Shared with the flushes before runs' replies (JournalWorkerState).
  std::shared_ptr<rt::AsyncMutex> live_order = std::make_shared<rt::AsyncMutex>();
};

// Starts the supervisor on the shared runtime. Abort the handle when the
// connection ends.
rt::JoinHandle<void> spawn_journal_flush_task(FlushTaskInputs inputs);

// The supervisor itself (what spawn_journal_flush_task runs).
rt::Task<void> journal_flush_supervisor(FlushTaskInputs inputs);

}  // namespace kavro::journal
