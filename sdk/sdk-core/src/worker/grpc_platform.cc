// The worker's platform over the gRPC clients of the client library.
#include <utility>

#include "client/coordinator_client.h"
#include "client/engine_client.h"
#include "worker/platform.h"

namespace kavro::worker {

namespace {

class GrpcCoordinator final : public CoordinatorClient {
 public:
  explicit GrpcCoordinator(client::WorkerCoordinatorClient c) : c_(std::move(c)) {}

  rt::Task<Result<WorkerStream>> create_worker_stream_with_registration(
      std::string worker_id, api::v1::RegisterService registration) override {
    auto s = co_await c_.create_worker_stream_with_registration(std::move(worker_id), std::move(registration));
    if (!s) co_return fail(s.error());
    co_return WorkerStream(std::move(s->outbound), std::move(s->inbound));
  }
  rt::Task<Result<api::v1::PollJobsResponse>> poll_jobs(api::v1::PollJobsRequest request) override {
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

// Engine writes go through the engine client. The execution-engine client
// is not part of the client library yet: connecting one fails, so the
// worker runs without the EventStream and journal batches wait in the queue.
class GrpcJournalBackend final : public journal::JournalBackend {
 public:
  rt::Task<Result<std::shared_ptr<journal::EngineJournal>>> connect_engine(std::string engine_url) override {
    auto c = co_await client::EngineClient::connect(std::move(engine_url), client::kEnginePoolSize);
    if (!c) co_return fail(c.error());
    co_return std::shared_ptr<journal::EngineJournal>(std::make_shared<GrpcEngineJournal>(std::move(*c)));
  }
  rt::Task<std::expected<std::shared_ptr<journal::ExecutionEngineJournal>, journal::EeConnectError>>
  connect_execution_engine(std::string endpoint) override {
    co_return std::unexpected(journal::EeConnectError{false, "execution-engine client not available"});
  }
};

class GrpcPlatform final : public WorkerPlatform {
 public:
  rt::Task<Result<std::shared_ptr<CoordinatorClient>>> connect_coordinator(std::string endpoint) override {
    auto c = co_await client::WorkerCoordinatorClient::connect(std::move(endpoint));
    if (!c) co_return fail(c.error());
    co_return std::shared_ptr<CoordinatorClient>(std::make_shared<GrpcCoordinator>(std::move(*c)));
  }
  journal::EventStreamSender create_ee_event_stream(std::shared_ptr<journal::ExecutionEngineJournal>,
                                                    std::string) override {
    auto [tx, rx] = rt::channel<api::v1::EventStreamMessage>(1000);
    rx.close();
    return std::move(tx);
  }
  std::shared_ptr<journal::JournalBackend> journal_backend() override { return backend_; }

 private:
  std::shared_ptr<journal::JournalBackend> backend_ = std::make_shared<GrpcJournalBackend>();
};

}  // namespace

std::shared_ptr<WorkerPlatform> grpc_platform() {
  static std::shared_ptr<WorkerPlatform> p = std::make_shared<GrpcPlatform>();
  return p;
}

}  // namespace kavro::worker
