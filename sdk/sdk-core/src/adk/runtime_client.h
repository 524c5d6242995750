// RuntimeServiceClient: the request-and-reply channel of the durable context
// to the platform's runtime service. It keeps a worker stream of its own to
// the coordinator (registered as a "runtime-client" without components), sends
// each call as a ServiceMessage carrying a RuntimeServiceRequest, and pairs
// each RuntimeServiceResponse with its caller by request_id.
//
// Invariants:
// - A waiter is registered under its request id before the request is sent,
//   so an answer that comes at once finds it. One waiter per id: a second
//   request with the same id replaces the first, which then fails.
// - Every waiter ends: with its answer, when its caller stops waiting (the
//   entry is removed), when the stream ends (the listener fails every waiter
//   and refuses new ones), or when the client is dropped (each gets "runtime
//   client dropped"). A request never waits on a stream that has ended.
// - The waiters are an rt::PendingReplies: its lock is held for one insert,
//   one removal or one drain, never across a wait.
// - Requests own what they use (the outbound sender and the map), so a
//   request may outlive the client object it was made through.
//
// Message sizes: a request the coordinator would refuse for its size is
// failed here, before it goes (the coordinator would end the whole stream);
// answers of any size the coordinator may send are taken (the channel has no
// receive limit), so an answer whose payload the controls drop anyway never
// ends the stream either.
//
// No reconnect or shutdown message of its own: a client whose stream ended
// stays ended (is_closed()); its owner replaces it (SharedRuntimeClient
// below). A connection that died without a word is found by the channel's
// keepalive (client/channel.h), which ends the stream, or sooner by a check:
// once nothing has come on the stream for kQuietBeforeCheck, its owner checks
// it before it is used again (check_alive()), and a request still waiting
// checks it too, so a frozen connection is found whoever is waiting. A check
// whose heartbeat gets nothing back within kCheckTimeout retires the stream:
// it takes no new request and is replaced for new callers, but the requests
// already waiting keep waiting on it, as a slow coordinator may still answer
// them. Only when nothing at all comes within a further kCheckGrace is the
// stream ended and its waiters failed; otherwise it ends once the last of
// them is done. The only heartbeats are one right after registration (does
// this coordinator answer them?) and one per check.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1/coordinator.pb.h"
#include "api/v1/runtime_service.pb.h"
#include "error.h"
#include "runtime/fork.h"
#include "runtime/runtime.h"
#include "worker/config.h"

namespace kavro::adk {

inline constexpr std::string_view kRuntimeClientTarget = "kavro_sdk_core::adk::runtime_client";
inline constexpr const char* kRuntimeClientServiceType = "runtime-client";
inline constexpr const char* kDefaultRuntimeServiceName = "adk-runtime-client";
inline constexpr const char* kDefaultRuntimeServiceVersion = "1.0.0";
// How long a stream may pass nothing before it is checked again before use,
// and the bound on that check. The check is a heartbeat on the stream itself
// (the call's own connection: a ping or a call beside it may travel on a new
// connection of the channel), data rather than a ping, so a server's ping
// policy (a default gRPC server takes pings without data at most every 5
// minutes) does not limit it.
inline constexpr std::chrono::seconds kQuietBeforeCheck{5};
inline constexpr std::chrono::seconds kCheckTimeout{5};
inline constexpr std::chrono::seconds kCheckGrace{5};

namespace detail {

// The waiters of one client, shared by the client, its requests and the
// listener task.
struct PendingMap {
  rt::PendingReplies<std::string, api::v1::RuntimeServiceResponse> replies;
  // Set (before the table closes) once the listener saw the inbound queue
  // close, or a check found the connection dead; a table closed without it
  // was closed by the client's drop.
  std::atomic<bool> stream_ended{false};
  // When the stream last carried something to us (steady clock).
  std::atomic<rt::Clock::rep> heard{rt::Clock::now().time_since_epoch().count()};
  // The coordinator has answered a heartbeat on this stream: only then does
  // an unanswered one say that the stream is dead.
  std::atomic<bool> answers_heartbeats{false};
  // A check found the stream silent: no new request, no new caller; the
  // requests already waiting keep waiting (see the header comment).
  std::atomic<bool> retired{false};
  // A waiting request's check is under way (one at a time).
  std::atomic<bool> checking{false};
  // Ends the call under the stream (none for a client over queues). Set
  // before the map is shared.
  std::function<void()> end_call;
  // The process the stream belongs to (rt::fork_generation()): in a child
  // forked since, its tasks and connection are the parent's, so it counts
  // as closed there and takes no request.
  const uint64_t generation = rt::fork_generation();
  bool inherited() const { return generation != rt::fork_generation(); }
  void hear() { heard.store(rt::Clock::now().time_since_epoch().count()); }
};

}  // namespace detail

class RuntimeServiceClient {
 public:
  // Service name and version from KAVRO_SERVICE_NAME / KAVRO_SERVICE_VERSION
  // (a set but empty value counts), the rest from WorkerConfig::create.
  static rt::Task<Result<std::shared_ptr<RuntimeServiceClient>>> connect_from_env();
  // Connects to the configuration's coordinator, registers the stream and
  // starts the listener on the shared runtime.
  static rt::Task<Result<std::shared_ptr<RuntimeServiceClient>>> connect(worker::WorkerConfig config);

