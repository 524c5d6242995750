// ExecutionEngineDelivery: the flush task's path to the execution engine, for
// workers without an engine URL. Per batch: streaming-only events of streaming
// runs go one by one on the EventStream (else on the coordinator's dispatch
// stream), streaming-only events of other runs are not sent, and boundary
// events go together in one WriteJournalEventsBatch. What fails to go out is
// put back at the front of the queue in drain order.
//
// Owned by one flush loop; keeps its execution-engine client across batches
// and drops it after a failed write. An EventStream that ended (the engine
// closed it, its channel failed) is replaced through the opener (the worker's
// current stream, or a new one at most once a second); meanwhile the dispatch
// stream carries the events.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "journal/backend.h"
#include "journal/batch_cut.h"
#include "journal/held_events.h"
#include "journal/journal_queue.h"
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
  DispatchSender dispatch_sender;
  std::optional<EventStreamSender> event_stream_sender;
  std::shared_ptr<JournalBackend> backend;
  // The largest message sent to the execution engine or the coordinator.
  std::size_t max_message_bytes = kPlatformMessageLimit;
  EventStreamOpener reopen_event_stream;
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

  bool has_client() const { return client_ != nullptr; }

 private:
  bool is_streaming(const JournalEventMessage& e);
  std::string lease_id(const JournalEventMessage& e);
  // One WriteJournalEventsBatch of the events in `batch.kept`; false when it
  // failed (what it held is then back in the queue, or given up).
  rt::Task<bool> write(HeldEvents& batch, api::v1::WriteJournalEventsBatchRequest request, uint64_t& delivered,
                       DeliveryOutcome& outcome, bool give_up_single);

  EeDeliverySettings s_;
  // An open EventStream in place of the one that ended (the opener limits
  // how often a new one is opened).
  rt::Task<bool> reopen_stream();

  std::shared_ptr<ExecutionEngineJournal> client_;
};

}  // namespace kavro::journal
