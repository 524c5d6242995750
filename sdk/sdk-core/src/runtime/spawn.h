// Spawning tasks, joining them, and block_on. Part of the shared async runtime (runtime/core.h).
#pragma once

#include "runtime/core.h"
#include "runtime/oneshot.h"

namespace kavro::rt {

// ---------------------------------------------------------------------------
// Spawn and join.
namespace detail {
struct TaskControl {
  Executor executor;                 // the task's thread (an io_context served by one thread)
  asio::cancellation_signal signal;  // touched only on `executor`
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
};
void log_task_failure(std::exception_ptr e);
// Marks the calling thread as one of the runtime's (the blocking pool's
// threads are marked by every job they run).
void mark_runtime_thread();
}  // namespace detail

// Handle of a spawned task. Copies share the task; dropping every handle
// detaches the task (it keeps running). The result can be taken once (join or
// blocking_join on one of the copies).
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::shared_ptr<detail::TaskControl> c, OneShotReceiver<std::optional<ValueOf<T>>> r)
      : control_(std::move(c)), result_(std::make_shared<OneShotReceiver<std::optional<ValueOf<T>>>>(std::move(r))) {}

  // Thread-safe. The task sees cancellation at its current or next await.
  void abort() const {
    if (!control_ || control_->abort_requested.exchange(true)) return;
    auto c = control_;
    detail::post_to(c->executor, [c] { c->signal.emit(asio::cancellation_type::all); });
  }
  bool is_finished() const { return control_ && control_->finished.load(); }
  explicit operator bool() const { return control_ != nullptr; }

  // The task's value; nullopt when it was aborted or failed with an exception.
  Task<std::optional<ValueOf<T>>> join() const {
    auto r = co_await result_->wait();
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
  std::optional<ValueOf<T>> blocking_join() const {
    auto r = result_->blocking_wait();
    if (!r) return std::nullopt;
    return std::move(*r);
  }

 private:
  std::shared_ptr<detail::TaskControl> control_;
  std::shared_ptr<OneShotReceiver<std::optional<ValueOf<T>>>> result_;
};

// Starts `task` on the thread that serves `ex` (a runtime thread's executor).
template <class T>
JoinHandle<T> spawn_on(Executor ex, Task<T> task) {
  auto control = std::make_shared<detail::TaskControl>();
  control->executor = std::move(ex);
  auto [tx, rx] = oneshot<std::optional<ValueOf<T>>>();
  auto tx_ptr = std::make_shared<OneShotSender<std::optional<ValueOf<T>>>>(std::move(tx));
  auto done = [control, tx_ptr](std::exception_ptr e, auto... v) {
    control->finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const asio::system_error& se) {
        if (se.code() != asio::error::operation_aborted) detail::log_task_failure(e);
      } catch (...) {
        detail::log_task_failure(e);
      }
      tx_ptr->send(std::nullopt);
      return;
    }
    if constexpr (sizeof...(v) == 0) {
      tx_ptr->send(std::optional<ValueOf<T>>(Unit{}));
    } else {
      tx_ptr->send(std::optional<ValueOf<T>>(std::move(v)...));
    }
  };
  // Started from a handler of its own: co_spawn would otherwise run the task
  // inline up to its first await when the spawner is on the same thread. An
  // abort posted later to the same thread runs after this start.
  detail::post_to(control->executor, [control, task = std::move(task), done = std::move(done)]() mutable {
    asio::co_spawn(control->executor, std::move(task),
                   asio::bind_cancellation_slot(control->signal.slot(), std::move(done)));
  });
  return JoinHandle<T>(control, std::move(rx));
}

// Starts `task` on the calling runtime thread, or from any other thread on
// the next runtime thread in turn.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return spawn_on(executor(), std::move(task));
}

// Aborts a task when the guard goes before the task finished: held by a task
// that awaits another, so that aborting the awaiting task (which unwinds it)
// takes the awaited one with it.
template <class T>
class AbortOnUnwind {
 public:
  explicit AbortOnUnwind(const JoinHandle<T>& handle) : handle_(handle) {}
  ~AbortOnUnwind() {
    if (!handle_.is_finished()) handle_.abort();
  }
  AbortOnUnwind(const AbortOnUnwind&) = delete;
  AbortOnUnwind& operator=(const AbortOnUnwind&) = delete;

 private:
  const JoinHandle<T>& handle_;
};

// Runs `task` on the thread that serves `ex` and waits for it; aborting the
// caller aborts it too. nullopt when it was aborted or failed.
template <class T>
Task<std::optional<ValueOf<T>>> run_on(Executor ex, Task<T> task) {
  JoinHandle<T> handle = spawn_on(std::move(ex), std::move(task));
  AbortOnUnwind unwind(handle);
  co_return co_await handle.join();
}

// Runs a task to completion from a plain thread (never from a runtime thread,
// which would deadlock: that returns nullopt at once). nullopt when the task
// failed with an exception.
template <class T>
std::optional<ValueOf<T>> block_on(Task<T> task) {
  if (Runtime::on_runtime_thread()) return std::nullopt;
  return spawn(std::move(task)).blocking_join();
}

}  // namespace kavro::rt
