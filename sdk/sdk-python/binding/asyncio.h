// The asyncio bridge: a core task becomes a Python awaitable bound to the
// caller's running event loop.
//
//   return to_awaitable(client.fetch(url), [](Page p) { return to_python(p.text); },
//                       raise_as<PyExc_RuntimeError>);
//
// - The loop is asyncio.get_running_loop() of the calling thread; with no
//   running loop asyncio's RuntimeError propagates and no task is started.
// - The awaitable is a future of that loop (loop.create_future()); the task
//   runs on the shared runtime. When it ends, the thread that ends it posts
//   the outcome to the loop's LoopQueue (loop_queue.h) without taking the
//   GIL; on the loop thread, in one batch per wake-up, each outcome is
//   converted (the converter runs there, with the GIL) or becomes the
//   exception chosen for the error by `exception_for`, and the future is set
//   only if it is not done yet (it may have been cancelled meanwhile).
// - Cancelling the future aborts the task (JoinHandle::abort): its current
//   await throws operation_aborted and it unwinds. Work whose last step must
//   not happen once its caller saw the cancellation takes a gate instead
//   (to_awaitable_gated): its future's own cancel() decides, in that call.
// - Once interpreter shutdown has begun (an atexit hook, installed on first
//   use, flips the flag) runtime threads no longer take the GIL. The hook
//   waits until those already holding or waiting for it are done, so no
//   runtime thread touches the interpreter after atexit. Completions never
//   take it: an outcome whose loop no longer runs is dropped with the queue,
//   its Python references left to the release queue.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "binding/gil.h"
#include "binding/python.h"
#include "error.h"
#include "runtime/cancel_gate.h"
#include "runtime/runtime.h"

