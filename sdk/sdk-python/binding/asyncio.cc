// The asyncio bridge: a core task's outcome resolved into a future on the caller's loop, and cancellation passed back
// to the task.
#include "binding/asyncio.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "binding/class.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/loop_queue.h"
#include "binding/ref.h"
#include "binding/shared_ref.h"
#include "runtime/fork.h"
#include "runtime/pool.h"

namespace kavro::binding {
namespace detail {

// What cancelling the future reaches: the task to abort, and the gate of the
// call (whose token work that is no task reads). Kept apart from Pending so
// that no cycle runs through the future's callbacks.
struct CancelCell {
  rt::JoinHandle<void> handle;
  std::shared_ptr<rt::CancelGate> gate = std::make_shared<rt::CancelGate>();
};

struct Pending;

// Work watched for its caller going away (WhenAbandoned::Stop).
struct WatchEntry {
  std::weak_ptr<Pending> pending;
  std::shared_ptr<CancelCell> cancel;
  std::shared_ptr<LoopQueue> queue;
  std::chrono::steady_clock::time_point since;
};

struct Pending {
  PyObject* loop = nullptr;  // strong; released with the GIL on completion
  PyObject* fut = nullptr;   // strong; released with the GIL on completion
  std::shared_ptr<CancelCell> cancel;
  std::shared_ptr<LoopQueue> queue;  // the loop's; taken by the completion
  // Under the watcher's lock: where the entry is, while watched.
  bool watched = false;
  std::list<WatchEntry>::iterator watch_at;
  // With the GIL: the watch found nobody holding the future and stopped the
  // work; its outcome goes unseen (not even as an exception never retrieved):
  // the future is cancelled instead.
  bool abandoned = false;
};

}  // namespace detail

namespace {

enum SetKind : long { kSetResult = 0, kSetException = 1, kCancel = 2 };

// --- shutdown -----------------------------------------------------------------
// g_shutdown_m guards the flag and the number of completions past the flag
// check. Lock order: never wait for the GIL while holding g_shutdown_m.
std::mutex g_shutdown_m;
std::condition_variable g_shutdown_cv;
bool g_finalizing = false;
int g_in_flight = 0;

// --- objects created on first use, under the GIL, never freed ---------------------
struct BridgeState {
  PyObject* get_running_loop = nullptr;
  PyObject* s_create_future = nullptr;
  PyObject* s_add_done_callback = nullptr;
  PyObject* s_done = nullptr;
  PyObject* s_cancelled = nullptr;
  PyObject* s_set_result = nullptr;
  PyObject* s_set_exception = nullptr;
  PyObject* s_cancel = nullptr;
  PyObject* s_callbacks = nullptr;
  // The gated future type (made on first use) and what its cancel() calls.
  PyObject* gated_future = nullptr;
  PyObject* future_cancel = nullptr;  // asyncio.Future.cancel
  PyObject* s_cell = nullptr;         // the slot holding the CancelCell's capsule
  PyObject* s_loop = nullptr;         // the gated future's keyword for its loop
  PyObject* no_args = nullptr;        // ()
};
BridgeState* g_state = nullptr;

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  {
    std::lock_guard lk(g_shutdown_m);
    g_finalizing = true;
  }
  // Completions that passed the flag check need the GIL to finish: let them
  // have it, and wait (bounded) until the last one is out.
  {
    GilRelease nogil;
    std::unique_lock lk(g_shutdown_m);
    g_shutdown_cv.wait_for(lk, std::chrono::seconds(5), [] { return g_in_flight == 0; });
  }
  return Py_NewRef(Py_None);
}

// On the loop thread: sets the future unless it is already done. False with
// an exception set.
bool set_unless_done(PyObject* fut, long kind, PyObject* value) {
  Ref done = Ref::steal(PyObject_CallMethodObjArgs(fut, g_state->s_done, nullptr));
  if (!done) return false;
  int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return false;
  if (is_done) return true;
  PyObject* method = kind == kSetResult ? g_state->s_set_result
                     : kind == kSetException ? g_state->s_set_exception
                                             : g_state->s_cancel;
  // The work has ended, so nothing is left for the gated future's own
  // cancel() to protect (and a gate that committed would refuse it): its
  // base class cancels it.
  const bool gated = g_state->gated_future != nullptr &&
                     PyObject_TypeCheck(fut, reinterpret_cast<PyTypeObject*>(g_state->gated_future));
  Ref r = Ref::steal(kind != kCancel ? PyObject_CallMethodObjArgs(fut, method, value, nullptr)
                     : gated         ? PyObject_CallFunctionObjArgs(g_state->future_cancel, fut, nullptr)
                                     : PyObject_CallMethodObjArgs(fut, method, nullptr));
  return static_cast<bool>(r);
}

// The future's done-callback (self: capsule of the CancelCell): a cancelled
// future aborts its task.
PyObject* on_future_done(PyObject* capsule, PyObject* fut) {
  return guard([&]() -> PyObject* {
    Ref cancelled = Ref::steal(PyObject_CallMethodObjArgs(fut, g_state->s_cancelled, nullptr));
    if (!cancelled) return nullptr;
    int yes = PyObject_IsTrue(cancelled.get());
    if (yes < 0) return nullptr;
    if (yes) {
      auto* cell = static_cast<std::shared_ptr<detail::CancelCell>*>(PyCapsule_GetPointer(capsule, "kavro.cancel"));
      if (cell == nullptr) return nullptr;
      (*cell)->handle.abort();
      (*cell)->gate->cancel();
    }
    return Py_NewRef(Py_None);
  });
}

void free_cancel_cell(PyObject* capsule) {
  delete static_cast<std::shared_ptr<detail::CancelCell>*>(PyCapsule_GetPointer(capsule, "kavro.cancel"));
}

PyMethodDef g_exit_def = {"_kavro_asyncio_exit", on_interpreter_exit, METH_NOARGS, nullptr};
PyMethodDef g_done_def = {"_cancel_task_if_cancelled", on_future_done, METH_O, nullptr};

// cancel(msg=None) of the gated future: the call's gate first, in this very
// call, then asyncio.Future.cancel. Once the work has committed, the gate
// refuses and so does cancel() (False): the future stays pending and gets
// the work's outcome.
PyObject* gated_cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    Ref capsule = Ref::steal(PyObject_GetAttr(self, g_state->s_cell));
    if (!capsule) return nullptr;
    auto* cell = static_cast<std::shared_ptr<detail::CancelCell>*>(PyCapsule_GetPointer(capsule.get(), "kavro.cancel"));
    if (cell == nullptr) return nullptr;
    if (!(*cell)->gate->cancel()) return Py_NewRef(Py_False);
    (*cell)->handle.abort();
    const Py_ssize_t n = PyTuple_Size(args);
    Ref call = Ref::steal(PyTuple_New(n + 1));
    if (!call) return nullptr;
    PyTuple_SetItem(call.get(), 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SetItem(call.get(), i + 1, Py_NewRef(PyTuple_GetItem(args, i)));
    return PyObject_Call(g_state->future_cancel, call.get(), kwargs);
  });
}

