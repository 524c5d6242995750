// One connection of the worker (Worker::try_connect_and_run): registration,
// the main loop over one merged event queue, and the clean-up path.
#include "worker/connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "journal/producers.h"
#include "log/log.h"
#include "telemetry/worker_metrics.h"
#include "util/env.h"
#include "util/redact.h"
#include "worker/heartbeat.h"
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
  bool flushed = false;  // its run's streamed events went first
};
struct ShutdownEvent {};
struct TickEvent {};
struct SilentEvent {};
struct FeedFailedEvent {};  // the pool refused a dispatch: it has closed
struct SendFailedEvent {};  // the stream no longer takes replies
using LoopEvent =
    std::variant<InboundEvent, ResponseEvent, ShutdownEvent, TickEvent, SilentEvent, FeedFailedEvent, SendFailedEvent>;

constexpr const char* kStreamClosedText = "channel closed";
// Dispatches read ahead of the pool before the loop stops reading the stream
// (at least; four times the limit when that is more).
constexpr std::size_t kBacklogFloor = 1024;
// How often the finishing connection looks whether the pool has drained.
constexpr std::chrono::milliseconds kFinishTick{20};
// How often the clean-up looks for a cancel while replies wait for their
// runs' streamed events.
constexpr std::chrono::milliseconds kLeftLook{10};
// A graceful stop's wait for the acknowledgement of the streamed events.
constexpr std::chrono::milliseconds kStopStreamLimit{5000};
// A graceful end's wait for the coordinator stream to write what it was given
// (replies, streamed events, the notice) and for the coordinator to end the call.
constexpr std::chrono::milliseconds kStopWriteLimit{10000};
// After a drain, at most this long of it for the coordinator to end the call
// once the worker's side is written and closed.
constexpr std::chrono::milliseconds kDrainEndLimit{2000};

// How a registered connection ends; it decides the clean-up.
enum class Ending {
  Stop,   // the worker stops (shutdown signal, replaced): every run finishes and its reply goes out first
  Drain,  // the coordinator drains: the runs in progress finish and their replies go out, then a reconnect
  Lost,   // the stream is gone: reconnect at once; the runs go on and their replies wait
};

// The inbound receiver is shared with the clean-up, which keeps reading the
// stream once this pump is stopped (see discard_inbound).
using SharedInbound = std::shared_ptr<InboundReceiver>;

// Whether the coordinator still answers. Silence only counts while the
// inbound pump is waiting for the stream: a main loop that holds the pump
// back (a full pool queue) is not the coordinator's silence.
struct Liveness {
  std::atomic<bool> answers_heartbeats{false};  // it has answered one on this connection
  std::atomic<bool> listening{false};
  std::atomic<rt::Clock::rep> listening_since{0};

  void listen() {
    listening_since.store(rt::Clock::now().time_since_epoch().count());
    listening.store(true);
  }
  void heard(const std::optional<api::v1::RuntimeMessage>& m) {
    listening.store(false);
    if (m && m->has_health_response()) answers_heartbeats.store(true);
  }
  bool silent_for(rt::Clock::duration limit) const {
    if (!answers_heartbeats.load() || !listening.load()) return false;
    return rt::Clock::now() - rt::Clock::time_point(rt::Clock::duration(listening_since.load())) > limit;
  }
};

rt::Task<void> inbound_pump(SharedInbound inbound, rt::Sender<LoopEvent> events, rt::Receiver<rt::Unit> credit,
                            std::shared_ptr<Liveness> liveness) {
  for (;;) {
    liveness->listen();
    auto m = co_await inbound->recv();
    liveness->heard(m);
    bool ended = !m;
    if (!events.try_send(LoopEvent(InboundEvent{std::move(m)})) || ended) co_return;
    if (!co_await credit.recv()) co_return;
  }
}

