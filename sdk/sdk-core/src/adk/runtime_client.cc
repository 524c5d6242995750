// The runtime-service client (adk/runtime_client.h): the request path, the
// listener that pairs replies with their callers, and the end of the stream.
#include "adk/runtime_client.h"

#include <mutex>
#include <optional>
#include <vector>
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
using Replies = decltype(PendingMap::replies);

constexpr const char* kStreamClosed = "runtime service stream closed";
constexpr const char* kInherited =
    "runtime service stream belongs to the parent process: this process was forked after it connected";
constexpr std::chrono::milliseconds kCheckPoll{20};

ServiceMessage heartbeat(const std::string& worker_id) {
  ServiceMessage msg;
  msg.set_worker_id(worker_id);
  auto* h = msg.mutable_health_check();
  h->set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count());
  h->set_status(1);
  h->set_message("Runtime client healthy");
  return msg;
}
constexpr const char* kClientDropped = "runtime client dropped";

// Why no waiter can be registered any more.
SdkError closed_error(const PendingMap& p) {
  if (p.stream_ended.load()) return SdkError::Connection(kStreamClosed);
  return SdkError::StateManagement(kClientDropped, 5);
}

rt::Clock::time_point last_heard(const PendingMap& p) { return rt::Clock::time_point(rt::Clock::duration(p.heard.load())); }

// Ends the stream: its waiters fail, the call ends.
void end_stream(PendingMap& p) {
  p.stream_ended.store(true);
  p.replies.close();
  if (p.end_call) p.end_call();
}

// A retired stream, from the heartbeat that found it silent (sent at
// `asked`): ended when nothing at all comes back within kCheckTimeout and
// kCheckGrace, otherwise kept for the requests waiting on it, checked again
// whenever it is quiet, and ended once none waits.
rt::Task<void> wind_down(std::string worker_id, rt::Sender<ServiceMessage> outbound, std::shared_ptr<PendingMap> p,
                         rt::Clock::time_point asked) {
  constexpr std::chrono::milliseconds kLook{100};
  for (;;) {
    while (last_heard(*p) < asked) {
      if (p->replies.closed()) co_return;
      if (rt::Clock::now() - asked >= kCheckTimeout + kCheckGrace) {
        log::warn(kRuntimeClientTarget, "Runtime service stream answered nothing for {}s; ending it",
                  (kCheckTimeout + kCheckGrace).count());
        end_stream(*p);
        co_return;
      }
      co_await rt::sleep_for(kLook);
    }
    for (;;) {
      if (p->replies.closed()) co_return;
      if (p->replies.size() == 0) {
        end_stream(*p);
        co_return;
      }
      if (rt::Clock::now() - last_heard(*p) >= kQuietBeforeCheck) {
        asked = rt::Clock::now();
        (void)outbound.try_send(heartbeat(worker_id));
        break;
      }
      co_await rt::sleep_for(kLook);
    }
  }
}

// One heartbeat on the stream: true when anything came back within
// kCheckTimeout. Otherwise the stream is retired and left to wind_down.
rt::Task<bool> check_stream(std::string worker_id, rt::Sender<ServiceMessage> outbound,
                            std::shared_ptr<PendingMap> p) {
  const auto asked = rt::Clock::now();
  const bool sent = outbound.try_send(heartbeat(worker_id));
  if (sent) {
    while (last_heard(*p) < asked && rt::Clock::now() - asked < kCheckTimeout) co_await rt::sleep_for(kCheckPoll);
    if (last_heard(*p) >= asked) co_return true;
  }
  if (!p->retired.exchange(true)) {
    log::warn(kRuntimeClientTarget, "Runtime service stream answered nothing for {}s; replacing its connection",
              kCheckTimeout.count());
    if (!sent) {
      end_stream(*p);  // its request side is gone: nothing can come any more
    } else {
      rt::spawn(wind_down(std::move(worker_id), std::move(outbound), p, asked));
    }
  }
  co_return false;
}

