// Python async iteration over a core stream.
//
// A producer task of the runtime sends items into a bounded channel; a Python
// object's __anext__ hands out one item per awaitable, a future of the
// caller's running loop.
//
//   auto state = open_async_iter<Record>(32, [&](rt::Sender<AsyncItem<Record>> tx) {
//     return produce(std::move(args), std::move(tx));   // rt::Task<void>
//   });
//   // the class's am_aiter slot: aiter_self; am_anext slot:
//   return anext(state, [](Record r) { return make_instance(kRecordClass, std::move(r)); },
//                PyExc_ValueError);
//
// Contract:
// - Items are a value or an error text. A value resolves the awaitable; an
//   error text raises `error_type` with that text and leaves the iterator
//   open; a closed and drained channel raises StopAsyncIteration with
//   kExhaustedText, and every later __anext__ raises it at once.
// - An item already queued is returned as a ready awaitable (ready_value in
//   asyncio.h: no future, no trip through the runtime or the loop). Otherwise a runtime task waits for the next
//   item (on the producer's thread when one was chosen) and posts it to the
//   loop's queue without the GIL; the loop thread resolves the future there,
//   with whatever else arrived in the same wake-up.
//   One item is in flight at a time: an async mutex is held from the wait
//   until the item has reached its future, so pending __anext__ awaitables
//   are served one at a time, in lock order.
// - Cancelling an __anext__ awaitable abandons only its own wait. An item
//   that reaches a future already cancelled is not lost: it is kept and
//   handed to the next __anext__.
// - The producer is aborted when the last holder of the state goes: the
//   Python object and every pending awaitable. Its current await throws
//   operation_aborted, so whatever it holds (an HTTP transfer) is released at
//   once rather than at its next send.
// - The channel bound is the back-pressure: a full channel stops the
//   producer until Python takes an item.
// - Without a running event loop, __anext__ raises asyncio's RuntimeError
//   and takes nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "binding/asyncio.h"
#include "binding/loop_queue.h"
#include "binding/python.h"
#include "binding/ref.h"
#include "binding/shared_ref.h"
#include "runtime/runtime.h"

namespace kavro::binding {

inline constexpr const char* kExhaustedText = "stream exhausted";

template <class T>
using AsyncItem = std::expected<T, std::string>;

template <class T>
class AsyncIterState {
 public:
  explicit AsyncIterState(rt::Receiver<AsyncItem<T>> rx) : rx_(std::move(rx)) {}
  ~AsyncIterState() { producer_.abort(); }
  AsyncIterState(const AsyncIterState&) = delete;
  AsyncIterState& operator=(const AsyncIterState&) = delete;

  void set_producer(rt::JoinHandle<void> producer) { producer_ = std::move(producer); }
  // Where the producer runs (when chosen): the waits for its items run there too.
  void set_home(rt::Executor home) { home_ = std::move(home); }
  const std::optional<rt::Executor>& home() const { return home_; }
  bool exhausted() const { return exhausted_.load(std::memory_order_acquire); }

  // An item at hand, taken at once when no waiting task holds the lock. The
  // outer optional is empty when the caller must wait; an empty inner one
  // means the channel is closed and drained (the state is then exhausted).
  std::optional<std::optional<AsyncItem<T>>> try_next() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    if (auto kept = take_kept()) return std::optional<std::optional<AsyncItem<T>>>(std::in_place, std::move(*kept));
    auto item = rx_.try_recv();
    if (item && !*item) exhausted_.store(true, std::memory_order_release);
    return item;
  }

  struct Taken {
    rt::LockGuard guard;                // held until the item is delivered or kept
    std::optional<AsyncItem<T>> item;  // nullopt: closed and drained
  };

  // Waits for the next item. The lock stays with the result, so the next
  // waiter looks only once this item has reached its future or been kept.
  static rt::Task<Taken> next(std::shared_ptr<AsyncIterState> self) {
    auto guard = co_await self->mutex_.lock();
    if (auto kept = self->take_kept()) co_return Taken{std::move(guard), std::move(kept)};
    auto item = co_await self->rx_.recv();
    if (!item) self->exhausted_.store(true, std::memory_order_release);
    co_return Taken{std::move(guard), std::move(item)};
  }

  // An item whose awaitable was cancelled before it arrived. Kept items are
  // older than anything still in the channel, so they go out first.
  void keep(AsyncItem<T> item) {
    std::lock_guard lock(kept_m_);
    kept_.push_back(std::move(item));
  }

 private:
  std::optional<AsyncItem<T>> take_kept() {
    std::lock_guard lock(kept_m_);
    if (kept_.empty()) return std::nullopt;
    AsyncItem<T> item = std::move(kept_.front());
    kept_.pop_front();
    return item;
  }

  rt::AsyncMutex mutex_;
  rt::Receiver<AsyncItem<T>> rx_;  // used only under mutex_
  std::mutex kept_m_;              // a leaf lock: nothing is awaited or locked under it
  std::deque<AsyncItem<T>> kept_;
  std::atomic<bool> exhausted_{false};
  rt::JoinHandle<void> producer_;
  std::optional<rt::Executor> home_;
};

