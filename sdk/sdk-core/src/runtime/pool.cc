// BoundedPool (pool.h): its queue, the threads started on demand and
// leaving when idle.
#include "runtime/pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "log/log.h"
#include "runtime/spawn.h"

namespace kavro::rt {

struct BoundedPool::State {
  std::string name;
  std::size_t max_threads;
  std::chrono::milliseconds idle;
  std::size_t stack_bytes = 0;
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<uint64_t, std::move_only_function<void()>>> jobs;  // serial, job
  uint64_t serial = 0;
  std::size_t threads = 0;  // started and not yet left
  std::size_t waiting = 0;  // threads waiting for a job
  std::size_t running = 0;
};

namespace {

// A thread whose stack was sized for deep work keeps every page a deep job
// touched resident for as long as it lives, and a busy pool's threads live
// long: after such a job the pages far below the pool's loop are given back.
// Looking costs a system call of one or two microseconds, half a percent
// of a short job's own: a thread looks after a job only when its last look is
// kSpacing old, otherwise it owes one, which it pays when its next job ends
// past that time or when it has waited that long for one. A deep job's pages
// are thus given back at most kSpacing (or one job) after it ended.
class StackTrim {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kSpacing = std::chrono::milliseconds(10);

  // `frame`: an address in the caller's frame, the loop's; pages more than
  // kKept below it are given back when any of the kProbe bytes just below
  // that line is resident (a deep job ran through them on its way down).
  explicit StackTrim(const void* frame) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    const bool got = pthread_attr_getstack(&attr, &addr, &size) == 0;
    pthread_attr_destroy(&attr);
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<uintptr_t>(frame);
    if (!got || at < kKept + kProbe) return;
    low_ = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
    line_ = (at - kKept) & ~(page - 1);
    if (line_ < low_ + kProbe) line_ = 0;  // a stack this small has nothing worth giving back
    pages_ = kProbe / page;
    last_look_ = Clock::now() - kSpacing;
  }

  void after_job() {
    if (line_ == 0) return;
    if (Clock::now() - last_look_ >= kSpacing) {
      look();
    } else {
      owed_ = true;
    }
  }

  // When a look is owed: the time to pay it if no job comes first.
  std::optional<Clock::time_point> owed_by() const {
    if (!owed_) return std::nullopt;
    return last_look_ + kSpacing;
  }

  void look() {
    owed_ = false;
    last_look_ = Clock::now();
    unsigned char resident[kProbe / 4096];
    if (::mincore(reinterpret_cast<void*>(line_ - kProbe), kProbe, resident) != 0) return;
    bool deep = false;
    for (std::size_t i = 0; i < pages_; ++i) deep |= (resident[i] & 1) != 0;
    if (deep) ::madvise(reinterpret_cast<void*>(low_), line_ - low_, MADV_DONTNEED);
  }

 private:
  static constexpr uintptr_t kKept = uintptr_t{1} << 20;
  static constexpr uintptr_t kProbe = uintptr_t{64} << 10;
  uintptr_t low_ = 0;
  uintptr_t line_ = 0;
  std::size_t pages_ = 0;
  Clock::time_point last_look_;
  bool owed_ = false;
};

void serve_pool(const std::shared_ptr<BoundedPool::State>& s) {
  detail::mark_runtime_thread();
  std::optional<StackTrim> trim;
  if (s->stack_bytes != 0) trim.emplace(__builtin_frame_address(0));
  std::unique_lock lk(s->m);
  const auto queued = [&] { return !s->jobs.empty(); };
  for (;;) {
    ++s->waiting;
    bool got = false;
    if (auto by = trim ? trim->owed_by() : std::nullopt) {
      // No job within the look's time: it is paid while waiting.
      got = s->cv.wait_until(lk, *by, queued);
      if (!got) {
        lk.unlock();
        trim->look();
        lk.lock();
      }
    }
    got = got || s->cv.wait_for(lk, s->idle, queued);
    --s->waiting;
    if (!got) {
      --s->threads;
      return;
    }
    auto job = std::move(s->jobs.front().second);
    s->jobs.pop_front();
    ++s->running;
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::error("kavro_sdk_core::runtime", "{} job failed: {}", s->name, e.what());
    } catch (...) {
      log::error("kavro_sdk_core::runtime", "{} job failed with an unknown exception", s->name);
    }
    job = nullptr;  // its captures go before the next job is taken
    if (trim) trim->after_job();
    lk.lock();
    --s->running;
  }
}

}  // namespace

BoundedPool::BoundedPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle,
                         std::size_t stack_bytes)
    : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  s_->max_threads = std::max<std::size_t>(1, max_threads);
  s_->idle = idle;
  s_->stack_bytes = stack_bytes;
}

BoundedPool::~BoundedPool() = default;

void BoundedPool::post(std::move_only_function<void()> job) {
  std::unique_lock lk(s_->m);
  const uint64_t mine = ++s_->serial;
  s_->jobs.emplace_back(mine, std::move(job));
  // A thread for every queued job that no waiting thread will take, up to the bound.
  if (s_->waiting >= s_->jobs.size() || s_->threads >= s_->max_threads) {
    lk.unlock();
    s_->cv.notify_one();
    return;
  }
  ++s_->threads;
  lk.unlock();
  if (!start_detached(s_->name, s_->stack_bytes, [s = s_] { serve_pool(s); })) {
    std::lock_guard relock(s_->m);
    --s_->threads;
    // The job stays queued for a thread already there; with none, it is
    // taken back and the failure is the caller's.
    if (s_->threads == 0) {
      std::erase_if(s_->jobs, [mine](const auto& j) { return j.first == mine; });
      throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread");
    }
  }
  s_->cv.notify_one();
}

namespace {

struct DetachedStart {
  std::string name;
  std::move_only_function<void()> job;
};

void* run_detached(void* arg) {
  std::unique_ptr<DetachedStart> start(static_cast<DetachedStart*>(arg));
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->job();
  return nullptr;
}

}  // namespace

bool start_detached(const std::string& name, std::size_t stack_bytes, std::move_only_function<void()> job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes != 0) pthread_attr_setstacksize(&attr, stack_bytes);
  auto start = std::make_unique<DetachedStart>(DetachedStart{name, std::move(job)});
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_detached, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  start.release();  // the thread owns it now
  return true;
}

std::size_t BoundedPool::max_threads() const { return s_->max_threads; }

std::size_t BoundedPool::running() const {
  std::lock_guard lk(s_->m);
  return s_->running;
}

std::size_t BoundedPool::queued() const {
  std::lock_guard lk(s_->m);
  return s_->jobs.size();
}

}  // namespace kavro::rt