// Beside a waiting request: a stream quiet for kQuietBeforeCheck is checked,
// so a frozen connection is found even when nobody else uses the client.
rt::Task<void> watch_quiet(std::string worker_id, rt::Sender<ServiceMessage> outbound,
                           std::shared_ptr<PendingMap> p) {
  constexpr std::chrono::milliseconds kPeriod{500};
  for (;;) {
    co_await rt::sleep_for(kPeriod);
    if (p->retired.load() || p->replies.closed()) co_return;
    if (!p->answers_heartbeats.load() || rt::Clock::now() - last_heard(*p) < kQuietBeforeCheck) continue;
    if (p->checking.exchange(true)) continue;
    struct Done {
      PendingMap& p;
      ~Done() { p.checking.store(false); }
    } done{*p};
    co_await check_stream(worker_id, outbound, p);
  }
}

using Outcome = RuntimeServiceClient::Outcome;

Outcome failed(SdkError e) { return Outcome{fail(std::move(e)), std::nullopt}; }

// The request back to its caller: this stream will not carry it.
Outcome not_sent(ServiceMessage& msg, SdkError e) {
  return Outcome{fail(std::move(e)), std::move(*msg.mutable_runtime_service_request())};
}

rt::Task<Outcome> run_request(std::string worker_id, rt::Sender<ServiceMessage> outbound,
                              std::shared_ptr<PendingMap> pending, std::size_t max_bytes,
                              RuntimeServiceRequest request) {
  if (request.request_id().empty()) request.set_request_id(util::new_uuid_v4());
  ServiceMessage msg;
  msg.set_worker_id(worker_id);
  *msg.mutable_runtime_service_request() = std::move(request);
  // Measured as sent: the coordinator's limit applies to the whole envelope.
  if (const std::size_t size = msg.ByteSizeLong(); size > max_bytes) {
    co_return failed(SdkError::InvalidArgument(
        fmt::format("Runtime service request too large: {} bytes, over the coordinator's message limit of {} bytes",
                    size, max_bytes),
        "request"));
  }
  if (pending->inherited()) co_return not_sent(msg, SdkError::Connection(kInherited));
  if (pending->retired.load()) co_return not_sent(msg, SdkError::Connection(kStreamClosed));
  // Registered before the send; removed again however this ends without
  // its answer (failed send, closed one-shot, or the caller stopped waiting).
  auto waiter = pending->replies.add(msg.runtime_service_request().request_id());
  if (!waiter) {
    if (pending->stream_ended.load()) co_return not_sent(msg, closed_error(*pending));
    co_return failed(closed_error(*pending));
  }
  // Retired since the look above: the check that retired it counted only the
  // requests registered before, so this one is not among those left waiting.
  if (pending->retired.load()) {
    waiter->forget();
    co_return not_sent(msg, SdkError::Connection(kStreamClosed));
  }

  if (!co_await outbound.send(std::move(msg))) {
    co_return failed(SdkError::Connection(fmt::format("send runtime service: {}", "sending on a closed channel")));
  }

  auto watch = rt::spawn(watch_quiet(worker_id, outbound, pending));
  rt::AbortOnUnwind stop_watching(watch);
  std::optional<RuntimeServiceResponse> reply = co_await waiter->wait();
  if (!reply) {
    if (pending->stream_ended.load()) co_return failed(SdkError::Connection(kStreamClosed));
    co_return failed(SdkError::Internal("runtime service response channel closed unexpectedly"));
  }
  if (!reply->success()) {
    const std::string& text = reply->error_message();
    co_return failed(SdkError::StateManagement(text.empty() ? std::string("runtime service error") : text, 5));
  }
  co_return Outcome{std::move(*reply), std::nullopt};
}

rt::Task<Result<RuntimeServiceResponse>> result_of(rt::Task<Outcome> attempt) {
  Outcome outcome = co_await std::move(attempt);
  co_return std::move(outcome.result);
}

// Ends the table when the listener ends, however it ends: every waiter
// still in it wakes with a closed one-shot and reports the end of the stream.
class EndOfStream {
 public:
  explicit EndOfStream(std::shared_ptr<PendingMap> pending) : pending_(std::move(pending)) {}
  EndOfStream(const EndOfStream&) = delete;
  EndOfStream& operator=(const EndOfStream&) = delete;
  ~EndOfStream() {
    pending_->stream_ended.store(true);
    pending_->replies.close();
  }

 private:
  std::shared_ptr<PendingMap> pending_;
};

