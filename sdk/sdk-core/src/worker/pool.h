// The dispatch pool: up to the concurrency limit of tasks taking messages
// from one bounded queue (twice the limit) and running each through the
// message handler. Tasks are made as dispatches need them: one to begin
// with, and another whenever a task takes a dispatch while none other waits
// for one, so a large limit costs nothing until runs use it. A dispatch registers a one-shot cancel signal of its own under its
// run key for as long as its handler runs (a cancel of the run signals all); a signal stops the handler (see DispatchCancel)
// and no reply is sent. The active-invocation counter counts messages taken and not yet
// finished. A dispatch that ends without a terminal reply of its own to
// forward (it raised, was cancelled, returned nothing) puts an end notice
// (attempt_end_notice) on the response channel behind whatever it sent: its
// forwarding ends the attempt, after the replies it sent were forwarded.
//
// A dispatch is counted among the waiting runs (WaitingRuns) from the moment
// the connection accepts it until a pool task takes it; a cancel for its run
// key in that time makes the pool task skip it, so it never starts.
//
// The pool belongs to a run of the worker, not to one connection: its tasks,
// queue, response channel and counter outlive every connection. A connection
// that is lost therefore waits for no handler; the runs go on, and the replies
// they finish meanwhile wait in the response channel (or among the held
// replies) for the next registered connection.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/v1/coordinator.pb.h"
#include "runtime/runtime.h"
#include "worker/worker.h"

namespace kavro::worker {

// The run key of a dispatch; nothing for any other message.
std::optional<std::string> dispatch_run_key(const api::v1::RuntimeMessage& message);

// A dispatch among the waiting runs: the connection (or the poll task) adds
// it as it accepts the dispatch, and whatever ends its wait (a pool task's
// take, a drop) removes it. Entries of one invocation id are alike but for
// their marks: a take removes the earliest (the queue is in arrival order), a
// drop the latest (only the dispatches queued last are ever dropped alone).
void add_waiting(WaitingRuns& runs, const std::string& key, const std::string& invocation_id);
void forget_waiting(WaitingRuns& runs, const std::string& key, const std::string& invocation_id);
// A pool task takes a dispatch: false when a cancel reached it first.
bool start_waiting(WaitingRuns& runs, const std::string& key, const std::string& invocation_id);
// Every dispatch of `key` waiting now is cancelled; true when there was one.
bool cancel_waiting(WaitingRuns& runs, const std::string& key);

// The one line a dispatch (pushed, or a claimed job) gets when it will not run.
void log_dropped_dispatch(std::string_view invocation_id, std::string_view why);

// How the pool's tasks tell the feeder, waiting for room, that the queue is
// down to half: it then fills the queue again in one go instead of waking for
// every slot a task frees.
struct Refill {
  std::size_t low_water = 0;
  std::atomic<bool> wanted{false};
  rt::Sender<rt::Unit> room{nullptr};
};

struct Cancelled {};
using DispatchOutcome = std::variant<HandlerOutcome, Cancelled>;

// Runs the handler's task until it ends, or until the cancel signal stops
// it: through `control`'s stopper when the handler installed one (the task
// then runs to its end, its outcome dropped), else by dropping the task. A
// sender that goes away without a signal leaves the handler running.
// `alone`: no other dispatch is in progress, so the worker waits on this one's
// start (it then starts from the thread's ready list, see rt::spawn_soon).
rt::Task<DispatchOutcome> dispatch_with_cancel(rt::Task<HandlerOutcome> handler, rt::OneShotReceiver<rt::Unit> cancel,
                                               DispatchCancelRef control, bool alone = false);

// The pool's tasks, grown on demand (defined in pool.cc).
struct PoolCrew;

// The body of one pool task; ends when the queue is closed and drained, or when
// a reply cannot be sent. `responses` is unbounded, as the pool's own is: a
// reply is handed over without waiting for room.
// `waiting`: the run's waiting dispatches (none: every dispatch starts).
rt::Task<void> worker_pool_task(std::string name, rt::Receiver<api::v1::RuntimeMessage> queue, ActiveCounter active,
                                ResponseSender responses, std::shared_ptr<InFlight> in_flight,
                                MessageHandler handler, std::shared_ptr<WaitingRuns> waiting = nullptr,
                                std::shared_ptr<Refill> refill = nullptr, std::shared_ptr<PoolCrew> crew = nullptr);

class DispatchPool {
 public:
  // Starts the first of at most `limit` tasks named "{worker_id}-{i}".
  DispatchPool(const std::string& worker_id, uint32_t limit, MessageHandler handler,
               std::shared_ptr<InFlight> in_flight, std::shared_ptr<WaitingRuns> waiting = nullptr);
  // Drops the handlers still running.
  ~DispatchPool();
  DispatchPool(const DispatchPool&) = delete;
  DispatchPool& operator=(const DispatchPool&) = delete;

  uint32_t limit() const { return limit_; }
  // Producers: the connection's main loop and the poll task. Waits for room;
  // false once the pool has closed.
  rt::Task<bool> submit(api::v1::RuntimeMessage message);
  // For the one producer that knows no other fills the queue meanwhile: the
  // queue has room, so try_submit() will not find it full.
  bool has_room() const { return queue_rx_.size() < std::size_t{limit_} * 2; }
  // Never waits; false (the message dropped) when the queue is full or closed.
  bool try_submit(api::v1::RuntimeMessage message) { return queue_tx_.try_send(std::move(message)); }
  bool closed() const { return queue_tx_.is_closed(); }
  // While the queue is full: returns once it is down to half, or closed (or,
  // rarely, early: look again).
  rt::Task<void> room();
  const rt::Sender<api::v1::RuntimeMessage>& queue() const { return queue_tx_; }
  // Runs the handler on a message that is not a dispatch, at once and beside
  // the pool's tasks (outside the limit): such a message (an answer a run may
  // be waiting for) must never wait behind the runs.
  void run_aside(api::v1::RuntimeMessage message) const;
  rt::Receiver<api::v1::RuntimeMessage> queue_view() const { return queue_rx_; }
  const ResponseSender& responses() const { return resp_tx_; }
  // The one consumer of the replies: the connection of the moment.
  rt::Receiver<api::v1::ServiceMessage> replies() const { return resp_rx_; }
  const ActiveCounter& active() const { return active_; }

  // Replies taken from the response channel that their connection could not
  // send; the next connection sends them first. Touched only by the run's
  // task, one connection at a time.
  std::deque<api::v1::ServiceMessage>& held() { return held_; }

  // Nothing queued, nothing running, no reply waiting in the channel.
  bool idle() const;
  // Takes no more work; the dispatches already queued still run.
  void close_queue() {
    queue_rx_.close();
    refill_->room.try_send(rt::Unit{});
  }
  // Every task has ended (only after close_queue()).
  bool ended() const;
  // close_queue(), then waits until every task has ended.
  rt::Task<void> close();
  // Drops every handler still running, at once, and the dispatches queued.
  void abort();

 private:
  uint32_t limit_;
  rt::Sender<api::v1::RuntimeMessage> queue_tx_;
  rt::Receiver<api::v1::RuntimeMessage> queue_rx_;
  ResponseSender resp_tx_;
  rt::Receiver<api::v1::ServiceMessage> resp_rx_;
  ActiveCounter active_;
  std::shared_ptr<PoolCrew> crew_;
  std::deque<api::v1::ServiceMessage> held_;
  MessageHandler handler_;
  std::shared_ptr<WaitingRuns> waiting_;
  std::shared_ptr<Refill> refill_;
  rt::Receiver<rt::Unit> room_rx_;
};

}  // namespace kavro::worker
