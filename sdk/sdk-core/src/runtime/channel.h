// Multi-producer FIFO channels, bounded and unbounded. Part of the shared async runtime (runtime/core.h).
#pragma once

#include "runtime/core.h"

namespace kavro::rt {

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
  uint64_t pushed = 0;   // values ever queued: a value's place in the channel's order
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

  // As send(), but a value the channel could not take is handed back instead
  // of dropped: nullopt once it is queued.
  Task<std::optional<T>> send_or_return(T value) { return send_placed(std::move(value), nullptr); }
  // Waits for room (bounded); false when the channel is closed.
  Task<bool> send(T value) {
    std::optional<T> refused = co_await send_or_return(std::move(value));
    co_return !refused.has_value();
  }
  // As send(), and the value's place in the channel's order (1 for the first
  // value ever queued); nothing when the channel is closed.
  Task<std::optional<uint64_t>> send_counted(T value) {
    uint64_t place = 0;
    if (co_await send_placed(std::move(value), &place)) co_return std::nullopt;
    co_return place;
  }
  // Never waits: false when full or closed (the value is then dropped).
  bool try_send(T value) {
    if (!s_) return false;
    std::unique_lock lk(s_->m);
    if (s_->dead() || s_->full()) return false;
    s_->queue.push_back(std::move(value));
    ++s_->pushed;
    s_->deliver(lk);
    s_->cv.notify_all();
    return true;
  }
  // Never waits: the value comes back when the channel is full or closed.
  std::optional<T> try_send_or_return(T value) {
    if (!s_) return std::optional<T>(std::move(value));
    std::unique_lock lk(s_->m);
    if (s_->dead() || s_->full()) return std::optional<T>(std::move(value));
    s_->queue.push_back(std::move(value));
    ++s_->pushed;
    s_->deliver(lk);
    s_->cv.notify_all();
    return std::nullopt;
  }
  // From a plain thread: waits for room. false when closed.
  bool blocking_send(T value) {
    if (!s_) return false;
    std::unique_lock lk(s_->m);
    s_->cv.wait(lk, [&] { return s_->dead() || !s_->full(); });
    if (s_->dead()) return false;
    s_->queue.push_back(std::move(value));
    ++s_->pushed;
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
  // Waits for room, then queues the value (and tells its place in the
  // channel's order when `place` is given); hands it back when the channel
  // is closed.
  Task<std::optional<T>> send_placed(T value, uint64_t* place) {
    auto s = s_;
    if (!s) co_return std::optional<T>(std::move(value));
    for (;;) {
      bool ready = co_await detail::suspend_on<bool>(
          s, &detail::ChannelState<T>::send_waiters, [&]() -> std::optional<bool> {
            if (s->dead()) return false;
            if (!s->full()) return true;
            return std::nullopt;
          });
      std::unique_lock lk(s->m);
      if (s->dead()) co_return std::optional<T>(std::move(value));
      if (!ready || s->full()) continue;
      s->queue.push_back(std::move(value));
      const uint64_t n = ++s->pushed;
      if (place) *place = n;
      s->deliver(lk);
      s->cv.notify_all();
      co_return std::nullopt;
    }
  }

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
  // Values ever queued (see Sender::send_counted): the next one to come out
  // has place pushed() - size() + 1.
  uint64_t pushed() const {
    std::lock_guard lk(s_->m);
    return s_->pushed;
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

}  // namespace kavro::rt
