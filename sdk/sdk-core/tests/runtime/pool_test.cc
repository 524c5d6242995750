// BoundedPool and spawn_blocking on it: the bound holds, jobs queue in order,
// and a caller that goes away stops its job (a queued one never starts).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace kavro::rt {
namespace {

using namespace std::chrono_literals;

// Polls `cond` for up to five seconds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A job that holds its thread until released or stopped.
struct Gate {
  std::atomic<bool> open{false};
  void hold(const std::stop_token& stop) const {
    while (!open.load() && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
  }
};

TEST(BoundedPoolTest, AtMostTheBoundRunAndTheRestQueueInOrder) {
  BoundedPool pool("test-pool", 2, 200ms);
  Gate gate;
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> now{0}, peak{0};
  for (int i = 0; i < 6; ++i) {
    pool.post([&, i] {
      int n = ++now;
      for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
      }
      {
        std::lock_guard lk(m);
        order.push_back(i);
      }
      gate.hold({});
      --now;
    });
  }
  ASSERT_TRUE(eventually([&] { return pool.running() == 2; }));
  EXPECT_EQ(pool.queued(), 4u);
  gate.open = true;
  ASSERT_TRUE(eventually([&] { return pool.running() == 0 && pool.queued() == 0; }));
  EXPECT_EQ(peak.load(), 2);
  std::lock_guard lk(m);
  ASSERT_EQ(order.size(), 6u);
  // Two threads take jobs off one FIFO: a job never starts before one posted
  // two places earlier.
  for (std::size_t i = 2; i < order.size(); ++i) EXPECT_LT(order[i - 2], order[i]) << i;
}

TEST(BoundedPoolTest, ResultAndExceptionCrossBack) {
  BoundedPool pool("test-pool", 1);
  auto r = block_on([](BoundedPool& pool) -> Task<std::pair<int, std::string>> {
    int v = co_await spawn_blocking(pool, [](std::stop_token) {
      EXPECT_TRUE(Runtime::on_runtime_thread());
      return 5;
    });
    std::string err;
    try {
      co_await spawn_blocking(pool, [](std::stop_token) -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      err = e.what();
    }
    co_return std::pair{v, err};
  }(pool));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 5);
  EXPECT_EQ(r->second, "boom");
}

TEST(BoundedPoolTest, AnAbortedCallerStopsItsJobAndAQueuedJobNeverStarts) {
  BoundedPool pool("test-pool", 1);
  auto running_stopped = std::make_shared<std::atomic<bool>>(false);
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  auto occupy = [](BoundedPool& pool, std::shared_ptr<std::atomic<bool>> stopped) -> Task<void> {
    auto job = [stopped](std::stop_token stop) {
      // What a job that blocks elsewhere does: the callback interrupts it.
      std::stop_callback on_stop(stop, [stopped] { *stopped = true; });
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    };
    co_await spawn_blocking(pool, std::move(job));
  };
  auto wait_in_line = [](BoundedPool& pool, std::shared_ptr<std::atomic<bool>> ran) -> Task<void> {
    auto job = [ran](std::stop_token) { *ran = true; };
    co_await spawn_blocking(pool, std::move(job));
  };
  auto first = spawn(occupy(pool, running_stopped));
  ASSERT_TRUE(eventually([&] { return pool.running() == 1; }));
  auto second = spawn(wait_in_line(pool, queued_ran));
  ASSERT_TRUE(eventually([&] { return pool.queued() == 1; }));

  second.abort();
  second.blocking_join();
  first.abort();
  first.blocking_join();
  EXPECT_TRUE(running_stopped->load());
  // The thread is free again and the aborted job was skipped, not run.
  auto after = block_on([](BoundedPool& pool) -> Task<int> {
    co_return co_await spawn_blocking(pool, [](std::stop_token) { return 1; });
  }(pool));
  EXPECT_EQ(after, 1);
  EXPECT_FALSE(queued_ran->load());
}

TEST(BoundedPoolTest, IdleThreadsLeave) {
  auto count = [] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "idle-pool";
    }
    return n;
  };
  BoundedPool pool("idle-pool", 3, 50ms);
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.post([&] { gate.hold({}); });
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  gate.open = true;
  EXPECT_TRUE(eventually([&] { return count() == 0; }));
}

}  // namespace
}  // namespace kavro::rt

