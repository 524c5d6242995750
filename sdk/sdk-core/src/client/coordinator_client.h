// WorkerCoordinatorClient: the worker's client of the coordinator address,
// which serves the coordinator's worker stream and the engine's step
// checkpoints and job queue. It holds one platform channel (see channel.h);
// copies share it and calls on them run concurrently.
//
// The worker stream begins with a registration handshake: the registration
// is the first message, the first answer must be its acknowledgement (within
// 10 s), and only then does the caller get the stream's two queues. Later
// answers reach the caller's inbound queue in arrival order through the
// inbound pump task; the caller's outbound messages follow the registration
// in queue order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

#include "api/v1/coordinator.pb.h"
#include "api/v1/engine.pb.h"
#include "client/channel.h"
#include "error.h"
#include "runtime/runtime.h"

namespace kavro::client {

inline constexpr const char* kWorkerIdHeader = "x-kavro-worker-id";
inline constexpr std::size_t kWorkerStreamQueueCapacity = 1000;
inline constexpr std::chrono::seconds kRegistrationTimeout{10};
// How long the worker stream may leave a read unstarted after a message it
// waited for (StreamCall::defer_idle_reads): the read starts with the next
// message the worker writes (a reply, a request of a run, a heartbeat), so
// the window update gRPC sends when it starts follows that message instead
// of waking the coordinator on its own. Whatever comes meanwhile (a cancel
// of the running dispatch) is seen at most this much later.
inline constexpr std::chrono::microseconds kIdleReadDeferral{2000};

// The two queues of a registered worker stream, and what is left of it once
// it has ended.
struct WorkerStream {
  rt::Sender<api::v1::ServiceMessage> outbound{nullptr};
  rt::Receiver<api::v1::RuntimeMessage> inbound{nullptr};
  // A second receiver of the outbound queue, never read while the stream
  // lives: once the stream has ended, the messages it never wrote.
  rt::Receiver<api::v1::ServiceMessage> unsent{nullptr};
  // Ends the call at once, both sides (for a peer that stopped answering).
  std::function<void()> cancel;
  // Outbound messages gRPC has written, in queue order (the registration not
  // counted): the message queued n-th is written once it reaches n. Closed
  // when the request side is over (every message written and the half-close
  // sent, or the call failed).
  std::shared_ptr<rt::Progress> written;
  // Set before the inbound queue closes when the coordinator ended the call
  // with an OK status after the worker's half-close went out: it read every
  // message written. Any other end (a reset, a cancel, an error status, an
  // end before the half-close) leaves it false: nothing written is confirmed.
  std::shared_ptr<std::atomic<bool>> ended_cleanly;
};

// What the engine answered to a step checkpoint.
struct CheckpointOutcome {
  bool success = false;
  std::optional<std::string> error_message;  // absent when empty
  bool memoized = false;
  std::optional<std::string> cached_output;  // absent when empty
};

// "Unspecified", "StepStarted", "StepCompleted", "StepFailed", "StateSnapshot".
std::string checkpoint_type_name(api::v1::CheckpointType type);

// Checks that `worker_id` can travel as the value of the routing header. The
// error is the header's own complaint ("failed to parse header value").
std::expected<void, std::string> check_header_value(std::string_view value);

class WorkerCoordinatorClient {
 public:
  // A client without a channel; only connect() makes usable ones.
  WorkerCoordinatorClient() = default;
  static rt::Task<Result<WorkerCoordinatorClient>> connect(std::string endpoint,
                                                           ReceiveLimit receive = ReceiveLimit::GrpcDefault);

  rt::Task<Result<WorkerStream>> create_worker_stream_with_registration(std::string worker_id,
                                                                        api::v1::RegisterService registration) const;

  rt::Task<Result<CheckpointOutcome>> checkpoint(std::string tenant_id, std::string run_id, std::string step_key,
                                                 std::string step_name, std::string step_type,
                                                 api::v1::CheckpointType checkpoint_type,
                                                 std::optional<std::string> payload,
                                                 std::optional<std::string> error_message,
                                                 std::optional<std::string> error_type,
                                                 std::optional<uint64_t> latency_ms) const;

  rt::Task<Result<std::optional<std::string>>> get_memoized_step(std::string tenant_id, std::string run_id,
                                                                 std::string step_key) const;

  rt::Task<Result<api::v1::PollJobsResponse>> poll_jobs(api::v1::PollJobsRequest request) const;
  rt::Task<Result<api::v1::CompleteJobResponse>> complete_job(api::v1::CompleteJobRequest request) const;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  explicit WorkerCoordinatorClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace kavro::client
