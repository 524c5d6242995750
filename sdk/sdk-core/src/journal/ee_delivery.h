// ExecutionEngineDelivery: the flush task's path to the execution engine, for
// workers without an engine URL. Per batch: streaming-only events of streaming
// runs are handed to the worker's LiveEvents (which keeps them until the
// engine acknowledges them), streaming-only events of other runs are not
// sent, and boundary events go together in one WriteJournalEventsBatch. What
// fails to go out is put back at the front of the queue in drain order.
//
// Owned by one flush loop; keeps its execution-engine client across batches
// and drops it after a failed write.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "journal/backend.h"
#include "journal/batch_cut.h"
#include "journal/held_events.h"
#include "journal/journal_queue.h"
#include "journal/live_events.h"
#include "runtime/runtime.h"

namespace kavro::journal {

struct EeDeliverySettings {
  std::string project_id;
  std::string deployment_id;
  std::string worker_id;
  std::string ee_endpoint;
  JournalEventQueue queue;
  std::shared_ptr<StreamingRuns> streaming_runs;
  std::shared_ptr<RunTracking> run_tracking;
  std::shared_ptr<LiveEvents> live;
  std::shared_ptr<JournalBackend> backend;
  // The largest message sent to the execution engine.
  std::size_t max_message_bytes = kPlatformMessageLimit;
};

class ExecutionEngineDelivery {
 public:
  explicit ExecutionEngineDelivery(EeDeliverySettings settings) : s_(std::move(settings)) {}

  // Delivers the events held in `batch.rest`; on return everything in `batch`
  // is either delivered, deliberately dropped or back in the queue. Boundary
  // events go in as many writes as the message limit needs; an event that
  // alone is over it is dropped. `give_up_single`: a write of one event
  // refused for good drops that event instead of putting it back.
  // `order` (held by the caller while streamed events are sent) is let go
  // before the last boundary write.
  rt::Task<DeliveryOutcome> deliver(HeldEvents& batch, bool give_up_single = false, rt::LockGuard* order = nullptr);

  // Streaming-only events drained on their own (a batch write in flight):
  // those of streaming runs go to the live delivery, in order; the rest
  // nobody watches and are not sent.
  void hand_over(std::vector<JournalEventMessage> events);

  bool has_client() const { return client_ != nullptr; }

 private:
  bool is_streaming(const JournalEventMessage& e);
  // One WriteJournalEventsBatch of the events in `batch.kept`; false when it
  // failed (what it held is then back in the queue, or given up).
  rt::Task<bool> write(HeldEvents& batch, api::v1::WriteJournalEventsBatchRequest request, uint64_t& delivered,
                       DeliveryOutcome& outcome, bool give_up_single);

  EeDeliverySettings s_;

  std::shared_ptr<ExecutionEngineJournal> client_;
};

}  // namespace kavro::journal
