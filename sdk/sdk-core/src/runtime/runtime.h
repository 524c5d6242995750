// The shared async runtime: one per process, created on first use (never at
// import), alive until the process exits. An Asio io_context served by a fixed
// pool of threads, C++20 coroutines (Task<T> = asio::awaitable<T>), and a
// separate pool for blocking work.
//
// These are the only concurrency primitives the core uses:
//   spawn / JoinHandle     detached tasks with abort (cancellation reaches every await)
//   sleep_for / timeout    timers
//   channel / unbounded_channel   multi-producer queues; a queue closes when its
//                          last Sender is gone (receivers drain what is left first)
//   oneshot                one value from any thread to one waiter
//   broadcast              every receiver sees every value (bounded, lag reported)
//   AsyncMutex / AsyncRwLock  FIFO async locks
//   spawn_blocking         run a blocking function off the runtime threads
//   block_on               run a task to completion from a plain thread
//
// Trap: a coroutine lambda keeps its captures in the lambda object, not in the
// coroutine frame. Never spawn `[x]() -> Task<T> {...}()`: the temporary lambda
// dies while the task runs. Pass state as parameters instead (they are copied
// into the frame): `spawn([](X x) -> Task<T> {...}(x))`.
//
// Trap (GCC 12): a lambda written inside a co_await expression, as in
// `co_await spawn_blocking([x] {...})`, has its captures destroyed twice.
// Name the lambda first: `auto f = [x] {...}; co_await spawn_blocking(std::move(f));`.
//
// Cancellation: JoinHandle::abort() emits a terminal cancellation on the
// task's strand. The await in progress (timer, channel, lock, one-shot, nested
// task) then throws asio::system_error(operation_aborted), and so does every
// later await, so the task unwinds through its destructors. Code must not
// swallow that exception.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace kavro::rt {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// Value type for results of possibly-void tasks.
struct Unit {};
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, Unit, T>;

// ---------------------------------------------------------------------------
// The runtime itself.
class Runtime {
 public:
  // The process-wide runtime, created (threads started) on the first call.
  static Runtime& get();
  // True once get() has been called; never creates the runtime.
  static bool started();
  // True on one of the runtime's own threads (io or blocking pool).
  static bool on_runtime_thread();

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  std::size_t thread_count() const { return threads_; }

 private:
  Runtime();
  asio::io_context io_;
  asio::thread_pool blocking_;
  std::size_t threads_;
};

inline Executor executor() { return Runtime::get().executor(); }

// A new strand on the runtime: work posted to it never runs concurrently.
Executor make_strand();

namespace detail {

// A suspended operation, completed exactly once from any thread. Completion
// posts the coroutine's continuation to its own executor.
template <class R>
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec, R value) = 0;
  int tag = 0;  // free for the primitive (e.g. reader or writer)
};

template <class R, class Handler>
class HandlerWaiter final : public Waiter<R> {
 public:
  explicit HandlerWaiter(Handler h)
      : handler_(std::move(h)), slot_(asio::get_associated_cancellation_slot(handler_)) {}
  void complete(std::error_code ec, R value) override {
    auto ex = asio::get_associated_executor(handler_, Runtime::get().executor());
    asio::post(ex, [h = std::move(handler_), slot = slot_, ec, v = std::move(value)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(v));
    });
  }

 private:
  Handler handler_;
  asio::cancellation_slot slot_;
};

template <class R>
using WaiterList = std::list<std::unique_ptr<Waiter<R>>>;

