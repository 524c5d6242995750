// WorkerPlatform: the worker's view of the platform's gRPC clients -- the
// coordinator (worker stream with registration, job polling, job completion),
// the execution engine's event stream, and the journal's backend. The gRPC
// clients plug in through an adapter (grpc_platform.cc); tests may supply an
// in-process platform instead.
//
// Errors are values; nothing here throws except the runtime's cancellation.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/v1/coordinator.pb.h"
#include "api/v1/engine.pb.h"
#include "api/v1/execution_engine.pb.h"
#include "error.h"
#include "journal/backend.h"
#include "runtime/runtime.h"

namespace kavro::worker {

using OutboundSender = rt::Sender<api::v1::ServiceMessage>;
using InboundReceiver = rt::Receiver<api::v1::RuntimeMessage>;
// A registered worker stream: its two queues, and what is left of it.
struct WorkerStream {
  WorkerStream(OutboundSender out, InboundReceiver in) : outbound(std::move(out)), inbound(std::move(in)) {}
  OutboundSender outbound;
  InboundReceiver inbound;
  // Once the stream has ended: the outbound messages it never wrote.
  std::optional<rt::Receiver<api::v1::ServiceMessage>> unsent;
  // Ends the stream at once, both sides; nothing when it cannot be ended early.
  std::function<void()> cancel;
  // Outbound messages written, in queue order; closed once the request side
  // is over. Nothing when the stream does not tell.
  std::shared_ptr<rt::Progress> written;
  // Once the inbound side has ended: true when the coordinator ended the call
  // cleanly after the worker's half-close (it read everything written); a
  // reset, a cancel or an error status confirms nothing. Nothing when the
  // stream does not tell (its inbound end then counts as clean).
  std::shared_ptr<std::atomic<bool>> ended_cleanly;
};

// One connected coordinator client. Calls may run concurrently.
class CoordinatorClient {
 public:
  virtual ~CoordinatorClient() = default;
  // Sends `registration` first on a new worker stream (routing header: the
  // worker id) and waits at most 10 s for the answer. On acceptance: the
  // outbound sender (queue of 1000) and the inbound receiver (queue of 1000,
  // closed when the stream ends).
  virtual rt::Task<Result<WorkerStream>> create_worker_stream_with_registration(
      std::string worker_id, api::v1::RegisterService registration) = 0;
  virtual rt::Task<Result<api::v1::PollJobsResponse>> poll_jobs(api::v1::PollJobsRequest request) = 0;
  virtual rt::Task<Result<api::v1::CompleteJobResponse>> complete_job(api::v1::CompleteJobRequest request) = 0;
};

class WorkerPlatform {
 public:
  virtual ~WorkerPlatform() = default;
  virtual rt::Task<Result<std::shared_ptr<CoordinatorClient>>> connect_coordinator(std::string endpoint) = 0;
  // Opens the execution engine's EventStream over `client` (a client that
  // journal_backend() connected) and returns its sending end at once (queue of
  // 1000); the stream runs on a task of its own until every sender is gone.
  virtual journal::EventStreamSender create_ee_event_stream(std::shared_ptr<journal::ExecutionEngineJournal> client,
                                                            std::string worker_id) = 0;
  virtual std::shared_ptr<journal::JournalBackend> journal_backend() = 0;
  // The runtime thread the worker's connection tasks live on: the one its
  // platform calls complete on, so handing their results over costs no
  // thread hop. Nothing: wherever the run was started.
  virtual std::optional<rt::Executor> home() { return std::nullopt; }
  // Why this platform cannot work in this process (a child forked after its
  // transport started in the parent), or nothing when it can. A run checks it
  // first and fails at once with the text, rather than wait for ever on
  // threads that did not come along.
  virtual std::optional<std::string> unusable() const { return std::nullopt; }
};

// The platform over the gRPC clients.
std::shared_ptr<WorkerPlatform> grpc_platform();

}  // namespace kavro::worker
