// One-shot channel: one value from any thread to one waiter. Part of the shared async runtime (runtime/core.h).
#pragma once

#include "runtime/core.h"

namespace kavro::rt {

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
  // Instead of a waiting task: `fn` is called once, on the thread that sends
  // (or drops) the sender, or here when that already happened, with the
  // value or nullopt. `fn` must not block.
  void on_complete(std::function<void(std::optional<T>)> fn) {
    struct CallbackWaiter final : detail::Waiter<std::optional<T>> {
      explicit CallbackWaiter(std::function<void(std::optional<T>)> f) : fn(std::move(f)) {}
      void complete(std::error_code, std::optional<T> v) override { fn(std::move(v)); }
      std::function<void(std::optional<T>)> fn;
    };
    std::unique_lock lk(s_->m);
    if (s_->sender_gone) {
      std::optional<T> v = std::move(s_->value);
      lk.unlock();
      fn(std::move(v));
      return;
    }
    s_->waiters.push_back(std::make_unique<CallbackWaiter>(std::move(fn)));
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace kavro::rt