namespace kavro::rt {
namespace {

// The stack a pool's threads (and a detached thread) were given: guests
// running on them need more than the system's default.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(BoundedPoolTest, ThreadsGetTheStackSizeAsked) {
  constexpr std::size_t kStack = std::size_t{24} << 20;
  BoundedPool pool("stack-pool", 1, std::chrono::milliseconds(200), kStack);
  std::atomic<std::size_t> seen{0};
  pool.post([&] { seen = own_stack_size(); });
  ASSERT_TRUE(eventually([&] { return seen.load() != 0; }));
  EXPECT_GE(seen.load(), kStack);

  std::atomic<std::size_t> detached{0};
  ASSERT_TRUE(start_detached("stack-detached", kStack, [&] { detached = own_stack_size(); }));
  ASSERT_TRUE(eventually([&] { return detached.load() != 0; }));
  EXPECT_GE(detached.load(), kStack);
}

// Touches about `levels` pages of stack on its way down.
__attribute__((noinline)) int dig(int levels) {
  volatile char frame[4000];
  frame[0] = static_cast<char>(levels);
  frame[sizeof frame - 1] = 1;
  if (levels == 0) return frame[0];
  return dig(levels - 1) + frame[sizeof frame - 1];
}

// This thread's stack more than 2 MiB below the caller: [low, high).
std::pair<uintptr_t, uintptr_t> deep_stack() {
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {0, 0};
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t low = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
  const uintptr_t high = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - (uintptr_t{2} << 20)) & ~(page - 1);
  return {low, high};
}

// Resident pages of [low, high), from any thread.
std::size_t resident_pages(std::pair<uintptr_t, uintptr_t> range) {
  const auto [low, high] = range;
  if (high <= low) return SIZE_MAX;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((high - low) / page);
  if (::mincore(reinterpret_cast<void*>(low), high - low, resident.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char r : resident) n += r & 1;
  return n;
}

std::size_t resident_deep_pages() { return resident_pages(deep_stack()); }

TEST(BoundedPoolTest, AThreadGivesBackTheStackADeepJobTouched) {
  BoundedPool pool("deep-pool", 1, std::chrono::seconds(30), std::size_t{64} << 20);
  std::atomic<int> dug{-1};
  std::atomic<std::size_t> during{0}, after{SIZE_MAX};
  // One thread: the second job runs on the stack the first went deep on.
  pool.post([&] {
    dug = dig(8000);  // about 32 MiB
    during = resident_deep_pages();
  });
  pool.post([&] { after = resident_deep_pages(); });
  ASSERT_TRUE(eventually([&] { return after.load() != SIZE_MAX; }));
  EXPECT_EQ(dug.load(), 8000);
  EXPECT_GT(during.load(), 4000u);  // the fixture did go deep
  EXPECT_LT(after.load(), 64u) << "pages of the deep job's stack still resident";
}

// A thread that looked at its stack a moment ago looks again only later: a
// deep job ending then is given back while the thread waits for work, with
// no job after it.
TEST(BoundedPoolTest, ADeepJobRightAfterAnotherIsGivenBackWhileTheThreadWaits) {
  BoundedPool pool("deep-pool", 1, std::chrono::seconds(30), std::size_t{64} << 20);
  std::atomic<int> dug{-1};
  std::atomic<std::size_t> during{0};
  std::pair<uintptr_t, uintptr_t> range{0, 0};
  pool.post([] {});
  pool.post([&] {
    const int levels = dig(1000);  // about 4 MiB: quick, so its look is owed
    range = deep_stack();
    during = resident_pages(range);
    dug = levels;
  });
  ASSERT_TRUE(eventually([&] { return dug.load() != -1; }));
  EXPECT_GT(during.load(), 400u);  // the fixture did go deep
  EXPECT_TRUE(eventually([&] { return resident_pages(range) < 64u; }))
      << resident_pages(range) << " pages of the deep job's stack still resident";
}

}  // namespace
}  // namespace kavro::rt