PyMethodDef g_gated_cancel_def = {
    "cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gated_cancel)), METH_VARARGS | METH_KEYWORDS,
    "Cancel the future and the work behind it; False once the work is past its point of no return."};

PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

// Lazily, on the first awaitable: asyncio, the helpers and the atexit hook.
bool ensure_state() {
  if (g_state != nullptr) return true;
  auto st = std::make_unique<BridgeState>();
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  st->get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  if (st->get_running_loop == nullptr) return false;
  PyObject** names[] = {&st->s_create_future, &st->s_add_done_callback, &st->s_done,  &st->s_cancelled,
                        &st->s_set_result,    &st->s_set_exception,     &st->s_cancel,
                        &st->s_callbacks};
  const char* texts[] = {"create_future", "add_done_callback", "done", "cancelled", "set_result", "set_exception",
                         "cancel",        "_callbacks"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    *names[i] = intern(texts[i]);
    if (*names[i] == nullptr) return false;
  }
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&g_exit_def, nullptr));
  if (!hook) return false;
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!r) return false;
  // A forked child starts with no runtime thread in Python (none came along),
  // so its exit hook must not wait for the parent's.
  rt::register_fork_hooks({[] { g_shutdown_m.lock(); }, [] { g_shutdown_m.unlock(); }, [] {
                             new (&g_shutdown_m) std::mutex();
                             new (&g_shutdown_cv) std::condition_variable();
                             g_in_flight = 0;
                           }});
  g_state = st.release();
  return true;
}

