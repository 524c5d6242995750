// The shared runtime (runtime.h): its threads and io_contexts, the ready
// lists, driven threads, the blocking pool, and starting afresh after fork.
#include "runtime/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>

#include "log/log.h"
#include "runtime/driven.h"
#include "runtime/fork.h"

namespace kavro::rt {
namespace {

thread_local bool t_runtime_thread = false;
// Set while a thread of someone else's serves a driven context lent to it.
thread_local bool t_lent = false;
// The io_context the calling thread serves (a runtime thread, or a stand-in).
thread_local asio::io_context* t_io = nullptr;

// Hand-offs between tasks of one io_context, run by one drain handler per
// burst instead of one io_context handler each. Touched only by the thread
// serving the context (its owner, or a stand-in while the owner is blocked
// in place; never both at once).
struct ReadyList {
  std::vector<std::move_only_function<void()>> items;
  // The drain's batch, kept between drains with its capacity: swapped with
  // `items`, so neither vector grows afresh for every burst.
  std::vector<std::move_only_function<void()>> spare;
  bool scheduled = false;
  ReadyOrder* order = nullptr;  // a virtual run's choice of order; FIFO without
};
// The ready list of each context, parallel to Runtime::ios_ (never freed).
thread_local ReadyList* t_ready = nullptr;
std::vector<std::unique_ptr<ReadyList>>* g_ready = nullptr;
std::atomic<Runtime*> g_runtime{nullptr};
// CarriedWork objects alive in this process, and when two or more last were
// (steady clock ticks; 0: never).
std::atomic<std::size_t> g_carried{0};
std::atomic<Clock::rep> g_overlapped{0};
// Kept reachable (never destroyed) so that leak checkers see them as the
// process-lifetime objects they are.
std::vector<asio::executor_work_guard<asio::io_context::executor_type>>* g_work_guards = nullptr;

// A driven thread's state (runtime/driven.h). Never freed, like the runtime.
struct DrivenContext {
  asio::io_context io;
  ReadyList ready;
  std::shared_ptr<Driver> driver;
  // Set while the thread is about to wait, or waits, in its driver: a post
  // from another thread that finds it set wakes the driver.
  std::atomic<bool> sleeping{false};
  // Held by the thread serving the context: its owner, except while the owner
  // waits in a lending driver (another thread may then take it and serve the
  // context, see run_continuations_here) or is blocked in place (its stand-in
  // holds it then).
  std::mutex serving;
  // The deadline of the owner's wait in progress (under `serving`).
  Clock::time_point wait_deadline = Clock::time_point::max();
  // The thread's timers, earliest first (the number keeps equal deadlines
  // apart and in order). Touched only by the thread serving the context.
  std::map<std::pair<Clock::time_point, uint64_t>, std::unique_ptr<detail::Waiter<Unit>>> timers;
  uint64_t timer_serial = 1;  // never 0: a DrivenCallKey of 0 is empty
};
thread_local DrivenContext* t_driven = nullptr;
constexpr std::size_t kMaxDriven = 4;
std::atomic<DrivenContext*> g_driven[kMaxDriven];
std::atomic<std::size_t> g_driven_count{0};

// Set once the process exits (stop_at_exit): the runtime's threads leave
// their loops, so none of them touches a static destroyed after that.
std::atomic<bool> g_exiting{false};
// Runtime threads (ordinary and driven) not yet out of their loops.
std::atomic<int> g_serving{0};
thread_local bool t_serving = false;
// How long an exiting process waits for a handler still running.
constexpr std::chrono::seconds kExitWait{2};

// One runtime thread's count in g_serving: taken by the thread that starts
// it (an exit meanwhile still waits for it), given back as it leaves.
struct Serving {
  Serving() { t_serving = true; }
  ~Serving() {
    t_serving = false;
    g_serving.fetch_sub(1);
  }
};

// A runtime thread that left its loop because the process exits stays here
// until the process ends: it touches nothing more, and what its thread-local
// state holds (a library's per-thread caches) stays reachable, as it was
// while the thread served.
void wait_out_exit() {
  if (!g_exiting.load(std::memory_order_acquire)) return;
  for (;;) ::pause();
}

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

// Held while the runtime is created or a driven thread started, and around
// every fork(), so that a child never inherits either half done.
std::mutex g_start_m;

// In a forked child: the parent's runtime, its threads gone, is abandoned
// (leaked with everything queued on it; its io_contexts share the parent's
// epoll instance and must never be run or torn down here) and the next use
// creates a runtime of the child's own. A task of the parent is never resumed
// in the child.
void forget_runtime_in_child() {
  g_runtime.store(nullptr, std::memory_order_relaxed);
  for (auto& d : g_driven) d.store(nullptr, std::memory_order_relaxed);
  g_driven_count.store(0, std::memory_order_relaxed);
  g_work_guards = nullptr;
  g_ready = nullptr;
  // The parent's work in flight stays with the parent's abandoned tasks.
  g_carried.store(0, std::memory_order_relaxed);
  g_overlapped.store(0, std::memory_order_relaxed);
  g_serving.store(0, std::memory_order_relaxed);
  t_serving = false;
  // The forking thread may itself have been one of the parent's runtime threads.
  t_runtime_thread = false;
  t_io = nullptr;
  t_ready = nullptr;
  t_driven = nullptr;
}

}  // namespace

void hook_runtime_fork() {
  static const bool hooked = [] {
    pthread_atfork([] { g_start_m.lock(); }, [] { g_start_m.unlock(); },
                   [] {
                     forget_runtime_in_child();
                     g_start_m.unlock();
                   });
    return true;
  }();
  (void)hooked;
}

namespace {
// Made while the library loads (fork.h): the runtime is started on first use,
// often by a thread other than the one that forks.
[[maybe_unused]] const bool start_lock_hooked_at_load = (hook_runtime_fork(), true);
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
    g_serving.fetch_add(1);
    std::thread([io = ios_[i].get(), ready = (*g_ready)[i].get()] {
      {
        Serving serving;
        // Named so that `top -H` and profilers tell the runtime's threads apart.
        pthread_setname_np(pthread_self(), "kavro-runtime");
        serve(*io, ready);
      }
      wait_out_exit();
    }).detach();
  }
}

