// One unary call on the completion queue (unary_call.h): the call state that
// lives until gRPC's tag comes back, cancelled when the await is abandoned.
#include "client/unary_call.h"

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "client/byte_buffer.h"
#include "client/channel.h"
#include "client/completion_queue.h"
#include "client/on_exit.h"

namespace kavro::client {
namespace {

// Everything the call needs until its completion runs; the state keeps
// itself alive until then.
struct UnaryState final : CompletionTag {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  grpc::Status status;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  std::atomic<bool> done{false};
  std::optional<rt::OneShotSender<grpc::Status>> tx;
  std::shared_ptr<UnaryState> self;

  void complete(bool /*ok: always true for a unary call's end*/) override {
    std::shared_ptr<UnaryState> keep = std::move(self);
    done.store(true);
    tx->send(std::move(status));
  }
};

}  // namespace

rt::Task<CallResult<std::string>> unary_call_bytes(std::shared_ptr<grpc::Channel> channel, std::string method,
                                                   std::string request, std::optional<Deadline> deadline) {
  if (auto why = channel_unusable(*channel)) co_return std::unexpected(not_ready_status(*why));

  auto state = std::make_shared<UnaryState>();
  Deadline limit = std::chrono::system_clock::now() + kRequestTimeout;
  if (deadline && *deadline < limit) limit = *deadline;
  state->context.set_deadline(limit);
  state->request = to_byte_buffer(request);

  auto once = rt::oneshot<grpc::Status>();
  state->tx.emplace(std::move(once.first));
  // Cancels the call when the awaiting task goes away before it completed.
  OnExit cancel_unless_done([state] {
    if (!state->done.load()) state->context.TryCancel();
  });
  grpc::GenericStub stub(channel);
  state->reader = stub.PrepareUnaryCall(&state->context, method, state->request, completion_queue());
  state->self = state;
  state->reader->StartCall();
  state->reader->Finish(&state->response, &state->status, tag_for(state.get()));
  std::optional<grpc::Status> status = co_await once.second.wait();
  if (!status) co_return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, "call dropped"));
  if (!status->ok()) co_return std::unexpected(std::move(*status));
  if (!state->response.Valid()) co_return std::unexpected(missing_response_status());
  co_return from_byte_buffer(state->response);
}

}  // namespace kavro::client