namespace kavro::binding {

class LoopQueue;

// The exception type (borrowed) for an error of type E.
template <class E>
using ExceptionFor = PyObject* (*)(const E&);

// A fixed exception type for every error of a call, e.g.
// raise_as<PyExc_RuntimeError> (CPython's exception objects are globals).
template <PyObject** Type, class E = SdkError>
PyObject* raise_as(const E&) {
  return *Type;
}

// True once interpreter shutdown began.
bool finalizing();

// What becomes of work whose caller has gone (to_awaitable_from,
// to_awaitable_gated, to_awaitable_stoppable): its loop was closed, or
// nothing but this bridge holds its future any more (dropped without being
// awaited; a task awaiting it, a gather, a variable holding it and a
// done-callback added to it all count as holders), whether its loop still
// runs, stands stopped or was dropped without being closed. Finish: it runs
// to its end and its result is dropped. Stop: its stop is requested, as by a
// cancellation, and the future is cancelled once the work has ended (on a
// loop that still runs), whatever its outcome; for work whose result is all it gives, such as
// a guest's run, which nothing else can see, and for work that nobody could
// stop otherwise, such as a worker's run. Looked at about once a second
// while such work is in flight, by one thread of the process, which takes
// the GIL for that look (never the loop: a loop that no longer runs would
// never answer).
enum class WhenAbandoned { Finish, Stop };

namespace detail {
bool enter_python();  // false once shutdown began; otherwise counted in flight
void leave_python();
}  // namespace detail

// Runs `fn` with the GIL from a thread that may not hold it (a runtime
// thread), unless interpreter shutdown has begun: then `fn` is not run and
// the result is false. Every runtime-thread path into Python goes through
// here, so that the exit hook can wait for the ones in progress.
// `fn` must not throw. The exit hook is installed by the first awaitable; a
// feature that reaches Python from runtime threads by another road calls
// install_exit_hook() (with the GIL) before it starts.
template <class F>
bool with_gil(F&& fn) noexcept {
  if (!detail::enter_python()) return false;
  struct Leave {
    ~Leave() { detail::leave_python(); }
  } leave;
  if (rt::Runtime::on_runtime_thread() && !rt::Runtime::on_lent_thread()) {
    GilEnter gil;  // the thread's one thread state, kept between entries
    fn();
  } else {
    GilAcquire gil;
    fn();
  }
  return true;
}

// With the GIL: registers the atexit hook (once). False with an exception set.
bool install_exit_hook();

// For a Python thread that gave up the GIL (PyEval_SaveThread) to wait:
// takes it back with `saved`, unless interpreter shutdown has begun. Then the
// thread never returns: it parks for good, because a daemon thread that asks
// for the GIL of a finalising interpreter is ended by CPython inside the C++
// frames that called it. Once past the shutdown check the thread counts as in
// Python, so the exit hook waits for it as it does for with_gil. Effective
// only once install_exit_hook() has run; before that it just restores.
void restore_thread_or_park(PyThreadState* saved);

namespace detail {

// Produces the Python value of a finished task; runs with the GIL.
struct ValueMaker {
  virtual ~ValueMaker() = default;
  virtual PyObject* make() = 0;  // new reference, or nullptr with an exception set
};
template <class F>
struct ValueMakerOf final : ValueMaker {
  explicit ValueMakerOf(F f) : fn(std::move(f)) {}
  PyObject* make() override { return fn(); }
  F fn;
};

struct Outcome {
  enum class Kind { Value, Error, Cancelled } kind = Kind::Cancelled;
  std::unique_ptr<ValueMaker> value;
  PyObject* exc_type = nullptr;  // borrowed (a type that lives for the process)
  std::string text;
};

struct Pending;

// On the calling thread with the GIL: the running loop's new future (new
// reference) and the shared state of the call; nullptr with an exception.
// `gated`: the future is the bridge's own (see to_awaitable_gated), whose
// cancel() cancels the call's gate before it returns.
PyObject* start(std::shared_ptr<Pending>& pending, bool gated = false);
// With the GIL, when the task could not be started: drops the references.
void abandon(Pending& pending);
// Gives the future's cancellation the task to abort.
void attach(Pending& pending, rt::JoinHandle<void> handle);
// What the future's cancellation cancels: the gate of the call, whose stop
// token work that is no task reads.
std::shared_ptr<rt::CancelGate> gate_of(const Pending& pending);
inline std::stop_token stop_token_of(const Pending& pending) { return gate_of(pending)->token(); }
// From a runtime thread, without the GIL. Consumes the pending state.
void complete(const std::shared_ptr<Pending>& pending, Outcome outcome) noexcept;

inline Outcome internal_failure(std::exception_ptr e) {
  Outcome out;
  out.kind = Outcome::Kind::Error;
  out.exc_type = PyExc_RuntimeError;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    out.text = ex.what();
  } catch (...) {
    out.text = "unknown internal failure";
  }
  return out;
}

// GCC 12 cannot follow a task's result through the coroutine frame of drive()
// and, once result_outcome and the value's move constructor are inlined there,
// reports the std::expected it just checked as "maybe uninitialized" (one
// false positive per instantiation, some located in libstdc++'s headers). The
// diagnostic is off for these few templates only; everywhere else it stays.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

template <class T, class Convert>
Outcome value_outcome(T value, Convert convert) {
  Outcome out;
  out.kind = Outcome::Kind::Value;
  auto fn = [v = std::move(value), c = std::move(convert)]() mutable -> PyObject* { return c(std::move(v)); };
  out.value = std::make_unique<ValueMakerOf<decltype(fn)>>(std::move(fn));
  return out;
}

bool is_abort(const std::exception_ptr& e);

// A fallible result: a value goes through `convert`, an error E becomes
// exception_for(error) with the error's to_string() text.
template <class T, class E, class Convert>
Outcome result_outcome(std::expected<T, E> r, Convert convert, ExceptionFor<E> exception_for) {
  if (!r) {
    Outcome out;
    out.kind = Outcome::Kind::Error;
    out.exc_type = exception_for(r.error());
    out.text = r.error().to_string();
    return out;
  }
  if constexpr (std::is_void_v<T>) {
    return value_outcome(rt::Unit{}, std::move(convert));
  } else {
    return value_outcome(std::move(*r), std::move(convert));
  }
}

template <class T, class Convert, class OnResult>
rt::Task<void> drive(std::shared_ptr<Pending> pending, rt::Task<T> task, Convert convert, OnResult on_result) {
  std::exception_ptr failure;
  Outcome out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out = value_outcome(rt::Unit{}, std::move(convert));
    } else {
      out = on_result(co_await std::move(task), std::move(convert));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_abort(failure)) {
      complete(pending, Outcome{});
      std::rethrow_exception(failure);  // the runtime expects aborted tasks to end this way
    }
    out = internal_failure(failure);
  }
  complete(pending, std::move(out));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Starts the task that `make(std::shared_ptr<rt::CancelGate>)` returns, the
