// The dispatch pool (pool.h): its handler tasks, per-run cancel signals and
// closing; Worker::cancel_invocation.
#include "worker/pool.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <tuple>

#include "log/log.h"

namespace kavro::worker {

std::optional<std::string> dispatch_run_key(const api::v1::RuntimeMessage& message) {
  if (!message.has_dispatch_component()) return std::nullopt;
  return run_key_of(message.dispatch_component().invocation_id());
}

void log_dropped_dispatch(std::string_view invocation_id, std::string_view why) {
  log::warn(kLogTarget, "Dropped dispatch of invocation {}: {}", invocation_id, why);
}

void add_waiting(WaitingRuns& runs, const std::string& key, const std::string& invocation_id) {
  if (auto l = runs.lock()) (**l)[key].push_back(WaitingDispatch{invocation_id});
}

namespace {

// Removes one waiting dispatch of `invocation_id` (the earliest or the
// latest); whether a cancel had reached it, nothing when none is waiting.
std::optional<bool> take_waiting(WaitingRuns& runs, const std::string& key, const std::string& invocation_id,
                                 bool earliest) {
  auto l = runs.lock();
  if (!l) return std::nullopt;
  auto it = (**l).find(key);
  if (it == (**l).end()) return std::nullopt;
  std::vector<WaitingDispatch>& queued = it->second;
  auto same = [&](const WaitingDispatch& d) { return d.invocation_id == invocation_id; };
  auto at = queued.end();
  if (earliest) {
    at = std::find_if(queued.begin(), queued.end(), same);
  } else if (auto r = std::find_if(queued.rbegin(), queued.rend(), same); r != queued.rend()) {
    at = std::prev(r.base());
  }
  if (at == queued.end()) return std::nullopt;
  const bool cancelled = at->cancelled;
  queued.erase(at);
  if (queued.empty()) (**l).erase(it);
  return cancelled;
}

}  // namespace

void forget_waiting(WaitingRuns& runs, const std::string& key, const std::string& invocation_id) {
  (void)take_waiting(runs, key, invocation_id, false);
}

bool start_waiting(WaitingRuns& runs, const std::string& key, const std::string& invocation_id) {
  // Not counted (a broken registry): it starts.
  return !take_waiting(runs, key, invocation_id, true).value_or(false);
}

bool cancel_waiting(WaitingRuns& runs, const std::string& key) {
  auto l = runs.lock();
  if (!l) return false;
  auto it = (**l).find(key);
  if (it == (**l).end()) return false;
  for (WaitingDispatch& d : it->second) d.cancelled = true;
  return true;
}

bool DispatchCancel::set_stopper(std::shared_ptr<Stopper> stop) {
  std::lock_guard g(m_);
  if (requested_) return false;
  stop_ = std::move(stop);
  return true;
}

bool DispatchCancel::request() {
  std::shared_ptr<Stopper> stop;
  {
    std::lock_guard g(m_);
    if (requested_) return true;  // a second signal cannot happen: the sender is used once
    requested_ = true;
    stop = std::move(stop_);
  }
  if (!stop) return false;
  stop->stop();
  return true;
}

bool DispatchCancel::requested() const {
  std::lock_guard g(m_);
  return requested_;
}

void DispatchCancel::note_platform_cancel() { platform_cancel_.store(true); }

bool DispatchCancel::platform_cancelled() const { return platform_cancel_.load() || requested(); }

rt::Task<DispatchOutcome> dispatch_with_cancel(rt::Task<HandlerOutcome> handler,
                                               rt::OneShotReceiver<rt::Unit> cancel, DispatchCancelRef control,
                                               bool alone) {
  // The handler runs as a task of its own (on this thread) that a signal
  // stops; nothing else waits beside it, so a dispatch that ends normally
  // costs no second task and no unwinding. Alone, it starts from the
  // thread's ready list: a handler that hands its work to another thread (a
  // Python loop) gets it there before this thread goes on with the earlier
  // run's reply and the next inbound message. With others in progress the
  // starts of a burst go out together after it, so the loop takes them in
  // one wake-up.
  auto task = alone ? rt::spawn_soon(std::move(handler)) : rt::spawn(std::move(handler));
  cancel.on_complete([task, control](std::optional<rt::Unit> signal) {
    if (!signal) return;  // a sender dropped without a signal leaves the handler be
    // A handler with a stopper ends its work itself and its task then ends:
    // the slot stays taken until then. Any other is dropped here.
    if (!control->request()) task.abort();
  });
  // Aborting this task drops the handler with it.
  rt::AbortOnUnwind unwind(task);
  auto outcome = co_await task.join();
  // Whatever a cancelled handler still returned goes nowhere.
  if (control->requested()) co_return DispatchOutcome(Cancelled{});
  if (outcome) co_return DispatchOutcome(std::move(*outcome));
  co_return DispatchOutcome(HandlerOutcome(std::unexpected(SdkError::Internal("the handler's task failed"))));
}

namespace {

// Takes the dispatch's own signal out of the registry (the run's others stay).
void unregister_in_flight(InFlight& in_flight, const std::string& key, const void* owner) {
  auto l = in_flight.lock();
  if (!l) return;
  auto [from, to] = (**l).equal_range(key);
  for (auto it = from; it != to; ++it) {
    if (it->second.owner == owner) {
      (**l).erase(it);
      return;
    }
  }
}

}  // namespace

// The pool's tasks. A task counts as idle from the top of its loop until it
// has taken a dispatch; the one that takes the last idle count makes the
// next task, so while the pool is below its limit one task always waits for
// the next dispatch. Tasks are never let go before the pool ends: the crew
// keeps the most that ever ran at once.
struct PoolCrew : std::enable_shared_from_this<PoolCrew> {
  std::string worker_id;
  uint32_t limit = 1;
  rt::Receiver<api::v1::RuntimeMessage> queue{nullptr};
  ActiveCounter active;
  ResponseSender responses{nullptr};
  std::shared_ptr<InFlight> in_flight;
  MessageHandler handler;
  std::shared_ptr<WaitingRuns> waiting;
  std::shared_ptr<Refill> refill;
  std::atomic<std::size_t> idle{0};