// A terminal reply of a streaming run: its run's streamed events go first,
// then the reply joins the loop's events.
rt::Task<void> flush_then_reply(Worker w, api::v1::ServiceMessage reply, rt::Sender<LoopEvent> events,
                                std::shared_ptr<const std::atomic<bool>> leaving) {
  co_await w.flush_before_reply(reply.dispatch_component_response().invocation_id(), std::move(leaving));
  events.try_send(LoopEvent(ResponseEvent{std::move(reply), true}));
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
// A replacement notice read then is noted in `replaced`.
rt::Task<void> discard_inbound(SharedInbound inbound, std::shared_ptr<journal::CoordinatorMarks> marks,
                               std::shared_ptr<std::atomic<bool>> replaced) {
  for (;;) {
    auto m = co_await inbound->recv();
    if (!m) co_return;
    if (marks && m->has_health_response()) marks->heartbeat_answered();
    if (m->message_type() == api::v1::RUNTIME_MESSAGE_TYPE_WORKER_REPLACED) replaced->store(true);
  }
}

// Dispatches the main loop has read and the pool has not taken yet. The loop
// only hands them over; the feeder waits for room in the pool's queue, so a
// busy pool never holds the loop (cancels, heartbeats' answers, a lost stream
// and signals are seen while dispatches wait). Only a coordinator that sends
// far more than the worker's limit fills it: at `cap` the loop stops reading
// the stream until the feeder has handed one over. Every dispatch here counts
// among the waiting runs until the pool takes it or it is dropped.
struct Backlog {
  Worker w;
  rt::Sender<api::v1::RuntimeMessage> tx;
  rt::Receiver<api::v1::RuntimeMessage> rx;
  rt::Sender<rt::Unit> credit;  // the inbound pump's
  std::shared_ptr<WaitingRuns> runs;
  const std::size_t cap;
  std::atomic<std::size_t> waiting{0};  // queued here or being handed over
  std::atomic<bool> credit_held{false};
  std::mutex m;
  // The attempt (invocation id, lease) the feeder is handing over.
  std::optional<std::pair<std::string, std::string>> handing_over;
  // Built-in scorer dispatches waiting for a scorer slot (every one taken),
  // in arrival order; they count toward `cap` beside the pool's.
  rt::Sender<api::v1::DispatchComponentRequest> scorer_tx;
  rt::Receiver<api::v1::DispatchComponentRequest> scorer_rx;
  std::atomic<std::size_t> scorers_waiting{0};

  Backlog(Worker w_, rt::Sender<rt::Unit> credit_tx, std::shared_ptr<WaitingRuns> runs_, std::size_t cap_)
      : w(std::move(w_)), tx(nullptr), rx(nullptr), credit(std::move(credit_tx)), runs(std::move(runs_)), cap(cap_),
        scorer_tx(nullptr), scorer_rx(nullptr) {
    std::tie(tx, rx) = rt::unbounded_channel<api::v1::RuntimeMessage>();
    std::tie(scorer_tx, scorer_rx) = rt::unbounded_channel<api::v1::DispatchComponentRequest>();
  }

  std::size_t held() const { return waiting.load() + scorers_waiting.load(); }
  // After the loop has handled a message: lets the pump read the next one,
  // unless the backlog is full.
  void grant_credit() {
    if (held() < cap) {
      credit.try_send(rt::Unit{});
      return;
    }
    credit_held.store(true);
    // A feeder may have made room meanwhile without seeing the flag.
    if (held() < cap && credit_held.exchange(false)) credit.try_send(rt::Unit{});
  }
  // The feeder handed one over (or dropped it).
  void taken() {
    waiting.fetch_sub(1);
    if (credit_held.exchange(false)) credit.try_send(rt::Unit{});
  }
  void scorer_taken() {
    scorers_waiting.fetch_sub(1);
    if (credit_held.exchange(false)) credit.try_send(rt::Unit{});
  }

  // A built-in scorer dispatch starts at once when a slot is free and none
  // waits before it; otherwise it waits for the scorer feeder.
  void add_scorer(api::v1::DispatchComponentRequest request, const Worker& w, DispatchPool& pool) {
    if (scorers_waiting.load() == 0) {
      if (auto slot = try_take_scorer_slot()) {
        spawn_builtin_scorer(w, std::move(request), pool.responses(), pool.active(), std::move(*slot));
        return;
      }
    }
    std::string id = request.invocation_id();
    std::string lease = request.lease_id();
    scorers_waiting.fetch_add(1);
    if (scorer_tx.try_send(std::move(request))) return;
    scorers_waiting.fetch_sub(1);  // not reached while the loop adds
    drop(id, lease, "the worker pool has closed", false);
  }

  // `direct`: the loop and the feeder are the only ones that fill the pool's
  // queue (no poll task), so with nothing waiting here (the feeder idle) and
  // room in the queue, the dispatch goes straight in, without the feeder's
  // hand-off and in its order.
  void add(api::v1::RuntimeMessage message, const std::string& id, DispatchPool& pool, bool direct) {
    const std::string lease = message.dispatch_component().lease_id();
    if (direct && waiting.load() == 0 && pool.has_room()) {
      if (!pool.try_submit(std::move(message))) drop(id, lease, "the worker pool has closed");  // only while stopping
      return;
    }
    waiting.fetch_add(1);
    if (tx.try_send(std::move(message))) return;
    // Not reached while the feeder's channel is open (the loop closes it
    // only after its last add).
    waiting.fetch_sub(1);
    drop(id, lease, "the worker pool has closed");
  }
  bool empty() const { return held() == 0; }

  // A dispatch that will not run: logged, and its attempt ends (its lease
  // and streaming count go), as a cancelled one's would.
  void drop(const std::string& invocation_id, const std::string& lease_id, std::string_view why,
            bool waited_for_pool = true) {
    log_dropped_dispatch(invocation_id, why);
    if (waited_for_pool) forget_waiting(*runs, run_key_of(invocation_id), invocation_id);
    w.invocation_ended(invocation_id, lease_id);
  }
  // The inbound pump reads again: the loop no longer waits for room here.
  void give_credit_back() {
    if (credit_held.exchange(false)) credit.try_send(rt::Unit{});
  }
  // After the feeder has stopped: every dispatch it never handed over, logged.
  void drop_all(std::string_view why) {
    std::optional<std::pair<std::string, std::string>> held;
    {
      std::lock_guard g(m);
      held.swap(handing_over);
    }
    if (held) drop(held->first, held->second, why);
    rx.close();
    while (auto m = rx.try_recv()) {
      if (!*m) break;
      const auto& d = (**m).dispatch_component();
      drop(d.invocation_id(), d.lease_id(), why);
    }
    waiting.store(0);
    give_credit_back();
  }
  // After the scorer feeder has stopped: every scorer dispatch still waiting.
  void drop_scorers(std::string_view why) {
    scorer_rx.close();
    while (auto m = scorer_rx.try_recv()) {
      if (!*m) break;
      drop((**m).invocation_id(), (**m).lease_id(), why, false);
    }
    scorers_waiting.store(0);
    give_credit_back();
  }
};

// Starts the built-in scorer dispatches that wait for a slot, in order, as
// slots come free.
rt::Task<void> scorer_feeder(std::shared_ptr<Backlog> backlog, Worker w, std::shared_ptr<DispatchPool> pool) {
  for (;;) {
    auto m = co_await backlog->scorer_rx.recv();
    if (!m) co_return;
    // Stopped while it waits for a slot: the dispatch is dropped, logged.
    // Still counted among the waiting scorers: drop_scorers() follows.
    struct Waiting {
      Backlog& backlog;
      const api::v1::DispatchComponentRequest& d;
      bool started = false;
      ~Waiting() {
        if (started) return;
        backlog.drop(d.invocation_id(), d.lease_id(), "the connection ended before a scorer slot came free", false);
      }
    } waiting{*backlog, *m};
    ScorerSlot slot = co_await take_scorer_slot();
    waiting.started = true;
    spawn_builtin_scorer(w, std::move(*m), pool->responses(), pool->active(), std::move(slot));
    backlog->scorer_taken();
  }
}

// `direct`: no poll task fills the pool's queue besides (push mode).
rt::Task<void> dispatch_feeder(std::shared_ptr<Backlog> backlog, std::shared_ptr<DispatchPool> pool,
                               rt::Sender<LoopEvent> events, bool direct) {
  for (;;) {
    // One already waiting is taken without a wait (and without the frame of one).
    std::optional<std::optional<api::v1::RuntimeMessage>> next = backlog->rx.try_recv();
    if (!next) next = co_await backlog->rx.recv();
    std::optional<api::v1::RuntimeMessage>& m = *next;
    if (!m) co_return;
    std::string id = m->dispatch_component().invocation_id();
    std::string lease = m->dispatch_component().lease_id();
    {
      std::lock_guard g(backlog->m);
      backlog->handing_over.emplace(id, lease);
    }
    bool taken = false;
    if (direct) {
      // Only the feeder fills the queue now: once there is room the
      // dispatch goes in without a wait. With the queue full the feeder
      // waits until it is half empty, then refills it one after another.
      while (!pool->has_room() && !pool->closed()) co_await pool->room();
      taken = pool->try_submit(std::move(*m));
    } else {
      taken = co_await pool->submit(std::move(*m));
    }
    {
      std::lock_guard g(backlog->m);
      backlog->handing_over.reset();
    }
    backlog->taken();
    if (!taken) {
      log::error(kLogTarget, "Failed to dispatch message to worker pool: {}", journal::kClosedChannelText);
      backlog->drop(id, lease, "the worker pool has closed");
      events.try_send(LoopEvent(FeedFailedEvent{}));
      co_return;
    }
  }
}

rt::Task<void> shutdown_pump(ShutdownReceiver shutdown, rt::Sender<LoopEvent> events) {
  co_await shutdown.recv();
  events.try_send(LoopEvent(ShutdownEvent{}));
}

// Posts one SilentEvent once the coordinator has been silent for
// kSilentPeriods heartbeat periods.
rt::Task<void> liveness_pump(std::shared_ptr<Liveness> liveness, std::chrono::milliseconds period,
                             rt::Sender<LoopEvent> events) {
  const auto limit = period * kSilentPeriods;
  for (;;) {
    co_await rt::sleep_for(std::max(period / 4, std::chrono::milliseconds(1)));
    if (liveness->silent_for(limit)) {
      events.try_send(LoopEvent(SilentEvent{}));
      co_return;
    }
  }
}

rt::Task<void> tick_pump(rt::Sender<LoopEvent> events) {
  for (;;) {
    co_await rt::sleep_for(kFinishTick);
    if (!events.try_send(LoopEvent(TickEvent{}))) co_return;
  }
}

template <class T>
rt::Task<void> stop(rt::JoinHandle<T>& task) {
  task.abort();
  co_await task.join();
}

// For a task that more than one path may stop: its result is taken once.
rt::Task<void> stop_once(rt::JoinHandle<void>& task, bool& stopped) {
  if (stopped) co_return;
  stopped = true;
  co_await stop(task);
}

// A connection that stops takes no more work: the dispatches and scorers
// waiting in the backlog are dropped, each named, and the pool's queue
// closes (what it holds still runs). The feeder stops first, so that it
// never finds the queue closed under it.
rt::Task<void> stop_taking_work(DispatchPool& pool, Backlog& backlog, rt::JoinHandle<void>& feeder,
                                bool& feeder_stopped, rt::JoinHandle<void>& scorers, bool& scorers_stopped) {
  co_await stop_once(feeder, feeder_stopped);
  pool.close_queue();
  backlog.drop_all("the worker is stopping");
  co_await stop_once(scorers, scorers_stopped);
  backlog.drop_scorers("the worker is stopping");
}

void log_replaced(const std::string& id) {
  log::warn(kLogTarget, "Worker {} received WORKER_REPLACED — another instance took over. Shutting down.", id);
  progress("[WARN] Another worker instance connected with the same worker ID. This worker is shutting down.\n");
}

int64_t unix_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

double seconds_since(rt::Clock::time_point t) {
  return std::chrono::duration<double>(rt::Clock::now() - t).count();
}

api::v1::ServiceMessage shutdown_notice(const Worker& w) {
  api::v1::ServiceMessage msg;
  msg.set_worker_id(w.config().worker_id);
  auto* s = msg.mutable_worker_shutdown();
  s->set_reason("Worker shutdown");
  s->set_timestamp(unix_seconds());
  return msg;
}

void log_notice_sent(const Worker& w, bool sent) {
  if (sent) {
    log::info(kLogTarget, "Sent graceful shutdown message for worker {}", w.config().worker_id);
  } else {
    log::debug(kLogTarget, "Failed to send shutdown message for worker {}: {}", w.config().worker_id,
               journal::kClosedChannelText);
  }
}

rt::Task<void> send_shutdown_notice(Worker w, OutboundSender dispatch) {
  bool sent = co_await dispatch.send(shutdown_notice(w));
  log_notice_sent(w, sent);
  if (sent) co_await rt::sleep_for(std::chrono::milliseconds(100));
}

// The one line a reply gets when it can no longer be delivered.
void log_dropped_reply(const api::v1::ServiceMessage& reply, std::string_view why) {
  if (!reply.has_dispatch_component_response()) return;
  log::warn(kLogTarget, "Dropped the reply of invocation {}: {}", reply.dispatch_component_response().invocation_id(),
            why);
}

// What the replies kept for their confirmation weigh at most (payloads and
// what a kept reply takes beside, `kKeptReplyOverhead` each). Beyond, the
// oldest written are let go: only their invocations are remembered (at most
// `kMaxLetGoNames`, the rest by count), and named should the stream end
// before the coordinator confirmed them.
constexpr uint64_t kMaxUnconfirmedReplyBytes = 64ull << 20;
constexpr uint64_t kKeptReplyOverhead = 256;
constexpr std::size_t kMaxLetGoNames = 100000;

// A registered connection: what the main loop and its clean-up share.
struct Connection {
  Worker w;
  std::shared_ptr<DispatchPool> pool;
  bool pull = false;
  OutboundSender outbound;
  WorkerStream* stream = nullptr;
  // The stream's progress, when it tells: its streamed events are the live
  // delivery's to send again, never a reply to keep.
  std::shared_ptr<journal::CoordinatorMarks> marks;
  bool stream_gone = false;
  // The stream is gone or the connection is finishing: a reply's wait for
  // its run's deltas is no longer drawn out by their progress.
  std::shared_ptr<std::atomic<bool>> leaving = std::make_shared<std::atomic<bool>>(false);
  void gone() {
    stream_gone = true;
    leaving->store(true);
  }
  // Replies queued on the stream and not confirmed by the coordinator yet, in
  // the stream's order (only when the stream tells its progress): a stream
  // that ends otherwise than cleanly has them sent again on the next
  // connection (their invocation and lease make a repeat recognisable), or
  // named when the worker stops.
  struct Queued {
    uint64_t place;
    uint64_t bytes;
    api::v1::ServiceMessage reply;
  };
  std::deque<Queued> unconfirmed;
  uint64_t unconfirmed_bytes = 0;
  // Written, let go past the bound before their confirmation: (place,
  // invocation id), in the stream's order; `let_go_unnamed` counts those
  // whose names were not kept, up to the place `let_go_unnamed_last`.
  std::deque<std::pair<uint64_t, std::string>> let_go;
  uint64_t let_go_unnamed = 0;
  uint64_t let_go_unnamed_last = 0;
  bool let_go_said = false;

  void hold_until_confirmed(api::v1::ServiceMessage reply, uint64_t place) {
    const uint64_t confirmed = marks->confirmed().value();
    const uint64_t written = marks->written().value();
    auto forget_front = [&] {
      unconfirmed_bytes -= std::min<uint64_t>(unconfirmed_bytes, unconfirmed.front().bytes);
      unconfirmed.pop_front();
    };
    while (!unconfirmed.empty() && unconfirmed.front().place <= confirmed) forget_front();
    while (!let_go.empty() && let_go.front().first <= confirmed) let_go.pop_front();
    if (let_go_unnamed_last <= confirmed) let_go_unnamed = 0;
    const uint64_t bytes = reply.ByteSizeLong() + kKeptReplyOverhead;
    unconfirmed_bytes += bytes;
    unconfirmed.push_back(Queued{place, bytes, std::move(reply)});
    // Confirmed by the answer to the next heartbeat: it goes soon rather
    // than at its time, so a reset seldom finds a reply read but unconfirmed.
    marks->ask_confirmation();
    // A coordinator that never answers a heartbeat confirms nothing: past
    // the bound, the oldest written are let go. Written is not read: each is
    // remembered, and named should the stream end before confirming it.
    while (unconfirmed.size() > 1 && unconfirmed_bytes > kMaxUnconfirmedReplyBytes &&
           unconfirmed.front().place <= written) {
      if (!std::exchange(let_go_said, true)) {
        log::warn(kLogTarget,
                  "Worker {}: more than {} MiB of replies wait for the coordinator's confirmation; the oldest written "
                  "are no longer kept, and each is named if the stream ends before the coordinator confirms it",
                  w.config().worker_id, kMaxUnconfirmedReplyBytes >> 20);
      }
      Queued& front = unconfirmed.front();
      if (front.reply.has_dispatch_component_response()) {
        if (let_go.size() < kMaxLetGoNames) {
          let_go.emplace_back(front.place, front.reply.dispatch_component_response().invocation_id());
        } else {
          ++let_go_unnamed;
          let_go_unnamed_last = front.place;
        }
      }
      forget_front();
    }
  }
  bool is_held_reply(uint64_t place) const {
    auto it = std::lower_bound(unconfirmed.begin(), unconfirmed.end(), place,
                               [](const Queued& q, uint64_t p) { return q.place < p; });
    return it != unconfirmed.end() && it->place == place;
  }
  // Once the stream's confirmations are over: what it did not confirm goes
  // again first on the next connection, or is named when the worker stops.
  void settle_unconfirmed(Ending ending) {
    const uint64_t confirmed = marks->confirmed().value();
    std::vector<api::v1::ServiceMessage> again;
    for (Queued& q : unconfirmed) {
      if (q.place <= confirmed) continue;
      if (ending == Ending::Stop) {
        log_dropped_reply(q.reply, "the coordinator stream ended before it confirmed it");
      } else {
        again.push_back(std::move(q.reply));
      }
    }
    unconfirmed.clear();
    unconfirmed_bytes = 0;
    // Let go unconfirmed: lost with the stream.
    for (const auto& [place, invocation] : let_go) {
      if (place <= confirmed) continue;
      log::warn(kLogTarget,
                "Dropped the reply of invocation {}: the coordinator stream ended before it confirmed it, and past "
                "{} MiB of replies waiting for its confirmation it was not kept to be sent again",
                invocation, kMaxUnconfirmedReplyBytes >> 20);
    }
    if (let_go_unnamed > 0 && let_go_unnamed_last > confirmed) {
      log::warn(kLogTarget,
                "Dropped the replies of {} more invocations (their names not kept): the coordinator stream ended "
                "before it confirmed them",
                let_go_unnamed);
    }
    let_go.clear();
    let_go_unnamed = 0;
    if (again.empty()) return;
    log::info(kLogTarget, "Worker {} sends {} replies the coordinator stream never confirmed again on the next connection",
              w.config().worker_id, again.size());
    auto& held = pool->held();
    held.insert(held.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
  }

  // How the connection ends so far: what a reply the stream no longer takes
  // becomes (kept for the next connection, or named at a stop).
  Ending ending = Ending::Lost;

  // Replies handed over, on their way onto the stream in that order (with
  // the shutdown notice last): the sender waits for room in the stream's
  // queue, so a coordinator that reads slowly holds replies, never the loop.
  struct Outgoing {
    api::v1::ServiceMessage message;
    bool notice = false;
  };
  std::pair<rt::Sender<Outgoing>, rt::Receiver<Outgoing>> outgoing = rt::unbounded_channel<Outgoing>();
  void hand_over(api::v1::ServiceMessage reply) { (void)outgoing.first.try_send(Outgoing{std::move(reply)}); }
  // The notice goes after every reply handed over; nothing is handed over after it.
  void hand_over_notice() {
    (void)outgoing.first.try_send(Outgoing{shutdown_notice(w), true});
    outgoing.first = rt::Sender<Outgoing>(nullptr);
  }

  // The connection's sender: `out` is its own hold on the stream, let go
  // once the notice is on its way (or the replies end). A stream that no
  // longer takes replies is told to the loop once.
  rt::Task<void> send_replies(OutboundSender out, rt::Sender<LoopEvent> events) {
    for (;;) {
      std::optional<Outgoing> next = co_await outgoing.second.recv();
      if (!next) co_return;
      if (next->notice) {
        const bool sent = !stream_gone && co_await out.send(std::move(next->message));
        log_notice_sent(w, sent);
        co_return;
      }
      const bool was_gone = stream_gone;
      co_await send_reply(out, std::move(next->message));
      if (stream_gone && !was_gone) (void)events.try_send(LoopEvent(SendFailedEvent{}));
    }
  }

  // Sends one reply (its run's streamed events went first); a reply the
  // stream no longer takes is kept for the next connection, or dropped with
  // a line when the worker is stopping.
  rt::Task<void> send_reply(const OutboundSender& out, api::v1::ServiceMessage reply) {
    if (stream_gone) {
      keep_or_drop(std::move(reply), ending);
      co_return;
    }
    std::function<void(api::v1::ServiceMessage, uint64_t)> queued;
    if (marks) {
      queued = [this](api::v1::ServiceMessage r, uint64_t place) { hold_until_confirmed(std::move(r), place); };
    }
    auto back = co_await w.deliver_reply(std::move(reply), out, pull, true, std::move(queued));
    if (!back) co_return;
    if (!stream_gone) {
      log::error(kLogTarget, "Failed to send response to coordinator: {}", reply_send_failed().to_string());
      stream_gone = true;
    }
    keep_or_drop(std::move(*back), ending);
  }

  void keep_or_drop(api::v1::ServiceMessage reply, Ending ending) {
    if (ending == Ending::Stop) {
      log_dropped_reply(reply, "the coordinator stream ended before the worker stopped");
    } else {
      pool->held().push_back(std::move(reply));
    }
  }

  // Waits (until `deadline`) for the sender to hand everything over and end.
  // Past it the stream's queue refuses more, so a send waiting for room
  // gives its reply back; every reply the sender did not get onto the
  // stream is kept (or named at a stop).
  rt::Task<void> finish_sending(rt::JoinHandle<void>& sender, rt::Clock::time_point deadline) {
    outgoing.first = rt::Sender<Outgoing>(nullptr);
    if (sender) {
      auto joined_by = [&](rt::Clock::time_point by) -> rt::Task<bool> {
        if (sender.is_finished()) co_return true;
        const auto now = rt::Clock::now();
        co_return now < by && (co_await rt::timeout(by - now, sender.join())).has_value();
      };
      if (!co_await joined_by(deadline)) {
        if (stream->unsent) stream->unsent->close();
        if (!co_await joined_by(rt::Clock::now() + std::chrono::seconds(1))) {
          sender.abort();
          (void)co_await sender.join();
        }
      }
      sender = {};
    }
    while (auto left = outgoing.second.try_recv()) {
      if (!*left) break;
      if (!(**left).notice) keep_or_drop(std::move((**left).message), ending);
    }
  }

  // The replies the stream never wrote. Every message of the queue is taken
  // either by its writer or here, never by both, so none goes out twice.
  struct Unsent {
    std::vector<api::v1::ServiceMessage> replies;
    uint64_t events = 0;  // streamed events (the live delivery still holds them)
    bool notice = false;
  };
  Unsent take_unsent() {
    Unsent unsent;
    if (!stream->unsent) return unsent;
    // Nothing is queued any more: the writer closed the queue when it stopped.
    uint64_t place = stream->unsent->pushed() - stream->unsent->size() + 1;
    while (auto m = stream->unsent->try_recv()) {
      if (!*m) break;
      const uint64_t at = place++;
      if (marks && marks->is_event(at)) {
        ++unsent.events;
        continue;
      }
      if (is_held_reply(at)) continue;  // settled with the unconfirmed ones
      if ((**m).has_dispatch_component_response()) unsent.replies.push_back(std::move(**m));
      if ((**m).has_worker_shutdown()) unsent.notice = true;
    }
    return unsent;
  }

  void drop_unsent() {
    Unsent unsent = take_unsent();
    for (const auto& reply : unsent.replies) {
      log_dropped_reply(reply, "the coordinator stream ended before the worker stopped");
    }
    if (unsent.events > 0 || unsent.notice) {
      log::warn(kLogTarget, "The coordinator stream ended before it wrote {} streamed events{}", unsent.events,
                unsent.notice ? " and the shutdown notice" : "");
    }
  }

  // After a loss: the replies the stream never wrote go first, in their order.
  void recover_unsent() {
    std::vector<api::v1::ServiceMessage> unsent = std::move(take_unsent().replies);
    if (unsent.empty()) return;
    log::info(kLogTarget, "Worker {} keeps {} unsent replies for the next connection", w.config().worker_id,
              unsent.size());
    auto& held = pool->held();
    held.insert(held.begin(), std::make_move_iterator(unsent.begin()), std::make_move_iterator(unsent.end()));
  }
};

// A set-up step of a connection (connecting, registering), or nothing when
// the worker is told to stop first: the step is then cancelled where it
// waits (a channel that never connects, a registration nobody answers), so a
// signal never waits for its time-out.
template <class T>
rt::Task<std::optional<T>> unless_stopped(rt::Task<T> step, ShutdownReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr both;
  try {
    auto r = co_await (std::move(step) || stop.recv());
    if (r.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  } catch (const asio::multiple_exceptions& e) {
    both = e.first_exception();  // the caller was cancelled: both sides ended so
  }
  std::rethrow_exception(both);
}

rt::Task<Status> connect_and_run(Worker w, std::shared_ptr<DispatchPool> pool, ShutdownReceiver shutdown,
                                 bool is_reconnect, std::optional<rt::Clock::time_point> disconnected_at) {
  const std::string& id = w.config().worker_id;
  WorkerState& st = w.state();

  // --- connect and register -------------------------------------------------
  std::string endpoint = w.config().resolved_coordinator_endpoint();
  const std::string quoted = redact::url(endpoint);
  progress(is_reconnect ? fmt::format("[INFO] Reconnecting to coordinator ({})...\n", quoted)
                        : fmt::format("[INFO] Connecting to coordinator ({})...\n", quoted));
  // Stopped before it registered: a clean stop, nothing to clean up.
  auto stopped_while_connecting = [&] {
    log::info(kLogTarget, "Worker {} shutting down during a connection attempt", id);
    return Status{};
  };
  auto connected = co_await unless_stopped(st.platform->connect_coordinator(endpoint), shutdown);
  if (!connected) co_return stopped_while_connecting();
  auto client = std::move(*connected);
  if (!client) co_return fail(client.error());
  bool pull = pull_mode_from_env();
  const uint32_t limit = pool->limit();
  auto registered = co_await unless_stopped(
      (*client)->create_worker_stream_with_registration(id, build_registration(w, pull, limit)), shutdown);
  if (!registered) co_return stopped_while_connecting();
  auto stream = std::move(*registered);
  if (!stream) co_return fail(stream.error());
  OutboundSender outbound = stream->outbound;
  auto inbound = std::make_shared<InboundReceiver>(std::move(stream->inbound));
  std::shared_ptr<journal::CoordinatorMarks> marks;
  if (stream->written) marks = std::make_shared<journal::CoordinatorMarks>(stream->written);

  // --- registered: start the connection's tasks ----------------------------
  progress(is_reconnect ? fmt::format("[INFO] Reconnected to coordinator ({})\n", quoted)
                        : fmt::format("[INFO] Connected to coordinator ({})\n", quoted));
  log::debug(kLogTarget, "Worker {} registered successfully", id);
  w.set_connection_state(ConnectionState::connected());
  telemetry::update_connection_state(2);
  w.write_health_marker();
  if (is_reconnect) {
    telemetry::record_reconnection_attempt(true);
    if (disconnected_at) telemetry::record_reconnection_duration(seconds_since(*disconnected_at));
  }

  if (auto l = st.dispatch_sender->lock()) **l = outbound;

  auto heartbeat = w.spawn_heartbeat_task(outbound, pool->active(), marks);
  // The execution engine's EventStream is opened beside the loop: work that
  // needs no engine never waits for its connection. The journal's work since
  // the last connection hands over to this one's.
  co_await w.end_journal_bridge();
  auto flush = w.spawn_connection_journal_tasks(outbound, marks);
  log::debug(kLogTarget, "Worker {} starting with concurrency limit: {}", id, limit);
  rt::JoinHandle<void> poll;
  if (pull) poll = w.spawn_poll_task(pool, shutdown);

  auto [events_tx, events_rx] = rt::unbounded_channel<LoopEvent>();
  Connection c{w, pool, pull, outbound, &*stream, marks};
  std::vector<rt::JoinHandle<void>> flushes;  // terminal replies waiting for their run's streamed events
  std::optional<Status> result;
  Ending ending = Ending::Lost;

  rt::JoinHandle<void> sender = rt::spawn(c.send_replies(outbound, events_tx));
  // Replies an earlier connection could not send go out first; one whose
  // run's streamed events go again (earlier streams never confirmed them)
  // follows them, as on the first connection.
  st.live->resend_unconfirmed(marks);
  while (!pool->held().empty()) {
    api::v1::ServiceMessage reply = std::move(pool->held().front());
    pool->held().pop_front();
    if (reply.has_dispatch_component_response() &&
        st.live->pending(reply.dispatch_component_response().invocation_id()) > 0) {
      flushes.push_back(rt::spawn(flush_then_reply(w, std::move(reply), events_tx, c.leaving)));
    } else {
      c.hand_over(std::move(reply));
    }
  }

  auto [credit_tx, credit_rx] = rt::channel<rt::Unit>(1);
  auto liveness = std::make_shared<Liveness>();
  auto inbound_task = rt::spawn(inbound_pump(inbound, events_tx, std::move(credit_rx), liveness));
  auto liveness_task = rt::spawn(liveness_pump(liveness, w.config().heartbeat_interval, events_tx));
  auto response_task = rt::spawn(response_pump(pool->replies(), events_tx));
  auto shutdown_task = rt::spawn(shutdown_pump(std::move(shutdown), events_tx));
  auto backlog = std::make_shared<Backlog>(w, credit_tx, st.waiting_runs,
                                           std::max<std::size_t>(kBacklogFloor, 4 * std::size_t{limit}));
  auto feeder_task = rt::spawn(dispatch_feeder(backlog, pool, events_tx, !pull));
  auto scorer_task = rt::spawn(scorer_feeder(backlog, w, pool));
  bool feeder_stopped = false;
  bool scorers_stopped = false;

  // --- main loop --------------------------------------------------------------
  while (!result) {
    auto ev = co_await events_rx.recv();
    if (!ev) {  // cannot happen while we hold a sender; treat as a lost stream
      result = fail(SdkError::Connection(fmt::format("Receive failed: {}", kStreamClosedText)));
      break;
    }
    if (auto* r = std::get_if<ResponseEvent>(&*ev)) {
      if (!r->flushed && w.wants_stream_flush(r->reply)) {
        // Its run's streamed events go first, on a task of its own: the loop
        // (cancels, other replies) never waits for an EventStream.
        std::erase_if(flushes, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
        flushes.push_back(rt::spawn(flush_then_reply(w, std::move(r->reply), events_tx, c.leaving)));
        continue;
      }
      // Flushed, or found just now to need no flush.
      c.hand_over(std::move(r->reply));
      continue;
    }
    if (std::holds_alternative<SendFailedEvent>(*ev)) {
      result = fail(reply_send_failed());
      break;
    }
    if (std::holds_alternative<ShutdownEvent>(*ev)) {
      log::info(kLogTarget, "Worker {} received shutdown signal, stopping gracefully", id);
      result = Status{};
      ending = c.ending = Ending::Stop;
      break;
    }
    if (std::holds_alternative<TickEvent>(*ev)) continue;
    if (std::holds_alternative<FeedFailedEvent>(*ev)) {
      result = fail(SdkError::Connection(fmt::format("Task dispatch failed: {}", journal::kClosedChannelText)));
      break;
    }
    if (std::holds_alternative<SilentEvent>(*ev)) {
      auto silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(w.config().heartbeat_interval) *
                       kSilentPeriods;
      log::warn(kLogTarget, "Worker {}: the coordinator has not answered for {}ms, reconnecting", id,
                silent_ms.count());
      progress("[WARN] The coordinator stopped answering. Reconnecting...\n");
      result = fail(SdkError::Connection(fmt::format("Coordinator silent for {}ms", silent_ms.count())));
      c.gone();
      break;
    }
    auto& in = std::get<InboundEvent>(*ev);
    if (!in.message) {
      log::debug(kLogTarget, "Channel closed for worker {}, will reconnect: {}", id, kStreamClosedText);
      result = fail(SdkError::Connection(fmt::format("Receive failed: {}", kStreamClosedText)));
      c.gone();
      break;
    }
    api::v1::RuntimeMessage& msg = *in.message;
    // Only dispatches wait for the pool; everything else is handled here at
    // once, so no answer to a heartbeat ever waits behind a busy pool.
    switch (msg.message_type()) {
      case api::v1::RUNTIME_MESSAGE_TYPE_CANCEL_EXECUTION:
        if (msg.has_cancel_execution()) w.cancel_invocation(msg.cancel_execution());
        break;
      case api::v1::RUNTIME_MESSAGE_TYPE_CHECKPOINT_ACK:
        log::debug(kLogTarget, "Ignoring legacy CheckpointAck on dispatch stream");
        break;
      case api::v1::RUNTIME_MESSAGE_TYPE_WORKER_REPLACED:
        log_replaced(id);
        result = Status{};
        ending = c.ending = Ending::Stop;
        break;
      case api::v1::RUNTIME_MESSAGE_TYPE_COORDINATOR_DRAINING:
        log::warn(kLogTarget, "Worker {} received COORDINATOR_DRAINING — draining local work before reconnect.", id);
        progress("[INFO] Coordinator is draining. Worker will reconnect after in-flight work completes.\n");
        result = fail(SdkError::Connection("coordinator draining"));
        ending = c.ending = Ending::Drain;
        break;
      default:
        if (msg.has_dispatch_component()) {
          const auto& d = msg.dispatch_component();
          std::string key = run_key_of(d.invocation_id());
          if (d.is_streaming()) w.streaming_dispatch_started(d);
          if (is_local_scorer(msg)) {
            // Answered by a task of its own, its reply carrying the lease.
            backlog->add_scorer(std::move(*msg.mutable_dispatch_component()), w, *pool);
            break;
          }
          if (!d.lease_id().empty()) {
            if (auto l = st.run_tracking->lock()) (**l)[d.invocation_id()] = d.lease_id();
          }
          std::string id = d.invocation_id();
          add_waiting(*st.waiting_runs, key, id);
          backlog->add(std::move(msg), id, *pool, !pull);
        } else if (msg.has_health_response()) {
          // Its arrival says the coordinator is there (see Liveness) and has
          // read what was written before the heartbeat.
          if (marks) marks->heartbeat_answered();
        } else {
          // Answers to the runtime service and the like: the handler routes
          // them at once, beside the pool, since a run may be waiting on one.
          pool->run_aside(std::move(msg));
        }
        break;
    }
    if (!result) {
      backlog->grant_credit();
    } else {
      // A drain or a replacement ends the loop, not the stream: the clean-up
      // keeps reading it (cancels, runtime-service answers) until it closes.
      credit_tx.try_send(rt::Unit{});
    }
  }

  // --- clean-up: the one path out of a registered connection ------------------
  if (poll) poll.abort();
  log::info(kLogTarget, "Worker {} shutting down task pool", id);
  // Beside the clean-up, not ahead of it: it waits for an engine connection
  // in progress (a black hole holds one for its time-out), and the runs'
  // cancels must not. Done before the connection ends.
  rt::JoinHandle<void> clearing = rt::spawn(st.clients->clear_ee_client());

  if (ending != Ending::Lost) {
    // Stop taking work, let the runs in progress finish while their replies
    // go out, then the shutdown notice, and only then close the stream. The
    // coordinator may still cancel a run meanwhile; anything else it sends is
    // dropped, and its answers keep being read so the call stays up.
    if (ending == Ending::Stop) {
      co_await stop_taking_work(*pool, *backlog, feeder_task, feeder_stopped, scorer_task, scorers_stopped);
    }
    auto tick_task = rt::spawn(tick_pump(events_tx));
    for (;;) {
      if (ending == Ending::Drain && c.stream_gone) break;  // nothing left to wait for: reconnect
      // Built-in scorers answered beside the pool count among its active ones.
      if (ending == Ending::Stop ? pool->ended() && pool->active()->load() == 0 && pool->replies().size() == 0
                                 : pool->idle() && backlog->empty()) {
        break;
      }
      auto ev = co_await events_rx.recv();
      if (!ev) break;
      if (auto* r = std::get_if<ResponseEvent>(&*ev)) {
        // As in the main loop: a flush never holds the cancels that come meanwhile.
        if (!r->flushed && w.wants_stream_flush(r->reply)) {
          std::erase_if(flushes, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
          flushes.push_back(rt::spawn(flush_then_reply(w, std::move(r->reply), events_tx, c.leaving)));
        } else {
          c.hand_over(std::move(r->reply));
        }
      } else if (std::holds_alternative<SendFailedEvent>(*ev)) {
        c.gone();
      } else if (auto* in = std::get_if<InboundEvent>(&*ev)) {
        if (!in->message) {
          c.gone();
          continue;
        }
        if (in->message->message_type() == api::v1::RUNTIME_MESSAGE_TYPE_CANCEL_EXECUTION &&
            in->message->has_cancel_execution()) {
          w.cancel_invocation(in->message->cancel_execution());
        } else if (in->message->message_type() == api::v1::RUNTIME_MESSAGE_TYPE_WORKER_REPLACED &&
                   ending == Ending::Drain) {
          // Another instance holds the worker id now: this one must not
          // register again under it. It stops: every run finishes first.
          log_replaced(id);
          result = Status{};
          ending = c.ending = Ending::Stop;
          co_await stop_taking_work(*pool, *backlog, feeder_task, feeder_stopped, scorer_task, scorers_stopped);
        } else if (in->message->has_health_response()) {
          if (marks) marks->heartbeat_answered();
        } else if (in->message->has_dispatch_component()) {
          log_dropped_dispatch(in->message->dispatch_component().invocation_id(),
                               ending == Ending::Stop ? "the worker is stopping" : "the coordinator is draining");
        } else if (in->message->has_runtime_service_response()) {
          pool->run_aside(std::move(*in->message));  // a finishing run may be waiting for it
        }
        credit_tx.try_send(rt::Unit{});
      } else if (std::holds_alternative<SilentEvent>(*ev)) {
        c.gone();
      } else if (std::holds_alternative<ShutdownEvent>(*ev) && ending == Ending::Drain) {
        // Stopping while draining: no new work after all, every run finishes.
        log::info(kLogTarget, "Worker {} received shutdown signal, stopping gracefully", id);
        ending = c.ending = Ending::Stop;
        co_await stop_taking_work(*pool, *backlog, feeder_task, feeder_stopped, scorer_task, scorers_stopped);
      }
    }
    co_await stop(tick_task);
  }
  // Dispatches still waiting for the pool are not run: the coordinator sends
  // them again to the connection that follows.
  co_await stop_once(feeder_task, feeder_stopped);
  backlog->drop_all(ending == Ending::Stop ? "the worker is stopping" : "the coordinator connection was lost");
  co_await stop_once(scorer_task, scorers_stopped);
  backlog->drop_scorers(ending == Ending::Stop ? "the worker is stopping" : "the coordinator connection was lost");
  co_await stop(inbound_task);
  co_await stop(liveness_task);
  co_await stop(shutdown_task);
  // Every reply the pump took is now in the event queue, or with a flush
  // that puts it there (bounded): send (or keep) them in order.
  co_await stop(response_task);
  // What the coordinator still sends once the pump is stopped: a cancel is
  // acted on, an answer confirms, a dispatch is not run (the coordinator
  // sends it again to the connection that follows), a replacement is noted.
  auto replaced = std::make_shared<std::atomic<bool>>(false);
  auto left_why = [&]() -> std::string_view {
    return ending == Ending::Stop    ? "the worker is stopping"
           : ending == Ending::Drain ? "the coordinator is draining"
                                     : "the coordinator connection was lost";
  };
  auto read_left = [&](std::string_view why) {
    while (auto m = inbound->try_recv()) {
      if (!*m) {
        // The call is over (a reset, an error, an end before the worker's
        // half-close) and every answer it carried is read: it takes and
        // confirms nothing more, and what the delivery let go unconfirmed on
        // it is named now, not once the runs a stop waits for have finished.
        c.stream_gone = true;
        if (marks) marks->ended();
        break;
      }
      if ((**m).has_dispatch_component()) {
        log_dropped_dispatch((**m).dispatch_component().invocation_id(), why);
      } else if ((**m).has_health_response()) {
        if (marks) marks->heartbeat_answered();
      } else if ((**m).has_cancel_execution()) {
        w.cancel_invocation((**m).cancel_execution());  // its run goes on otherwise
      } else if ((**m).message_type() == api::v1::RUNTIME_MESSAGE_TYPE_WORKER_REPLACED) {
        replaced->store(true);
      }
    }
  };
  c.leaving->store(true);
  // A reply still to follow its run's streamed events gets a flush of its
  // own (bounded) like the rest, before the stream's end: rounds until no
  // flush is left to wait for. Meanwhile the coordinator's cancels are acted
  // on: a flush waits for an engine, the runs it holds up must not. A reply
  // the loop above left queued (it ended as the last runs replied) has its
  // flush started at the next look, beside those in flight, not after them:
  // each would otherwise add its whole bound to the stop.
  auto take_left_events = [&] {
    while (auto ev = events_rx.try_recv()) {
      if (!*ev) break;
      if (auto* r = std::get_if<ResponseEvent>(&**ev)) {
        if (!r->flushed && w.wants_stream_flush(r->reply)) {
          flushes.push_back(rt::spawn(flush_then_reply(w, std::move(r->reply), events_tx, c.leaving)));
        } else {
          c.hand_over(std::move(r->reply));
        }
      } else if (std::holds_alternative<SendFailedEvent>(**ev)) {
        c.gone();
      } else if (auto* in = std::get_if<InboundEvent>(&**ev); in && in->message) {
        if (in->message->has_dispatch_component()) {
          log_dropped_dispatch(in->message->dispatch_component().invocation_id(),
                               ending == Ending::Stop ? "the worker is stopping" : "the coordinator connection was lost");
        } else if (in->message->has_health_response() && marks) {
          marks->heartbeat_answered();  // it confirms what the coordinator read before its heartbeat
        } else if (in->message->has_cancel_execution()) {
          w.cancel_invocation(in->message->cancel_execution());
        }
      }
    }
  };
  for (;;) {
    take_left_events();
    while (std::any_of(flushes.begin(), flushes.end(), [](const rt::JoinHandle<void>& f) { return !f.is_finished(); })) {
      read_left(left_why());
      take_left_events();
      co_await rt::sleep_for(kLeftLook);
    }
    for (auto& f : flushes) co_await f.join();
    flushes.clear();
    take_left_events();
    if (flushes.empty()) break;
  }
  // Once the stream is found gone (here, or while the engine client clears):
  // settled at once, not after the settling of the runs' events.
  bool gone_settled = false;
  auto settle_gone = [&]() -> rt::Task<void> {
    if (!c.stream_gone || std::exchange(gone_settled, true)) co_return;
    // Dispatches the stream had read that nobody took are not run either;
    // the answers to heartbeats it had read still confirm what the
    // coordinator read before them (else those replies and events would go
    // again on the next connection).
    read_left("the coordinator connection was lost");
    // End the call for good (a silent peer would keep it open): the sender's
    // replies come back to be kept (or named at a stop), then what the
    // stream's writer never took.
    if (ending != Ending::Stop) ending = c.ending = Ending::Lost;
    if (stream->cancel) stream->cancel();
    co_await c.finish_sending(sender, rt::Clock::now());
    // The call is over and its inbound read: nothing more is confirmed, and
    // what the delivery let go unconfirmed is named now, not at the end.
    if (marks) marks->ended();
    if (ending == Ending::Stop) {
      c.drop_unsent();
    } else {
      c.recover_unsent();
    }
  };
  co_await settle_gone();

  while (!clearing.is_finished()) {
    read_left(left_why());
    co_await rt::sleep_for(kLeftLook);
  }
  co_await clearing.join();
  // The reply sender may have found the stream gone after the flushes.
  read_left(left_why());
  co_await settle_gone();

  if (ending != Ending::Lost) {
    // A graceful end: what the runs streamed reaches the execution engine (or
    // the coordinator stream) before the connection closes; at a stop, by the
    // engine even when the coordinator stream is gone. What is left is named
    // at the worker's end. The coordinator's cancels and answers are read
    // meanwhile, and a stream that ends is seen as it ends.
    auto settling = rt::spawn(journal::settle_stream_events(w.journal_state(), kStopStreamLimit));
    rt::AbortOnUnwind stop_settling(settling);
    while (!settling.is_finished()) {
      read_left(left_why());
      co_await rt::sleep_for(kLeftLook);
    }
    co_await settling.join();
    co_await settle_gone();
  }

  w.remove_health_marker();
  // The notice is the stream's last message: no heartbeat and no streamed
  // event follows it.
  co_await stop(heartbeat);
  co_await stop(flush);
  rt::JoinHandle<void> discard_task;
  if (c.stream_gone) {
    // A dead stream takes nothing and a silent one would hold us: no notice.
    log_notice_sent(w, false);
  } else {
    discard_task = rt::spawn(discard_inbound(inbound, marks, replaced));
    c.hand_over_notice();
  }

  // Close the request side: once the last sender of this stream is gone (the
  // reply sender's goes with the notice) its writer ends the requests, and
  // the coordinator ends the call.
  if (auto l = st.dispatch_sender->lock()) {
    if (**l && (**l)->same_channel(outbound)) **l = std::nullopt;
  }
  // The reader stays on, detached, until the coordinator ends the call.
  { auto released = std::move(outbound); }
  { auto released = std::move(c.outbound); }
  { auto released = std::move(stream->outbound); }
  const auto deadline = rt::Clock::now() + kStopWriteLimit;
  if (discard_task && stream->written) {
    // A graceful end: the process may exit next, and the stream's writer
    // holds what was handed to it. Wait (bounded) until it has written every
    // reply, streamed event and the notice, in their order, and half-closed,
    // and the coordinator ended the call: written is not yet read (the
    // transport buffers megabytes), and only the end of the call says the
    // coordinator has it all. After a drain the next connection sends again
    // what this one did not confirm, so it waits less for the end. Whatever
    // did not go is named.
    const bool all_written = co_await stream->written->wait_closed(deadline);
    bool ended = false;
    if (all_written) {
      auto left = deadline - rt::Clock::now();
      if (ending != Ending::Stop) left = std::min<rt::Clock::duration>(left, kDrainEndLimit);
      ended = left > rt::Clock::duration::zero() && (co_await rt::timeout(left, discard_task.join())).has_value();
    }
    // Only the call's own clean status after the half-close says the
    // coordinator read it all: a reset, a cancel or an error status ends the
    // inbound side too and confirms nothing.
    const bool clean = ended && (!stream->ended_cleanly || stream->ended_cleanly->load(std::memory_order_acquire));
    if (clean) {
      if (marks) marks->ended_cleanly();
    } else if (ended) {
      log::warn(kLogTarget,
                "The coordinator stream ended without a clean end after the worker's half-close; what it did not "
                "confirm {}",
                ending == Ending::Stop ? "is named" : "goes again on the next connection");
    } else {
      if (ending == Ending::Stop) {
        log::warn(kLogTarget,
                  "The coordinator stream did not {} within {}ms of the worker's end; it is ended now",
                  all_written ? "end after reading what was written" : "write everything", kStopWriteLimit.count());
      }
      if (stream->cancel) stream->cancel();
      // The writer closes the queue as it stops; the sender's replies come
      // back, and what the writer never took is named (or kept).
      co_await c.finish_sending(sender, rt::Clock::now() + std::chrono::seconds(1));
      (void)co_await stream->written->wait_closed(rt::Clock::now() + std::chrono::seconds(1));
      if (ending == Ending::Stop) {
        c.drop_unsent();
      } else {
        c.recover_unsent();
      }
    }
  }
  co_await c.finish_sending(sender, deadline);
  if (marks && !marks->confirmed().closed()) marks->ended();
  if (marks) c.settle_unconfirmed(ending);
  { auto detached = std::move(discard_task); }
  if (replaced->load() && ending != Ending::Stop) {
    // Replaced as the drained connection closed: no reconnect under that id.
    log_replaced(id);
    result = Status{};
  }
  if (ending == Ending::Stop) {
    if (std::size_t left = scorer_checkpoints_pending(); left > 0) {
      log::warn(kLogTarget, "Worker {} stops with {} built-in scorers' checkpoints not yet acknowledged", id, left);
    }
    scorer_checkpoint_outage_at_stop();
    // Runs that go on past a lost or drained connection keep their leases
    // and streaming flags for the connection that sends their replies.
    if (auto l = st.streaming_runs->lock()) (**l).clear();
    if (auto l = st.streaming_attempts->lock()) (**l).clear();
    if (auto l = st.run_tracking->lock()) (**l).clear();
  }
  co_return std::move(*result);
}

}  // namespace

rt::Task<Status> Worker::try_connect_and_run(std::shared_ptr<DispatchPool> pool, ShutdownReceiver shutdown,
                                             bool is_reconnect,
                                             std::optional<rt::Clock::time_point> disconnected_at) const {
  return connect_and_run(*this, std::move(pool), std::move(shutdown), is_reconnect, disconnected_at);
}

rt::Task<void> Worker::send_shutdown_message(const OutboundSender& dispatch) const {
  return send_shutdown_notice(*this, dispatch);
}

}  // namespace kavro::worker
