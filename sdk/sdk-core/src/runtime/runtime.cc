#include "runtime/runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "log/log.h"

namespace kavro::rt {
namespace {

thread_local bool t_runtime_thread = false;
std::atomic<Runtime*> g_runtime{nullptr};
// Kept reachable (never destroyed) so that leak checkers see it as the
// process-lifetime object it is.
asio::executor_work_guard<asio::io_context::executor_type>* g_work_guard = nullptr;

std::size_t io_thread_count() {
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw == 0 ? 2 : hw, 2, 16);
}

}  // namespace

Runtime::Runtime() : blocking_(std::max<std::size_t>(4, io_thread_count())), threads_(io_thread_count()) {
  // The runtime lives until the process exits: its threads are detached and
  // the work guard keeps io_context::run from returning, so nothing needs to
  // join them while static destructors run.
  g_work_guard = new asio::executor_work_guard<asio::io_context::executor_type>(io_.get_executor());
  for (std::size_t i = 0; i < threads_; ++i) {
    std::thread([this] {
      t_runtime_thread = true;
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::error("kavro_sdk_core::runtime", "runtime thread caught: {}", e.what());
        } catch (...) {
          log::error("kavro_sdk_core::runtime", "runtime thread caught an unknown failure");
        }
      }
    }).detach();
  }
}

Runtime& Runtime::get() {
  Runtime* r = g_runtime.load(std::memory_order_acquire);
  if (r) return *r;
  static std::once_flag once;
  std::call_once(once, [] { g_runtime.store(new Runtime(), std::memory_order_release); });
  return *g_runtime.load(std::memory_order_acquire);
}

bool Runtime::started() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

bool Runtime::on_runtime_thread() { return t_runtime_thread; }

Executor make_strand() { return asio::make_strand(Runtime::get().io()); }

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

namespace detail {

void mark_runtime_thread() { t_runtime_thread = true; }

void log_task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error("kavro_sdk_core::runtime", "task failed: {}", ex.what());
  } catch (...) {
    log::error("kavro_sdk_core::runtime", "task failed with an unknown exception");
  }
}

void LockState::grant() {
  while (!waiters.empty()) {
    auto& front = waiters.front();
    if (front->tag == 1) {
      if (writer || readers > 0) return;
      writer = true;
      auto w = std::move(front);
      waiters.pop_front();
      w->complete({}, true);
      return;
    }
    if (writer) return;
    ++readers;
    auto w = std::move(front);
    waiters.pop_front();
    w->complete({}, true);
  }
}

}  // namespace detail

void LockGuard::unlock() {
  if (!s_) return;
  auto s = std::move(s_);
  std::lock_guard lk(s->m);
  if (write_) {
    s->writer = false;
  } else if (s->readers > 0) {
    --s->readers;
  }
  s->grant();
}

Task<LockGuard> AsyncRwLock::read() {
  auto s = s_;
  co_await detail::suspend_on<bool>(
      s, &detail::LockState::waiters,
      [st = s.get()]() -> std::optional<bool> {
        if (!st->writer && st->waiters.empty()) {
          ++st->readers;
          return true;
        }
        return std::nullopt;
      },
      0);
  co_return LockGuard(s, false);
}

Task<LockGuard> AsyncRwLock::write() {
  auto s = s_;
  co_await detail::suspend_on<bool>(
      s, &detail::LockState::waiters,
      [st = s.get()]() -> std::optional<bool> {
        if (!st->writer && st->readers == 0 && st->waiters.empty()) {
          st->writer = true;
          return true;
        }
        return std::nullopt;
      },
      1);
  co_return LockGuard(s, true);
}

std::optional<LockGuard> AsyncRwLock::try_read() {
  std::lock_guard lk(s_->m);
  if (s_->writer || !s_->waiters.empty()) return std::nullopt;
  ++s_->readers;
  return LockGuard(s_, false);
}

std::optional<LockGuard> AsyncRwLock::try_write() {
  std::lock_guard lk(s_->m);
  if (s_->writer || s_->readers > 0 || !s_->waiters.empty()) return std::nullopt;
  s_->writer = true;
  return LockGuard(s_, true);
}

}  // namespace kavro::rt
