// The process-wide completion queue and its driven thread
// (completion_queue.h): the driver that polls gRPC between runtime work.
#include "client/completion_queue.h"

#include <absl/synchronization/mutex.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "runtime/driven.h"
#include "runtime/fork.h"
#include "runtime/runtime.h"

namespace kavro::client {

namespace {

// An alarm already due: its completion is what wakes the queue's thread.
class WakeUp final : public CompletionTag {
 public:
  explicit WakeUp(std::atomic<bool>& armed) : armed_(armed) {}
  void arm(grpc::CompletionQueue* queue) { alarm_.Set(queue, gpr_inf_past(GPR_CLOCK_MONOTONIC), tag_for(this)); }
  void complete(bool) override {
    armed_.store(false, std::memory_order_release);
    delete this;
  }

 private:
  std::atomic<bool>& armed_;
  grpc::Alarm alarm_;
};

gpr_timespec gpr_deadline(rt::Clock::time_point deadline) {
  if (deadline == rt::Clock::time_point::max()) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  const auto now = rt::Clock::now();
  if (deadline <= now) return gpr_inf_past(GPR_CLOCK_MONOTONIC);  // also time_point::min(), unsubtracted
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(left, GPR_TIMESPAN));
}

// Counted by the thread that handles the queue's completions (the driven
// thread, or its stand-in while it blocks in place; never two at once).
std::atomic<uint64_t> g_batch{0};

// The queue's thread is a runtime thread that waits in the queue. It lends
// its context while it waits: the queue and the calls' operations may be
// started from any thread, so another thread may run the context's tasks
// meanwhile (rt::run_continuations_here); completions still come out here.
class QueueDriver final : public rt::Driver {
 public:
  explicit QueueDriver(grpc::CompletionQueue* queue) : queue_(queue) {}

  // Takes at most one completion off the queue; handle() runs it.
  void wait_until(rt::Clock::time_point deadline) override {
    void* tag = nullptr;
    bool ok = false;
    if (queue_->AsyncNext(&tag, &ok, gpr_deadline(deadline)) == grpc::CompletionQueue::GOT_EVENT) {
      taken_ = Taken{tag, ok};
    }
  }

  // The completion the wait took, and whatever else is ready, in one round.
  bool handle() override {
    constexpr int kBatch = 64;
    if (!taken_) return false;
    auto [tag, ok] = *taken_;
    taken_.reset();
    g_batch.fetch_add(1, std::memory_order_relaxed);
    complete(tag, ok);
    for (int i = 1; i < kBatch; ++i) {
      if (queue_->AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC)) != grpc::CompletionQueue::GOT_EVENT) break;
      complete(tag, ok);
    }
    return true;
  }

  bool lends() const override { return true; }

  void wake() override {
    // One alarm at a time is enough: until it fires, the thread is bound to wake.
    if (armed_.exchange(true, std::memory_order_acq_rel)) return;
    (new WakeUp(armed_))->arm(queue_);
  }

 private:
  static void complete(void* tag, bool ok) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(tag);  // pairs with the release in tag_for
#endif
    static_cast<CompletionTag*>(tag)->complete(ok);
  }

  struct Taken {
    void* tag;
    bool ok;
  };
  grpc::CompletionQueue* queue_;
  std::optional<Taken> taken_;  // only the thread waiting in the queue touches it
  std::atomic<bool> armed_{false};
};

struct Queue {
  grpc::CompletionQueue* queue;
  rt::Executor executor;
};

const Queue& the_queue() {
  // Never destroyed: operations may still be in flight while static
  // destructors run, and a queue must be drained before it is destroyed.
  static const Queue* q = [] {
    rt::note_grpc_started();
    // The system's gRPC locks through the system's Abseil, built with its
    // debug checks: every lock taken records the lock order in a graph under
    // one process-wide spinlock (1.5% of a dispatch's CPU at one in flight,
    // more with several threads locking), and two locks once taken in both
    // orders abort the process. That checking is for gRPC's own tests; the
    // mode is process-wide and read at each lock, so from here on it is off.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    auto* queue = new grpc::CompletionQueue();
    auto driver = std::make_shared<QueueDriver>(queue);
    auto* q = new Queue{queue, rt::start_driven_thread(std::move(driver), "kavro-grpc")};
    rt::note_grpc_poller_running();
    return q;
  }();
  return *q;
}

}  // namespace

namespace {

// The fence's alarm; deletes itself once it came out of the queue, whether
// or not anyone still waits for it.
class Fence final : public CompletionTag {
 public:
  explicit Fence(rt::OneShotSender<rt::Unit> done) : done_(std::move(done)) {}
  void arm(grpc::CompletionQueue* queue) {
    alarm_.Set(queue, gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(1, GPR_TIMESPAN)),
               tag_for(this));
  }
  void complete(bool) override {
    done_.send(rt::Unit{});
    delete this;
  }

 private:
  rt::OneShotSender<rt::Unit> done_;
  grpc::Alarm alarm_;
};

}  // namespace

rt::Task<bool> completion_fence(rt::Clock::duration bound) {
  auto [tx, rx] = rt::oneshot<rt::Unit>();
  (new Fence(std::move(tx)))->arm(the_queue().queue);
  co_return (co_await rt::timeout(bound, rx.wait())).has_value();
}

grpc::CompletionQueue* completion_queue() { return the_queue().queue; }

rt::Executor completion_executor() { return the_queue().executor; }

uint64_t completion_batch() { return g_batch.load(std::memory_order_relaxed); }

}  // namespace kavro::client
