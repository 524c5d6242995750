#include "adk/runtime_client.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "client/coordinator_client.h"
#include "log/log.h"
#include "util/env.h"
#include "util/uuid.h"

namespace kavro::adk {
namespace {

using api::v1::RuntimeMessage;
using api::v1::RuntimeServiceRequest;
using api::v1::RuntimeServiceResponse;
using api::v1::ServiceMessage;
using detail::PendingMap;

constexpr const char* kStreamClosed = "runtime service stream closed";
constexpr const char* kClientDropped = "runtime client dropped";

// Why no waiter can be registered any more. Call with the map's lock held.
SdkError closed_error(const PendingMap& p) {
  if (p.stream_ended) return SdkError::Connection(kStreamClosed);
  return SdkError::StateManagement(kClientDropped, 5);
}

// Removes the caller's own waiter when the request ends without its answer
// (failed send, closed one-shot, or the caller stopped waiting); a waiter
// that replaced it under the same id stays.
class ForgetWaiter {
 public:
  ForgetWaiter(std::shared_ptr<PendingMap> pending, std::string key, uint64_t token)
      : pending_(std::move(pending)), key_(std::move(key)), token_(token) {}
  ForgetWaiter(const ForgetWaiter&) = delete;
  ForgetWaiter& operator=(const ForgetWaiter&) = delete;
  ~ForgetWaiter() {
    std::optional<PendingMap::Entry> mine;
    {
      std::lock_guard lk(pending_->m);
      auto it = pending_->waiters.find(key_);
      if (it == pending_->waiters.end() || it->second.token != token_) return;
      mine.emplace(std::move(it->second));
      pending_->waiters.erase(it);
    }
    // `mine` (its sender) is released here, outside the lock.
  }

 private:
  std::shared_ptr<PendingMap> pending_;
  std::string key_;
  uint64_t token_;
};

rt::Task<Result<RuntimeServiceResponse>> run_request(std::string worker_id, rt::Sender<ServiceMessage> outbound,
                                                     std::shared_ptr<PendingMap> pending,
                                                     RuntimeServiceRequest request) {
  if (request.request_id().empty()) request.set_request_id(util::new_uuid_v4());
  std::string key = request.request_id();

  auto [tx, rx] = rt::oneshot<RuntimeServiceResponse>();
  uint64_t token = 0;
  std::optional<PendingMap::Entry> replaced;
  {
    std::lock_guard lk(pending->m);
    if (pending->closed) co_return fail(closed_error(*pending));
    token = pending->next_token++;
    auto [it, inserted] = pending->waiters.try_emplace(key);
    if (!inserted) replaced.emplace(std::move(it->second));
    it->second = PendingMap::Entry{token, std::move(tx)};
  }
  // The replaced waiter's one-shot closes here, outside the lock.
  replaced.reset();
  ForgetWaiter forget(pending, key, token);

  ServiceMessage msg;
  msg.set_worker_id(std::move(worker_id));
  *msg.mutable_runtime_service_request() = std::move(request);
  if (!co_await outbound.send(std::move(msg))) {
    co_return fail(SdkError::Connection(fmt::format("send runtime service: {}", "sending on a closed channel")));
  }

  std::optional<RuntimeServiceResponse> reply = co_await rx.wait();
  if (!reply) {
    std::lock_guard lk(pending->m);
    if (pending->stream_ended) co_return fail(SdkError::Connection(kStreamClosed));
    co_return fail(SdkError::Internal("runtime service response channel closed unexpectedly"));
  }
  if (!reply->success()) {
    const std::string& text = reply->error_message();
    co_return fail(SdkError::StateManagement(text.empty() ? std::string("runtime service error") : text, 5));
  }
  co_return std::move(*reply);
}

// Marks the map closed when the listener ends, however it ends, and releases
// every waiter still in it: each wakes with a closed one-shot and reports the
// end of the stream.
class EndOfStream {
 public:
  explicit EndOfStream(std::shared_ptr<PendingMap> pending) : pending_(std::move(pending)) {}
  EndOfStream(const EndOfStream&) = delete;
  EndOfStream& operator=(const EndOfStream&) = delete;
  ~EndOfStream() {
    std::unordered_map<std::string, PendingMap::Entry> waiters;
    {
      std::lock_guard lk(pending_->m);
      pending_->closed = true;
      pending_->stream_ended = true;
      waiters.swap(pending_->waiters);
    }
  }