  std::mutex m;  // guards tasks and aborted
  std::vector<rt::JoinHandle<void>> tasks;
  bool aborted = false;

  // One more task, unless the limit is reached or the pool aborted.
  void grow() {
    std::lock_guard g(m);
    if (aborted || tasks.size() >= limit) return;
    idle.fetch_add(1);  // counted before it starts: no second task is made for the same gap
    tasks.push_back(rt::spawn(worker_pool_task(fmt::format("{}-{}", worker_id, tasks.size()), queue, active,
                                               responses, in_flight, handler, waiting, refill, shared_from_this())));
  }
  std::vector<rt::JoinHandle<void>> snapshot() {
    std::lock_guard g(m);
    return tasks;
  }
};

rt::Task<void> worker_pool_task(std::string name, rt::Receiver<api::v1::RuntimeMessage> queue, ActiveCounter active,
                                ResponseSender responses, std::shared_ptr<InFlight> in_flight,
                                MessageHandler handler, std::shared_ptr<WaitingRuns> waiting,
                                std::shared_ptr<Refill> refill, std::shared_ptr<PoolCrew> crew) {
  // Idle from the top of the loop (the crew counted this task idle as it made it).
  bool counted_idle = true;
  for (;;) {
    if (crew && !std::exchange(counted_idle, true)) crew->idle.fetch_add(1);
    // A dispatch already waiting is taken without a hand-off (which would let
    // every other task of the thread go first).
    std::optional<std::optional<api::v1::RuntimeMessage>> next = queue.try_recv();
    if (!next) next = co_await queue.recv();
    if (!*next) co_return;
    counted_idle = false;
    if (crew && crew->idle.fetch_sub(1) == 1) crew->grow();
    if (refill && refill->wanted.load(std::memory_order_relaxed) && queue.size() <= refill->low_water &&
        refill->wanted.exchange(false)) {
      refill->room.try_send(rt::Unit{});
    }
    api::v1::RuntimeMessage message = std::move(**next);
    std::optional<std::string> key = dispatch_run_key(message);
    // A run may outlive its connection and the coordinator may send the same
    // invocation again under a new lease: each attempt's reply keeps its own.
    std::string lease = message.has_dispatch_component() ? message.dispatch_component().lease_id() : std::string();
    const bool alone = active->fetch_add(1) == 0;
    // Its reply may come back on the handler's own thread (a Python loop),
    // which carries it on only when no other dispatch overlaps it.
    rt::CarriedWork carried;

    // The attempt, for the end of it (the message goes to the handler). Only
    // one with a lease or a streaming flag leaves state behind to end.
    std::string invocation_id;
    const bool leaves_state =
        key && (!lease.empty() || message.dispatch_component().is_streaming());
    if (leaves_state) invocation_id = message.dispatch_component().invocation_id();
    // Forwarding a terminal reply ends its attempt; every other ending sends
    // the notice, behind the replies the handler sent itself.
    auto end_attempt = [&] {
      if (leaves_state) (void)responses.try_send(attempt_end_notice(invocation_id, lease));
    };

    DispatchOutcome outcome;
    if (key) {
      auto [tx, rx] = rt::oneshot<rt::Unit>();
      auto control = std::make_shared<DispatchCancel>();
      std::optional<rt::OneShotSender<rt::Unit>> kept;  // uncancellable when the registry is broken
      if (auto l = in_flight->lock()) {
        (**l).emplace(*key, InFlightDispatch{control.get(), std::move(tx)});
      } else {
        kept.emplace(std::move(tx));
      }
      // Registered as running before it leaves the waiting ones: a cancel
      // meanwhile finds it in one of the two.
      if (waiting && !start_waiting(*waiting, *key, message.dispatch_component().invocation_id())) {
        unregister_in_flight(*in_flight, *key, control.get());
        log::debug(kLogTarget, "Worker {} invocation cancelled before it started", name);
        end_attempt();
        active->fetch_sub(1);
        continue;
      }
      outcome = co_await dispatch_with_cancel(handler(std::move(message), responses, control), std::move(rx), control,
                                              alone);
      kept.reset();
      unregister_in_flight(*in_flight, *key, control.get());
    } else {
      outcome = DispatchOutcome(co_await handler(std::move(message), responses, nullptr));
    }

    bool forwarded_end = false;  // its terminal reply ends the attempt when it is forwarded
    if (std::holds_alternative<Cancelled>(outcome)) {
      log::debug(kLogTarget, "Worker {} invocation cancelled by request", name);
    } else {
      auto& result = std::get<HandlerOutcome>(outcome);
      if (!result) {
        log::error(kLogTarget, "Worker {} handler error: {}", name, result.error().to_string());
      } else if (*result) {
        const bool own_reply = (**result).has_dispatch_component_response();
        if (own_reply) {
          auto* r = (**result).mutable_dispatch_component_response();
          if (!lease.empty() && r->lease_id().empty()) r->set_lease_id(lease);
          forwarded_end = leaves_state && r->invocation_id() == invocation_id && r->lease_id() == lease &&
                          is_terminal_event_type(r->event_type());
        }
        // Unbounded: only a closed channel refuses, and nothing waits for room.
        if (!responses.try_send(std::move(**result))) {
          log::error(kLogTarget, "Worker {} failed to send response: {}", name, journal::kClosedChannelText);
          active->fetch_sub(1);
          co_return;
        }
      }
    }
    if (!forwarded_end) end_attempt();
    active->fetch_sub(1);
  }
}

DispatchPool::DispatchPool(const std::string& worker_id, uint32_t limit, MessageHandler handler,
                           std::shared_ptr<InFlight> in_flight, std::shared_ptr<WaitingRuns> waiting)
    : limit_(limit), queue_tx_(nullptr), queue_rx_(nullptr), resp_tx_(nullptr), resp_rx_(nullptr),
      active_(std::make_shared<std::atomic<std::size_t>>(0)), handler_(handler), waiting_(std::move(waiting)),
      refill_(std::make_shared<Refill>()), room_rx_(nullptr) {
  std::tie(queue_tx_, queue_rx_) = rt::channel<api::v1::RuntimeMessage>(static_cast<std::size_t>(limit) * 2);
  refill_->low_water = limit;
  std::tie(refill_->room, room_rx_) = rt::channel<rt::Unit>(1);
  std::tie(resp_tx_, resp_rx_) = rt::unbounded_channel<api::v1::ServiceMessage>();
  crew_ = std::make_shared<PoolCrew>();
  crew_->worker_id = worker_id;
  crew_->limit = limit;
  crew_->queue = queue_rx_;
  crew_->active = active_;
  crew_->responses = resp_tx_;
  crew_->in_flight = std::move(in_flight);
  crew_->handler = handler;
  crew_->waiting = waiting_;
  crew_->refill = refill_;
  crew_->grow();
}

DispatchPool::~DispatchPool() { abort(); }

namespace {
rt::Task<void> run_aside_task(MessageHandler handler, api::v1::RuntimeMessage message, ResponseSender responses) {
  auto outcome = co_await handler(std::move(message), responses, nullptr);
  if (!outcome) {
    log::error(kLogTarget, "Handler error: {}", outcome.error().to_string());
  } else if (*outcome) {
    (void)responses.try_send(std::move(**outcome));
  }
}
}  // namespace

void DispatchPool::run_aside(api::v1::RuntimeMessage message) const {
  rt::spawn(run_aside_task(handler_, std::move(message), resp_tx_));
}

rt::Task<bool> DispatchPool::submit(api::v1::RuntimeMessage message) { return queue_tx_.send(std::move(message)); }

rt::Task<void> DispatchPool::room() {
  refill_->wanted.store(true);
  // A task may have taken the queue down to half before it saw the flag.
  if (queue_rx_.size() <= refill_->low_water || queue_tx_.is_closed()) co_return;
  (void)co_await room_rx_.recv();
}

bool DispatchPool::idle() const {
  return active_->load() == 0 && queue_rx_.size() == 0 && resp_rx_.size() == 0;
}

bool DispatchPool::ended() const {
  for (const auto& t : crew_->snapshot()) {
    if (!t.is_finished()) return false;
  }
  return true;
}

rt::Task<void> DispatchPool::close() {
  close_queue();
  // A task taking one of the last dispatches may still add one: joined too.
  for (std::size_t joined = 0;;) {
    std::vector<rt::JoinHandle<void>> tasks = crew_->snapshot();
    if (joined == tasks.size()) break;
    for (; joined < tasks.size(); ++joined) co_await tasks[joined].join();
  }
}

void DispatchPool::abort() {
  queue_rx_.close();
  refill_->room.try_send(rt::Unit{});
  std::vector<rt::JoinHandle<void>> tasks;
  {
    std::lock_guard g(crew_->m);
    crew_->aborted = true;
    tasks = crew_->tasks;
  }
  for (auto& t : tasks) t.abort();
  while (auto m = queue_rx_.try_recv()) {
    if (!*m) break;
    if (auto key = dispatch_run_key(**m); key && waiting_) {
      forget_waiting(*waiting_, *key, (**m).dispatch_component().invocation_id());
    }
  }
}

void Worker::cancel_invocation(const api::v1::CancelExecutionRequest& request) const {
  const std::string& invocation_id = request.invocation_id();
  std::string key = run_key_of(invocation_id);
  // Whatever the hook does, a dispatch of the run that has not started never
  // will: a hook finds no work of it to stop.
  if (cancel_waiting(*s_->waiting_runs, key)) {
    log::info(kLogTarget, "Worker {} cancels the waiting dispatches of {}", config_.worker_id, key);
  }
  // The run's invocations in progress learn, before a hook can stop them,
  // that their end by cancellation is the platform's doing.
  if (auto l = s_->in_flight->lock()) {
    auto [from, to] = (**l).equal_range(key);
    for (auto it = from; it != to; ++it) {
      if (it->second.owner) it->second.owner->note_platform_cancel();
    }
  }
  bool hooked = false;
  if (auto l = s_->cancel_hook.lock()) {
    if (**l) hooked = (***l)(key);
  }
  if (hooked) {
    log::info(kLogTarget, "Worker {} cancel hook invoked for {}", config_.worker_id, key);
  } else {
    // Every running invocation of the run: its steps and attempts each hold a signal.
    std::vector<rt::OneShotSender<rt::Unit>> signals;
    if (auto l = s_->in_flight->lock()) {
      auto [from, to] = (**l).equal_range(key);
      for (auto it = from; it != to; ++it) signals.push_back(std::move(it->second.signal));
      (**l).erase(from, to);
    }
    if (!signals.empty()) {
      for (auto& signal : signals) signal.send(rt::Unit{});
      log::info(kLogTarget, "Worker {} soft-cancelling invocation {}", config_.worker_id, key);
    } else {
      log::debug(kLogTarget, "Worker {} CancelExecution for {} — no in-flight invocation", config_.worker_id, key);
    }
  }
  cleanup_run_tracking(invocation_id);
}

}  // namespace kavro::worker