// With the GIL, after ensure_state: the gated future type, on first use. A
// subclass of asyncio.Future with one slot (the CancelCell's capsule) and its
// own cancel(); made through type() so that the slot sits where the base's
// layout ends, which the limited API does not tell.
bool ensure_gated_type() {
  if (g_state->gated_future != nullptr) return true;
  Ref future = module_attr("asyncio", "Future");
  if (!future) return false;
  if (!PyType_Check(future.get())) {
    PyErr_SetString(PyExc_TypeError, "asyncio.Future is not a type");
    return false;
  }
  Ref base_cancel = Ref::steal(PyObject_GetAttrString(future.get(), "cancel"));
  Ref cancel = Ref::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(future.get()), &g_gated_cancel_def));
  Ref slot = Ref::steal(intern("_kavro_cell"));
  Ref loop_name = Ref::steal(intern("loop"));
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref ns = Ref::steal(PyDict_New());
  if (!base_cancel || !cancel || !slot || !loop_name || !no_args || !ns) return false;
  Ref slots = Ref::steal(PyTuple_Pack(1, slot.get()));
  Ref module = Ref::steal(PyUnicode_FromString("kavro._core"));
  if (!slots || !module || PyDict_SetItemString(ns.get(), "__slots__", slots.get()) != 0 ||
      PyDict_SetItemString(ns.get(), "cancel", cancel.get()) != 0 ||
      PyDict_SetItemString(ns.get(), "__module__", module.get()) != 0) {
    return false;
  }
  Ref type = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "_GatedFuture",
                                              future.get(), ns.get()));
  if (!type) return false;
  g_state->future_cancel = base_cancel.release();
  g_state->s_cell = slot.release();
  g_state->s_loop = loop_name.release();
  g_state->no_args = no_args.release();
  g_state->gated_future = type.release();
  return true;
}

// On the future's loop thread, with the GIL: sets the future from the outcome.
void deliver(detail::Pending& p, detail::Outcome& out) {
  Ref fut = Ref::steal(std::exchange(p.fut, nullptr));
  Ref loop = Ref::steal(std::exchange(p.loop, nullptr));
  if (!fut || !loop) return;
  long kind = kCancel;
  // Work stopped because nobody held its future: whatever it ended with,
  // the future is cancelled, so that anything still waiting on it (a
  // callback the look missed, a weak reference) hears of the end.
  if (p.abandoned) out.kind = detail::Outcome::Kind::Cancelled;
  Ref value = Ref::borrow(Py_None);
  switch (out.kind) {
    case detail::Outcome::Kind::Value:
      kind = kSetResult;
      value = Ref::steal(out.value->make());
      break;
    case detail::Outcome::Kind::Error:
      kind = kSetException;
      value = Ref::steal(make_exception(out.exc_type, out.text));
      break;
    case detail::Outcome::Kind::Cancelled:
      break;
  }
  out.value.reset();
  if (!value) {
    // The conversion itself failed: the future gets that exception.
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc != nullptr && tb != nullptr) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (exc == nullptr) exc = make_exception(PyExc_RuntimeError, "conversion failed without an exception");
    value = Ref::steal(exc);
    kind = kSetException;
    if (!value) {
      PyErr_Clear();
      return;
    }
  }
  if (!set_unless_done(fut.get(), kind, value.get())) PyErr_Clear();
}

