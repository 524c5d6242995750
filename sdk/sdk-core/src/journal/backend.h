// The journal's view of the platform: the engine pool and the execution
// engine, and how to connect them. The gRPC clients plug in through a small
// adapter implementing these; tests use an in-process fake.
//
// Errors are values. A method may also throw (a transport that fails in an
// unexpected way); the flush supervisor treats that as a crashed loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/v1/coordinator.pb.h"
#include "api/v1/engine.pb.h"
#include "api/v1/execution_engine.pb.h"
#include "error.h"
#include "journal/event_stream.h"
#include "runtime/guarded.h"
#include "runtime/runtime.h"

namespace kavro::journal {

// An engine client pool (EngineClient): every call applies the engine retry
// rule and rotates over the pool's channels.
class EngineJournal {
 public:
  virtual ~EngineJournal() = default;
  // Resolves to the response's written_count.
  virtual rt::Task<Result<int32_t>> append_batch(std::vector<api::v1::Record> records) = 0;
  virtual rt::Task<Status> append(api::v1::Record record) = 0;
};

// An execution-engine client over one channel. A gRPC error status comes back
// as an SdkError whose message is the status text.
class ExecutionEngineJournal {
 public:
  virtual ~ExecutionEngineJournal() = default;
  virtual rt::Task<Result<api::v1::WriteJournalEventsBatchResponse>> write_journal_events_batch(
      api::v1::WriteJournalEventsBatchRequest request) = 0;
  virtual rt::Task<Result<api::v1::WriteCheckpointResponse>> write_checkpoint(
      api::v1::WriteCheckpointRequest request) = 0;
};

// Why an execution-engine channel could not be had.
struct EeConnectError {
  bool invalid_endpoint = false;  // the endpoint is not a URI
  std::string text;               // the parse or transport error
};

class JournalBackend {
 public:
  virtual ~JournalBackend() = default;
  // A pool of 8 channels to the engine URL ("http://" added when it has no "://").
  virtual rt::Task<Result<std::shared_ptr<EngineJournal>>> connect_engine(std::string engine_url) = 0;
  // One channel to the endpoint as configured.
  virtual rt::Task<std::expected<std::shared_ptr<ExecutionEngineJournal>, EeConnectError>> connect_execution_engine(
      std::string endpoint) = 0;
};

// Worker state the journal reads; owned by the worker, shared by its clones.
// Run key -> streaming dispatches of the run in progress: a run streams while
// any of its steps or attempts does.
using StreamingRuns = rt::Guarded<std::unordered_map<std::string, uint32_t>>;
using RunTracking = rt::Guarded<std::unordered_map<std::string, std::string>>;  // run id -> lease id
using DispatchSender = rt::Sender<api::v1::ServiceMessage>;

inline constexpr const char* kWorkerLogTarget = "kavro_sdk_core::worker";
// The error text of a send on a channel whose receiving side has gone.
inline constexpr const char* kClosedChannelText = "sending on a closed channel";

}  // namespace kavro::journal
