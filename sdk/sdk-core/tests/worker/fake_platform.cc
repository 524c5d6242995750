/*
 * Implements the coordinator and execution engine clients that the fake platform hands to a
 * worker. Both hold a shared pointer to the platform, so a test scripts faults and reads records
 * through that one object. Methods that use the platform's state take its mutex first, and none of
 * them awaits while holding it.
 */
#include "worker/fake_platform.h"

namespace kavro::worker::testing {

namespace {

class FakeCoordinator final : public CoordinatorClient {
 public:
  explicit FakeCoordinator(std::shared_ptr<FakePlatform> p) : p_(std::move(p)) {}

  rt::Task<Result<WorkerStream>> create_worker_stream_with_registration(
      std::string worker_id, api::v1::RegisterService registration) override {
    // This copy keeps the platform and its mutex alive until the guard has unlocked, because
    // locals are destroyed in reverse order.
    auto p = p_;
    std::lock_guard g(p->m);
    // With the counter at 2, two calls fail and the third opens a stream. A refused call adds
    // nothing to `streams`.
    if (p->refuse_registrations > 0) {
      --p->refuse_registrations;
      co_return fail(SdkError::Connection("Registration failed: refused by test"));
    }
    // The two channels are crossed: the worker gets the sender of this one and the receiver of the
    // next, while the FakeStream keeps the opposite ends for the test.
    auto [out_tx, out_rx] = rt::channel<api::v1::ServiceMessage>(1000);
    auto [in_tx, in_rx] = rt::channel<api::v1::RuntimeMessage>(1000);
    auto s = std::make_shared<FakeStream>(worker_id, std::move(registration), std::move(in_tx), std::move(out_rx));
    p->streams.push_back(s);
    co_return WorkerStream(std::move(out_tx), std::move(in_rx));
  }
  rt::Task<Result<api::v1::PollJobsResponse>> poll_jobs(api::v1::PollJobsRequest request) override {
    auto p = p_;
    std::lock_guard g(p->m);
    p->polls.push_back(std::move(request));
    api::v1::PollJobsResponse r;
    // Each poll uses up one scripted answer, oldest first. With none left, the default response
    // still counts as success.
    if (!p->poll_answers.empty()) {
      r = std::move(p->poll_answers.front());
      p->poll_answers.pop_front();
    }
    co_return r;
  }
  rt::Task<Result<api::v1::CompleteJobResponse>> complete_job(api::v1::CompleteJobRequest request) override {
    auto p = p_;
    std::lock_guard g(p->m);
    p->completions.push_back(std::move(request));
    api::v1::CompleteJobResponse r;
    r.set_acknowledged(true);
    co_return r;
  }

 private:
  std::shared_ptr<FakePlatform> p_;
};

class FakeExecutionEngine final : public journal::ExecutionEngineJournal {
 public:
  explicit FakeExecutionEngine(std::shared_ptr<FakePlatform> p) : p_(std::move(p)) {}
  // Reports a batch of 3 events as 3 written, but stores none of them; only checkpoints are
  // recorded.
  rt::Task<Result<api::v1::WriteJournalEventsBatchResponse>> write_journal_events_batch(
      api::v1::WriteJournalEventsBatchRequest request) override {
    api::v1::WriteJournalEventsBatchResponse r;
    r.set_written_count(request.events_size());
    co_return r;
  }
  rt::Task<Result<api::v1::WriteCheckpointResponse>> write_checkpoint(
      api::v1::WriteCheckpointRequest request) override {
    auto p = p_;
    {
      std::lock_guard g(p->m);
      p->checkpoints.push_back(request);
    }
    api::v1::WriteCheckpointResponse r;
    r.set_success(true);
    co_return r;
  }

 private:
  std::shared_ptr<FakePlatform> p_;
};

}  // namespace

rt::Task<Result<std::shared_ptr<CoordinatorClient>>> FakePlatform::connect_coordinator(std::string endpoint) {
  auto self = shared_from_this();
  std::lock_guard g(self->m);
  // Counted before the refusal check, so one refused and one successful connect give 2.
  ++self->connects;
  if (self->refuse_connects > 0) {
    --self->refuse_connects;
    co_return fail(SdkError::GrpcTransport("connection refused"));
  }
  co_return std::shared_ptr<CoordinatorClient>(std::make_shared<FakeCoordinator>(self));
}

rt::Task<std::expected<std::shared_ptr<journal::ExecutionEngineJournal>, journal::EeConnectError>>
FakePlatform::connect_execution_engine(std::string) {
  co_return std::shared_ptr<journal::ExecutionEngineJournal>(std::make_shared<FakeExecutionEngine>(shared_from_this()));
}

}  // namespace kavro::worker::testing