 private:
  std::shared_ptr<PendingMap> pending_;
};

rt::Task<void> run_listener(rt::Receiver<RuntimeMessage> inbound, std::shared_ptr<PendingMap> pending) {
  EndOfStream end(pending);
  for (;;) {
    std::optional<RuntimeMessage> msg = co_await inbound.recv();
    if (!msg) co_return;
    if (msg->message_data_case() != RuntimeMessage::kRuntimeServiceResponse) continue;
    RuntimeServiceResponse reply = std::move(*msg->mutable_runtime_service_response());
    std::optional<PendingMap::Entry> waiter;
    {
      std::lock_guard lk(pending->m);
      auto it = pending->waiters.find(reply.request_id());
      if (it != pending->waiters.end()) {
        waiter.emplace(std::move(it->second));
        pending->waiters.erase(it);
      }
    }
    if (!waiter) {
      log::warn(kRuntimeClientTarget, "No pending runtime service request for id {}", reply.request_id());
      continue;
    }
    waiter->tx.send(std::move(reply));  // a waiter that is gone drops it
  }
}

}  // namespace

rt::Task<Result<std::shared_ptr<RuntimeServiceClient>>> RuntimeServiceClient::connect_from_env() {
  // Set counts, even when empty; unset or not Unicode gives the default.
  std::string name = env::get("KAVRO_SERVICE_NAME").value_or(kDefaultRuntimeServiceName);
  std::string version = env::get("KAVRO_SERVICE_VERSION").value_or(kDefaultRuntimeServiceVersion);
  worker::WorkerConfig config = worker::WorkerConfig::create(std::move(name), std::move(version),
                                                             kRuntimeClientServiceType);
  return connect(std::move(config));
}

api::v1::RegisterService RuntimeServiceClient::build_registration(const worker::WorkerConfig& config) {
  api::v1::RegisterService r;
  r.set_service_name(config.service_name);
  r.set_service_version(config.service_version);
  r.set_service_type(kRuntimeClientServiceType);
  for (auto& [k, v] : worker::collect_kavro_env_vars()) (*r.mutable_metadata())[k] = v;
  r.set_worker_mode(1);
  r.set_deployment_id(env::get("KAVRO_DEPLOYMENT_ID").value_or(""));
  r.set_max_concurrency(0);
  return r;
}

rt::Task<Result<std::shared_ptr<RuntimeServiceClient>>> RuntimeServiceClient::connect(worker::WorkerConfig config) {
  auto coordinator = co_await client::WorkerCoordinatorClient::connect(config.coordinator_endpoint);
  if (!coordinator) co_return fail(std::move(coordinator.error()));
  api::v1::RegisterService registration = build_registration(config);
  auto stream = co_await coordinator->create_worker_stream_with_registration(config.worker_id, std::move(registration));
  if (!stream) co_return fail(std::move(stream.error()));
  // The open call keeps its channel; the coordinator client is not kept.
  co_return from_stream(std::move(config.worker_id), std::move(stream->outbound), std::move(stream->inbound));
}

std::shared_ptr<RuntimeServiceClient> RuntimeServiceClient::from_stream(std::string worker_id,
                                                                        rt::Sender<ServiceMessage> outbound,
                                                                        rt::Receiver<RuntimeMessage> inbound) {
  auto pending = std::make_shared<PendingMap>();
  std::shared_ptr<RuntimeServiceClient> client(
      new RuntimeServiceClient(std::move(worker_id), std::move(outbound), pending));
  client->listener_ = spawn_listener(std::move(inbound), std::move(pending));
  return client;
}

rt::JoinHandle<void> RuntimeServiceClient::spawn_listener(rt::Receiver<RuntimeMessage> inbound,
                                                          std::shared_ptr<PendingMap> pending) {
  return rt::spawn(run_listener(std::move(inbound), std::move(pending)));
}

rt::Task<Result<RuntimeServiceResponse>> RuntimeServiceClient::request(RuntimeServiceRequest request) const {
  return run_request(worker_id_, outbound_, pending_, std::move(request));
}

bool RuntimeServiceClient::is_closed() const {
  std::lock_guard lk(pending_->m);
  return pending_->closed;
}

std::size_t RuntimeServiceClient::pending_requests() const {
  std::lock_guard lk(pending_->m);
  return pending_->waiters.size();
}

RuntimeServiceClient::~RuntimeServiceClient() {
  std::unordered_map<std::string, PendingMap::Entry> waiters;
  {
    std::lock_guard lk(pending_->m);
    pending_->closed = true;
    waiters.swap(pending_->waiters);
  }
  for (auto& [id, entry] : waiters) {
    RuntimeServiceResponse dropped;
    dropped.set_success(false);
    dropped.set_error_message(kClientDropped);
    entry.tx.send(std::move(dropped));
  }
  // outbound_ goes with the object: the last sender closes the queue and
  // ends the call's request side. The listener ends with the inbound queue.
}

}  // namespace kavro::adk
