// The worker's platform over the gRPC clients of the client library.
#include <chrono>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "client/completion_queue.h"
#include "client/coordinator_client.h"
#include "client/call_status.h"
#include "client/engine_client.h"
#include "client/execution_engine_client.h"
#include "runtime/fork.h"
#include "worker/platform.h"

namespace kavro::worker {

namespace {

// Adapts the client library's gRPC clients to the interfaces that the worker and the journal call.
// GrpcPlatform is the entry point: it connects the coordinator itself and hands out a backend that
// connects the two journal engines, and each connect wraps the new client in a shared adapter. The
// adapters forward calls by moving the request in, and hand failures back as error values of the
// interface. An execution engine adapter later returns through create_ee_event_stream, which opens
// the event stream on the client held inside it.
class GrpcCoordinator final : public CoordinatorClient {
 public:
  explicit GrpcCoordinator(client::WorkerCoordinatorClient c) : c_(std::move(c)) {}

  rt::Task<Result<WorkerStream>> create_worker_stream_with_registration(
      std::string worker_id, api::v1::RegisterService registration) override {
    auto s = co_await c_.create_worker_stream_with_registration(std::move(worker_id), std::move(registration));
    if (!s) co_return fail(s.error());
    // The constructor takes only the two message channels. The call's other handles are moved over
    // one by one below, so a handle added to the client's stream must be added here too, or it is
    // dropped with s.
    WorkerStream stream(std::move(s->outbound), std::move(s->inbound));
    stream.unsent.emplace(std::move(s->unsent));
    stream.cancel = std::move(s->cancel);
    stream.written = std::move(s->written);
    stream.ended_cleanly = std::move(s->ended_cleanly);
    co_return stream;
  }
  rt::Task<Result<api::v1::PollJobsResponse>> poll_jobs(api::v1::PollJobsRequest request) override {
    // The client's task already has the interface's result type, so it is returned as it is, with
    // no coroutine of this adapter around it.
    return c_.poll_jobs(std::move(request));
  }
  rt::Task<Result<api::v1::CompleteJobResponse>> complete_job(api::v1::CompleteJobRequest request) override {
    return c_.complete_job(std::move(request));
  }

 private:
  client::WorkerCoordinatorClient c_;
};

class GrpcEngineJournal final : public journal::EngineJournal {
 public:
  explicit GrpcEngineJournal(client::EngineClient c) : c_(std::move(c)) {}
  rt::Task<Result<int32_t>> append_batch(std::vector<api::v1::Record> records) override {
    auto r = co_await c_.append_batch(std::move(records));
    if (!r) co_return fail(r.error());
    co_return static_cast<int32_t>(*r);
  }
  rt::Task<Status> append(api::v1::Record record) override {
    auto r = co_await c_.append(std::move(record));
    if (!r) co_return fail(r.error());
    co_return Status{};
  }

 private:
  client::EngineClient c_;
};

// For the execution engine client, whose errors arrive as a bare grpc::Status; the other adapters
// pass on their client's error unchanged. The numeric code is kept beside the text: UNAVAILABLE,
// for example, becomes GrpcStatus(14, text).
SdkError status_error(const grpc::Status& s) {
  return SdkError::GrpcStatus(static_cast<int>(s.error_code()), client::status_text(s));
}

class GrpcExecutionEngine final : public journal::ExecutionEngineJournal {
 public:
  explicit GrpcExecutionEngine(client::ExecutionEngineServiceClient c) : c_(std::move(c)) {}
  rt::Task<Result<api::v1::WriteJournalEventsBatchResponse>> write_journal_events_batch(
      api::v1::WriteJournalEventsBatchRequest request) override {
    auto r = co_await c_.write_journal_events_batch(std::move(request));
    if (!r) co_return fail(status_error(r.error()));
    co_return std::move(*r);
  }
  rt::Task<Result<api::v1::WriteCheckpointResponse>> write_checkpoint(
      api::v1::WriteCheckpointRequest request) override {
    auto r = co_await c_.write_checkpoint(std::move(request));
    if (!r) co_return fail(status_error(r.error()));
    co_return std::move(*r);
  }
  // Not part of the journal interface, so it is reached only after the downcast in
  // create_ee_event_stream. The reference is valid only as long as this adapter lives.
  const client::ExecutionEngineServiceClient& client() const { return c_; }

