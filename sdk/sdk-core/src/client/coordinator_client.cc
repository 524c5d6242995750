// WorkerCoordinatorClient's calls (coordinator_client.h): the worker stream's
// registration handshake and pumps, and the engine's unary calls.
#include "client/coordinator_client.h"

#include <fmt/format.h>

#include "client/byte_buffer.h"
#include "client/call_status.h"
#include "client/channel.h"
#include "client/on_exit.h"
#include "client/request_writer.h"
#include "client/stream_call.h"
#include "client/unary_call.h"
#include "client/wire_check.h"
#include "log/log.h"
#include "util/grpc_metadata.h"
#include "util/redact.h"

namespace kavro::client {
namespace {

// gRPC addresses a method as "/package.Service/Method", so these strings must match the names in
// the proto definitions exactly. WorkerStream belongs to the coordinator's service and the other
// four to the engine's, yet all of them are called on the one channel the client holds.
constexpr const char* kWorkerStreamMethod = "/api.v1.WorkerCoordinatorService/WorkerStream";
constexpr const char* kCheckpointMethod = "/api.v1.EngineService/Checkpoint";
constexpr const char* kFindByStepKeyMethod = "/api.v1.EngineService/FindByStepKey";
constexpr const char* kPollJobsMethod = "/api.v1.EngineService/PollJobs";
constexpr const char* kCompleteJobMethod = "/api.v1.EngineService/CompleteJob";

// The code stays 0 unless a caller passes one: here that is 1 for the registration time-out and 9
// for a first answer of the wrong type. All other failures built through this helper differ only
// in their text.
SdkError connection_error(std::string message, uint8_t code = 0) {
  return SdkError::Connection(std::move(message), code);
}

// Moves answers of the worker stream into the caller's inbound queue, in
// order, waiting while the queue is full. Ends with the stream, on a stream
// error or decode error (logged), or when the queue's receiver is gone; the
// inbound queue closes with it.
rt::Task<void> run_inbound_pump(ReaderLease lease, rt::JoinHandle<void> writer,
                                rt::Sender<api::v1::RuntimeMessage> inbound,
                                std::shared_ptr<std::atomic<bool>> half_closed,
                                std::shared_ptr<std::atomic<bool>> ended_cleanly) {
  // Kept apart from the lease because the call is still needed for its final status after the
  // lease is given up below.
  std::shared_ptr<StreamCall> call = lease.call();
  for (;;) {
    std::optional<grpc::ByteBuffer> frame = co_await call->read();
    // An empty read means the stream has no more messages, not that it failed; the final status
    // read after the loop tells which it was.
    if (!frame) break;
    auto msg = decode_runtime_message(from_byte_buffer(*frame));
    if (!msg) {
      // The decode error is wrapped in an INTERNAL status only so that it is logged in the same
      // form as a status sent by the peer. One undecodable message ends the whole stream: later
      // messages are not read, and ended_cleanly stays false.
      log::debug(kLogTarget, "Stream closed: {}",
                 status_text(grpc::Status(grpc::StatusCode::INTERNAL, msg.error().message())));
      call->cancel();
      writer.abort();
      co_return;
    }
    // Queued at once while there is room; an awaited send would resume this
    // pump behind every other ready task of the thread even then.
    std::optional<api::v1::RuntimeMessage> refused = inbound.try_send_or_return(std::move(*msg));
    // A message handed back means the queue was full or its receiver gone; the awaited send tells
    // the two apart, returning false only when nobody can receive. While it waits no further read
    // is started, so a slow consumer holds the stream back instead of growing memory.
    if (refused && !co_await inbound.send(std::move(*refused))) {
      call->cancel();
      writer.abort();
      co_return;
    }
  }
  // The peer has finished sending. The lease is returned and the writer stopped before the final
  // status is awaited, the same order the handshake uses when it finds the stream ended.
  lease.reset();
  writer.abort();
  grpc::Status status = co_await call->finished();
  if (!status.ok()) log::debug(kLogTarget, "Stream closed: {}", status_text(status));
  // Told before `inbound` closes (with this frame): whoever saw the inbound
  // side end reads how it ended.
  if (status.ok() && half_closed->load(std::memory_order_acquire)) {
    // Both conditions are needed: an OK status that arrives before the half-close went out leaves
    // the flag false, since messages may still have been waiting to be written. The early returns
    // above never get here, so they leave it false too.
    ended_cleanly->store(true, std::memory_order_release);
  }
}

}  // namespace

// Used for log text. A value outside the listed ones is printed as its number, so 42 gives "42"
// rather than an error.
std::string checkpoint_type_name(api::v1::CheckpointType type) {
  switch (type) {
    case api::v1::CHECKPOINT_TYPE_UNSPECIFIED: return "Unspecified";
    case api::v1::CHECKPOINT_TYPE_STEP_STARTED: return "StepStarted";
    case api::v1::CHECKPOINT_TYPE_STEP_COMPLETED: return "StepCompleted";
    case api::v1::CHECKPOINT_TYPE_STEP_FAILED: return "StepFailed";
    case api::v1::CHECKPOINT_TYPE_STATE_SNAPSHOT: return "StateSnapshot";
    default: return fmt::format("{}", static_cast<int>(type));
  }
}

std::expected<void, std::string> check_header_value(std::string_view value) {
  // gRPC takes only printable ASCII in a text header and aborts the process
  // on anything else (the tab and bytes of 0x80 and above included), so
  // such a value is refused here rather than reaching it.
  if (grpc_metadata::value_problem(kWorkerIdHeader, value)) {
    // The text is fixed and leaves out the refused value. The stream opener puts its own prefix
    // before it, giving "Invalid worker_id for routing metadata: failed to parse header value".
    return std::unexpected(std::string("failed to parse header value"));
  }
  return {};
}

// Failures come out as two kinds of error: an endpoint that does not parse becomes a Connection
// error naming the endpoint, and a failed connection becomes GrpcTransport with the transport's
// short text, its debug form going only to the log. The endpoint passes through redact::url
// wherever it is logged or put in an error.
rt::Task<Result<WorkerCoordinatorClient>> WorkerCoordinatorClient::connect(std::string endpoint,
                                                                          ReceiveLimit receive) {
  log::debug(kLogTarget, "Connecting to Worker Coordinator at {}", redact::url(endpoint));
  // The endpoint is copied, not moved, because the failure messages below still need it.
  auto channel = co_await connect_platform_channel(endpoint, receive);
  if (!channel) {
    const ChannelError& err = channel.error();
    if (err.kind == ChannelError::Kind::InvalidEndpoint) {
      co_return fail(connection_error(fmt::format("Invalid endpoint {}: {}", redact::url(endpoint), err.text)));
    }
    log::debug(kLogTarget, "Connection to {} failed: {}", redact::url(endpoint), err.debug());
    co_return fail(SdkError::GrpcTransport(err.text));
  }
  co_return WorkerCoordinatorClient(std::move(*channel));
}

namespace {

// The stream's request writer; `written` closes when it ends, however it ends.
rt::Task<void> write_requests(WriterLease lease, grpc::ByteBuffer first, rt::Receiver<api::v1::ServiceMessage> queue,
                              std::shared_ptr<rt::Progress> written, std::shared_ptr<std::atomic<bool>> half_closed) {
  // A destructor does the closing, so it also happens when the writer is aborted and its frame
  // destroyed at the await below; a statement after the await would be skipped then, and whoever
  // waits on the count would not learn that it has stopped.
  struct CloseOnExit {
    std::shared_ptr<rt::Progress> p;
    ~CloseOnExit() { p->close(); }
  } close_on_exit{std::move(written)};
  // The registration is passed beside the queue, not through it. It therefore goes out ahead of
  // anything the caller queues, and cannot turn up among the unsent messages.
  co_await run_request_writer(std::move(lease), std::optional<grpc::ByteBuffer>(std::move(first)), std::move(queue),
                              std::move(half_closed));
}

// Refuses bad input before any call exists, then starts the call, sends the registration, waits
// for the acknowledgement and only then hands out the queues. The parameters are taken by value
// because the coroutine's frame must own them across its awaits.
rt::Task<Result<WorkerStream>> open_worker_stream(std::shared_ptr<grpc::Channel> channel_, std::string worker_id,
                                                  api::v1::RegisterService registration) {
  api::v1::ServiceMessage first;
  // Copied, since the same id is sent again as the routing header when the call starts.
  first.set_worker_id(worker_id);
  *first.mutable_register_service() = std::move(registration);

  // Both queues are bounded: with 1000 answers unread, the inbound pump waits at the next one
  // until the caller takes some.
  auto outbound = rt::channel<api::v1::ServiceMessage>(kWorkerStreamQueueCapacity);
  auto inbound = rt::channel<api::v1::RuntimeMessage>(kWorkerStreamQueueCapacity);

  if (auto ok = check_header_value(worker_id); !ok) {
    co_return fail(connection_error(fmt::format("Invalid worker_id for routing metadata: {}", ok.error())));
  }
  // Fails at once instead of starting a call on a channel that cannot carry it. The reason is
  // turned into a status so that the error reads like that of a call refused before it started.
  if (auto why = channel_unusable(*channel_)) {
    grpc::Status status = not_ready_status(*why);
    log::debug(kLogTarget, "Failed to create gRPC worker stream: {}", status_text(status));
    co_return fail(connection_error(fmt::format("gRPC stream failed: {}", status_text(status))));
  }

  // Must be taken before the receiver is moved into the writer task below. It shares the queue,
  // which is how messages the writer never took can still be collected after the stream has ended.
  rt::Receiver<api::v1::ServiceMessage> unsent = outbound.second;
  auto call = StreamCall::start(channel_, kWorkerStreamMethod, {{kWorkerIdHeader, worker_id}});
  // One dispatch at a time, the next read starts with the reply (see
  // kIdleReadDeferral); while dispatches overlap, at once. A worker that
  // takes one dispatch at a time gets its next one for its reply.
  const bool one_at_a_time = first.register_service().max_concurrency() == 1;
  call->defer_idle_reads(kIdleReadDeferral, [] { return !rt::CarriedWork::overlapping(); }, one_at_a_time);
  auto written = std::make_shared<rt::Progress>();
  auto half_closed = std::make_shared<std::atomic<bool>>(false);
  auto ended_cleanly = std::make_shared<std::atomic<bool>>(false);
  // Completions come one at a time on the queue's thread; the first is the registration's.
  call->observe_writes([written, registration = true]() mutable {
    // The exchange yields true once, for the registration, and false from then on. After the
    // registration and three messages the count is 3, matching the caller's own numbering of what
    // it queued.
    if (!std::exchange(registration, false)) written->add();
  });
  // The reading side is held here during the handshake and moved into the inbound pump afterwards,
  // so the two do not read at the same time.
  ReaderLease reader(call);
  // The writer has to run before the answer is awaited, because the registration it sends is what
  // the coordinator answers.
  rt::JoinHandle<void> writer = rt::spawn(
      write_requests(WriterLease(call), encode_message(first), std::move(outbound.second), written, half_closed));
  // A handshake that does not succeed leaves nothing of the call running.
  OnExit teardown([call, writer] {
    // Runs on every return before the disarm below, and also if the caller abandons the handshake
    // and this frame is destroyed.
    call->cancel();
    writer.abort();
  });

  // The outer optional is empty when the 10 seconds ran out, the inner one when the stream ended
  // without a message. Only when both hold a value is there an answer to decode.
  std::optional<std::optional<grpc::ByteBuffer>> answer = co_await rt::timeout(kRegistrationTimeout, call->read());
  if (!answer) {
    log::error(kLogTarget, "Timeout waiting for registration response");
    co_return fail(connection_error("Registration timeout - no response from runtime", 1));
  }
  if (!*answer) {
    reader.reset();
    writer.abort();
    grpc::Status status = co_await call->finished();
    // Headers tell a refused call from one that broke later: an error without headers is reported
    // as "gRPC stream failed", an error after them as "Stream error". An OK status with no message
    // at all falls through to the last case.
    if (!status.ok() && !call->got_headers()) {
      // The coordinator or the transport refused the call before it started.
      log::debug(kLogTarget, "Failed to create gRPC worker stream: {}", status_text(status));
      co_return fail(connection_error(fmt::format("gRPC stream failed: {}", status_text(status))));
    }
    if (!status.ok()) {
      log::debug(kLogTarget, "Failed to receive registration response: {}", status_text(status));
      co_return fail(connection_error(fmt::format("Stream error: {}", status_text(status))));
    }
    log::error(kLogTarget, "No registration response received");
    co_return fail(connection_error("No registration response received"));
  }
  auto msg = decode_runtime_message(from_byte_buffer(**answer));
  if (!msg) {
    grpc::Status status(grpc::StatusCode::INTERNAL, msg.error().message());
    log::debug(kLogTarget, "Failed to receive registration response: {}", status_text(status));
    co_return fail(connection_error(fmt::format("Stream error: {}", status_text(status))));
  }
  // Another type of message is neither skipped nor kept for the caller; the acknowledgement has to
  // come first, or the handshake fails.
  if (msg->message_data_case() != api::v1::RuntimeMessage::kRegisterServiceResponse) {
    log::error(kLogTarget, "Unexpected response type to registration");
    co_return fail(connection_error("Unexpected response to registration", 9));
  }
  const auto& reply = msg->register_service_response();
  if (!reply.ack()) {
    log::error(kLogTarget, "Registration failed: {}", reply.error());
    co_return fail(connection_error(fmt::format("Registration failed: {}", reply.error())));
  }
  // From here the call belongs to the caller. Were the teardown still armed, returning the stream
  // would cancel it.
  teardown.disarm();
  rt::spawn(run_inbound_pump(std::move(reader), writer, std::move(inbound.first), half_closed, ended_cleanly));
  WorkerStream stream;
  stream.unsent = std::move(unsent);
  stream.outbound = std::move(outbound.first);
  stream.inbound = std::move(inbound.second);
  // Holds the call weakly, so a stored handle does not keep a finished call alive; once the call
  // is gone, cancelling does nothing.
  stream.cancel = [weak = std::weak_ptr<StreamCall>(call)] {
    if (auto c = weak.lock()) c->cancel();
  };
  stream.written = std::move(written);
  stream.ended_cleanly = std::move(ended_cleanly);
  co_return stream;
}

rt::Task<Result<CheckpointOutcome>> do_checkpoint(
    std::shared_ptr<grpc::Channel> channel_, std::string tenant_id, std::string run_id, std::string step_key, std::string step_name, std::string step_type,
    api::v1::CheckpointType checkpoint_type, std::optional<std::string> payload,
    std::optional<std::string> error_message, std::optional<std::string> error_type,
    std::optional<uint64_t> latency_ms) {
  // Logged before the request is filled, because the strings are moved out below. The payload and
  // the error text are left out of the log.
  log::debug(kLogTarget, "Sending checkpoint: tenant_id={}, run_id={}, step_key={}, type={}", tenant_id, run_id,
             step_key, checkpoint_type_name(checkpoint_type));
  api::v1::CheckpointRequest request;
  request.set_tenant_id(std::move(tenant_id));
  auto* cp = request.mutable_checkpoint();
  cp->set_run_id(std::move(run_id));
  cp->set_step_key(std::move(step_key));
  cp->set_step_name(std::move(step_name));
  cp->set_step_type(std::move(step_type));
  cp->set_checkpoint_type(checkpoint_type);
  // The message carries no sign of absence: a missing payload, error message or error type is sent
  // as an empty string, and a missing latency as 0, the same as a measured 0 ms.
  cp->set_payload(payload.value_or(std::string()));
  cp->set_error_message(error_message.value_or(std::string()));
  cp->set_error_type(error_type.value_or(std::string()));
  cp->set_latency_ms(static_cast<int64_t>(latency_ms.value_or(0)));

  auto response = co_await unary_call<api::v1::CheckpointResponse>(channel_, kCheckpointMethod, std::move(request));
  // Only a failed RPC becomes an error here. An engine that answers success = false yields a
  // normal outcome, so callers must check both.
  if (!response) {
    log::debug(kLogTarget, "Checkpoint RPC failed: {}", status_text(response.error()));
    co_return fail(connection_error(fmt::format("Checkpoint failed: {}", status_text(response.error()))));
  }
  CheckpointOutcome out;
  out.success = response->success();
  out.memoized = response->memoized();
  if (!response->error_message().empty()) out.error_message = response->error_message();
  // An empty cached output is reported as absent, so memoized can be true while cached_output
  // holds nothing.
  if (!response->cached_output().empty()) out.cached_output = response->cached_output();
  co_return out;
}

rt::Task<Result<std::optional<std::string>>> do_get_memoized_step(std::shared_ptr<grpc::Channel> channel_,
                                                                  std::string tenant_id, std::string run_id,
                                                                  std::string step_key) {
  log::debug(kLogTarget, "Checking memoization: tenant_id={}, run_id={}, step_key={}", tenant_id, run_id, step_key);
  api::v1::FindByStepKeyRequest request;
  request.set_tenant_id(std::move(tenant_id));
  request.set_run_id(std::move(run_id));
  request.set_step_key(std::move(step_key));
  auto response =
      co_await unary_call<api::v1::FindByStepKeyResponse>(channel_, kFindByStepKeyMethod, std::move(request));
  if (!response) {
    log::debug(kLogTarget, "FindByStepKey RPC failed: {}", status_text(response.error()));
    co_return fail(connection_error(fmt::format("FindByStepKey failed: {}", status_text(response.error()))));
  }
  // All three must hold. A record found with empty data gives the same empty result as no record,
  // so a caller cannot tell a step that stored nothing from one that never ran.
  if (response->found() && response->has_record() && !response->record().data().empty()) {
    co_return std::optional<std::string>(response->record().data());
  }
  co_return std::optional<std::string>();
}

rt::Task<Result<api::v1::PollJobsResponse>> do_poll_jobs(std::shared_ptr<grpc::Channel> channel_,
                                                         api::v1::PollJobsRequest request) {
  auto response = co_await unary_call<api::v1::PollJobsResponse>(channel_, kPollJobsMethod, std::move(request));
  if (!response) {
    log::debug(kLogTarget, "PollJobs RPC failed: {}", status_text(response.error()));
    co_return fail(connection_error(fmt::format("PollJobs failed: {}", status_text(response.error()))));
  }
  co_return std::move(*response);
}

// A failure is logged at error level, where the other unary calls here use debug. An error does
// not prove the job was left uncompleted: a call that runs into its time-out may already have been
// handled by the engine.
rt::Task<Result<api::v1::CompleteJobResponse>> do_complete_job(std::shared_ptr<grpc::Channel> channel_,
                                                               api::v1::CompleteJobRequest request) {
  auto response = co_await unary_call<api::v1::CompleteJobResponse>(channel_, kCompleteJobMethod, std::move(request));
  if (!response) {
    log::error(kLogTarget, "CompleteJob RPC failed: {}", status_text(response.error()));
    co_return fail(connection_error(fmt::format("CompleteJob failed: {}", status_text(response.error()))));
  }
  co_return std::move(*response);
}

}  // namespace

// The calls run on copies of the channel handle, so a call may outlive the
// client object it was made through.
rt::Task<Result<WorkerStream>> WorkerCoordinatorClient::create_worker_stream_with_registration(
    std::string worker_id, api::v1::RegisterService registration) const {
  // This method and the ones below are plain functions that return the helper's task. As
  // coroutines they would keep `this` in their frame and depend on the client object still
  // existing when resumed.
  return open_worker_stream(channel_, std::move(worker_id), std::move(registration));
}

rt::Task<Result<CheckpointOutcome>> WorkerCoordinatorClient::checkpoint(
    std::string tenant_id, std::string run_id, std::string step_key, std::string step_name, std::string step_type,
    api::v1::CheckpointType checkpoint_type, std::optional<std::string> payload,
    std::optional<std::string> error_message, std::optional<std::string> error_type,
    std::optional<uint64_t> latency_ms) const {
  return do_checkpoint(channel_, std::move(tenant_id), std::move(run_id), std::move(step_key), std::move(step_name),
                       std::move(step_type), checkpoint_type, std::move(payload), std::move(error_message),
                       std::move(error_type), latency_ms);
}

rt::Task<Result<std::optional<std::string>>> WorkerCoordinatorClient::get_memoized_step(std::string tenant_id,
                                                                                        std::string run_id,
                                                                                        std::string step_key) const {
  return do_get_memoized_step(channel_, std::move(tenant_id), std::move(run_id), std::move(step_key));
}

rt::Task<Result<api::v1::PollJobsResponse>> WorkerCoordinatorClient::poll_jobs(api::v1::PollJobsRequest request) const {
  return do_poll_jobs(channel_, std::move(request));
}

rt::Task<Result<api::v1::CompleteJobResponse>> WorkerCoordinatorClient::complete_job(
    api::v1::CompleteJobRequest request) const {
  return do_complete_job(channel_, std::move(request));
}

}  // namespace kavro::client