asio::io_context& Runtime::io() {
  if (t_io) return *t_io;
  return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
}

Executor Runtime::shared_executor() {
  return ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()]->get_executor();
}

namespace {

// Completes the timers whose deadline has passed, in deadline order.
void fire_expired(DrivenContext& d) {
  const auto now = Clock::now();
  while (!d.timers.empty() && d.timers.begin()->first.first <= now) {
    auto w = std::move(d.timers.begin()->second);
    d.timers.erase(d.timers.begin());
    w->complete({}, Unit{});
  }
}

// The most handlers a thread serving a driven context runs before the
// driver's events get a look.
constexpr int kBurst = 256;

// The driven thread's loop (or its stand-in's, until `*stop`): run what is
// ready, at most kBurst handlers before the driver's events get a look, then
// wait in the driver until the next timer. A lending driver's wait gives the
// context's lock up, so that another thread may serve the context meanwhile.
void drive(DrivenContext& d, const std::atomic<bool>* stop) {
  auto poll = [&d] {
    int ran = 0;
    while (ran < kBurst && d.io.poll_one() > 0) ++ran;
    return ran;
  };
  const bool lends = d.driver->lends();
  std::unique_lock serving(d.serving);
  while (!(stop && stop->load(std::memory_order_acquire)) && !g_exiting.load(std::memory_order_acquire)) {
    fire_expired(d);
    int ran = poll();
    if (ran == kBurst) {
      d.driver->wait_until(Clock::time_point::min());  // the driver's events, without waiting
      d.driver->handle();
      continue;
    }
    if (ran > 0 || d.driver->handle()) continue;
    // Announce the wait before the last look, so that a post after that look
    // sees the flag and wakes the driver.
    d.sleeping.store(true, std::memory_order_seq_cst);
    if (d.io.poll_one() > 0 || (stop && stop->load(std::memory_order_acquire))) {
      d.sleeping.store(false, std::memory_order_relaxed);
      continue;
    }
    Clock::time_point deadline = d.timers.empty() ? Clock::time_point::max() : d.timers.begin()->first.first;
    d.wait_deadline = deadline;
    if (lends) serving.unlock();
    d.driver->wait_until(deadline);
    if (lends) serving.lock();
    d.sleeping.store(false, std::memory_order_relaxed);
    d.driver->handle();
  }
}

void enter_driven(DrivenContext& d) {
  t_runtime_thread = true;
  t_io = &d.io;
  t_ready = &d.ready;
  t_driven = &d;
}

void serve_driven(DrivenContext& d) {
  enter_driven(d);
  for (;;) {
    try {
      drive(d, nullptr);
      return;
    } catch (const std::exception& e) {
      log::error("kavro_sdk_core::runtime", "runtime thread caught: {}", e.what());
    } catch (...) {
      log::error("kavro_sdk_core::runtime", "runtime thread caught an unknown failure");
    }
  }
}

// A run_continuations_here in progress on this thread: the driven context it
// took over (its lock held), if any.
struct Lending {
  DrivenContext* held = nullptr;
};
thread_local Lending* t_lending = nullptr;

// With `d`'s lock taken from its waiting owner: runs what is ready there on
// this thread, then gives the context back, waking the owner when something
// is left for it (a burst cut short, or a timer due before its wait ends).
void serve_lent(DrivenContext& d) {
  // Meanwhile it counts as a runtime thread: it must not block on the runtime.
  struct Enter {
    explicit Enter(DrivenContext& d) {
      t_runtime_thread = t_lent = true;
      t_io = &d.io, t_ready = &d.ready, t_driven = &d;
    }
    ~Enter() {
      t_runtime_thread = t_lent = false;
      t_io = nullptr, t_ready = nullptr, t_driven = nullptr;
    }
  };
  int ran = 0;
  {
    Enter enter(d);
    for (;;) {
      try {
        while (ran < kBurst && d.io.poll_one() > 0) ++ran;
        break;
      } catch (const std::exception& e) {
        ++ran;
        log::error("kavro_sdk_core::runtime", "runtime thread caught: {}", e.what());
      } catch (...) {
        ++ran;
        log::error("kavro_sdk_core::runtime", "runtime thread caught an unknown failure");
      }
    }
  }
  const bool left = ran >= kBurst || (!d.timers.empty() && d.timers.begin()->first.first < d.wait_deadline);
  d.serving.unlock();
  if (left && d.sleeping.exchange(false, std::memory_order_seq_cst)) d.driver->wake();
}

// A callback among a driven thread's timers (call_on_driven_at).
struct DrivenCall final : detail::Waiter<Unit> {
  explicit DrivenCall(std::move_only_function<void()> f) : fn(std::move(f)) {}
  void complete(std::error_code ec, Unit) override {
    if (!ec) fn();
  }
  std::move_only_function<void()> fn;
};

// A driven thread's sleep: an entry in its own timer list.
Task<void> driven_sleep_until(Clock::time_point tp) {
  auto init = [tp](auto handler) {
    using H = decltype(handler);
    DrivenContext* d = t_driven;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto key = std::make_pair(tp, d->timer_serial++);
    d->timers.emplace(key, std::make_unique<detail::HandlerWaiter<Unit, H>>(std::move(handler)));
    if (slot.is_connected()) {
      // Emitted on this thread (an abort is posted to the task's thread).
      slot.assign([d, key](asio::cancellation_type) {
        auto it = d->timers.find(key);
        if (it == d->timers.end()) return;  // already fired
        auto w = std::move(it->second);
        d->timers.erase(it);
        w->complete(asio::error::operation_aborted, Unit{});
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Unit)>(std::move(init),
                                                                                            asio::use_awaitable);
}

// At exit: the runtime's threads leave their loops (a handler in progress
// ends first, waited for up to kExitWait) and the blocking pool takes no more
// jobs. Tasks not finished by then are never resumed: once static
// destruction begins, a timer or an abort completing on a runtime thread
// would reach objects already destroyed (Asio's error categories, a
// library's statics).
void stop_at_exit() {
  if (g_exiting.exchange(true)) return;
  Runtime* runtime = g_runtime.load(std::memory_order_acquire);
  if (runtime == nullptr) return;
  {
    std::lock_guard lk(g_start_m);
    if (g_work_guards != nullptr) {
      for (auto& guard : *g_work_guards) guard.get_executor().context().stop();
    }
    std::size_t n = g_driven_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      if (DrivenContext* d = g_driven[i].load(std::memory_order_acquire)) d->driver->wake();
    }
  }
  // The blocking pool's threads are left as they are (idle, or finishing a
  // job): stopped, they would end with their thread-local state unreachable
  // and unjoined, and a job they finish only hands its result to a loop that
  // no longer runs.
  const int self = t_serving ? 1 : 0;  // exit() called on a runtime thread
  const auto deadline = Clock::now() + kExitWait;
  while (g_serving.load() > self && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Registers stop_at_exit (again: it runs once) so that it runs before the
// destructors of every static made so far. The error categories a completion
// may report are made first, so they outlive it.
void arm_exit_stop() {
  (void)asio::error::get_misc_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
  (void)asio::system_category();
  (void)std::generic_category();
  std::atexit(stop_at_exit);
}

}  // namespace

DrivenCallKey call_on_driven_at(Clock::time_point deadline, std::move_only_function<void()> fn) {
  DrivenContext* d = t_driven;
  if (d == nullptr) return {};
  DrivenCallKey key{deadline, d->timer_serial++};
  d->timers.emplace(std::make_pair(key.at, key.serial), std::make_unique<DrivenCall>(std::move(fn)));
  // A thread the context is lent to: the owner's wait in progress ends when
  // it did; the timer is only seen when the owner looks again.
  if (t_lent && deadline < d->wait_deadline && d->sleeping.exchange(false, std::memory_order_seq_cst)) {
    d->driver->wake();
  }
  return key;
}

bool cancel_driven_call(DrivenCallKey key) {
  DrivenContext* d = t_driven;
  if (d == nullptr || !key) return false;
  return d->timers.erase(std::make_pair(key.at, key.serial)) > 0;
}

Executor start_driven_thread(std::shared_ptr<Driver> driver, const char* name) {
  Runtime& runtime = Runtime::get();
  // No other lock held around fork (the log's among them) is taken under the
  // start lock, so where its hook runs among those made at load is of no
  // matter.
  std::unique_lock lk(g_start_m);
  std::size_t i = g_driven_count.load(std::memory_order_relaxed);
  if (i >= kMaxDriven) {
    lk.unlock();
    log::error("kavro_sdk_core::runtime", "too many driven threads; {} not started", name);
    return runtime.shared_executor();
  }
  auto* d = new DrivenContext();
  d->driver = std::move(driver);
  g_work_guards->push_back(asio::make_work_guard(d->io));
  g_driven[i].store(d, std::memory_order_release);
  g_driven_count.store(i + 1, std::memory_order_release);
  std::string thread_name(name);
  g_serving.fetch_add(1);
  std::thread([d, thread_name] {
    {
      Serving serving;
      pthread_setname_np(pthread_self(), thread_name.c_str());
      serve_driven(*d);
    }
    wait_out_exit();
  }).detach();
  // Its driver's library has set up its statics by now.
  arm_exit_stop();
  return d->io.get_executor();
}

namespace {

// While a thread that serves a context blocks in place (inside a handler,
// maybe in the middle of draining the ready list), whoever serves the context
// meanwhile must be able to drain hand-offs made there: the list reads as
// not scheduled until the blocked thread is back. Made and dropped by the
// thread while it serves the context.
class ReadyListHandOver {
 public:
  explicit ReadyListHandOver(ReadyList* ready) : ready_(ready), draining_(ready && ready->scheduled) {
    if (ready_) ready_->scheduled = false;
  }
  ~ReadyListHandOver() {
    // Still draining (the blocked handler may be the drain), or a drain
    // scheduled meanwhile and not yet run: either runs what is left.
    if (ready_) ready_->scheduled = ready_->scheduled || draining_;
  }

 private:
  ReadyList* ready_;
  bool draining_;
};

// block_in_place on a thread serving a context lent to it: the context goes
// back to its owner (woken, as it may be waiting) while `fn` blocks, and is
// taken again once the owner waits anew. The owner and a stand-in would both
// wait in the driver, which only one thread may use.
void block_in_lent_context(const std::function<void()>& fn) {
  struct Away {
    DrivenContext* d = t_driven;
    asio::io_context* io = t_io;
    ReadyList* ready = t_ready;
    Lending* lending = t_lending;
    Away() {
      t_io = nullptr, t_ready = nullptr, t_driven = nullptr, t_lending = nullptr;
      d->serving.unlock();
      if (d->sleeping.exchange(false, std::memory_order_seq_cst)) d->driver->wake();
    }
    ~Away() {
      d->serving.lock();
      t_io = io, t_ready = ready, t_driven = d, t_lending = lending;
    }
  };
  ReadyListHandOver ready(t_ready);
  {
    Away away;
    fn();
  }
}

}  // namespace

void block_in_place(const std::function<void()>& fn) {
  asio::io_context* io = t_io;
  if (!io) {
    fn();
    return;
  }
  if (t_lent) {
    block_in_lent_context(fn);
    return;
  }
  ReadyListHandOver ready_list(t_ready);
  // A driven context is served by whoever holds its lock: the stand-in, until
  // this thread takes it back (after the stand-in has stopped).
  struct HandOver {
    DrivenContext* d = t_driven;
    HandOver() {
      if (d) d->serving.unlock();
    }
    ~HandOver() {
      if (d) d->serving.lock();
    }
  } hand_over;
  std::atomic<bool> done{false};
  std::thread stand_in([io, ready = t_ready, driven = t_driven, &done] {
    if (driven) {
      enter_driven(*driven);
      drive(*driven, &done);
      return;
    }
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
      detail::post_to(io.get_executor(), [] {});
      t.join();
    }
  } join{done, stand_in, *io};
  // Meanwhile this thread serves no context: what it completes or spawns is
  // posted, for the stand-in (or another thread) to run.
  struct Away {
    asio::io_context* io = t_io;
    ReadyList* ready = t_ready;
    DrivenContext* driven = t_driven;
    Lending* lending = t_lending;
    Away() { t_io = nullptr, t_ready = nullptr, t_driven = nullptr, t_lending = nullptr; }
    ~Away() { t_io = io, t_ready = ready, t_driven = driven, t_lending = lending; }
  } away;
  fn();
}

void run_continuations_here(const std::function<void()>& fn) {
  if (t_runtime_thread || t_io != nullptr || t_lending != nullptr) {
    fn();
    return;
  }
  Lending lending;
  struct Scope {
    Lending& l;
    explicit Scope(Lending& l) : l(l) { t_lending = &l; }
    ~Scope() {
      if (l.held) serve_lent(*l.held);
      t_lending = nullptr;
    }
  } scope(lending);
  fn();
}

namespace {

// Pieces of work under way overlap now, or did a moment ago (CarriedWork).
bool work_overlaps() {
  if (g_carried.load(std::memory_order_relaxed) > 1) return true;
  const Clock::rep last = g_overlapped.load(std::memory_order_relaxed);
  return last != 0 && Clock::now() - Clock::time_point(Clock::duration(last)) < CarriedWork::kQuiet;
}

}  // namespace

CarriedWork::CarriedWork() {
  if (g_carried.fetch_add(1, std::memory_order_relaxed) > 0) {
    g_overlapped.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

CarriedWork::~CarriedWork() { g_carried.fetch_sub(1, std::memory_order_relaxed); }

bool CarriedWork::overlapping() { return work_overlaps(); }

Runtime& Runtime::get() {
  Runtime* r = g_runtime.load(std::memory_order_acquire);
  if (r) return *r;
  hook_runtime_fork();
  std::lock_guard lk(g_start_m);
  r = g_runtime.load(std::memory_order_acquire);
  if (r == nullptr) {
    r = new Runtime();
    g_runtime.store(r, std::memory_order_release);
    arm_exit_stop();
  }
  return *r;
}

bool Runtime::started() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

bool Runtime::on_runtime_thread() { return t_runtime_thread; }

bool Runtime::on_lent_thread() { return t_lent; }

Task<void> sleep_for(Clock::duration d) {
  if (t_driven) {
    co_await driven_sleep_until(Clock::now() + d);
    co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point tp) {
  if (t_driven) {
    co_await driven_sleep_until(tp);
    co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

namespace {

// A virtual run's context: nothing ever waits in a driver there.
class NoDriver final : public Driver {
 public:
  void wait_until(Clock::time_point) override {}
  bool handle() override { return false; }
  void wake() override {}
};

// Runs one handler of the virtual run, as a runtime thread would: a failure
// that escapes a handler is logged and the run goes on.
bool run_one_handler(asio::io_context& io) {
  try {
    return io.poll_one() > 0;
  } catch (const std::exception& e) {
    log::error("kavro_sdk_core::runtime", "runtime thread caught: {}", e.what());
  } catch (...) {
    log::error("kavro_sdk_core::runtime", "runtime thread caught an unknown failure");
  }
  return true;
}

// A bound's sleep until `at`: false when cancelled, without a throw (the
// bound of a wait is cancelled whenever what it bounds comes first). On a
// driven thread the sleep is an entry in the thread's own timer list, whose
// cancellation throws.
Task<bool> bound_sleep_until(Clock::time_point at) {
  if (t_driven) {
    co_await driven_sleep_until(at);
    co_return true;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

VirtualRunOutcome run_virtual(Task<void> main, Clock::time_point start, VirtualRunLimits limits, ReadyOrder* order) {
  (void)Runtime::get();  // made (its threads started) before this thread becomes the run's
  auto d = std::make_unique<DrivenContext>();
  d->driver = std::make_shared<NoDriver>();
  d->ready.order = order;
  // Nothing is ever "out of work" here: a task waiting on a timer of the
  // run's own list is no Asio work, and a stopped context would run nothing more.
  auto guard = asio::make_work_guard(d->io);
  Clock::time_point now = start;
  struct Enter {
    bool runtime_thread = t_runtime_thread;
    asio::io_context* io = t_io;
    ReadyList* ready = t_ready;
    DrivenContext* driven = t_driven;
    const Clock::time_point* clock = detail::t_virtual_now;
    Enter(DrivenContext& d, const Clock::time_point* now) {
      t_runtime_thread = true;
      t_io = &d.io, t_ready = &d.ready, t_driven = &d;
      detail::t_virtual_now = now;
    }
    ~Enter() {
      t_runtime_thread = runtime_thread;
      t_io = io, t_ready = ready, t_driven = driven;
      detail::t_virtual_now = clock;
    }
  };
  VirtualRunOutcome out;
  {
    Enter enter(*d, &now);
    JoinHandle<void> handle = spawn_on(d->io.get_executor(), std::move(main));
    const Clock::time_point until = start + limits.time;
    std::optional<Clock::time_point> settled;  // once `main` ended: when its leftovers are given up
    for (;;) {
      fire_expired(*d);
      bool out_of_steps = false;
      while (run_one_handler(d->io)) {
        if (++out.steps >= limits.steps) {
          out_of_steps = true;
          break;
        }
      }
      if (out_of_steps) {
        out.end = VirtualRunOutcome::End::OutOfSteps;
        break;
      }
      const bool finished = handle.is_finished();
      if (finished && !settled) settled = now + limits.settle;
      if (d->timers.empty()) {
        out.end = finished ? VirtualRunOutcome::End::Finished : VirtualRunOutcome::End::Stuck;
        break;
      }
      const Clock::time_point next = d->timers.begin()->first.first;
      if (settled && next > *settled) {
        out.end = VirtualRunOutcome::End::Finished;
        out.left_waiting = d->timers.size();
        break;
      }
      if (next > until) {
        out.end = finished ? VirtualRunOutcome::End::Finished : VirtualRunOutcome::End::OutOfTime;
        out.left_waiting = d->timers.size();
        break;
      }
      now = std::max(now, next);
    }
    out.now = now;
    // Tasks left waiting are destroyed here, on this thread, with the run's
    // context still in place: their frames are unwound through the context
    // (Asio posts that), and what their clean-up posts or spawns runs too,
    // the clock standing still, until nothing is left.
    handle = {};
    for (int round = 0; round < 16 && (!d->timers.empty() || !d->ready.items.empty()); ++round) {
      {
        auto timers = std::move(d->timers);
        d->timers.clear();
      }
      for (uint64_t n = 0; n < limits.steps && run_one_handler(d->io); ++n) {
      }
    }
    d->ready.items.clear();
    guard.reset();
    d.reset();
  }
  return out;
}

void virtual_pause(Clock::duration d) {
  // The run's clock is its own local, lent to this thread read-only for Clock::now().
  if (const Clock::time_point* now = detail::t_virtual_now; now && t_driven && d > Clock::duration::zero()) {
    *const_cast<Clock::time_point*>(now) += d;
  }
}

Task<bool> detail::slept(Clock::duration d) { return bound_sleep_until(Clock::now() + d); }

Task<bool> until_passed(const Deadline& deadline) {
  for (Clock::time_point at = deadline.at(); Clock::now() < at; at = deadline.at()) {
    if (!co_await bound_sleep_until(at)) co_return false;
  }
  co_return true;
}

namespace detail {

void after_post(asio::execution_context& context) {
  std::size_t n = g_driven_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    DrivenContext* d = g_driven[i].load(std::memory_order_acquire);
    if (d == nullptr || static_cast<asio::execution_context*>(&d->io) != &context) continue;
    if (Lending* l = t_lending) {
      // This thread has the context from its waiting owner: it runs the work
      // itself before it gives the context back.
      if (l->held == d) return;
      if (l->held == nullptr && t_io == nullptr && !work_overlaps() && d->sleeping.load(std::memory_order_seq_cst) &&
          d->driver->lends() && d->serving.try_lock()) {
        l->held = d;
        return;
      }
    }
    if (d->sleeping.exchange(false, std::memory_order_seq_cst)) d->driver->wake();
    return;
  }
}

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
  // The list's spare vector, taken for this drain (a drain nested in one of
  // its items, when the thread blocks in place, finds none and makes its own).
  struct Batch {
    ReadyList* ready;
    std::vector<std::move_only_function<void()>> items;
    ~Batch() {
      items.clear();
      if (items.capacity() > ready->spare.capacity()) ready->spare.swap(items);
    }
  } kept{ready, std::move(ready->spare)};
  auto& batch = kept.items;
  for (int round = 0; round < kRounds && !ready->items.empty(); ++round) {
    batch.clear();
    batch.swap(ready->items);
    if (ready->order) [[unlikely]] {
      // The one picked moves ahead of the rest, which keep their order.
      for (std::size_t i = 0; i + 1 < batch.size(); ++i) {
        const std::size_t k = i + ready->order->pick(batch.size() - i) % (batch.size() - i);
        std::rotate(batch.begin() + i, batch.begin() + k, batch.begin() + k + 1);
      }
    }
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

uint64_t next_waiter_serial() noexcept {
  // Each thread takes serials in blocks, so that threads suspending at once
  // do not all write one shared counter.
  constexpr uint64_t kBlock = 1024;
  static std::atomic<uint64_t> blocks{1};
  thread_local uint64_t next = 0, end = 0;
  if (next == end) {
    next = blocks.fetch_add(1, std::memory_order_relaxed) * kBlock;
    end = next + kBlock;
  }
  return next++;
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

// Fork: a lock a forked child inherited may be held, or waited for, by tasks
// of the parent, which never run in the child (its runtime is abandoned
// there), and its std::mutex may have been copied held by a thread the child
// does not have. The child makes each lock anew the first time it uses it:
// free, without waiters (the parent's are leaked, never completed), its
// mutex made anew without being read. A lock the child made itself is
// free and waiterless at its first use, so making it anew changes nothing;
// the child needs only to know which locks it has used, not where each was
// made. A process never forked pays one load per use.
namespace {

struct AdoptedShard {
  std::mutex m;
  std::unordered_set<const LockState*>* used = new std::unordered_set<const LockState*>();
};
constexpr std::size_t kAdoptedShards = 16;

// Never destroyed (a lock may be used while the process exits).
AdoptedShard* adopted_shards() {
  static AdoptedShard* shards = [] {
    auto* made = new AdoptedShard[kAdoptedShards];
    // The sets name this process's locks: a child of this process starts
    // with none, and takes no shard lock a vanished thread may hold.
    pthread_atfork(nullptr, nullptr, [] {
      AdoptedShard* all = adopted_shards();
      for (std::size_t i = 0; i < kAdoptedShards; ++i) {
        new (&all[i].m) std::mutex();
        all[i].used = new std::unordered_set<const LockState*>();  // the parent's set is leaked
      }
    });
    return made;
  }();
  return shards;
}

// Made while the library loads (fork.h): a child with threads of its own may
// use its first inherited lock while another of its threads forks.
[[maybe_unused]] const bool adopted_shards_made_at_load = (adopted_shards(), true);

// One entry per lock the process used, kept for its life: an address a
// later lock takes again names a lock of this process, which is right.
void adopt(LockState& s) {
  if (fork_generation() == 0) [[likely]] return;
  AdoptedShard& shard = adopted_shards()[(reinterpret_cast<std::uintptr_t>(&s) >> 6) % kAdoptedShards];
  std::lock_guard lk(shard.m);
  if (!shard.used->insert(&s).second) return;
  new (&s.m) std::mutex();
  new (&s.waiters) WaiterList<bool>();
  s.readers = 0;
  s.writer = false;
}

}  // namespace

}  // namespace detail

void LockGuard::unlock() {
  if (!s_) return;
  auto s = std::move(s_);
  detail::adopt(*s);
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
  detail::adopt(*s);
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
  detail::adopt(*s);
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
  detail::adopt(*s_);
  std::lock_guard lk(s_->m);
  if (s_->writer || !s_->waiters.empty()) return std::nullopt;
  ++s_->readers;
  return LockGuard(s_, false);
}

std::optional<LockGuard> AsyncRwLock::try_write() {
  detail::adopt(*s_);
  std::lock_guard lk(s_->m);
  if (s_->writer || s_->readers > 0 || !s_->waiters.empty()) return std::nullopt;
  s_->writer = true;
  return LockGuard(s_, true);
}

}  // namespace kavro::rt
