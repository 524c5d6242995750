// Broadcast channels: every receiver sees every value. Part of the shared async runtime (runtime/core.h).
#pragma once

#include "runtime/core.h"

namespace kavro::rt {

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
      co_await detail::suspend_on<bool>(s_, &detail::BroadcastState<T>::waiters, [this] { return ready(); });
      if (auto item = try_recv()) co_return std::move(*item);
    }
  }
  // As recv(), but a cancellation ends the wait with nullopt instead of
  // throwing into the coroutine (see detail::suspend_on_or_cancelled).
  Task<std::optional<BroadcastItem<T>>> recv_or_cancelled() {
    for (;;) {
      auto woken = co_await detail::suspend_on_or_cancelled<bool>(s_, &detail::BroadcastState<T>::waiters,
                                                                  [this] { return ready(); });
      if (!woken) co_return std::nullopt;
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
  // With the state's lock held: something new, or the end, is there to take.
  std::optional<bool> ready() const {
    if (s_->closed || next_ < s_->next_seq()) return true;
    return std::nullopt;
  }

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

}  // namespace kavro::rt
