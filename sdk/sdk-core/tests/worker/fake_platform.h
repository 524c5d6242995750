// An in-process platform for the worker's lifecycle tests: a coordinator whose
// worker streams the test drives message by message, a job queue, and an
// execution engine that records checkpoints. Every call is recorded; faults
// (refused connects, refused registrations) are queued per call.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "worker/platform.h"

namespace kavro::worker::testing {

struct FakeStream {
  FakeStream(std::string id, api::v1::RegisterService reg, rt::Sender<api::v1::RuntimeMessage> tx,
             rt::Receiver<api::v1::ServiceMessage> rx)
      : worker_id(std::move(id)), registration(std::move(reg)), to_worker(std::move(tx)), from_worker(std::move(rx)) {}
  std::string worker_id;
  api::v1::RegisterService registration;
  std::optional<rt::Sender<api::v1::RuntimeMessage>> to_worker;  // reset() ends the stream
  rt::Receiver<api::v1::ServiceMessage> from_worker;
  std::mutex m;
  std::vector<api::v1::ServiceMessage> received;  // filled by collect()

  // Moves everything the worker has sent so far into `received`.
  std::vector<api::v1::ServiceMessage> collect() {
    std::lock_guard g(m);
    while (auto v = from_worker.try_recv()) {
      if (!*v) break;
      received.push_back(std::move(**v));
    }
    return received;
  }
  void send(api::v1::RuntimeMessage msg) {
    std::lock_guard g(m);
    if (to_worker) to_worker->try_send(std::move(msg));
  }
  void close() {
    std::lock_guard g(m);
    to_worker.reset();
  }
};

class FakePlatform : public WorkerPlatform, public journal::JournalBackend,
                     public std::enable_shared_from_this<FakePlatform> {
 public:
  // --- faults ----------------------------------------------------------------
  std::mutex m;
  int refuse_connects = 0;       // the next N connects fail
  int refuse_registrations = 0;  // the next N registrations fail
  std::deque<api::v1::PollJobsResponse> poll_answers;

  // --- records ---------------------------------------------------------------
  int connects = 0;
  std::vector<std::shared_ptr<FakeStream>> streams;
  std::vector<api::v1::PollJobsRequest> polls;
  std::vector<api::v1::CompleteJobRequest> completions;
  std::vector<api::v1::WriteCheckpointRequest> checkpoints;
  int event_streams = 0;

  std::shared_ptr<FakeStream> stream(size_t i) {
    std::lock_guard g(m);
    return i < streams.size() ? streams[i] : nullptr;
  }
  size_t stream_count() {
    std::lock_guard g(m);
    return streams.size();
  }
  template <class T>
  std::vector<T> copy(const std::vector<T>& v) {
    std::lock_guard g(m);
    return v;
  }

  // --- WorkerPlatform -----------------------------------------------------------
  rt::Task<Result<std::shared_ptr<CoordinatorClient>>> connect_coordinator(std::string endpoint) override;
  journal::EventStreamSender create_ee_event_stream(std::shared_ptr<journal::ExecutionEngineJournal>,
                                                    std::string) override {
    std::lock_guard g(m);
    ++event_streams;
    auto [tx, rx] = rt::channel<api::v1::EventStreamMessage>(1000);
    ee_events_.push_back(std::move(rx));
    return journal::EventStreamSender(std::move(tx));
  }
  std::shared_ptr<journal::JournalBackend> journal_backend() override { return shared_from_this(); }

  // --- JournalBackend -----------------------------------------------------------
  rt::Task<Result<std::shared_ptr<journal::EngineJournal>>> connect_engine(std::string) override {
    co_return fail(SdkError::Connection("no engine in the fake platform"));
  }
  rt::Task<std::expected<std::shared_ptr<journal::ExecutionEngineJournal>, journal::EeConnectError>>
  connect_execution_engine(std::string) override;

 private:
  std::vector<rt::Receiver<api::v1::EventStreamMessage>> ee_events_;
};

}  // namespace kavro::worker::testing