// gate being the one the future's cancellation cancels.
// Registers work that is stopped once its caller has gone
// (WhenAbandoned::Stop); the registration ends with complete() or abandon().
void watch(const std::shared_ptr<Pending>& pending);

template <class T, class Make, class Convert, class OnResult>
PyObject* spawn_made(Make make, Convert convert, OnResult on_result, std::optional<rt::Executor> where = std::nullopt,
                     bool gated = false, WhenAbandoned when_abandoned = WhenAbandoned::Finish) {
  std::shared_ptr<Pending> pending;
  PyObject* fut = start(pending, gated);
  if (fut == nullptr) return nullptr;
  try {
    // Before the task starts: its end, however early, ends the watch.
    if (when_abandoned == WhenAbandoned::Stop) watch(pending);
    rt::Task<T> task = make(gate_of(*pending));
    auto driven = drive<T>(pending, std::move(task), std::move(convert), std::move(on_result));
    attach(*pending, where ? rt::spawn_on(std::move(*where), std::move(driven)) : rt::spawn(std::move(driven)));
  } catch (...) {
    abandon(*pending);
    Py_DECREF(fut);
    throw;
  }
  return fut;
}

template <class T, class Convert, class OnResult>
PyObject* spawn_awaitable(rt::Task<T> task, Convert convert, OnResult on_result,
                          std::optional<rt::Executor> where = std::nullopt) {
  return spawn_made<T>([&task](const std::shared_ptr<rt::CancelGate>&) { return std::move(task); },
                       std::move(convert), std::move(on_result), std::move(where));
}

}  // namespace detail

// Results at hand on the calling thread, without a trip through the runtime
// or the loop. ready_value: an awaitable that completes at once with `value`
// (a new reference, consumed; nullptr with an error set is passed through);
// ready_error: one that raises `exc_type` with `text` when awaited. Both first
// require a running loop (asyncio's RuntimeError otherwise), as every
// awaitable of this bridge does.
PyObject* ready_value(PyObject* value);
PyObject* ready_error(PyObject* exc_type, std::string_view text);
// The running loop's check alone: false with asyncio's RuntimeError set.
bool require_running_loop();

// With the GIL: the running loop's queue (loop_queue.h), which the
// completions of this bridge take to reach the loop; nullptr with asyncio's
// RuntimeError set without a running loop.
std::shared_ptr<LoopQueue> running_loop_queue();

// A new pending future of the running loop (asyncio's RuntimeError without
// one), and its resolution on the loop's thread: set_future_result consumes
// `value` (nullptr with an error set fails the future with that error);
// set_future_exception fails it with `exc_type` and `text`. Both return false
// with an error set when the future refuses (it is already done).
PyObject* loop_future();
bool set_future_result(PyObject* fut, PyObject* value);
bool set_future_exception(PyObject* fut, PyObject* exc_type, std::string_view text);

// A task with a fallible result: a value goes through `convert` (T -> new
// reference, run with the GIL), an error E becomes exception_for(error) with
// the error's to_string() text.
template <class T, class E, class Convert>
PyObject* to_awaitable(rt::Task<std::expected<T, E>> task, Convert convert, ExceptionFor<E> exception_for) {
  auto on_result = [exception_for](std::expected<T, E> r, Convert c) -> detail::Outcome {
    return detail::result_outcome(std::move(r), std::move(c), exception_for);
  };
  return detail::spawn_awaitable(std::move(task), std::move(convert), std::move(on_result));
}

// The same with the task started on the runtime thread that serves `where`:
// work whose awaits complete there (HTTP transfers on http's transfer
// executor) then never changes threads until its outcome goes to the loop.
template <class T, class E, class Convert>
PyObject* to_awaitable_on(rt::Executor where, rt::Task<std::expected<T, E>> task, Convert convert,
                          ExceptionFor<E> exception_for) {
  auto on_result = [exception_for](std::expected<T, E> r, Convert c) -> detail::Outcome {
    return detail::result_outcome(std::move(r), std::move(c), exception_for);
  };
  return detail::spawn_awaitable(std::move(task), std::move(convert), std::move(on_result), std::move(where));
}