  // Sends `request` (an empty request_id is replaced by a fresh UUID v4) and
  // waits for its answer, without a time-out of its own. The answer when its
  // success flag is set, else StateManagement (kind 5) with the platform's text.
  // A request whose message is larger than the coordinator takes fails alone
  // (InvalidArgument, naming both sizes) before anything is registered or
  // sent: sent, it would end the stream that every other caller waits on.
  rt::Task<Result<api::v1::RuntimeServiceResponse>> request(api::v1::RuntimeServiceRequest request) const;

  // What one request came to on this client.
  struct Outcome {
    Result<api::v1::RuntimeServiceResponse> result;
    // The request back, when it never went because this stream had been
    // retired or had ended first: nothing of it reached the coordinator, so
    // it may go on another stream. Empty once it was handed to the stream.
    std::optional<api::v1::RuntimeServiceRequest> unsent;
  };
  // request(), telling a request that never went from one that did.
  rt::Task<Outcome> try_request(api::v1::RuntimeServiceRequest request) const;

  // True once the stream has ended (or been retired, or the process forked
  // since it connected): every later request fails at once.
  bool is_closed() const;
  // Nothing has come on the stream for kQuietBeforeCheck, and its coordinator
  // answers heartbeats: check_alive() before the next use.
  bool due_for_check() const;
  // One heartbeat on the stream, its answer awaited for kCheckTimeout at most.
  // True when anything came meanwhile. False when nothing did: the client
  // then counts as closed and takes no new request; its waiters fail
  // ("runtime service stream closed") only when nothing comes within a
  // further kCheckGrace either.
  rt::Task<bool> check_alive() const;
  // How many requests wait for their answer now.
  std::size_t pending_requests() const;
  const std::string& worker_id() const { return worker_id_; }

  RuntimeServiceClient(const RuntimeServiceClient&) = delete;
  RuntimeServiceClient& operator=(const RuntimeServiceClient&) = delete;
  // Fails every waiter still pending with "runtime client dropped" and closes
  // the outbound queue, which ends the call's request side.
  ~RuntimeServiceClient();

  // The registration this client sends: the configuration's service name and
  // version, type "runtime-client", no components, the reported KAVRO_
  // variables, worker mode 1, KAVRO_DEPLOYMENT_ID, no concurrency limit.
  static api::v1::RegisterService build_registration(const worker::WorkerConfig& config);

  // A client over queues already open (tests build one without a network);
  // `end_call` ends the call under them when a check finds it dead. Requests
  // larger than `max_request_bytes` (encoded as sent) are refused.
  static std::shared_ptr<RuntimeServiceClient> from_stream(
      std::string worker_id, rt::Sender<api::v1::ServiceMessage> outbound,
      rt::Receiver<api::v1::RuntimeMessage> inbound, std::function<void()> end_call = nullptr,
      std::size_t max_request_bytes = worker::WorkerConfig{}.coordinator_max_message_bytes);

 private:
  RuntimeServiceClient(std::string worker_id, rt::Sender<api::v1::ServiceMessage> outbound,
                       std::shared_ptr<detail::PendingMap> pending, std::size_t max_request_bytes)
      : worker_id_(std::move(worker_id)),
        outbound_(std::move(outbound)),
        pending_(std::move(pending)),
        max_request_bytes_(max_request_bytes) {}

  static rt::JoinHandle<void> spawn_listener(rt::Receiver<api::v1::RuntimeMessage> inbound,
                                             std::shared_ptr<detail::PendingMap> pending);

  std::string worker_id_;
  rt::Sender<api::v1::ServiceMessage> outbound_;
  std::shared_ptr<detail::PendingMap> pending_;
  std::size_t max_request_bytes_;  // the coordinator's receive limit
  rt::JoinHandle<void> listener_;  // owns the task; dropping it does not stop it
};

// The one client that every context of a process shares, replaced when it
// is needed after its stream has ended or been retired: the next context or
// control that asks gets a new connection instead. Requests already waiting
// on the old client are not moved (they end with its stream), since the
// platform may have acted on them.
//
// Concurrent askers while no open client is stored share one connection
// attempt: it runs on a task of its own, and every asker that arrives while
// it runs waits for that attempt and gets its outcome, so no asker waits
// longer than one attempt (a connect time-out and a registration time-out at
// most). A failed attempt stores nothing, so the next asker tries again.
class SharedRuntimeClient {
 public:
  using Connector = std::function<rt::Task<Result<std::shared_ptr<RuntimeServiceClient>>>()>;
  // `connect` makes a new client (RuntimeServiceClient::connect_from_env by default).
  explicit SharedRuntimeClient(Connector connect = &RuntimeServiceClient::connect_from_env);

  // The stored client while its stream is open, else the outcome of the
  // attempt in progress or of a new one (a new client is stored for the next
  // askers). A stored client due for a check is checked first, by an attempt
  // shared the same way, and replaced when it fails the check.
  rt::Task<Result<std::shared_ptr<RuntimeServiceClient>>> open();
  // The stored client while its stream is open and not due for a check, else
  // nullptr; never connects.
  std::shared_ptr<RuntimeServiceClient> current() const;
  // Sends `request` on the client open() gives. A request that never went
  // because that client's stream was retired or ended meanwhile (a check of
  // another caller found it silent) is sent on the client open() gives next,
  // a new connection; a request that went is never sent again.
  rt::Task<Result<api::v1::RuntimeServiceResponse>> request(api::v1::RuntimeServiceRequest request);

  // What the askers and the attempt task share (the task may outlive this object).
  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kavro::adk