// Suspends the calling coroutine on a primitive `prim` (which has a member
// `std::mutex m`). Under the lock, `try_now()` may return a value to complete
// at once; otherwise the waiter is appended to `prim->*list` until someone
// completes it. A cancellation removes the waiter and throws operation_aborted
// in the coroutine. R must be default-constructible.
template <class R, class Prim, class TryNow>
Task<R> suspend_on(std::shared_ptr<Prim> prim, WaiterList<R> Prim::*list, TryNow try_now, int tag = 0) {
  // The initiation runs lazily, when the awaitable is awaited: everything it
  // uses must be owned by it.
  auto init = [prim, list, try_now = std::move(try_now), tag](auto handler) mutable {
    using H = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(prim->m);
    if (std::optional<R> now = try_now()) {
      lk.unlock();
      HandlerWaiter<R, H>(std::move(handler)).complete({}, std::move(*now));
      return;
    }
    auto w = std::make_unique<HandlerWaiter<R, H>>(std::move(handler));
    w->tag = tag;
    Waiter<R>* raw = w.get();
    ((*prim).*list).push_back(std::move(w));
    lk.unlock();
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Prim>(prim), list, raw](asio::cancellation_type) {
        auto p = weak.lock();
        if (!p) return;
        std::unique_lock lk2(p->m);
        auto& waiters = (*p).*list;
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (it->get() == raw) {
            auto mine = std::move(*it);
            waiters.erase(it);
            // A removed waiter may have been what held others back.
            if constexpr (requires { p->after_cancel(); }) p->after_cancel();
            lk2.unlock();
            mine->complete(asio::error::operation_aborted, R{});
            return;
          }
        }
      });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, R)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// One-shot: one value, sent from any thread, taken once by one receiver