rt::Task<void> run_listener(rt::Receiver<RuntimeMessage> inbound, std::shared_ptr<PendingMap> pending) {
  EndOfStream end(pending);
  for (;;) {
    std::optional<RuntimeMessage> msg = co_await inbound.recv();
    if (!msg) co_return;
    pending->hear();
    if (msg->message_data_case() == RuntimeMessage::kHealthResponse) pending->answers_heartbeats.store(true);
    if (msg->message_data_case() != RuntimeMessage::kRuntimeServiceResponse) continue;
    RuntimeServiceResponse reply = std::move(*msg->mutable_runtime_service_response());
    std::string id = reply.request_id();
    // A waiter that is gone drops its reply.
    if (pending->replies.deliver(id, std::move(reply)) == Replies::Delivery::Unknown) {
      log::warn(kRuntimeClientTarget, "No pending runtime service request for id {}", id);
    }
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
  // Answers of any size: one the controls drop must not end the stream.
  auto coordinator =
      co_await client::WorkerCoordinatorClient::connect(config.coordinator_endpoint, client::ReceiveLimit::PeerMaySend);
  if (!coordinator) co_return fail(std::move(coordinator.error()));
  api::v1::RegisterService registration = build_registration(config);
  auto stream = co_await coordinator->create_worker_stream_with_registration(config.worker_id, std::move(registration));
  if (!stream) co_return fail(std::move(stream.error()));
  // The open call keeps its channel; the coordinator client is not kept.
  auto client = from_stream(config.worker_id, std::move(stream->outbound), std::move(stream->inbound),
                            std::move(stream->cancel), config.coordinator_max_message_bytes);
  // Whether this coordinator answers heartbeats decides whether a quiet
  // stream can be checked later.
  (void)client->outbound_.try_send(heartbeat(client->worker_id_));
  co_return client;
}

std::shared_ptr<RuntimeServiceClient> RuntimeServiceClient::from_stream(std::string worker_id,
                                                                        rt::Sender<ServiceMessage> outbound,
                                                                        rt::Receiver<RuntimeMessage> inbound,
                                                                        std::function<void()> end_call,
                                                                        std::size_t max_request_bytes) {
  auto pending = std::make_shared<PendingMap>();
  pending->end_call = std::move(end_call);
  std::shared_ptr<RuntimeServiceClient> client(
      new RuntimeServiceClient(std::move(worker_id), std::move(outbound), pending, max_request_bytes));
  client->listener_ = spawn_listener(std::move(inbound), std::move(pending));
  return client;
}

rt::JoinHandle<void> RuntimeServiceClient::spawn_listener(rt::Receiver<RuntimeMessage> inbound,
                                                          std::shared_ptr<PendingMap> pending) {
  return rt::spawn(run_listener(std::move(inbound), std::move(pending)));
}

rt::Task<Result<RuntimeServiceResponse>> RuntimeServiceClient::request(RuntimeServiceRequest request) const {
  return result_of(try_request(std::move(request)));
}

rt::Task<RuntimeServiceClient::Outcome> RuntimeServiceClient::try_request(RuntimeServiceRequest request) const {
  return run_request(worker_id_, outbound_, pending_, max_request_bytes_, std::move(request));
}

bool RuntimeServiceClient::is_closed() const {
  return pending_->inherited() || pending_->replies.closed() || pending_->retired.load();
}

bool RuntimeServiceClient::due_for_check() const {
  if (!pending_->answers_heartbeats.load()) return false;
  return rt::Clock::now() - rt::Clock::time_point(rt::Clock::duration(pending_->heard.load())) >= kQuietBeforeCheck;
}

rt::Task<bool> RuntimeServiceClient::check_alive() const {
  return check_stream(worker_id_, outbound_, pending_);
}

std::size_t RuntimeServiceClient::pending_requests() const { return pending_->replies.size(); }

RuntimeServiceClient::~RuntimeServiceClient() {
  // In a forked child the waiters and the queues are the parent's: a lock of
  // theirs may be held by a thread that did not come along.
  if (pending_->inherited()) {
    rt::abandon_inherited(std::move(outbound_), std::move(pending_), std::move(listener_));
    return;
  }
  // A retired stream's waiters stay with it (wind_down ends it).
  if (pending_->retired.load()) return;
  pending_->replies.close_with([](const std::string&) {
    RuntimeServiceResponse dropped;
    dropped.set_success(false);
    dropped.set_error_message(kClientDropped);
    return dropped;
  });
  // outbound_ goes with the object: the last sender closes the queue and
  // ends the call's request side. The listener ends with the inbound queue.
}

using OpenResult = Result<std::shared_ptr<RuntimeServiceClient>>;

struct SharedRuntimeClient::State {
  explicit State(Connector c) : connect(std::move(c)) {}
  const Connector connect;
  std::mutex m;  // guards the rest; never held across a wait
  std::shared_ptr<RuntimeServiceClient> client;
  bool attempting = false;
  std::vector<rt::OneShotSender<OpenResult>> waiters;  // of the attempt in progress

  std::shared_ptr<RuntimeServiceClient> open_client() const {
    return client && !client->is_closed() ? client : nullptr;
  }
  // The stored client as it may be handed out without a check.
  std::shared_ptr<RuntimeServiceClient> ready_client() const {
    auto open = open_client();
    return open && !open->due_for_check() ? open : nullptr;
  }
};

namespace {

// One connection attempt, whoever started it: its outcome goes to every
// asker waiting for it, and a new client is stored.
rt::Task<void> run_attempt(std::shared_ptr<SharedRuntimeClient::State> s) {
  OpenResult made = fail(SdkError::Internal("runtime client connection attempt ended unexpectedly"));
  std::vector<rt::OneShotSender<OpenResult>> waiters;
  {
    // Handed over however the attempt ends (an abort included): no asker is left waiting.
    struct HandOver {
      SharedRuntimeClient::State& s;
      OpenResult& made;
      std::vector<rt::OneShotSender<OpenResult>>& waiters;
      ~HandOver() {
        std::lock_guard lk(s.m);
        if (made) s.client = *made;  // the ended client goes once no context holds it
        s.attempting = false;
        waiters.swap(s.waiters);
      }
    } hand_over{*s, made, waiters};
    std::shared_ptr<RuntimeServiceClient> stored;
    {
      std::lock_guard lk(s->m);
      stored = s->open_client();
    }
    // A stored client is here only because it is due for a check. One that
    // passes it may still have been retired meanwhile by another caller's
    // check (whose heartbeat went unanswered in time, while an answer that
    // came late counted for this one): it takes no new request.
    // (No co_await inside the && chain: GCC 12 miscompiled it, awaiting
    // check_alive() of an empty `stored`.)
    bool keep = false;
    if (stored) keep = co_await stored->check_alive();
    if (keep && !stored->is_closed()) {
      made = stored;
    } else {
      made = co_await s->connect();
    }
  }
  for (auto& w : waiters) w.send(OpenResult(made));
}

}  // namespace

SharedRuntimeClient::SharedRuntimeClient(Connector connect) : s_(std::make_shared<State>(std::move(connect))) {}

std::shared_ptr<RuntimeServiceClient> SharedRuntimeClient::current() const {
  std::lock_guard lk(s_->m);
  return s_->ready_client();
}

rt::Task<Result<std::shared_ptr<RuntimeServiceClient>>> SharedRuntimeClient::open() {
  std::shared_ptr<State> s = s_;
  std::optional<rt::OneShotReceiver<OpenResult>> outcome;
  bool start = false;
  {
    std::lock_guard lk(s->m);
    if (auto ready = s->ready_client()) co_return ready;
    auto [tx, rx] = rt::oneshot<OpenResult>();
    s->waiters.push_back(std::move(tx));
    outcome.emplace(std::move(rx));
    start = !std::exchange(s->attempting, true);
  }
  // Detached: an asker that stops waiting does not end the attempt of the others.
  if (start) rt::spawn(run_attempt(s));
  std::optional<OpenResult> got = co_await outcome->wait();
  if (!got) co_return fail(SdkError::Internal("runtime client connection attempt ended unexpectedly"));
  co_return std::move(*got);
}

rt::Task<Result<RuntimeServiceResponse>> SharedRuntimeClient::request(RuntimeServiceRequest request) {
  // Each retry follows a stream retired or ended after open() handed it
  // out, and each open() after one makes a new connection: a few are plenty.
  constexpr int kSendAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto client = co_await open();
    if (!client) co_return fail(std::move(client.error()));
    RuntimeServiceClient::Outcome outcome = co_await (*client)->try_request(std::move(request));
    if (!outcome.unsent || attempt == kSendAttempts) co_return std::move(outcome.result);
    request = std::move(*outcome.unsent);
  }
}

}  // namespace kavro::adk