// The loop queue of the calling thread's running loop: one per loop, made on
// its first awaitable and kept by the thread until another loop runs there
// (the last loop of a thread, and its queue's eventfd, stay until then). A
// forked child makes its own: the parent's eventfd is shared with it.
std::shared_ptr<LoopQueue> queue_of(PyObject* loop) {
  struct Cached {
    std::shared_ptr<LoopQueue> queue;
    uint64_t generation = 0;
  };
  static thread_local Cached cached;
  uint64_t generation = rt::fork_generation();
  if (!cached.queue || cached.queue->loop() != loop || cached.generation != generation) {
    auto queue = LoopQueue::create(loop);
    if (!queue) return nullptr;
    cached = Cached{std::move(queue), generation};
  }
  return cached.queue;
}

// One completion on its way to the loop. Run there, it sets the future; if
// the loop never runs it (closed, or the process is exiting), the references
// go to the release queue, which needs no GIL.
class Delivery {
 public:
  Delivery(std::shared_ptr<detail::Pending> pending, detail::Outcome outcome)
      : pending_(std::move(pending)), outcome_(std::move(outcome)) {}
  Delivery(Delivery&&) = default;
  ~Delivery() {
    if (!pending_) return;
    if (PyObject* o = std::exchange(pending_->fut, nullptr)) release_later(o);
    if (PyObject* o = std::exchange(pending_->loop, nullptr)) release_later(o);
  }
  void operator()() {
    try {
      deliver(*pending_, outcome_);
    } catch (const abi::__forced_unwind&) {
      throw;  // a daemon loop thread ended by the interpreter's exit
    } catch (...) {
      PyErr_Clear();
    }
    outcome_.value.reset();
  }

 private:
  std::shared_ptr<detail::Pending> pending_;
  detail::Outcome outcome_;
};

// Pending references that were dropped without the GIL.
std::mutex g_release_m;
std::vector<PyObject*>* g_release = new std::vector<PyObject*>();
// Held around fork(): a runtime thread may be queueing a release when another
// thread forks, and the child's first dropped reference would then wait for
// it for ever. Innermost (a reference may be dropped under one of the core's
// own locks), and registered while the library loads (runtime/fork.h).
[[maybe_unused]] const uint64_t release_fork_hooks = rt::register_library_fork_hooks(
    {[] { g_release_m.lock(); }, [] { g_release_m.unlock(); }, [] { new (&g_release_m) std::mutex(); }});

}  // namespace

namespace detail {
std::atomic<bool> g_release_pending{false};
}  // namespace detail

using detail::g_release_pending;

bool install_exit_hook() { return ensure_state(); }

bool finalizing() {
  std::lock_guard lk(g_shutdown_m);
  return g_finalizing;
}

void release_later(PyObject* o) {
  std::lock_guard lk(g_release_m);
  g_release->push_back(o);
  g_release_pending.store(true, std::memory_order_release);
}

void detail::drain_queued() {
  // A releasing object's finaliser may drop more references; they are queued
  // again and released by the next round (a few rounds at most; what is left
  // goes with the next drain).
  for (int round = 0; round < 4 && g_release_pending.load(std::memory_order_acquire); ++round) {
    std::vector<PyObject*> batch;
    {
      std::lock_guard lk(g_release_m);
      batch.swap(*g_release);
      g_release_pending.store(false, std::memory_order_relaxed);
    }
    for (PyObject* o : batch) Py_DECREF(o);
  }
}

