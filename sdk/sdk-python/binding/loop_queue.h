// LoopQueue: work for one asyncio loop, queued from any thread without the
// GIL and run in batches on the loop's thread.
//
//   auto q = LoopQueue::create(loop);          // with the GIL, once per loop
//   q->post([state] { start_it(state); });     // any thread, GIL not needed
//
// - Posting never touches Python: the job joins a locked list and, when the
//   list was empty, one byte goes to an eventfd that the loop watches
//   (loop.add_reader). So a burst of posts costs the loop one wake-up, and a
//   runtime thread never waits for the GIL to hand work to the loop.
// - On the loop thread, with the GIL, the reader takes the whole list and runs
//   every job in the order posted, in the reader's context. A job must not
//   throw and must leave no Python exception set.
// - The reader is installed through call_soon_threadsafe, so it is added on
//   the loop's own thread; jobs posted before that wait for it. It stays as
//   long as the queue: the queue's end wakes it one last time, and it removes
//   itself from the loop, which closes the eventfd. A loop that is closed
//   drops it at once, which releases the queue's jobs unrun (each job's
//   captures decide what that means: a dropped one-shot reply reads as a
//   cancelled call), and says so through loop_gone(): a token registered
//   as the reader's argument is freed with the loop's handle of it. Jobs
//   waiting then, and any posted later, are dropped unrun the same way.
// - Jobs the loop's own thread posts while it drains the queue (run_pending,
//   or run_here around a hand-over) wake nothing: they run in the same drain,
//   after the ones before them, for up to kDrainRounds batches; what is left
//   then waits for the loop's next turn, so other callbacks are not starved.
// - A loop without add_reader (not a selector loop) gets the same batching
//   through call_soon_threadsafe instead; that path takes the GIL to post the
//   wake-up, once per batch, and drops the queued jobs when the loop refuses.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "binding/python.h"
#include "binding/shared_ref.h"

namespace kavro::binding {

class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  using Job = std::move_only_function<void()>;

  // With the GIL. nullptr with a Python exception set when nothing could be
  // set up on the loop.
  static std::shared_ptr<LoopQueue> create(PyObject* loop);
  ~LoopQueue();
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // Any thread, with or without the GIL.
  void post(Job job);
  // The loop this queue feeds (borrowed; alive as long as the queue).
  PyObject* loop() const { return loop_.get(); }
  // Any thread: true once the loop let go of the queue's reader, which a
  // closed loop does (its selector goes with everything registered there):
  // nothing posted here will ever run. Always false for a loop without
  // add_reader.
  bool loop_gone() const { return gone_->load(std::memory_order_acquire); }

  // On the loop thread with the GIL: runs every queued job. Public for the
  // reader's callback.
  void run_pending();
  // With the GIL: drops every queued job unrun (the loop is gone). Public for
  // the reader's token.
  void drop_pending();
  // On the loop thread with the GIL: runs `fn` (which may release the GIL),
  // then the jobs this thread posted meanwhile, without a wake-up.
  template <class F>
  void run_here(F&& fn) {
    LoopQueue* outer = enter_drain();
    fn();
    leave_drain(outer);
    if (outer != this) run_pending();
  }

  static constexpr int kDrainRounds = 8;

 private:
  struct Wake;  // the eventfd, shared with the loop's reader
  LoopQueue() = default;
  void wake();
  // The queue this thread drains, if any, is this one until leave_drain.
  LoopQueue* enter_drain();
  static void leave_drain(LoopQueue* outer);

  SharedRef loop_;
  SharedRef reader_;            // the loop's callable: clears the fd, runs the jobs
  std::shared_ptr<Wake> fd_;    // null on the call_soon_threadsafe path
  // Set when the loop drops the token registered beside the reader.
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex m_;                // guards jobs_ and armed_
  std::vector<Job> jobs_;
  bool armed_ = false;          // a wake-up is on its way
};

}  // namespace kavro::binding