// (wait, blocking_wait or blocking_wait_for, once).
namespace detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;  // sent or dropped
  WaiterList<std::optional<T>> waiters;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Delivers the value; false when already sent.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    detail::WaiterList<std::optional<T>> waiters;
    {
      std::lock_guard lk(s->m);
      if (s->sender_gone) return false;
      s->sender_gone = true;
      if (s->waiters.empty()) {
        s->value = std::move(value);
      } else {
        waiters.swap(s->waiters);
      }
    }
    s->cv.notify_all();
    if (!waiters.empty()) waiters.front()->complete({}, std::optional<T>(std::move(value)));
    return true;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);
    detail::WaiterList<std::optional<T>> waiters;
    {
      std::lock_guard lk(s->m);
      if (s->sender_gone) return;
      s->sender_gone = true;
      waiters.swap(s->waiters);
    }
    s->cv.notify_all();
    for (auto& w : waiters) w->complete({}, std::nullopt);
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  // The value, or nullopt when the sender was dropped without sending.
  Task<std::optional<T>> wait() {
    return detail::suspend_on<std::optional<T>>(
        s_, &detail::OneShotState<T>::waiters,
        [s = s_.get()]() -> std::optional<std::optional<T>> {
          if (s->sender_gone) return std::optional<std::optional<T>>(std::in_place, std::move(s->value));
          return std::nullopt;
        });
  }
  // From a plain (non-runtime) thread.
  std::optional<T> blocking_wait() {
    std::unique_lock lk(s_->m);
    s_->cv.wait(lk, [&] { return s_->sender_gone; });
    return std::move(s_->value);
  }
  template <class Rep, class Period>
  std::optional<std::optional<T>> blocking_wait_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(s_->m);
    if (!s_->cv.wait_for(lk, d, [&] { return s_->sender_gone; })) return std::nullopt;
    return std::optional<std::optional<T>>(std::in_place, std::move(s_->value));
  }
  bool ready() const {
    std::lock_guard lk(s_->m);
    return s_->sender_gone;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Spawn and join.
namespace detail {
struct TaskControl {
  Executor strand;
  asio::cancellation_signal signal;  // touched only on `strand`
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
    asio::post(c->strand, [c] { c->signal.emit(asio::cancellation_type::all); });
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

// Starts `task` on its own strand of the runtime.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  auto control = std::make_shared<detail::TaskControl>();
  control->strand = make_strand();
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
  asio::co_spawn(control->strand, std::move(task),
                 asio::bind_cancellation_slot(control->signal.slot(), std::move(done)));
  return JoinHandle<T>(control, std::move(rx));
}

// Runs a task to completion from a plain thread (never from a runtime thread,
// which would deadlock: that returns nullopt at once). nullopt when the task
// failed with an exception.
template <class T>
std::optional<ValueOf<T>> block_on(Task<T> task) {
  if (Runtime::on_runtime_thread()) return std::nullopt;
  return spawn(std::move(task)).blocking_join();
}

// ---------------------------------------------------------------------------
// Timers.
Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Runs `task` with a deadline; nullopt when the deadline passed first (the task
// is then cancelled).
template <class T>
Task<std::optional<ValueOf<T>>> timeout(Clock::duration d, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  if constexpr (std::is_void_v<T>) {
    auto r = co_await (std::move(task) || sleep_for(d));
    if (r.index() == 0) co_return Unit{};
    co_return std::nullopt;
  } else {
    auto r = co_await (std::move(task) || sleep_for(d));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Blocking work: runs `fn` on the blocking pool and resumes with its result.
// An exception thrown by `fn` is rethrown in the awaiting coroutine.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Out = std::variant<ValueOf<R>, std::exception_ptr>;
  auto [tx, rx] = oneshot<Out>();
  asio::post(Runtime::get().blocking_pool(),
             [fn = std::move(fn), tx = std::make_shared<OneShotSender<Out>>(std::move(tx))]() mutable {
               detail::mark_runtime_thread();
               try {
                 if constexpr (std::is_void_v<R>) {
                   fn();
                   tx->send(Out(Unit{}));
                 } else {
                   tx->send(Out(fn()));
                 }
               } catch (...) {
                 tx->send(Out(std::current_exception()));
               }
             });
  auto out = co_await rx.wait();
  if (!out) throw std::runtime_error("blocking task lost");
  if (out->index() == 1) std::rethrow_exception(std::get<1>(*out));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*out));
}

// ---------------------------------------------------------------------------
// Channels: multi-producer, multi-consumer FIFO. Bounded channels make send()
// wait for room; unbounded ones never wait. The channel closes when the last
// Sender is destroyed or when a receiver calls close(); receivers then get the
// values still queued and after that nullopt. Sends fail (return false) once
// the channel is closed or every Receiver is gone.
namespace detail {
template <class T>
struct ChannelState {
  std::mutex m;
  std::condition_variable cv;  // for blocking senders and receivers
  std::deque<T> queue;
  std::size_t capacity;  // 0 means unbounded
  std::size_t senders = 1;
  std::size_t receivers = 1;
  bool closed = false;
  WaiterList<std::optional<T>> recv_waiters;
  WaiterList<bool> send_waiters;  // woken (true) when room appears or on close

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
  bool dead() const { return closed || receivers == 0; }
  // Called with the lock held after a push: hands the value to a waiting receiver.
  void deliver(std::unique_lock<std::mutex>& lk) {
    while (!queue.empty() && !recv_waiters.empty()) {
      auto w = std::move(recv_waiters.front());
      recv_waiters.pop_front();
      T v = std::move(queue.front());
      queue.pop_front();
      w->complete({}, std::optional<T>(std::move(v)));
    }
    (void)lk;
  }
  void wake_senders() {
    WaiterList<bool> ws;
    ws.swap(send_waiters);
    for (auto& w : ws) w->complete({}, true);
    cv.notify_all();
  }
  void close_locked() {
    if (closed) return;
    closed = true;
    WaiterList<std::optional<T>> rs;
    if (queue.empty()) rs.swap(recv_waiters);
    for (auto& w : rs) w->complete({}, std::nullopt);
    wake_senders();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room (bounded); false when the channel is closed.
  Task<bool> send(T value) {
    auto s = s_;
    if (!s) co_return false;
    for (;;) {
      bool ready = co_await detail::suspend_on<bool>(
          s, &detail::ChannelState<T>::send_waiters, [&]() -> std::optional<bool> {
            if (s->dead()) return false;
            if (!s->full()) return true;
            return std::nullopt;
          });
      std::unique_lock lk(s->m);
      if (s->dead()) co_return false;
      if (!ready || s->full()) continue;
      s->queue.push_back(std::move(value));
      s->deliver(lk);
      s->cv.notify_all();
      co_return true;
    }
  }
  // Never waits: false when full or closed (the value is then dropped).
  bool try_send(T value) {
    if (!s_) return false;
    std::unique_lock lk(s_->m);
    if (s_->dead() || s_->full()) return false;
    s_->queue.push_back(std::move(value));
    s_->deliver(lk);
    s_->cv.notify_all();
    return true;
  }
  // From a plain thread: waits for room. false when closed.
  bool blocking_send(T value) {
    if (!s_) return false;
    std::unique_lock lk(s_->m);
    s_->cv.wait(lk, [&] { return s_->dead() || !s_->full(); });
    if (s_->dead()) return false;
    s_->queue.push_back(std::move(value));
    s_->deliver(lk);
    s_->cv.notify_all();
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->dead();
  }
  bool same_channel(const Sender& o) const { return s_ == o.s_; }

 private:
  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lk(s->m);
    if (--s->senders == 0) s->close_locked();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->receivers;
    }
  }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::unique_lock lk(s_->m);
    if (--s_->receivers == 0) {
      s_->queue.clear();
      s_->wake_senders();
    }
  }

  // The next value; nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    auto s = s_;
    return detail::suspend_on<std::optional<T>>(
        s, &detail::ChannelState<T>::recv_waiters, [s = s.get()]() -> std::optional<std::optional<T>> {
          if (!s->queue.empty()) {
            T v = std::move(s->queue.front());
            s->queue.pop_front();
            s->wake_senders();
            return std::optional<std::optional<T>>(std::in_place, std::move(v));
          }
          if (s->closed) return std::optional<std::optional<T>>(std::in_place, std::nullopt);
          return std::nullopt;
        });
  }
  // Never waits. The outer optional is empty when nothing is queued; the
  // inner one is empty when the channel is closed and drained.
  std::optional<std::optional<T>> try_recv() {
    std::unique_lock lk(s_->m);
    if (!s_->queue.empty()) {
      T v = std::move(s_->queue.front());
      s_->queue.pop_front();
      s_->wake_senders();
      return std::optional<std::optional<T>>(std::in_place, std::move(v));
    }
    if (s_->closed) return std::optional<std::optional<T>>(std::in_place, std::nullopt);
    return std::nullopt;
  }
  // From a plain thread.
  std::optional<T> blocking_recv() {
    std::unique_lock lk(s_->m);
    s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->closed; });
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->wake_senders();
    return v;
  }
  // Refuses further sends; queued values can still be received.
  void close() {
    std::unique_lock lk(s_->m);
    s_->close_locked();
  }
  std::size_t size() const {
    std::lock_guard lk(s_->m);
    return s_->queue.size();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = 0;
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Broadcast: every receiver sees each value sent after it subscribed. The
// channel keeps the last `capacity` values; a receiver that fell further
// behind gets Lagged (with the number it missed) and continues from the oldest
// kept value. Closed once every BroadcastSender is gone.
template <class T>
struct BroadcastItem {
  enum class Kind { Value, Lagged, Closed } kind;
  std::optional<T> value;
  uint64_t missed = 0;
};

namespace detail {
template <class T>
struct BroadcastState {
  std::mutex m;
  std::deque<T> ring;
  uint64_t first_seq = 0;  // sequence number of ring.front()
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;
  WaiterList<bool> waiters;  // woken on every send and on close

  uint64_t next_seq() const { return first_seq + ring.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    detail::WaiterList<bool> ws;
    {
      std::lock_guard lk(s_->m);
      if (--s_->senders == 0) {
        s_->closed = true;
        ws.swap(s_->waiters);
      }
    }
    for (auto& w : ws) w->complete({}, true);
  }
  // Thread-safe, never waits.
  void send(T value) {
    detail::WaiterList<bool> ws;
    {
      std::lock_guard lk(s_->m);
      s_->ring.push_back(std::move(value));
      if (s_->ring.size() > s_->capacity) {
        s_->ring.pop_front();
        ++s_->first_seq;
      }
      ws.swap(s_->waiters);
    }
    for (auto& w : ws) w->complete({}, true);
  }
  BroadcastReceiver<T> subscribe() const;

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, uint64_t next)
      : s_(std::move(s)), next_(next) {}

  Task<BroadcastItem<T>> recv() {
    for (;;) {
      co_await detail::suspend_on<bool>(s_, &detail::BroadcastState<T>::waiters,
                                        [this]() -> std::optional<bool> {
                                          if (s_->closed || next_ < s_->next_seq()) return true;
                                          return std::nullopt;
                                        });
      if (auto item = try_recv()) co_return std::move(*item);
    }
  }
  // nullopt when nothing new is there yet.
  std::optional<BroadcastItem<T>> try_recv() {
    std::lock_guard lk(s_->m);
    if (next_ < s_->first_seq) {
      uint64_t missed = s_->first_seq - next_;
      next_ = s_->first_seq;
      return BroadcastItem<T>{BroadcastItem<T>::Kind::Lagged, std::nullopt, missed};
    }
    if (next_ < s_->next_seq()) {
      T v = s_->ring[next_ - s_->first_seq];
      ++next_;
      return BroadcastItem<T>{BroadcastItem<T>::Kind::Value, std::move(v), 0};
    }
    if (s_->closed) return BroadcastItem<T>{BroadcastItem<T>::Kind::Closed, std::nullopt, 0};
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
  uint64_t next_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lk(s_->m);
  return BroadcastReceiver<T>(s_, s_->next_seq());
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  BroadcastReceiver<T> r(s, 0);
  return {BroadcastSender<T>(s), std::move(r)};
}

// ---------------------------------------------------------------------------
// Async locks, FIFO. Guards unlock when destroyed; they may move between
// threads and tasks.
namespace detail {
struct LockState {
  std::mutex m;
  std::size_t readers = 0;
  bool writer = false;
  WaiterList<bool> waiters;  // FIFO; tag 1 = writer, 0 = reader
  // With the lock held: grants the lock to the waiters at the front that can have it.
  void grant();
  void after_cancel() { grant(); }
};
}  // namespace detail

class AsyncMutex;
class AsyncRwLock;

class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(std::shared_ptr<detail::LockState> s, bool write) : s_(std::move(s)), write_(write) {}
  LockGuard(LockGuard&& o) noexcept : s_(std::move(o.s_)), write_(o.write_) {}
  LockGuard& operator=(LockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      s_ = std::move(o.s_);
      write_ = o.write_;
    }
    return *this;
  }
  ~LockGuard() { unlock(); }
  void unlock();
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::LockState> s_;
  bool write_ = false;
};

// Read-write lock: many readers or one writer, granted in arrival order.
class AsyncRwLock {
 public:
  AsyncRwLock() : s_(std::make_shared<detail::LockState>()) {}
  Task<LockGuard> read();
  Task<LockGuard> write();
  std::optional<LockGuard> try_read();
  std::optional<LockGuard> try_write();

 private:
  std::shared_ptr<detail::LockState> s_;
};

// Mutual exclusion, granted in arrival order.
class AsyncMutex {
 public:
  Task<LockGuard> lock() { return rw_.write(); }
  std::optional<LockGuard> try_lock() { return rw_.try_write(); }

 private:
  AsyncRwLock rw_;
};

// A value guarded by an AsyncMutex.
template <class T>
class AsyncCell {
 public:
  AsyncCell() = default;
  explicit AsyncCell(T v) : value_(std::move(v)) {}
  AsyncMutex& mutex() { return mutex_; }
  // Access only while holding a guard from mutex().
  T& get() { return value_; }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace kavro::rt
