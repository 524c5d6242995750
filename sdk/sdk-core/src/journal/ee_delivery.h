// ExecutionEngineDelivery: the flush task's path to the execution engine, for
// workers without an engine URL. Per batch: streaming-only events of streaming
// runs go one by one on the EventStream (else on the coordinator's dispatch
// stream), streaming-only events of other runs are not sent, and boundary
// events go together in one WriteJournalEventsBatch. What fails to go out is
// put back at the front of the queue in drain order.
//
// Owned by one flush loop; keeps its execution-engine client across batches
// and drops it after a failed write.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "journal/backend.h"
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
};

class ExecutionEngineDelivery {
 public:
  explicit ExecutionEngineDelivery(EeDeliverySettings settings) : s_(std::move(settings)) {}

  // Delivers the events held in `batch.rest`; on return everything in `batch`
  // is either delivered, deliberately dropped or back in the queue.
  rt::Task<void> deliver(HeldEvents& batch);

  bool has_client() const { return client_ != nullptr; }

 private:
  bool is_streaming(const std::string& run_id);
  std::string lease_id(const std::string& run_id);

  EeDeliverySettings s_;
  std::shared_ptr<ExecutionEngineJournal> client_;
};

}  // namespace kavro::journal
