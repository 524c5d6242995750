#include "runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include <asio/defer.hpp>
#include <asio/executor_work_guard.hpp>

#include "log/log.h"

namespace kavro::rt {
namespace {

thread_local bool t_runtime_thread = false;
// The io_context the calling thread serves (a runtime thread, or a stand-in).
thread_local asio::io_context* t_io = nullptr;

// Hand-offs between tasks of one io_context, run by one drain handler per
// burst instead of one io_context handler each. Touched only by the thread
// serving the context (its owner, or a stand-in while the owner is blocked
// in place; never both at once).
struct ReadyList {
  std::vector<std::move_only_function<void()>> items;
  bool scheduled = false;
};
// The ready list of each context, parallel to Runtime::ios_ (never freed).
thread_local ReadyList* t_ready = nullptr;
std::vector<std::unique_ptr<ReadyList>>* g_ready = nullptr;
std::atomic<Runtime*> g_runtime{nullptr};
// Kept reachable (never destroyed) so that leak checkers see them as the
// process-lifetime objects they are.
std::vector<asio::executor_work_guard<asio::io_context::executor_type>>* g_work_guards = nullptr;

std::size_t io_thread_count() {
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw == 0 ? 2 : hw, 2, 16);
}

void serve(asio::io_context& io, ReadyList* ready) {
  t_runtime_thread = true;
  t_io = &io;
  t_ready = ready;
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::error("kavro_sdk_core::runtime", "runtime thread caught: {}", e.what());
    } catch (...) {
      log::error("kavro_sdk_core::runtime", "runtime thread caught an unknown failure");
    }
  }
}

}  // namespace

Runtime::Runtime() : blocking_(std::max<std::size_t>(4, io_thread_count())), threads_(io_thread_count()) {
  // The runtime lives until the process exits: its threads are detached and
  // the work guards keep io_context::run from returning, so nothing needs to
  // join them while static destructors run.
  g_work_guards = new std::vector<asio::executor_work_guard<asio::io_context::executor_type>>();
  g_ready = new std::vector<std::unique_ptr<ReadyList>>();
  ios_.reserve(threads_);
  for (std::size_t i = 0; i < threads_; ++i) {
    g_ready->push_back(std::make_unique<ReadyList>());
    // Not given a concurrency hint of 1: a stand-in thread (block_in_place)
    // may serve the context beside its blocked owner, and must see what the
    // owner posts.
    ios_.push_back(std::make_unique<asio::io_context>());
    g_work_guards->push_back(asio::make_work_guard(*ios_.back()));
  }
  for (std::size_t i = 0; i < threads_; ++i) {
    std::thread([io = ios_[i].get(), ready = (*g_ready)[i].get()] {
      // Named so that `top -H` and profilers tell the runtime's threads apart.
      pthread_setname_np(pthread_self(), "kavro-runtime");
      serve(*io, ready);
    }).detach();
  }
}

asio::io_context& Runtime::io() {
  if (t_io) return *t_io;
  return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
}

void block_in_place(const std::function<void()>& fn) {
  asio::io_context* io = t_io;
  if (!io) {
    fn();
    return;
  }
  std::atomic<bool> done{false};
  std::thread stand_in([io, ready = t_ready, &done] {
    t_runtime_thread = true;
    t_io = io;
    t_ready = ready;
    // run_one_for: the owner may take the wake-up meant for this thread once
    // it is back, so the loop looks at `done` at least every few milliseconds.
    while (!done.load(std::memory_order_acquire)) io->run_one_for(std::chrono::milliseconds(5));
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    asio::io_context& io;
    ~Join() {
      done.store(true, std::memory_order_release);
      asio::post(io, [] {});
      t.join();
    }
  } join{done, stand_in, *io};
  // Meanwhile this thread serves no context: what it completes or spawns is
  // posted, for the stand-in (or another thread) to run.
  struct Away {
    asio::io_context* io = t_io;
    ReadyList* ready = t_ready;
    Away() { t_io = nullptr, t_ready = nullptr; }
    ~Away() { t_io = io, t_ready = ready; }
  } away;
  fn();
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

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

namespace detail {

bool serves(asio::execution_context& context) {
  return t_io != nullptr && static_cast<asio::execution_context*>(t_io) == &context;
}

namespace {

// Runs the ready list until it is empty, bounded so that a long chain of
// hand-offs still lets the context's I/O and timers in: what is left then
// waits for a next drain behind them.
void drain_ready(ReadyList* ready) {
  constexpr int kRounds = 64;
  struct Reschedule {
    ReadyList* ready;
    ~Reschedule() {
      if (ready->items.empty()) {
        ready->scheduled = false;
      } else {
        asio::post(*t_io, [r = ready] { drain_ready(r); });
      }
    }
  } reschedule{ready};
  std::vector<std::move_only_function<void()>> batch;
  for (int round = 0; round < kRounds && !ready->items.empty(); ++round) {
    batch.clear();
    batch.swap(ready->items);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      try {
        batch[i]();
      } catch (...) {
        // Put back what this batch had not run yet, ahead of newer items.
        std::vector<std::move_only_function<void()>> rest;
        for (std::size_t j = i + 1; j < batch.size(); ++j) rest.push_back(std::move(batch[j]));
        for (auto& item : ready->items) rest.push_back(std::move(item));
        ready->items = std::move(rest);
        throw;
      }
    }
  }
}

}  // namespace

void run_soon(std::move_only_function<void()> fn) {
  ReadyList* ready = t_ready;
  ready->items.push_back(std::move(fn));
  if (!ready->scheduled) {
    ready->scheduled = true;
    asio::defer(*t_io, [ready] { drain_ready(ready); });
  }
}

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
