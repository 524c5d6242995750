#include "worker/connection.h"

#include <chrono>
#include <variant>
#include <vector>

#include "log/log.h"
#include "telemetry/worker_metrics.h"
#include "util/env.h"
#include "worker/pool.h"
#include "worker/responses.h"

namespace kavro::worker {

bool pull_mode_from_env() {
  auto v = env::get("KAVRO_WORKER_MODE");
  return v && (*v == "pull" || *v == "PULL");
}

uint32_t concurrency_limit(const WorkerConfig& config) {
  uint32_t limit = config.max_concurrency.value_or(kDefaultConcurrency);
  return limit == 0 ? 1 : limit;
}

api::v1::RegisterService build_registration(const Worker& worker, bool pull_mode, uint32_t limit) {
  api::v1::RegisterService reg;
  const auto& c = worker.config();
  reg.set_service_name(c.service_name);
  reg.set_service_version(c.service_version);
  reg.set_service_type(c.service_type);
  for (const auto& comp : worker.components()) *reg.add_components() = comp;
  auto& meta = *reg.mutable_metadata();
  for (const auto& [k, v] : worker.metadata()) meta[k] = v;
  for (auto& [k, v] : collect_kavro_env_vars()) meta[k] = v;
  reg.set_worker_mode(pull_mode ? 2 : 1);
  reg.set_deployment_id(env::get("KAVRO_DEPLOYMENT_ID").value_or(std::string()));
  reg.set_max_concurrency(limit);
  return reg;
}

namespace {

struct InboundEvent {
  std::optional<api::v1::RuntimeMessage> message;  // nothing: the stream ended
};
struct ResponseEvent {
  api::v1::ServiceMessage reply;
};
struct ShutdownEvent {};
using LoopEvent = std::variant<InboundEvent, ResponseEvent, ShutdownEvent>;

constexpr const char* kStreamClosedText = "channel closed";

// The inbound receiver is shared with the clean-up, which keeps reading the
// stream once this pump is stopped (see discard_inbound).
using SharedInbound = std::shared_ptr<InboundReceiver>;

rt::Task<void> inbound_pump(SharedInbound inbound, rt::Sender<LoopEvent> events, rt::Receiver<rt::Unit> credit) {
  for (;;) {
    auto m = co_await inbound->recv();
    bool ended = !m;
    if (!events.try_send(LoopEvent(InboundEvent{std::move(m)})) || ended) co_return;
    if (!co_await credit.recv()) co_return;
  }
}

// Moves replies without an await between taking and handing over, so an
// abort never strands one in the pump.
rt::Task<void> response_pump(rt::Receiver<api::v1::ServiceMessage> responses, rt::Sender<LoopEvent> events) {
  for (;;) {
    auto m = co_await responses.recv();
    if (!m) co_return;
    events.try_send(LoopEvent(ResponseEvent{std::move(*m)}));
  }
}

// During clean-up: reads and drops what the coordinator still sends (a
// heartbeat's answer, a late dispatch) until the stream ends. A stream whose
// answers find no reader is cancelled by the client, request side included,
// which would lose the replies still to be sent and the shutdown notice.
rt::Task<void> discard_inbound(SharedInbound inbound) {
  for (;;) {
    auto m = co_await inbound->recv();
    if (!m) co_return;
  }
}

rt::Task<void> shutdown_pump(ShutdownReceiver shutdown, rt::Sender<LoopEvent> events) {
  co_await shutdown.recv();
  events.try_send(LoopEvent(ShutdownEvent{}));
}

int64_t unix_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

double seconds_since(rt::Clock::time_point t) {
  return std::chrono::duration<double>(rt::Clock::now() - t).count();
}

rt::Task<void> send_shutdown_notice(Worker w, OutboundSender dispatch) {
  api::v1::ServiceMessage msg;
  msg.set_worker_id(w.config().worker_id);
  auto* s = msg.mutable_worker_shutdown();
  s->set_reason("Worker shutdown");
  s->set_timestamp(unix_seconds());
  if (co_await dispatch.send(std::move(msg))) {
    log::info(kLogTarget, "Sent graceful shutdown message for worker {}", w.config().worker_id);
    co_await rt::sleep_for(std::chrono::milliseconds(100));
  } else {
    log::debug(kLogTarget, "Failed to send shutdown message for worker {}: {}", w.config().worker_id,
               journal::kClosedChannelText);
  }
}

rt::Task<Status> connect_and_run(Worker w, MessageHandler handler, ShutdownReceiver shutdown, bool is_reconnect,
                                 std::optional<rt::Clock::time_point> disconnected_at) {
  const std::string& id = w.config().worker_id;
  WorkerState& st = w.state();

  // --- connect and register -------------------------------------------------
  std::string endpoint = w.config().resolved_coordinator_endpoint();
  progress(is_reconnect ? fmt::format("[INFO] Reconnecting to coordinator ({})...\n", endpoint)
                        : fmt::format("[INFO] Connecting to coordinator ({})...\n", endpoint));
  auto client = co_await st.platform->connect_coordinator(endpoint);
  if (!client) co_return fail(client.error());
  bool pull = pull_mode_from_env();
  uint32_t limit = concurrency_limit(w.config());
  if (w.config().max_concurrency == 0u) {
    log::warn(kLogTarget, "Worker {} concurrency limit 0 raised to 1", id);
  }
  auto stream = co_await (*client)->create_worker_stream_with_registration(id, build_registration(w, pull, limit));
  if (!stream) co_return fail(stream.error());
  OutboundSender outbound = std::move(stream->first);
  auto inbound = std::make_shared<InboundReceiver>(std::move(stream->second));

  // --- registered: start the connection's tasks ----------------------------
  progress(is_reconnect ? fmt::format("[INFO] Reconnected to coordinator ({})\n", endpoint)
                        : fmt::format("[INFO] Connected to coordinator ({})\n", endpoint));
  log::debug(kLogTarget, "Worker {} registered successfully", id);
  w.set_connection_state(ConnectionState::connected());
  telemetry::update_connection_state(2);
  w.write_health_marker();
  if (is_reconnect) {
    telemetry::record_reconnection_attempt(true);
    if (disconnected_at) telemetry::record_reconnection_duration(seconds_since(*disconnected_at));
  }

  std::optional<journal::EventStreamSender> event_sender;
  if (auto ee = co_await w.ensure_ee_client(); !ee) {
    log::warn(kLogTarget, "Failed to get EE client for EventStream, SSE-only events will use dispatch stream: {}",
              ee.error().to_string());
  } else {
    event_sender = st.platform->create_ee_event_stream(*ee, id);
    log::debug(kLogTarget, "EE EventStream opened for SSE-only events");
  }
  if (auto l = st.event_stream_sender->lock()) **l = event_sender;
  if (auto l = st.dispatch_sender->lock()) **l = outbound;

  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  auto heartbeat = w.spawn_heartbeat_task(outbound, active);
  auto flush = w.spawn_journal_flush_task(outbound, event_sender);
  log::debug(kLogTarget, "Worker {} starting with concurrency limit: {}", id, limit);

  auto [pool_tx, pool_rx] = rt::channel<api::v1::RuntimeMessage>(static_cast<std::size_t>(limit) * 2);
  auto [resp_tx, resp_rx] = rt::unbounded_channel<api::v1::ServiceMessage>();
  std::vector<rt::JoinHandle<void>> pool_tasks;
  pool_tasks.reserve(limit);
  for (uint32_t i = 0; i < limit; ++i) {
    pool_tasks.push_back(rt::spawn(worker_pool_task(fmt::format("{}-{}", id, i), pool_rx, active, resp_tx,
                                                    st.in_flight, handler)));
  }
  rt::JoinHandle<void> poll;
  if (pull) poll = w.spawn_poll_task(pool_tx, pool_rx, shutdown, limit);

  auto [events_tx, events_rx] = rt::unbounded_channel<LoopEvent>();
  auto [credit_tx, credit_rx] = rt::channel<rt::Unit>(1);
  auto inbound_task = rt::spawn(inbound_pump(inbound, events_tx, std::move(credit_rx)));
  auto response_task = rt::spawn(response_pump(resp_rx, events_tx));
  auto shutdown_task = rt::spawn(shutdown_pump(std::move(shutdown), events_tx));

  // --- main loop --------------------------------------------------------------
  std::optional<Status> result;
  std::optional<ResponseSender> loop_resp_tx(std::move(resp_tx));  // keeps the response channel open
  while (!result) {
    auto ev = co_await events_rx.recv();
    if (!ev) {  // cannot happen while we hold a sender; treat as a lost stream
      result = fail(SdkError::Connection(fmt::format("Receive failed: {}", kStreamClosedText)));
      break;
    }
    if (auto* r = std::get_if<ResponseEvent>(&*ev)) {
      if (auto s = co_await w.forward_worker_response(std::move(r->reply), outbound, pull); !s) {
        log::error(kLogTarget, "Failed to send response to coordinator: {}", s.error().to_string());
        result = std::move(s);
      }
      continue;
    }
    if (std::holds_alternative<ShutdownEvent>(*ev)) {
      log::info(kLogTarget, "Worker {} received shutdown signal, stopping gracefully", id);
      result = Status{};
      break;
    }
    auto& in = std::get<InboundEvent>(*ev);
    if (!in.message) {
      log::debug(kLogTarget, "Channel closed for worker {}, will reconnect: {}", id, kStreamClosedText);
      result = fail(SdkError::Connection(fmt::format("Receive failed: {}", kStreamClosedText)));
      break;
    }
    api::v1::RuntimeMessage& msg = *in.message;
    bool to_pool = false;
    switch (msg.message_type()) {
      case api::v1::RUNTIME_MESSAGE_TYPE_CANCEL_EXECUTION:
        if (msg.has_cancel_execution()) w.cancel_invocation(msg.cancel_execution());
        break;
      case api::v1::RUNTIME_MESSAGE_TYPE_CHECKPOINT_ACK:
        log::debug(kLogTarget, "Ignoring legacy CheckpointAck on dispatch stream");
        break;
      case api::v1::RUNTIME_MESSAGE_TYPE_WORKER_REPLACED:
        log::warn(kLogTarget, "Worker {} received WORKER_REPLACED — another instance took over. Shutting down.", id);
        progress("[WARN] Another worker instance connected with the same worker ID. This worker is shutting down.\n");
        result = Status{};
        break;
      case api::v1::RUNTIME_MESSAGE_TYPE_COORDINATOR_DRAINING:
        log::warn(kLogTarget, "Worker {} received COORDINATOR_DRAINING — draining local work before reconnect.", id);
        progress("[INFO] Coordinator is draining. Worker will reconnect after in-flight work completes.\n");
        result = fail(SdkError::Connection("coordinator draining"));
        break;
      default:
        if (msg.has_dispatch_component()) {
          const auto& d = msg.dispatch_component();
          if (d.is_streaming()) {
            if (auto l = st.streaming_runs->lock()) (**l)[run_key_of(d.invocation_id())] = true;
          }
          if (!d.lease_id().empty()) {
            if (auto l = st.run_tracking->lock()) (**l)[d.invocation_id()] = d.lease_id();
          }
          to_pool = !start_builtin_scorer(w, d, *loop_resp_tx);
        } else {
          to_pool = true;
        }
        break;
    }
    if (to_pool && !co_await pool_tx.send(std::move(msg))) {
      log::error(kLogTarget, "Failed to dispatch message to worker pool: {}", journal::kClosedChannelText);
      result = fail(SdkError::Connection(fmt::format("Task dispatch failed: {}", journal::kClosedChannelText)));
    }
    if (!result) credit_tx.try_send(rt::Unit{});
  }

  // --- clean-up: the one path out of a registered connection ------------------
  // Order: stop taking work, let the pool drain, send every reply it produced,
  // then the shutdown notice, and only then close the stream. The inbound side
  // stays read throughout, so the call is never cancelled under the replies.
  if (poll) poll.abort();
  log::info(kLogTarget, "Worker {} shutting down task pool", id);
  inbound_task.abort();
  co_await inbound_task.join();
  auto discard_task = rt::spawn(discard_inbound(inbound));
  shutdown_task.abort();
  pool_rx.close();  // the pool drains what is queued, then its tasks end
  { auto released = std::move(pool_tx); }
  loop_resp_tx.reset();
  co_await st.clients->clear_ee_client();
  for (auto& t : pool_tasks) co_await t.join();

  // Every reply the pool produced is now in the response channel or already
  // moved to the event queue; stop the pump and send them in order.
  response_task.abort();
  co_await response_task.join();
  bool draining = true;
  while (draining) {
    auto ev = events_rx.try_recv();
    if (!ev || !*ev) break;
    auto* r = std::get_if<ResponseEvent>(&**ev);
    if (!r) continue;
    if (auto s = co_await w.forward_worker_response(std::move(r->reply), outbound, pull); !s) {
      log::warn(kLogTarget, "Failed to flush drained worker response: {}", s.error().to_string());
      draining = false;
    }
  }
  while (draining) {
    auto m = resp_rx.try_recv();
    if (!m || !*m) break;
    if (auto s = co_await w.forward_worker_response(std::move(**m), outbound, pull); !s) {
      log::warn(kLogTarget, "Failed to flush drained worker response: {}", s.error().to_string());
      draining = false;
    }
  }

  w.remove_health_marker();
  co_await send_shutdown_notice(w, outbound);
  heartbeat.abort();
  flush.abort();
  co_await heartbeat.join();
  co_await flush.join();

  // Close the request side: once the last sender of this stream is gone its
  // writer ends the requests, and the coordinator ends the call.
  if (auto l = st.dispatch_sender->lock()) {
    if (**l && (**l)->same_channel(outbound)) **l = std::nullopt;
  }
  // The reader stays on, detached, until the coordinator ends the call.
  { auto released = std::move(outbound); }
  { auto detached = std::move(discard_task); }
  if (auto l = st.streaming_runs->lock()) (**l).clear();
  if (auto l = st.run_tracking->lock()) (**l).clear();
  co_return std::move(*result);
}

}  // namespace

rt::Task<Status> Worker::try_connect_and_run(MessageHandler handler, ShutdownReceiver shutdown, bool is_reconnect,
                                             std::optional<rt::Clock::time_point> disconnected_at) const {
  return connect_and_run(*this, std::move(handler), std::move(shutdown), is_reconnect, disconnected_at);
}

rt::Task<void> Worker::send_shutdown_message(const OutboundSender& dispatch) const {
  return send_shutdown_notice(*this, dispatch);
}

}  // namespace kavro::worker