namespace {

// --- work stopped once its caller has gone (WhenAbandoned::Stop) ----------------
// One thread for the process, started by the first watched call, looks at
// the watched work once a second while there is any (and sleeps otherwise),
// at calls in flight for a second or more only: short calls cost a lock and
// a list entry, never a wake-up of this thread or of the interpreter. Work
// whose loop was closed is stopped; for the rest the thread takes the GIL
// and stops the work whose future nothing but this bridge holds any more.
// It looks itself rather than asking the loop: a loop that stands stopped,
// or was dropped without being closed, would never answer.
struct Watcher {
  std::mutex m;
  std::condition_variable cv;
  std::list<detail::WatchEntry> entries;
  bool running = false;
  bool idle = false;  // the thread waits for the first entry
};

constexpr std::chrono::seconds kWatchEvery{1};

Watcher& watcher() {
  static Watcher* w = [] {
    auto* made = new Watcher();  // never freed: the thread may outlive static destruction
    // A forked child has no watcher thread and none of the parent's work
    // (its entries are left as they are: they hold the parent's queues).
    rt::register_fork_hooks({[made] { made->m.lock(); }, [made] { made->m.unlock(); }, [made] {
                               new (&made->m) std::mutex();
                               new (&made->cv) std::condition_variable();
                               new (&made->entries) std::list<detail::WatchEntry>();
                               made->running = false;
                               made->idle = false;
                             }});
    return made;
  }();
  return *w;
}

// Made while the module loads (see runtime/fork.h).
[[maybe_unused]] const bool watcher_made_at_load = (watcher(), true);

// With the GIL: whether a done-callback other than the bridge's own waits on
// `fut`. A future handed to add_done_callback and then dropped is held by
// nobody but this bridge, yet its outcome has a consumer: the callback.
// Unsure (the callbacks cannot be read) counts as none, as before.
bool has_consumer_callback(PyObject* fut) {
  Ref callbacks = Ref::steal(PyObject_GetAttr(fut, g_state->s_callbacks));
  if (!callbacks) {
    PyErr_Clear();
    return false;
  }
  if (!PyList_Check(callbacks.get())) return false;  // None: no callbacks
  const Py_ssize_t n = PyList_Size(callbacks.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* entry = PyList_GetItem(callbacks.get(), i);  // (callback, context)
    PyObject* cb = PyTuple_Check(entry) && PyTuple_Size(entry) > 0 ? PyTuple_GetItem(entry, 0) : entry;
    if (PyCFunction_Check(cb) && PyCFunction_GetFunction(cb) == on_future_done) continue;
    return true;
  }
  return false;
}

// With the GIL, then the watcher's lock (the lock order): the cells of the
// work in flight since `old_enough` or before whose future only its pending
// state still holds. While an entry is listed its call has not completed,
// so its pending state still owns the future.
void abandoned_since(Watcher& w, std::chrono::steady_clock::time_point old_enough,
                     std::vector<std::shared_ptr<detail::CancelCell>>& out) {
  std::lock_guard lk(w.m);
  for (const auto& e : w.entries) {
    if (e.since > old_enough) continue;
    auto p = e.pending.lock();
    if (!p || p->fut == nullptr || Py_REFCNT(p->fut) > 1 || has_consumer_callback(p->fut)) continue;
    p->abandoned = true;
    out.push_back(e.cancel);
  }
}

void watch_loop() {
  Watcher& w = watcher();
  std::unique_lock lk(w.m);
  for (;;) {
    w.idle = true;
    w.cv.wait(lk, [&] { return !w.entries.empty(); });
    w.idle = false;
    const auto due = std::chrono::steady_clock::now() + kWatchEvery;
    while (w.cv.wait_until(lk, due) != std::cv_status::timeout) {
    }
    const auto old_enough = std::chrono::steady_clock::now() - kWatchEvery;
    std::vector<std::shared_ptr<detail::CancelCell>> stop_now;
    bool look = false;
    for (const auto& e : w.entries) {
      if (e.since > old_enough) continue;
      if (e.queue->loop_gone()) {
        stop_now.push_back(e.cancel);
      } else {
        look = true;
      }
    }
    lk.unlock();
    if (look) with_gil([&] { abandoned_since(w, old_enough, stop_now); });
    for (const auto& cell : stop_now) cell->gate->cancel();
    stop_now.clear();
    lk.lock();
  }
}

void unwatch(detail::Pending& pending) {
  Watcher& w = watcher();
  std::lock_guard lk(w.m);
  if (!pending.watched) return;
  w.entries.erase(pending.watch_at);
  pending.watched = false;
}

}  // namespace

namespace detail {

void watch(const std::shared_ptr<Pending>& pending) {
  Watcher& w = watcher();
  std::lock_guard lk(w.m);
  pending->watch_at = w.entries.insert(
      w.entries.end(), WatchEntry{pending, pending->cancel, pending->queue, std::chrono::steady_clock::now()});
  pending->watched = true;
  if (!w.running) {
    w.running = rt::start_detached("kavro-watch", 0, [] { watch_loop(); });
  }
  if (w.idle) w.cv.notify_one();
}

}  // namespace detail