// Creates the channel (capacity items), starts the producer made by
// `make_producer(sender)` on the runtime (on the thread that serves `where`
// when given) and returns the iterator's state.
template <class T, class MakeProducer>
std::shared_ptr<AsyncIterState<T>> open_async_iter(std::size_t capacity, MakeProducer make_producer,
                                                   std::optional<rt::Executor> where = std::nullopt) {
  auto [tx, rx] = rt::channel<AsyncItem<T>>(capacity);
  auto state = std::make_shared<AsyncIterState<T>>(std::move(rx));
  auto producer = make_producer(std::move(tx));
  if (where) state->set_home(*where);
  state->set_producer(where ? rt::spawn_on(std::move(*where), std::move(producer)) : rt::spawn(std::move(producer)));
  return state;
}

// The am_aiter slot of every such iterator: the object itself.
PyObject* aiter_self(PyObject* self);

namespace detail {

// What a waiting task hands to the loop thread. resolve() runs there with the
// GIL; `done` tells whether the future was already done (cancelled).
struct Handoff {
  virtual ~Handoff() = default;
  virtual void resolve(PyObject* fut, bool done) = 0;
};

// One item on its way to the loop of `fut`, as a job of that loop's queue
// (loop_queue.h): run there, it resolves the future, or keeps the item when
// the future is already done (cancelled). A job the loop never runs (it was
// closed) keeps the item too, without Python, for whoever iterates next.
class HandoffJob {
 public:
  HandoffJob(std::unique_ptr<Handoff> handoff, SharedRef fut) : handoff_(std::move(handoff)), fut_(std::move(fut)) {}
  HandoffJob(HandoffJob&&) = default;
  ~HandoffJob() {
    if (handoff_) handoff_->resolve(nullptr, true);
  }
  void operator()();  // on the loop thread, with the GIL

 private:
  std::unique_ptr<Handoff> handoff_;
  SharedRef fut_;
};

// With the GIL: a done-callback on `fut` that aborts `task` when the future
// is cancelled. False with an error set.
bool abort_on_cancel(PyObject* fut, rt::JoinHandle<void> task);

// An item at hand as a ready awaitable.
template <class T, class Convert>
PyObject* ready_item(std::optional<AsyncItem<T>> item, Convert& convert, PyObject* error_type) {
  if (!item) return ready_error(PyExc_StopAsyncIteration, kExhaustedText);
  if (!*item) return ready_error(error_type, item->error());
  return ready_value(convert(std::move(**item)));
}

// Sets `fut` (borrowed), on its loop's thread, from an item.
template <class T, class Convert>
bool set_future(PyObject* fut, std::optional<AsyncItem<T>> item, Convert& convert, PyObject* error_type) {
  if (!item) return set_future_exception(fut, PyExc_StopAsyncIteration, kExhaustedText);
  if (!*item) return set_future_exception(fut, error_type, item->error());
  return set_future_result(fut, convert(std::move(**item)));
}

template <class T, class Convert>
struct ItemHandoff final : Handoff {
  using Taken = typename AsyncIterState<T>::Taken;
  ItemHandoff(std::shared_ptr<AsyncIterState<T>> s, Taken t, Convert c, PyObject* e)
      : state(std::move(s)), taken(std::move(t)), convert(std::move(c)), error_type(e) {}
  void resolve(PyObject* fut, bool done) override {
    if (done) {
      if (taken.item) state->keep(std::move(*taken.item));  // the end needs no keeping: the state is exhausted
    } else {
      if (!set_future<T>(fut, std::move(taken.item), convert, error_type)) PyErr_Clear();
    }
    taken.guard.unlock();
  }
  std::shared_ptr<AsyncIterState<T>> state;
  Taken taken;
  Convert convert;
  PyObject* error_type;
};

template <class T, class Convert>
rt::Task<void> wait_and_hand_over(std::shared_ptr<AsyncIterState<T>> state, std::shared_ptr<LoopQueue> queue,
                                  SharedRef fut, Convert convert, PyObject* error_type) {
  auto taken = co_await AsyncIterState<T>::next(state);
  auto handoff = std::make_unique<ItemHandoff<T, Convert>>(state, std::move(taken), std::move(convert), error_type);
  queue->post(HandoffJob(std::move(handoff), std::move(fut)));
}

}  // namespace detail

// One __anext__ (see the contract above). `convert` runs with the GIL on the
// loop thread or the calling thread.
template <class T, class Convert>
PyObject* anext(const std::shared_ptr<AsyncIterState<T>>& state, Convert convert, PyObject* error_type) {
  if (!require_running_loop()) return nullptr;  // checked first: a missing loop takes nothing
  if (state->exhausted()) return ready_error(PyExc_StopAsyncIteration, kExhaustedText);
  if (auto item = state->try_next()) return detail::ready_item<T>(std::move(*item), convert, error_type);
  auto queue = running_loop_queue();
  if (!queue) return nullptr;
  Ref fut = Ref::steal(loop_future());
  if (!fut) return nullptr;
  auto wait = detail::wait_and_hand_over<T>(state, std::move(queue), SharedRef::borrow(fut.get()), std::move(convert),
                                            error_type);
  auto task = state->home() ? rt::spawn_on(*state->home(), std::move(wait)) : rt::spawn(std::move(wait));
  if (!detail::abort_on_cancel(fut.get(), task)) {
    task.abort();
    return nullptr;
  }
  return fut.release();
}

}  // namespace kavro::binding