// As to_awaitable, for a task made by `make(std::shared_ptr<rt::CancelGate>)`
// with the gate that cancelling the awaitable cancels, for work whose last
// step must not happen once its caller saw the cancellation (a file put in
// place). The awaitable is a future of the bridge's own (a subclass of
// asyncio.Future) whose cancel() cancels the gate in the same call, before
// it returns: by whatever road it comes (fut.cancel(), a cancelled task
// awaiting it, wait_for, pending.cancel() after asyncio.wait), no turn of the
// loop lies between the caller's cancellation and the work seeing it. The
// work calls gate->commit() right before its point of no return; once it
// has, cancel() returns False, the future stays pending and gets the work's
// outcome (a task cancelled meanwhile still raises CancelledError, as
// asyncio does for any cancel its awaited future refused). The gate's
// token() serves waits that only need to end. The task's abort follows on
// its own thread a moment later, as for to_awaitable. It costs about what a
// done-callback does (the future's type is a Python subclass, which a task
// awaits through asyncio's generic path): for work that needs the gate, not
// for every call.
template <class T, class E, class Make, class Convert>
PyObject* to_awaitable_gated(Make make, Convert convert, ExceptionFor<E> exception_for,
                             WhenAbandoned when_abandoned = WhenAbandoned::Finish) {
  auto on_result = [exception_for](std::expected<T, E> r, Convert c) -> detail::Outcome {
    return detail::result_outcome(std::move(r), std::move(c), exception_for);
  };
  return detail::spawn_made<std::expected<T, E>>(std::move(make), std::move(convert), std::move(on_result),
                                                 std::nullopt, true, when_abandoned);
}

// to_awaitable_gated for work that only needs to stop, never to commit:
// `make(std::stop_token)` gets the token that cancelling the awaitable
// requests before cancel() returns.
template <class T, class E, class Make, class Convert>
PyObject* to_awaitable_stoppable(Make make, Convert convert, ExceptionFor<E> exception_for,
                                 WhenAbandoned when_abandoned = WhenAbandoned::Finish) {
  auto gated = [&make](const std::shared_ptr<rt::CancelGate>& gate) { return make(gate->token()); };
  return to_awaitable_gated<T, E>(gated, std::move(convert), exception_for, when_abandoned);
}

// Work that is not a runtime task: it runs on a thread of its own (a pool
// that the core owns) and reports from there, so its result reaches the loop
// with one hand-off and none through the runtime.
//
//   return to_awaitable_from<Out, Err>(
//       [job](std::stop_token stop, auto done) { job.submit(std::move(stop), std::move(done)); },
//       convert, exception_for);
//
// `start(stop, done)` runs on the calling thread with the GIL. It must see to
// it that `done(std::expected<T, E>)` is called exactly once, from any thread
// (also from inside `start`), unless it throws, and then never. `stop` is
// requested when the awaitable is cancelled (and, with WhenAbandoned::Stop,
// when its caller has gone); the work should then end soon, and its result is
// dropped. With `stop_in_cancel` the awaitable is the gated future of
// to_awaitable_gated: its cancel() requests `stop` in that very call, rather
// than on the loop's next turn (a loop busy elsewhere would leave costly
// work running meanwhile); it costs about what a done-callback does.
template <class T, class E, class Convert, class Start>
PyObject* to_awaitable_from(Start start, Convert convert, ExceptionFor<E> exception_for,
                            WhenAbandoned when_abandoned = WhenAbandoned::Finish, bool stop_in_cancel = false) {
  std::shared_ptr<detail::Pending> pending;
  PyObject* fut = detail::start(pending, stop_in_cancel);
  if (fut == nullptr) return nullptr;
  auto done = [pending, convert = std::move(convert), exception_for](std::expected<T, E> r) mutable noexcept {
    detail::Outcome out;
    try {
      out = detail::result_outcome(std::move(r), std::move(convert), exception_for);
    } catch (...) {
      out = detail::internal_failure(std::current_exception());
    }
    detail::complete(pending, std::move(out));
  };
  try {
    // Before the work starts: its end, however early, ends the watch.
    if (when_abandoned == WhenAbandoned::Stop) detail::watch(pending);
    start(detail::stop_token_of(*pending), std::move(done));
  } catch (...) {
    detail::abandon(*pending);
    Py_DECREF(fut);
    throw;
  }
  return fut;
}

// A task that cannot fail (void tasks get rt::Unit in `convert`).
template <class T, class Convert>
PyObject* to_awaitable(rt::Task<T> task, Convert convert) {
  auto on_result = [](auto value, Convert c) -> detail::Outcome {
    return detail::value_outcome(std::move(value), std::move(c));
  };
  return detail::spawn_awaitable(std::move(task), std::move(convert), std::move(on_result));
}

}  // namespace kavro::binding