namespace detail {

bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// This thread's running loop, or nullptr with a RuntimeError that says what
// to do: asyncio's own "no running event loop" names no remedy, and the
// usual slip is calling a method from plain code or handing its future to
// asyncio.run.
Ref running_loop() {
  Ref loop = Ref::steal(PyObject_CallNoArgs(g_state->get_running_loop));
  if (loop || !PyErr_ExceptionMatches(PyExc_RuntimeError)) return loop;
  PyErr_Clear();
  PyErr_SetString(PyExc_RuntimeError,
                  "no running event loop: this call starts work on the caller's asyncio event loop; make it "
                  "inside a coroutine (async def) that runs on one, and await the result there");
  return loop;
}

PyObject* start(std::shared_ptr<Pending>& pending, bool gated) {
  if (!ensure_state()) return nullptr;
  if (gated && !ensure_gated_type()) return nullptr;
  drain_released();
  Ref loop = running_loop();
  if (!loop) return nullptr;
  // The gated future is handed its loop, as create_future does: left to
  // find the running loop itself, it would look it up again (a system call
  // per future).
  Ref fut;
  if (gated) {
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItem(kwargs.get(), g_state->s_loop, loop.get()) != 0) return nullptr;
    fut = Ref::steal(PyObject_Call(g_state->gated_future, g_state->no_args, kwargs.get()));
  } else {
    fut = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), g_state->s_create_future, nullptr));
  }
  if (!fut) return nullptr;
  auto cell = std::make_shared<CancelCell>();
  auto* boxed = new std::shared_ptr<CancelCell>(cell);
  Ref capsule = Ref::steal(PyCapsule_New(boxed, "kavro.cancel", free_cancel_cell));
  if (!capsule) {
    delete boxed;
    return nullptr;
  }
  if (gated) {
    // Its cancel() reaches the cell itself, in the same call.
    if (PyObject_SetAttr(fut.get(), g_state->s_cell, capsule.get()) != 0) return nullptr;
  } else {
    // A cancelled future's callbacks run on a later turn of the loop.
    Ref callback = Ref::steal(PyCFunction_New(&g_done_def, capsule.get()));
    if (!callback) return nullptr;
    Ref r = Ref::steal(PyObject_CallMethodObjArgs(fut.get(), g_state->s_add_done_callback, callback.get(), nullptr));
    if (!r) return nullptr;
  }
  auto queue = queue_of(loop.get());
  if (!queue) return nullptr;
  pending = std::make_shared<Pending>();
  pending->queue = std::move(queue);
  pending->loop = loop.release();
  pending->fut = Py_NewRef(fut.get());
  pending->cancel = std::move(cell);
  return fut.release();
}

void abandon(Pending& pending) {
  unwatch(pending);
  Py_CLEAR(pending.loop);
  Py_CLEAR(pending.fut);
}

void attach(Pending& pending, rt::JoinHandle<void> handle) { pending.cancel->handle = std::move(handle); }

std::shared_ptr<rt::CancelGate> gate_of(const Pending& pending) { return pending.cancel->gate; }

bool enter_python() {
  std::lock_guard lk(g_shutdown_m);
  if (g_finalizing) return false;
  ++g_in_flight;
  return true;
}

void leave_python() {
  std::lock_guard lk(g_shutdown_m);
  --g_in_flight;
  g_shutdown_cv.notify_all();
}

}  // namespace detail

