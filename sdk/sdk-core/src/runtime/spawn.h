// Spawning tasks, joining them, and block_on. Part of the shared async runtime (runtime/core.h).
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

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
  // Touched only on `executor`: the task has been handed to co_spawn, and its
  // cancellation has been emitted (at most once).
  bool started = false;
  bool cancel_emitted = false;
  // On `executor`: emits the cancellation once the task has started; before
  // that the start emits it (an abort may overtake a start made from the
  // ready list, see spawn_soon).
  void emit_cancel() {
    if (!started || cancel_emitted) return;
    cancel_emitted = true;
    signal.emit(asio::cancellation_type::all);
  }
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
    detail::post_to(c->executor, [c] { c->emit_cancel(); });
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

namespace detail {

// A task ready to start: `start()` (on the thread that serves the control's
// executor) hands it to co_spawn, which runs it up to its first await.
template <class T>
struct PreparedTask {
  std::shared_ptr<TaskControl> control;
  std::move_only_function<void()> start;
  JoinHandle<T> handle;
};

template <class T>
PreparedTask<T> prepare_task(Executor ex, Task<T> task) {
  auto control = std::make_shared<TaskControl>();
  control->executor = std::move(ex);
  auto [tx, rx] = oneshot<std::optional<ValueOf<T>>>();
  auto tx_ptr = std::make_shared<OneShotSender<std::optional<ValueOf<T>>>>(std::move(tx));
  auto done = [control, tx_ptr](std::exception_ptr e, auto... v) {
    control->finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const asio::system_error& se) {
        if (se.code() != asio::error::operation_aborted) log_task_failure(e);
      } catch (...) {
        log_task_failure(e);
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
  auto start = [control, task = std::move(task), done = std::move(done)]() mutable {
    control->started = true;
    asio::co_spawn(control->executor, std::move(task),
                   asio::bind_cancellation_slot(control->signal.slot(), std::move(done)));
    // An abort whose emission ran before this start left it to the start.
    if (control->abort_requested.load()) control->emit_cancel();
  };
  JoinHandle<T> handle(control, std::move(rx));
  return PreparedTask<T>{std::move(control), std::move(start), std::move(handle)};
}

}  // namespace detail

// Starts `task` on the thread that serves `ex` (a runtime thread's executor).
template <class T>
JoinHandle<T> spawn_on(Executor ex, Task<T> task) {
  auto prepared = detail::prepare_task(std::move(ex), std::move(task));
  // Started from a handler of its own: co_spawn would otherwise run the task
  // inline up to its first await when the spawner is on the same thread. An
  // abort posted later to the same thread runs after this start.
  detail::post_to(prepared.control->executor, std::move(prepared.start));
  return std::move(prepared.handle);
}

// As spawn(), but called on a runtime thread the task starts from that
// thread's ready list, with the hand-offs between its tasks, instead of behind
// the handlers already queued on the thread: a task resumed by such a
// hand-off (one taking a queued message, say) gets it started within the same
// burst. For a task that starts work others wait for (a handler on another
// thread). Never inline: the caller goes on first. From any other thread it
// is spawn().
template <class T>
JoinHandle<T> spawn_soon(Task<T> task) {
  Executor ex = executor();
  if (!detail::serves(asio::query(ex, asio::execution::context))) return spawn_on(std::move(ex), std::move(task));
  auto prepared = detail::prepare_task(std::move(ex), std::move(task));
  detail::run_soon(std::move(prepared.start));
  return std::move(prepared.handle);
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

// ---------------------------------------------------------------------------
// Blocking on the runtime from a plain thread.

// Why block_on_checked gave no value.
struct BlockOnError {
  enum class Kind {
    OnRuntimeThread,  // called on a runtime thread, which would deadlock; the task never ran
    Aborted,          // the task was dropped before it ended
    Failed,           // the task threw `failure`
  };
  Kind kind = Kind::Failed;
  std::exception_ptr failure;

  // The failure's what(), or `fallback` for one that is not a std::exception.
  std::string text(std::string_view fallback) const {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
    return std::string(fallback);
  }
};

// How often block_on_checked runs its `every_slice` hook while it waits.
inline constexpr std::chrono::milliseconds kBlockOnSlice{10};

namespace detail {
template <class T, class Out>
Task<void> run_blocked_on(Task<T> task, OneShotSender<Out> out) {
  std::exception_ptr failed;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.send(Out(Unit{}));
    } else {
      out.send(Out(co_await std::move(task)));
    }
    co_return;
  } catch (...) {
    failed = std::current_exception();
  }
  out.send(Out(std::unexpected(BlockOnError{BlockOnError::Kind::Failed, std::move(failed)})));
}
}  // namespace detail

// Runs `task` on the shared runtime and blocks the calling thread until it
// ends. With `every_slice`, that hook runs on the blocked thread about every
// kBlockOnSlice while it waits (a caller that holds a lock the runtime may
// need lets it through there). Callers above the runtime add their own
// concerns around this (the interpreter lock, their error texts); the
// waiting itself is here once.
template <class T>
std::expected<ValueOf<T>, BlockOnError> block_on_checked(Task<T> task,
                                                         const std::function<void()>& every_slice = nullptr) {
  using Out = std::expected<ValueOf<T>, BlockOnError>;
  if (Runtime::on_runtime_thread()) return std::unexpected(BlockOnError{BlockOnError::Kind::OnRuntimeThread, {}});
  auto [tx, rx] = oneshot<Out>();
  spawn(detail::run_blocked_on<T, Out>(std::move(task), std::move(tx)));
  std::optional<Out> out;
  if (!every_slice) {
    out = rx.blocking_wait();
  } else {
    for (;;) {
      if (auto done = rx.blocking_wait_for(kBlockOnSlice)) {
        out = std::move(*done);
        break;
      }
      every_slice();
    }
  }
  if (!out) return std::unexpected(BlockOnError{BlockOnError::Kind::Aborted, {}});
  return std::move(*out);
}

// The same without the reason: nullopt on a runtime thread, or when the task
// failed (the failure is logged) or was dropped.
template <class T>
std::optional<ValueOf<T>> block_on(Task<T> task) {
  auto r = block_on_checked(std::move(task));
  if (r) return std::move(*r);
  if (r.error().kind == BlockOnError::Kind::Failed) detail::log_task_failure(r.error().failure);
  return std::nullopt;
}

}  // namespace kavro::rt
