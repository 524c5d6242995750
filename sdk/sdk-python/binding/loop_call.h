// The reverse of the asyncio bridge (binding/asyncio.h): a core task runs a
// Python awaitable on a given asyncio loop and resumes with its outcome.
//
//   auto [tx, rx] = rt::oneshot<Outcome>();
//   bool ok = with_gil([&] {                      // the caller holds the GIL here
//     scheduled = call_on_loop(loop, std::move(coro), std::move(tx),
//                              [](PyObject* future) { return outcome_of(future); });
//   });
//   std::optional<Outcome> got = co_await rx.wait();   // nullopt: never finished
//
// - call_on_loop needs the GIL. It hands the loop (call_soon_threadsafe) a
//   callback that, on the loop thread and in the context copied at that
//   moment, wraps the awaitable with asyncio.ensure_future and adds a done
//   callback. It returns false with a Python exception set when nothing could
//   be scheduled; the reply is then dropped.
// - When the future is done, `convert(future)` runs on the loop thread with
//   the GIL (read future.result() there; an exception it raised is pending
//   after the call) and its value is sent through the reply.
// - When the future never finishes (ensure_future failed on the loop, the
//   loop was closed, the callback was dropped) the state is released with the
//   last Python reference to it and the reply is dropped unanswered: the core
//   side sees nullopt, which callers treat as a cancelled task.
#pragma once

#include <functional>
#include <utility>

#include "binding/python.h"
#include "binding/ref.h"
#include "runtime/runtime.h"

namespace kavro::binding {

// Called once on the loop thread, with the GIL, with the finished future.
using LoopDone = std::move_only_function<void(PyObject* future)>;

// The untyped form: `done` runs when the awaitable finishes.
bool call_on_loop(PyObject* loop, Ref awaitable, LoopDone done);

// The same from the loop's own thread, with the GIL, without the hop, in two
// halves (a caller may leave a context between them). The awaitable as a task
// of the running loop, made in the current context (what asyncio.ensure_future
// makes of it), or an empty Ref with the exception set.
Ref wrap_on_this_loop(PyObject* awaitable);
// True for a native coroutine (what calling an `async def` function returns).
bool is_coroutine(PyObject* o);
// `done` runs once `future` is done, in a copy of the context current now;
// false with the exception set (`done` dropped unrun) when it cannot be added.
bool when_done(PyObject* future, LoopDone done);

// With the GIL: runs `fn(arg)` inside a fresh copy of the current
// contextvars context, as the loop runs each of its callbacks, so what the
// Python code it calls sets there (ContextVar.set) is gone afterwards; tasks
// made inside copy that copy. False with the exception set when the copy
// could not be made or entered (`fn` not run). `fn` must not throw; a Python
// exception it leaves set is cleared.
bool in_context_copy(void (*fn)(void*), void* arg);
template <class F>
bool in_context_copy(F& fn) {
  return in_context_copy([](void* f) { (*static_cast<F*>(f))(); }, &fn);
}

template <class T, class Convert>
bool call_on_loop(PyObject* loop, Ref awaitable, rt::OneShotSender<T> reply, Convert convert) {
  return call_on_loop(loop, std::move(awaitable),
                      [reply = std::move(reply), convert = std::move(convert)](PyObject* future) mutable {
                        reply.send(convert(future));
                      });
}

}  // namespace kavro::binding