void restore_thread_or_park(PyThreadState* saved) {
  if (!detail::enter_python()) {
    // The process is ending; this thread holds nothing the exit needs.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  PyEval_RestoreThread(saved);
  detail::leave_python();
}

namespace detail {

void complete(const std::shared_ptr<Pending>& pending, Outcome outcome) noexcept {
  // No GIL here: the conversion and the future run on the loop thread, and a
  // burst of completions costs the loop one wake-up.
  unwatch(*pending);
  std::shared_ptr<LoopQueue> queue = std::move(pending->queue);
  if (!queue) return;
  try {
    queue->post(Delivery(pending, std::move(outcome)));
  } catch (...) {
    // Out of memory: the Delivery given up released the references.
  }
}

}  // namespace detail

namespace {

// An awaitable that is its own iterator and finishes on the first step:
// StopIteration carrying the value, or the stored exception.
struct Ready {
  PyObject* value = nullptr;      // owned
  PyObject* exception = nullptr;  // owned
  ~Ready() {
    Py_XDECREF(value);
    Py_XDECREF(exception);
  }
  Ready() = default;
  Ready(Ready&& o) noexcept : value(std::exchange(o.value, nullptr)), exception(std::exchange(o.exception, nullptr)) {}
};

PyObject* ready_self(PyObject* self) { return Py_NewRef(self); }

PyObject* ready_next(PyObject* self) {
  Ready& r = unbox<Ready>(self);
  if (r.exception != nullptr) {
    PyObject* e = std::exchange(r.exception, nullptr);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    Py_DECREF(e);
    return nullptr;
  }
  PyObject* v = std::exchange(r.value, nullptr);
  if (v == nullptr) v = Py_NewRef(Py_None);  // a second step: finished again
  // StopIteration(value) as an instance, so a tuple value is not unpacked.
  Ref stop = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_StopIteration, v, nullptr));
  Py_DECREF(v);
  if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
  return nullptr;
}

const ClassDef kReady{
    "kavro._core", "_ReadyAwaitable", nullptr, nullptr, sizeof(Boxed<Ready>), nullptr, dealloc_boxed<Ready>, {}, {},
    {
        {Py_am_await, reinterpret_cast<void*>(ready_self)},
        {Py_tp_iter, reinterpret_cast<void*>(ready_self)},
        {Py_tp_iternext, reinterpret_cast<void*>(ready_next)},
    },
};

}  // namespace

bool require_running_loop() {
  if (!ensure_state()) return false;
  drain_released();
  Ref loop = detail::running_loop();
  return static_cast<bool>(loop);
}

PyObject* ready_value(PyObject* value) {
  Ready r;
  r.value = value;
  if (value == nullptr) return nullptr;
  return make_instance(kReady, std::move(r));
}

PyObject* ready_error(PyObject* exc_type, std::string_view text) {
  Ready r;
  r.exception = make_exception(exc_type, text);
  if (r.exception == nullptr) return nullptr;
  return make_instance(kReady, std::move(r));
}

std::shared_ptr<LoopQueue> running_loop_queue() {
  if (!ensure_state()) return nullptr;
  Ref loop = detail::running_loop();
  if (!loop) return nullptr;
  return queue_of(loop.get());
}

PyObject* loop_future() {
  if (!ensure_state()) return nullptr;
  drain_released();
  Ref loop = detail::running_loop();
  if (!loop) return nullptr;
  return PyObject_CallMethodObjArgs(loop.get(), g_state->s_create_future, nullptr);
}

bool set_future_result(PyObject* fut, PyObject* value) {
  Ref v = Ref::steal(value);
  Ref r;
  if (v) {
    r = Ref::steal(PyObject_CallMethodObjArgs(fut, g_state->s_set_result, v.get(), nullptr));
  } else {
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc != nullptr && tb != nullptr) PyException_SetTraceback(exc, tb);
    Ref e = Ref::steal(exc);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (!e) return false;
    r = Ref::steal(PyObject_CallMethodObjArgs(fut, g_state->s_set_exception, e.get(), nullptr));
  }
  return static_cast<bool>(r);
}

bool set_future_exception(PyObject* fut, PyObject* exc_type, std::string_view text) {
  Ref exc = Ref::steal(make_exception(exc_type, text));
  if (!exc) return false;
  Ref r = Ref::steal(PyObject_CallMethodObjArgs(fut, g_state->s_set_exception, exc.get(), nullptr));
  return static_cast<bool>(r);
}

}  // namespace kavro::binding