 private:
  client::ExecutionEngineServiceClient c_;
};

// Keeps no connection of its own: each connect call makes a new client, and the returned pointer
// owns it.
class GrpcJournalBackend final : public journal::JournalBackend {
 public:
  rt::Task<Result<std::shared_ptr<journal::EngineJournal>>> connect_engine(std::string engine_url) override {
    auto c = co_await client::EngineClient::connect(std::move(engine_url), client::kEnginePoolSize);
    if (!c) co_return fail(c.error());
    co_return std::shared_ptr<journal::EngineJournal>(std::make_shared<GrpcEngineJournal>(std::move(*c)));
  }
  rt::Task<std::expected<std::shared_ptr<journal::ExecutionEngineJournal>, journal::EeConnectError>>
  connect_execution_engine(std::string endpoint) override {
    auto c = co_await client::ExecutionEngineServiceClient::connect(std::move(endpoint));
    if (!c) {
      // The error is reduced to a flag and its text. The flag is true only for InvalidEndpoint, so
      // the caller can tell a bad address from every other failure to connect.
      co_return std::unexpected(journal::EeConnectError{
          c.error().kind == client::ChannelError::Kind::InvalidEndpoint, c.error().text});
    }
    co_return std::shared_ptr<journal::ExecutionEngineJournal>(std::make_shared<GrpcExecutionEngine>(std::move(*c)));
  }
};

// The EventStream call's end, as the journal reads it.
class StreamWrites final : public journal::EventStreamWrites {
 public:
  explicit StreamWrites(std::shared_ptr<client::EventStreamProgress> p) : p_(std::move(p)) {}
  // Does not wait: nothing means that no outcome is known yet, while a value carries the outcome,
  // whatever it was.
  std::optional<journal::EventStreamEnd> ended() const override {
    auto o = p_->outcome();
    if (!o) return std::nullopt;
    return journal::EventStreamEnd{*o};
  }
  void end() override { p_->end(); }
  uint64_t written() const override { return p_->written(); }
  // Returns at once when the outcome is already known. Otherwise the fence's result is discarded,
  // so the return says nothing about progress; the caller has to read written() or ended() again.
  rt::Task<void> catch_up(rt::Clock::duration bound) override {
    if (p_->outcome()) co_return;
    (void)co_await client::completion_fence(bound);
  }
  // The waiting form of ended(): nothing here means the wait finished without an outcome, and the
  // stream is not ended by that.
  rt::Task<std::optional<journal::EventStreamEnd>> wait_end(rt::Clock::duration bound) override {
    auto o = co_await p_->wait_outcome(bound);
    if (!o) co_return std::nullopt;
    co_return journal::EventStreamEnd{*o};
  }

 private:
  std::shared_ptr<client::EventStreamProgress> p_;
};

class GrpcPlatform final : public WorkerPlatform {
 public:

  rt::Task<Result<std::shared_ptr<CoordinatorClient>>> connect_coordinator(std::string endpoint) override {
    auto c = co_await client::WorkerCoordinatorClient::connect(std::move(endpoint));
    if (!c) co_return fail(c.error());
    co_return std::shared_ptr<CoordinatorClient>(std::make_shared<GrpcCoordinator>(std::move(*c)));
  }
  journal::EventStreamSender create_ee_event_stream(std::shared_ptr<journal::ExecutionEngineJournal> ee,
                                                    std::string worker_id) override {
    // The cast gives null for another implementation and also for an empty ee; both take the
    // closed channel below.
    if (auto* grpc_ee = dynamic_cast<GrpcExecutionEngine*>(ee.get())) {
      auto stream = client::open_ee_event_stream(grpc_ee->client(), worker_id);
      return journal::EventStreamSender(std::move(stream.sender),
                                        std::make_shared<StreamWrites>(std::move(stream.progress)));
    }
    // Not one of ours: a stream that takes nothing, so streaming-only events
    // fall back to the coordinator stream.
    auto [tx, rx] = rt::channel<api::v1::EventStreamMessage>(1);
    // Closed before the sender is handed out, so that not even the channel's single slot can
    // accept an event that nobody would read.
    rx.close();
    return journal::EventStreamSender(std::move(tx));
  }
  std::shared_ptr<journal::JournalBackend> journal_backend() override { return backend_; }
  std::optional<rt::Executor> home() override { return client::completion_executor(); }
  // Asked again on each call instead of being stored, since a forked child inherits this same
  // platform object.
  std::optional<std::string> unusable() const override { return rt::grpc_fork_error(); }

 private:
  std::shared_ptr<journal::JournalBackend> backend_ = std::make_shared<GrpcJournalBackend>();
};

}  // namespace

std::shared_ptr<WorkerPlatform> grpc_platform() {
  // Built on the first call, which the language makes safe between threads; later calls share the
  // same platform and therefore the same journal backend.
  static std::shared_ptr<WorkerPlatform> p = std::make_shared<GrpcPlatform>();
  return p;
}

}  // namespace kavro::worker
