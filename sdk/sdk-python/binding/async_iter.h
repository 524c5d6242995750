// Python async iteration over a core stream.
//
// A producer task of the runtime sends items into a bounded channel; a Python
// object's __anext__ hands out one item per awaitable, resolved on the
// caller's running loop through the asyncio bridge (asyncio.h).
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
// - Pending __anext__ awaitables of one iterator are served one at a time, in
//   call order (an async mutex around the receiving end).
// - Cancelling an __anext__ awaitable abandons only its own wait (its place in
//   the lock queue or its receive); the iterator stays usable.
// - The producer is aborted when the last holder of the state goes: the
//   Python object and every pending awaitable. Its current await throws
//   operation_aborted, so whatever it holds (an HTTP transfer) is released at
//   once rather than at its next send.
// - The channel bound is the back-pressure: a full channel stops the
//   producer until Python takes an item.
// - Without a running event loop, __anext__ raises asyncio's RuntimeError.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/asyncio.h"
#include "binding/python.h"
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

  // An item already queued, taken at once when no other __anext__ holds or
  // waits for the lock: the outer optional is empty when the caller must wait
  // (the lock is busy or nothing is queued); an empty inner optional means
  // the channel is closed and drained (the state is then exhausted).
  std::optional<std::optional<AsyncItem<T>>> try_next() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    auto item = rx_.try_recv();
    if (item && !*item) exhausted_.store(true, std::memory_order_release);
    return item;
  }
  bool exhausted() const { return exhausted_.load(std::memory_order_acquire); }

  struct Failure {
    PyObject* type;  // borrowed: StopAsyncIteration or the iterator's error type
    std::string text;
    const std::string& to_string() const { return text; }
  };

  // The next item for one __anext__; `self` keeps the state alive while the
  // awaitable is pending.
  static rt::Task<std::expected<T, Failure>> next(std::shared_ptr<AsyncIterState> self, PyObject* error_type) {
    if (self->exhausted()) co_return std::unexpected(Failure{PyExc_StopAsyncIteration, kExhaustedText});
    auto guard = co_await self->mutex_.lock();
    auto item = co_await self->rx_.recv();
    if (!item) {
      self->exhausted_.store(true, std::memory_order_release);
      co_return std::unexpected(Failure{PyExc_StopAsyncIteration, kExhaustedText});
    }
    if (!*item) co_return std::unexpected(Failure{error_type, std::move(item->error())});
    co_return std::move(**item);
  }

 private:
  rt::AsyncMutex mutex_;
  rt::Receiver<AsyncItem<T>> rx_;  // used only under mutex_
  std::atomic<bool> exhausted_{false};
  rt::JoinHandle<void> producer_;
};

// Creates the channel (capacity items), starts the producer made by
// `make_producer(sender)` on the runtime and returns the iterator's state.
template <class T, class MakeProducer>
std::shared_ptr<AsyncIterState<T>> open_async_iter(std::size_t capacity, MakeProducer make_producer) {
  auto [tx, rx] = rt::channel<AsyncItem<T>>(capacity);
  auto state = std::make_shared<AsyncIterState<T>>(std::move(rx));
  state->set_producer(rt::spawn(make_producer(std::move(tx))));
  return state;
}

// The am_aiter slot of every such iterator: the object itself.
PyObject* aiter_self(PyObject* self);

// One __anext__: an awaitable of the running loop resolving to
// convert(T) (run with the GIL), or raising as described above.
// An item already queued resolves a ready future on the calling thread; only
// a wait goes through the runtime.
template <class T, class Convert>
PyObject* anext(const std::shared_ptr<AsyncIterState<T>>& state, Convert convert, PyObject* error_type) {
  using Failure = typename AsyncIterState<T>::Failure;
  if (state->exhausted()) {
    PyObject* fut = loop_future();
    return fut == nullptr ? nullptr : set_future_exception(fut, PyExc_StopAsyncIteration, kExhaustedText);
  }
  // The loop is checked before an item is taken, so a missing loop loses none.
  PyObject* fut = loop_future();
  if (fut == nullptr) return nullptr;
  if (auto item = state->try_next()) {
    if (!*item) return set_future_exception(fut, PyExc_StopAsyncIteration, kExhaustedText);
    if (!**item) return set_future_exception(fut, error_type, (**item).error());
    return set_future_result(fut, convert(std::move(***item)));
  }
  Py_DECREF(fut);
  ExceptionFor<Failure> type_of = [](const Failure& f) { return f.type; };
  return to_awaitable(AsyncIterState<T>::next(state, error_type), std::move(convert), type_of);
}

}  // namespace kavro::binding
