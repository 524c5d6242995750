#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/fork.h"
#include "runtime/fork_mutex.h"
#include "runtime/runtime.h"
#include "support/forked_child.h"

namespace kavro::rt {
namespace {

using namespace std::chrono_literals;

// Sets a flag when destroyed: shows that an aborted task unwound.
struct Unwound {
  std::shared_ptr<std::atomic<bool>> flag;
  ~Unwound() {
    if (flag) *flag = true;
  }
};

TEST(RuntimeTest, CreatedOnFirstUseOnly) {
  // Other tests in this binary may have started it already; what matters is
  // that get() starts it and started() then says so.
  Runtime::get();
  EXPECT_TRUE(Runtime::started());
  EXPECT_FALSE(Runtime::on_runtime_thread());
  EXPECT_GE(Runtime::get().thread_count(), 2u);
}

TEST(RuntimeTest, SpawnJoinsWithValue) {
  auto h = spawn([]() -> Task<int> {
    co_await sleep_for(1ms);
    co_return 42;
  }());
  EXPECT_EQ(h.blocking_join(), 42);
  EXPECT_TRUE(h.is_finished());
}

TEST(RuntimeTest, BlockOnRefusesRuntimeThreads) {
  auto r = block_on([]() -> Task<bool> {
    // Inside a runtime thread, block_on must not deadlock.
    auto inner = block_on([]() -> Task<int> { co_return 1; }());
    co_return !inner.has_value();
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

struct AbortCase {
  const char* name;
  std::function<Task<void>(std::shared_ptr<std::atomic<bool>>)> body;
};

// block_on_checked tells its caller why there is no value, and runs its hook
// on the blocked thread while it waits.
TEST(RuntimeTest, BlockOnCheckedReportsWhyAndRunsItsHook) {
  auto value = block_on_checked([]() -> Task<int> { co_return 3; }());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 3);

  auto thrown = block_on_checked([]() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, BlockOnError::Kind::Failed);
  EXPECT_EQ(thrown.error().text("fallback"), "boom");

  auto odd = block_on_checked([]() -> Task<void> {
    throw 42;
    co_return;
  }());
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().text("fallback"), "fallback");

  auto nested = block_on([]() -> Task<int> {
    auto inner = block_on_checked([]() -> Task<int> { co_return 1; }());
    co_return inner ? -1 : static_cast<int>(inner.error().kind);
  }());
  EXPECT_EQ(nested, std::optional<int>(static_cast<int>(BlockOnError::Kind::OnRuntimeThread)));

  const auto caller = std::this_thread::get_id();
  std::atomic<int> slices{0};
  std::atomic<bool> elsewhere{false};
  auto slow = block_on_checked(
      []() -> Task<int> {
        co_await sleep_for(60ms);
        co_return 9;
      }(),
      [&] {
        ++slices;
        if (std::this_thread::get_id() != caller) elsewhere = true;
      });
  EXPECT_EQ(slow.value_or(0), 9);
  EXPECT_GE(slices.load(), 2);
  EXPECT_FALSE(elsewhere.load());
}

TEST(RuntimeTest, AbortReachesEveryKindOfAwait) {
  auto [keep_tx, chan_rx] = channel<int>(1);
  auto [os_tx, os_rx] = oneshot<int>();
  auto os_rx_ptr = std::make_shared<OneShotReceiver<int>>(std::move(os_rx));
  auto [bc_tx, bc_rx] = broadcast<int>(4);
  auto bc_rx_ptr = std::make_shared<BroadcastReceiver<int>>(std::move(bc_rx));
  auto mutex = std::make_shared<AsyncMutex>();
  auto held = block_on(mutex->lock());
  ASSERT_TRUE(held.has_value());

  std::vector<AbortCase> cases = {
      {"sleep", [](auto f) -> Task<void> { Unwound u{f}; co_await sleep_for(1h); }},
      {"channel recv", [rx = chan_rx](auto f) mutable -> Task<void> { Unwound u{f}; co_await rx.recv(); }},
      {"oneshot", [os_rx_ptr](auto f) -> Task<void> { Unwound u{f}; co_await os_rx_ptr->wait(); }},
      {"broadcast", [bc_rx_ptr](auto f) -> Task<void> { Unwound u{f}; co_await bc_rx_ptr->recv(); }},
      {"mutex", [mutex](auto f) -> Task<void> { Unwound u{f}; co_await mutex->lock(); }},
      {"nested task", [](auto f) -> Task<void> {
         Unwound u{f};
         co_await []() -> Task<void> { co_await sleep_for(1h); }();
       }},
      {"timeout", [](auto f) -> Task<void> {
         Unwound u{f};
         co_await timeout(1h, []() -> Task<void> { co_await sleep_for(1h); }());
       }},
  };
  for (auto& c : cases) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn(c.body(flag));
    std::this_thread::sleep_for(5ms);  // let it reach its await; abort works either way
    h.abort();
    auto r = h.blocking_join();
    EXPECT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(flag->load()) << c.name;
  }
  // The cancelled mutex waiter left the queue: the lock is still usable.
  held.reset();
  EXPECT_TRUE(block_on(mutex->lock()).has_value());
}

// A waiter granted the lock while its task's cancellation is already queued
// on the task's thread: that late cancellation finds the waiter gone, and
// must not take a newer waiter in its place (the allocator hands the freed
// waiter's memory to the next one made on the same thread). The newer
// waiter is made right after the grant, on the granting thread.
TEST(RuntimeTest, ALateCancellationTakesOnlyItsOwnWaiter) {
  int taken = 0;
  for (int round = 0; round < 20; ++round) {
    auto mutex = std::make_shared<AsyncMutex>();
    auto held = std::make_shared<std::optional<LockGuard>>(mutex->try_lock());
    ASSERT_TRUE(held->has_value());
    Executor first = executor(), second = executor();  // two runtime threads, in turn
    auto waiting = std::make_shared<std::atomic<int>>(0);
    auto a = spawn_on(first, [](std::shared_ptr<AsyncMutex> m, std::shared_ptr<std::atomic<int>> w) -> Task<void> {
      ++*w;
      auto g = co_await m->lock();
    }(mutex, waiting));
    for (int i = 0; i < 2000 && waiting->load() < 1; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);  // into its wait
    // The first thread stands still, so the abort's cancellation waits there.
    std::promise<void> go_on;
    std::shared_future<void> released = go_on.get_future().share();
    auto blocked = std::make_shared<std::atomic<bool>>(false);
    asio::post(first, [released, blocked] {
      *blocked = true;
      released.wait();
    });
    for (int i = 0; i < 2000 && !blocked->load(); ++i) std::this_thread::sleep_for(1ms);
    a.abort();
    // On the second thread: the grant to the first waiter, then a newer one.
    auto b = spawn_on(second, [](std::shared_ptr<AsyncMutex> m, std::shared_ptr<std::optional<LockGuard>> h,
                                 std::shared_ptr<std::atomic<int>> w) -> Task<bool> {
      h->reset();
      ++*w;
      try {
        auto g = co_await m->lock();
        co_return true;
      } catch (const asio::system_error&) {
        co_return false;  // taken by the other task's cancellation
      }
    }(mutex, held, waiting));
    for (int i = 0; i < 2000 && waiting->load() < 2; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);  // into its wait
    go_on.set_value();
    (void)a.blocking_join();
    auto got = b.blocking_join();
    ASSERT_TRUE(got.has_value());
    if (!*got) ++taken;
  }
  EXPECT_EQ(taken, 0);
}

// An aborted wait with a deadline ends as every aborted wait does, with
// operation_aborted (which a spawned task's end treats as quiet), not with
// the pair of its two cancelled sides.
TEST(RuntimeTest, AnAbortedTimeoutEndsAsACancellation) {
  auto seen = std::make_shared<std::atomic<int>>(0);  // 1: operation_aborted, 2: anything else
  auto h = spawn([](std::shared_ptr<std::atomic<int>> seen) -> Task<void> {
    try {
      co_await timeout(1h, []() -> Task<void> { co_await sleep_for(1h); }());
    } catch (const asio::system_error& e) {
      seen->store(e.code() == asio::error::operation_aborted ? 1 : 2);
      throw;
    } catch (...) {
      seen->store(2);
      throw;
    }
  }(seen));
  std::this_thread::sleep_for(5ms);
  h.abort();
  EXPECT_FALSE(h.blocking_join().has_value());
  EXPECT_EQ(seen->load(), 1);
}

TEST(RuntimeTest, AbortBeforeFirstAwait) {
  std::atomic<int> steps{0};
  auto h = spawn([](std::atomic<int>* steps) -> Task<void> {
    ++*steps;
    co_await sleep_for(1h);
    ++*steps;
  }(&steps));
  h.abort();
  EXPECT_FALSE(h.blocking_join().has_value());
  EXPECT_LE(steps.load(), 1);
}

TEST(ChannelTest, ClosesWhenLastSenderGoesAndDrainsFirst) {
  auto [tx, rx] = channel<int>(8);
  {
    auto tx2 = tx;
    EXPECT_TRUE(tx2.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
  }
  EXPECT_TRUE(tx.try_send(3));
  { auto dropped = std::move(tx); }
  auto got = block_on([rx]() mutable -> Task<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.recv()) v.push_back(*x);
    co_return v;
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<int>{1, 2, 3}));
}

TEST(ChannelTest, BoundedSendWaitsForRoom) {
  auto [tx, rx] = channel<int>(2);
  std::atomic<int> sent{0};
  auto producer = spawn([](Sender<int> tx, std::atomic<int>* sent) -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      co_await tx.send(i);
      ++*sent;
    }
  }(tx, &sent));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 2);  // full at capacity
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) got.push_back(*rx.blocking_recv());
  producer.blocking_join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ChannelTest, SendFailsWhenReceiversGone) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  auto waiting = spawn([](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(2); }(tx));
  { auto gone = std::move(rx); }
  EXPECT_EQ(waiting.blocking_join(), false);
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_TRUE(tx.is_closed());
}

TEST(ChannelTest, ManyProducersKeepPerProducerOrder) {
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  constexpr int kProducers = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send({p, i}));
    });
  }
  { auto last = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto v = rx.blocking_recv()) {
    EXPECT_EQ(v->second, next[v->first]++);
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(ChannelTest, ReceiverCloseRefusesSendsButDrains) {
  auto [tx, rx] = unbounded_channel<int>();
  tx.try_send(7);
  rx.close();
  EXPECT_FALSE(tx.try_send(8));
  auto first = rx.try_recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 7);
  auto end = rx.try_recv();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// Every queued value has its place in the channel's order, whoever sent it;
// the receiver side tells where the values still queued begin.
TEST(ChannelTest, CountedSendsTellEachValuesPlace) {
  auto [tx, rx] = channel<int>(4);
  EXPECT_TRUE(tx.try_send(1));
  auto second = block_on(tx.send_counted(2));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, 2u);
  (void)rx.try_recv();
  EXPECT_EQ(rx.pushed() - rx.size() + 1, 2u);  // the next value out is the second
  rx.close();
  auto refused = block_on(tx.send_counted(3));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

// A wait for a mark returns once the count reaches it, from another thread;
// false when the count closes below it or the deadline passes.
TEST(ProgressTest, WaitsForAMarkUntilClosedOrTheDeadline) {
  Progress p;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    p.add(2);
    p.advance_to(5);
  });
  auto reached = block_on(p.wait_for(5, Clock::now() + 10s));
  t.join();
  EXPECT_TRUE(reached && *reached);
  auto late = block_on(p.wait_for(6, Clock::now() + 30ms));
  EXPECT_TRUE(late && !*late);
  p.advance_to(3);  // never lowers
  EXPECT_EQ(p.value(), 5u);
  std::thread c([&] {
    std::this_thread::sleep_for(20ms);
    p.close();
  });
  auto closed = block_on(p.wait_closed(Clock::now() + 10s));
  c.join();
  EXPECT_TRUE(closed && *closed);
  auto after = block_on(p.wait_for(6, Clock::now() + 10s));
  EXPECT_TRUE(after && !*after);
}

TEST(OneShotTest, ValueFromPlainThreadAndDroppedSender) {
  {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(std::make_unique<int>(5)); });
    auto got = block_on([&rx]() -> Task<std::optional<std::unique_ptr<int>>> { co_return co_await rx.wait(); }());
    t.join();
    ASSERT_TRUE(got && *got && **got);
    EXPECT_EQ(***got, 5);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.blocking_wait(), std::nullopt);
  }
}

TEST(BroadcastTest, EveryReceiverSeesValuesAndLagIsReported) {
  auto [tx, rx1] = broadcast<int>(2);
  auto rx2 = tx.subscribe();
  tx.send(1);
  auto a = rx1.try_recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, BroadcastItem<int>::Kind::Value);
  EXPECT_EQ(*a->value, 1);
  tx.send(2);
  tx.send(3);
  tx.send(4);  // rx2 has missed 1 and 2
  auto b = rx2.try_recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, BroadcastItem<int>::Kind::Lagged);
  EXPECT_EQ(b->missed, 2u);
  EXPECT_EQ(*rx2.try_recv()->value, 3);
  { auto gone = std::move(tx); }
  auto r = block_on([&rx2]() -> Task<std::vector<int>> {
    std::vector<int> kinds;
    for (;;) {
      auto item = co_await rx2.recv();
      kinds.push_back(static_cast<int>(item.kind));
      if (item.kind == BroadcastItem<int>::Kind::Closed) break;
    }
    co_return kinds;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<int>{0, 2}));  // value 4, then closed
}

// The losing side of a race is cancelled: recv_or_cancelled then ends with
// nullopt (no exception), its waiter is gone, and the receiver still gets
// what is sent later; a value that comes first wins the race.
TEST(BroadcastTest, RecvOrCancelledEndsQuietlyWhenItLosesARace) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = broadcast<int>(4);
  auto r = block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> seen;
    std::optional<BroadcastItem<int>> lost{BroadcastItem<int>{BroadcastItem<int>::Kind::Value, 99, 0}};
    auto losing = [&]() -> Task<void> { lost = co_await rx.recv_or_cancelled(); };
    auto first = co_await (sleep_for(std::chrono::milliseconds(5)) || losing());
    seen.push_back(static_cast<int>(first.index()));  // 0: the sleep won
    seen.push_back(lost.has_value() ? 1 : 0);         // 0: ended quietly with nullopt
    tx.send(7);
    auto second = co_await (sleep_for(std::chrono::seconds(10)) || rx.recv_or_cancelled());
    seen.push_back(static_cast<int>(second.index()));  // 1: the value won
    if (second.index() == 1 && std::get<1>(second)) seen.push_back(*std::get<1>(second)->value);
    co_return seen;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<int>{0, 0, 1, 7}));
}

TEST(LockTest, MutexExcludesAcrossThreads) {
  auto m = std::make_shared<AsyncMutex>();
  auto counter = std::make_shared<long>(0);
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 64; ++i) {
    hs.push_back(spawn([](std::shared_ptr<AsyncMutex> m, std::shared_ptr<long> counter) -> Task<void> {
      for (int k = 0; k < 50; ++k) {
        auto g = co_await m->lock();
        long v = *counter;
        if (k % 10 == 0) co_await sleep_for(std::chrono::microseconds(50));
        *counter = v + 1;
      }
    }(m, counter)));
  }
  for (auto& h : hs) h.blocking_join();
  EXPECT_EQ(*counter, 64 * 50);
}

TEST(LockTest, ReadersShareWritersWaitAndCancelledWriterUnblocksReaders) {
  auto lock = std::make_shared<AsyncRwLock>();
  auto r1 = lock->try_read();
  auto r2 = lock->try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock->try_write());
  auto writer = spawn([](std::shared_ptr<AsyncRwLock> lock) -> Task<void> { auto g = co_await lock->write(); }(lock));
  std::this_thread::sleep_for(10ms);
  // A reader arriving after a waiting writer queues behind it (FIFO).
  std::atomic<bool> reader_in{false};
  auto reader = spawn([](std::shared_ptr<AsyncRwLock> lock, std::atomic<bool>* in) -> Task<void> {
    auto g = co_await lock->read();
    *in = true;
  }(lock, &reader_in));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(reader_in.load());
  writer.abort();
  EXPECT_FALSE(writer.blocking_join().has_value());
  reader.blocking_join();
  EXPECT_TRUE(reader_in.load());
  r1.reset();
  r2.reset();
  EXPECT_TRUE(lock->try_write().has_value());
}

TEST(TimerTest, TimeoutCancelsSlowTaskAndPassesFastOne) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The slow task takes its flag as a parameter: a capturing lambda temporary
  // inside the co_await expression would be destroyed twice by GCC 12.
  auto r = block_on([](std::shared_ptr<std::atomic<bool>> flag) -> Task<std::pair<bool, int>> {
    auto slow_task = [](std::shared_ptr<std::atomic<bool>> flag) -> Task<int> {
      Unwound u{flag};
      co_await sleep_for(1h);
      co_return 1;
    };
    auto slow = co_await timeout(10ms, slow_task(flag));
    auto fast = co_await timeout(1h, []() -> Task<int> { co_return 7; }());
    co_return std::pair{slow.has_value(), fast.value_or(0)};
  }(flag));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->first);
  EXPECT_EQ(r->second, 7);
  EXPECT_TRUE(flag->load());
}

TEST(TimerTest, ARestartedDeadlineHoldsTheWaitUntilTheRestartsStop) {
  // Restarted every 20 ms for 800 ms, a 300 ms deadline lets a 600 ms task
  // finish; without restarts it cuts the same task short. Timings are loose:
  // only the order of events matters.
  auto r = block_on([]() -> Task<std::pair<bool, bool>> {
    auto slow = []() -> Task<int> {
      co_await sleep_for(600ms);
      co_return 1;
    };
    auto kept = std::make_shared<Deadline>(300ms);
    auto restarter = [](std::shared_ptr<Deadline> d) -> Task<void> {
      for (int i = 0; i < 40; ++i) {
        co_await sleep_for(20ms);
        d->restart();
      }
    };
    auto restarts = spawn(restarter(kept));
    auto held = co_await within(*kept, slow());
    co_await restarts.join();
    Deadline idle(300ms);
    auto cut = co_await within(idle, slow());
    co_return std::pair{held.has_value(), cut.has_value()};
  }());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first);
  EXPECT_FALSE(r->second);
}

TEST(BlockingTest, ResultAndExceptionCrossBack) {
  auto r = block_on([]() -> Task<std::pair<int, std::string>> {
    int v = co_await spawn_blocking([] {
      EXPECT_TRUE(Runtime::on_runtime_thread());
      return 11;
    });
    std::string err;
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      err = e.what();
    }
    co_return std::pair{v, err};
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 11);
  EXPECT_EQ(r->second, "boom");
}

// --- where tasks run -----------------------------------------------------------------------

Task<std::thread::id> thread_of_task() { co_return std::this_thread::get_id(); }

TEST(LocalityTest, SpawnedTasksStayOnTheirThreadAndPlainSpawnsSpread) {
  auto ids = block_on([]() -> Task<std::pair<std::thread::id, std::thread::id>> {
    auto child = spawn(thread_of_task());
    auto theirs = co_await child.join();
    co_return std::pair{std::this_thread::get_id(), theirs.value_or(std::thread::id())};
  }());
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, ids->second);

  std::set<std::thread::id> seen;
  for (std::size_t i = 0; i < 4 * Runtime::get().thread_count(); ++i) {
    if (auto id = block_on(thread_of_task())) seen.insert(*id);
  }
  EXPECT_GE(seen.size(), 2u);
}

TEST(LocalityTest, SpawnFromATaskDoesNotRunTheChildInline) {
  auto order = block_on([]() -> Task<std::vector<int>> {
    auto log = std::make_shared<std::vector<int>>();
    auto child = spawn([](std::shared_ptr<std::vector<int>> log) -> Task<void> {
      log->push_back(2);
      co_return;
    }(log));
    log->push_back(1);  // the spawner goes on first; the child waits its turn
    co_await child.join();
    co_return *log;
  }());
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<int>{1, 2}));
}

TEST(LocalityTest, SpawnSoonStartsOnThisThreadAheadOfQueuedSpawnsButNotInline) {
  auto got = block_on([]() -> Task<std::pair<std::vector<int>, bool>> {
    auto log = std::make_shared<std::vector<int>>();
    auto mark = [](std::shared_ptr<std::vector<int>> log, int n, std::thread::id home) -> Task<bool> {
      log->push_back(n);
      co_return std::this_thread::get_id() == home;
    };
    const auto home = std::this_thread::get_id();
    // Resumed by a hand-off from this thread, as a task taking a queued message is.
    auto [tx, rx] = channel<int>(1);
    tx.try_send(0);
    co_await rx.recv();
    auto queued = spawn(mark(log, 3, home));
    auto soon = spawn_soon(mark(log, 2, home));
    log->push_back(1);  // the spawner goes on first
    auto a = co_await soon.join();
    auto b = co_await queued.join();
    co_return std::pair{*log, a.value_or(false) && b.value_or(false)};
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(got->second);  // both ran on the spawner's thread
}

TEST(LocalityTest, SpawnSoonAbortedBeforeItStartsStopsAtItsFirstAwait) {
  auto got = block_on([]() -> Task<std::pair<bool, int>> {
    auto steps = std::make_shared<std::atomic<int>>(0);
    auto h = spawn_soon([](std::shared_ptr<std::atomic<int>> steps) -> Task<void> {
      ++*steps;
      co_await sleep_for(1h);
      ++*steps;
    }(steps));
    h.abort();
    auto r = co_await timeout(10s, h.join());
    co_return std::pair{r.has_value() && !r->has_value(), steps->load()};
  }());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->first);  // joined within the bound, without a value
  EXPECT_LE(got->second, 1);
}

// Blocks in place until a task of this very thread sends 7, which it gets
// from another task of the thread (a hand-off through the ready list): without
// a stand-in serving the thread while it blocks, it could never be sent.
Task<std::optional<std::optional<int>>> blocked_until_own_task_sends() {
  auto [tx, rx] = oneshot<int>();
  auto [relay_tx, relay_rx] = oneshot<int>();
  auto relay = spawn([](OneShotReceiver<int> in, OneShotSender<int> out) -> Task<void> {
    auto v = co_await in.wait();
    out.send(v.value_or(0));
  }(std::move(relay_rx), std::move(tx)));
  auto sender = spawn([](OneShotSender<int> tx) -> Task<void> {
    co_await sleep_for(1ms);
    tx.send(7);
  }(std::move(relay_tx)));
  std::optional<std::optional<int>> out;
  block_in_place([&] { out = rx.blocking_wait_for(10s); });
  co_await sender.join();
  co_await relay.join();
  co_return out;
}

// The same, from a task resumed by a hand-off: the block then happens in the
// middle of draining the thread's ready list.
Task<std::optional<std::optional<int>>> blocked_inside_a_drain() {
  auto [tx, rx] = oneshot<int>();
  auto poke = spawn([](OneShotSender<int> tx) -> Task<void> {
    tx.send(1);
    co_return;
  }(std::move(tx)));
  co_await rx.wait();
  auto out = co_await blocked_until_own_task_sends();
  co_await poke.join();
  co_return out;
}

TEST(LocalityTest, BlockInPlaceKeepsTheThreadsOtherTasksRunning) {
  for (auto* make : {&blocked_until_own_task_sends, &blocked_inside_a_drain}) {
    auto got = block_on(make());
    ASSERT_TRUE(got && *got && **got);
    EXPECT_EQ(***got, 7);
  }
}

Task<void> bounce(Receiver<int> in, Sender<int> out) {
  for (;;) {
    auto v = co_await in.recv();
    if (!v || !out.try_send(*v + 1)) co_return;
  }
}

TEST(LocalityTest, EndlessHandOffsOnOneThreadStillLetTimersFire) {
  // Two tasks of one thread pass a value back and forth for ever; the timer
  // of a third task of that thread must still fire and stop them.
  auto h = spawn([]() -> Task<int> {
    auto [a_tx, a_rx] = unbounded_channel<int>();
    auto [b_tx, b_rx] = unbounded_channel<int>();
    a_tx.try_send(0);
    auto ping = spawn(bounce(std::move(a_rx), std::move(b_tx)));
    auto pong = spawn(bounce(std::move(b_rx), std::move(a_tx)));
    co_await sleep_for(5ms);
    ping.abort();
    pong.abort();
    co_await ping.join();
    co_await pong.join();
    co_return 1;
  }());
  for (int i = 0; i < 1000 && !h.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(h.is_finished()) << "the timer never fired while the hand-offs ran";
  EXPECT_EQ(h.blocking_join(), 1);
}

// --- driven threads -------------------------------------------------------------------------

// A driver over a condition variable. Its "events" are functions other
// threads queue; they run on the thread serving the context, in handle(), as
// a completion queue's completions would. It counts its wake-ups.
class TestDriver final : public Driver {
 public:
  explicit TestDriver(bool lends = false) : lends_(lends) {}
  void wait_until(Clock::time_point deadline) override {
    std::unique_lock lk(m_);
    auto ready = [this] { return woken_ || !events_.empty(); };
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lk, ready);
    } else if (deadline > Clock::now()) {
      cv_.wait_until(lk, deadline, ready);
    }
    woken_ = false;
  }
  bool handle() override {
    std::vector<std::function<void()>> events;
    {
      std::lock_guard lk(m_);
      events.swap(events_);
    }
    for (auto& e : events) e();
    return !events.empty();
  }
  void wake() override {
    wakes.fetch_add(1);
    {
      std::lock_guard lk(m_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  bool lends() const override { return lends_; }
  void push(std::function<void()> event) {
    {
      std::lock_guard lk(m_);
      events_.push_back(std::move(event));
    }
    cv_.notify_one();
  }
  std::atomic<int> wakes{0};

 private:
  const bool lends_;
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::vector<std::function<void()>> events_;
};

struct Driven {
  std::shared_ptr<TestDriver> driver = std::make_shared<TestDriver>();
  Executor executor = start_driven_thread(driver, "kavro-test");
};

Driven& driven() {
  static Driven* d = new Driven();  // its thread outlives the tests
  return *d;
}

// Joins `h`, failing (instead of hanging) when it does not finish in time.
template <class T>
std::optional<ValueOf<T>> join_within(const JoinHandle<T>& h, std::chrono::milliseconds limit = 10s) {
  auto until = Clock::now() + limit;
  while (!h.is_finished() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  if (!h.is_finished()) {
    ADD_FAILURE() << "the task did not finish in time";
    h.abort();
    for (int i = 0; i < 1000 && !h.is_finished(); ++i) std::this_thread::sleep_for(1ms);
    if (!h.is_finished()) return std::nullopt;  // not even the abort got through
  }
  return h.blocking_join();
}

TEST(DrivenTest, TasksStayOnTheDrivenThreadAndPlainSpawnsNeverGoThere) {
  Driven& d = driven();
  auto ids = join_within(spawn_on(d.executor, []() -> Task<std::pair<std::thread::id, std::thread::id>> {
    auto child = spawn(thread_of_task());
    auto theirs = co_await child.join();
    co_return std::pair{std::this_thread::get_id(), theirs.value_or(std::thread::id())};
  }()));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, ids->second);
  for (std::size_t i = 0; i < 4 * Runtime::get().thread_count(); ++i) {
    EXPECT_NE(block_on(thread_of_task()), ids->first);
  }
}

TEST(DrivenTest, ValuesFromOtherThreadsWakeItWithoutLosingOne) {
  // Two plain threads feed a task of the driven thread, pausing now and then
  // so that it keeps falling asleep: a lost wake-up leaves it waiting.
  constexpr int kEach = 5000;
  auto [tx, rx] = unbounded_channel<int>();
  auto sum = spawn_on(driven().executor, [](Receiver<int> rx) -> Task<long> {
    long total = 0;
    while (auto v = co_await rx.recv()) total += *v;
    co_return total;
  }(std::move(rx)));
  std::vector<std::thread> feeders;
  for (int f = 0; f < 2; ++f) {
    feeders.emplace_back([tx = tx, f]() mutable {
      for (int i = 1; i <= kEach; ++i) {
        tx.try_send(i);
        if (i % (97 + f) == 0) std::this_thread::sleep_for(50us);
      }
    });
  }
  for (auto& t : feeders) t.join();
  { auto last = std::move(tx); }
  EXPECT_EQ(join_within(sum), 2L * kEach * (kEach + 1) / 2);
}

TEST(DrivenTest, TimersFireInDeadlineOrderAndAbortsReachThem) {
  Executor ex = driven().executor;
  auto order = std::make_shared<std::vector<int>>();
  auto nap = [](std::chrono::milliseconds ms, int mark, std::shared_ptr<std::vector<int>> order) -> Task<void> {
    co_await sleep_for(ms);
    order->push_back(mark);  // all on the driven thread: no lock needed
  };
  auto a = spawn_on(ex, nap(60ms, 3, order));
  auto b = spawn_on(ex, nap(20ms, 1, order));
  auto c = spawn_on(ex, nap(40ms, 2, order));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto sleeper = spawn_on(ex, [](std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
    Unwound u{f};
    co_await sleep_for(1h);
  }(flag));
  auto timed = spawn_on(ex, []() -> Task<std::pair<bool, int>> {
    auto slow = co_await timeout(10ms, []() -> Task<int> {
      co_await sleep_for(1h);
      co_return 1;
    }());
    auto fast = co_await timeout(1h, []() -> Task<int> { co_return 7; }());
    co_return std::pair{slow.has_value(), fast.value_or(0)};
  }());
  join_within(a);
  join_within(b);
  join_within(c);
  EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));
  sleeper.abort();
  EXPECT_FALSE(join_within(sleeper).has_value());
  EXPECT_TRUE(flag->load());
  auto t = join_within(timed);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->first);
  EXPECT_EQ(t->second, 7);
}

TEST(DrivenTest, CallsAtADeadlineRunThereInOrderUnlessCalledOff) {
  Driven& d = driven();
  struct Seen {
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
  };
  auto seen = std::make_shared<Seen>();
  auto mark = [seen](int n) {
    return [seen, n] {
      std::lock_guard lk(seen->m);
      seen->order.push_back(n);
      seen->threads.push_back(std::this_thread::get_id());
    };
  };
  // Set from a driver event (the driven thread, as a completion would be);
  // the driven thread then waits idle until the calls are due.
  std::promise<std::pair<std::thread::id, std::pair<bool, bool>>> set;
  d.driver->push([&] {
    auto now = Clock::now();
    call_on_driven_at(now + 60ms, mark(3));
    call_on_driven_at(now + 20ms, mark(1));
    DrivenCallKey off = call_on_driven_at(now + 30ms, mark(99));
    DrivenCallKey ran = call_on_driven_at(now + 40ms, mark(2));
    const bool called_off = cancel_driven_call(off);
    set.set_value({std::this_thread::get_id(), {called_off, static_cast<bool>(ran)}});
  });
  auto [driven_thread, keys] = set.get_future().get();
  EXPECT_TRUE(keys.first);
  EXPECT_TRUE(keys.second);
  // Off the driven context nothing is set, and nothing can be called off.
  EXPECT_FALSE(call_on_driven_at(Clock::now(), mark(100)));
  EXPECT_FALSE(cancel_driven_call(DrivenCallKey{Clock::now(), 1}));
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(seen->m);
      if (seen->order.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);  // room for a call that should not come
  std::lock_guard lk(seen->m);
  EXPECT_EQ(seen->order, (std::vector<int>{1, 2, 3}));
  for (auto id : seen->threads) EXPECT_EQ(id, driven_thread);
}

TEST(DrivenTest, DriverEventsRunThereAndResumeItsTasks) {
  Driven& d = driven();
  auto [tx, rx] = oneshot<int>();
  auto waiter = spawn_on(d.executor, [](OneShotReceiver<int> rx) -> Task<std::pair<int, std::thread::id>> {
    auto v = co_await rx.wait();
    co_return std::pair{v.value_or(-1), std::this_thread::get_id()};
  }(std::move(rx)));
  auto event_thread = std::make_shared<std::thread::id>();
  auto shared_tx = std::make_shared<OneShotSender<int>>(std::move(tx));
  std::this_thread::sleep_for(5ms);  // the waiter is asleep in the driver by now, or soon
  d.driver->push([shared_tx, event_thread] {
    *event_thread = std::this_thread::get_id();
    shared_tx->send(5);
  });
  auto got = join_within(waiter);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 5);
  EXPECT_EQ(got->second, *event_thread);
}

TEST(DrivenTest, EndlessHandOffsStillLetTheDriversEventsIn) {
  Driven& d = driven();
  auto [stop_tx, stop_rx] = oneshot<int>();
  auto runner = spawn_on(d.executor, [](OneShotReceiver<int> stop) -> Task<int> {
    auto [a_tx, a_rx] = unbounded_channel<int>();
    auto [b_tx, b_rx] = unbounded_channel<int>();
    a_tx.try_send(0);
    auto ping = spawn(bounce(std::move(a_rx), std::move(b_tx)));
    auto pong = spawn(bounce(std::move(b_rx), std::move(a_tx)));
    auto v = co_await stop.wait();  // sent from inside the driver
    ping.abort();
    pong.abort();
    co_await ping.join();
    co_await pong.join();
    co_return v.value_or(-1);
  }(std::move(stop_rx)));
  auto shared_tx = std::make_shared<OneShotSender<int>>(std::move(stop_tx));
  std::this_thread::sleep_for(5ms);
  d.driver->push([shared_tx] { shared_tx->send(1); });
  EXPECT_EQ(join_within(runner), 1);
}

TEST(DrivenTest, BlockInPlaceKeepsServingTheDrivenThread) {
  for (auto* make : {&blocked_until_own_task_sends, &blocked_inside_a_drain}) {
    auto got = join_within(spawn_on(driven().executor, make()));
    ASSERT_TRUE(got && *got && **got);
    EXPECT_EQ(***got, 7);
  }
}

TEST(DrivenTest, RunOnWaitsForTheTaskAndAbortsItWithTheCaller) {
  Executor ex = driven().executor;
  auto r = block_on([](Executor ex) -> Task<std::optional<int>> {
    co_return co_await run_on(ex, []() -> Task<int> {
      co_await sleep_for(1ms);
      co_return 3;
    }());
  }(ex));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 3);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto outer = spawn([](Executor ex, std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
    co_await run_on(ex, [](std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
      Unwound u{f};
      co_await sleep_for(1h);
    }(f));
  }(ex, flag));
  std::this_thread::sleep_for(5ms);
  outer.abort();
  join_within(outer);
  for (int i = 0; i < 1000 && !flag->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(flag->load()) << "the inner task was left running";
}

// --- a driven thread lending its context ---------------------------------------------------

struct Lender {
  std::shared_ptr<TestDriver> driver = std::make_shared<TestDriver>(/*lends=*/true);
  Executor executor = start_driven_thread(driver, "kavro-lender");
};

Lender& lender() {
  static Lender* l = new Lender();  // its thread outlives the tests
  return *l;
}

// What a task of a driven context saw once a value reached it.
struct Resumed {
  std::thread::id thread;       // where it resumed
  std::thread::id child;        // where a task it spawned ran
  std::thread::id after_sleep;  // where it was after a timer
  bool runtime_thread = false;
  bool lent_thread = false;
  bool block_on_refused = false;
  std::optional<std::optional<int>> blocked_in_place;
};

Task<Resumed> resumed_by(OneShotReceiver<int> value, bool sleep) {
  co_await value.wait();
  Resumed r;
  r.thread = std::this_thread::get_id();
  r.runtime_thread = Runtime::on_runtime_thread();
  r.lent_thread = Runtime::on_lent_thread();
  // Blocking on the runtime from a context this thread serves would wait
  // for itself: refused, as on the runtime's own threads.
  r.block_on_refused = !block_on_checked(thread_of_task()).has_value();
  auto child = spawn(thread_of_task());
  r.child = (co_await child.join()).value_or(std::thread::id());
  r.blocked_in_place = co_await blocked_until_own_task_sends();
  if (sleep) {
    co_await sleep_for(20ms);
    r.after_sleep = std::this_thread::get_id();
  }
  co_return r;
}

std::thread::id thread_of(const Executor& ex) {
  auto id = block_on(run_on(ex, thread_of_task()));
  return id && *id ? **id : std::thread::id();
}

// Sends to a task of the lender's context, waiting in its driver, from this
// thread through run_continuations_here, until the owner was idle when the
// value went (a loaded machine may keep it from falling asleep at once).
// The task's handle and what it saw; nothing when that never happened.
std::optional<std::pair<JoinHandle<Resumed>, Resumed>> carried_here(bool sleep, int& wakes_meanwhile) {
  Lender& l = lender();
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto [tx, rx] = oneshot<int>();
    auto h = spawn_on(l.executor, resumed_by(std::move(rx), sleep));
    std::this_thread::sleep_for(5ms);  // the task waits, and its thread in its driver
    const int wakes = l.driver->wakes.load();
    run_continuations_here([&] { tx.send(1); });
    wakes_meanwhile = l.driver->wakes.load() - wakes;
    auto seen = join_within(h);
    if (!seen) return std::nullopt;
    if (seen->thread == std::this_thread::get_id()) return std::pair{std::move(h), std::move(*seen)};
  }
  return std::nullopt;
}

TEST(LendingTest, AnIdleOwnersTaskIsCarriedOnByTheThreadThatWokeIt) {
  int wakes = -1;
  CarriedWork this_one;  // the work whose outcome is handed over: alone, it is still carried
  auto got = carried_here(/*sleep=*/false, wakes);
  ASSERT_TRUE(got) << "a value sent to an idle lender's task never carried it on here";
  const Resumed& r = got->second;
  EXPECT_EQ(r.child, std::this_thread::get_id()) << "a task spawned there runs here too";
  EXPECT_TRUE(r.runtime_thread);
  EXPECT_TRUE(r.lent_thread);
  EXPECT_TRUE(r.block_on_refused);
  ASSERT_TRUE(r.blocked_in_place && *r.blocked_in_place);
  EXPECT_EQ(**r.blocked_in_place, 7) << "a block in place is served by a stand-in, as on the owner";
  EXPECT_FALSE(Runtime::on_runtime_thread());
  EXPECT_FALSE(Runtime::on_lent_thread());
  // The block in place woke the owner's stand-in; nothing else may.
  EXPECT_LE(wakes, 1) << "the owner was woken for work done here";
}

TEST(LendingTest, ATimerSetMeanwhileStillFiresOnTheOwner) {
  int wakes = 0;
  auto got = carried_here(/*sleep=*/true, wakes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.after_sleep, thread_of(lender().executor));
}

TEST(LendingTest, ABusyOwnerOrOneThatDoesNotLendRunsItsTasksItself) {
  // Pieces of work under way (CarriedWork): none, two now, or two that
  // overlapped a moment ago and are done.
  enum class Work { None, Overlapping, OverlappedJustNow };
  struct Case {
    const char* name;
    Executor executor;
    bool busy;
    Work work;
  };
  for (const Case& c : {Case{"not lending", driven().executor, false, Work::None},
                        Case{"busy", lender().executor, true, Work::None},
                        Case{"other work under way", lender().executor, false, Work::Overlapping},
                        Case{"work overlapped just now", lender().executor, false, Work::OverlappedJustNow}}) {
    SCOPED_TRACE(c.name);
    const Clock::time_point overlap_from = Clock::now();
    std::vector<std::unique_ptr<CarriedWork>> under_way;
    if (c.work != Work::None) {
      for (int i = 0; i < 2; ++i) under_way.push_back(std::make_unique<CarriedWork>());
    }
    if (c.work == Work::OverlappedJustNow) under_way.clear();
    const std::thread::id owner = thread_of(c.executor);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = oneshot<int>();
    auto waiting = spawn_on(c.executor, resumed_by(std::move(rx), false));
    JoinHandle<void> blocker;
    if (c.busy) {
      // Holds the owner's thread (a task that blocks, as none may outside a test).
      blocker = spawn_on(c.executor, [](std::shared_ptr<std::atomic<bool>> release) -> Task<void> {
        for (int i = 0; i < 10000 && !release->load(); ++i) std::this_thread::sleep_for(1ms);
        co_return;
      }(release));
    }
    std::this_thread::sleep_for(5ms);
    run_continuations_here([&] { tx.send(1); });
    release->store(true);
    auto seen = join_within(waiting);
    ASSERT_TRUE(seen);
    if (c.work == Work::OverlappedJustNow && Clock::now() - overlap_from >= CarriedWork::kQuiet) {
      continue;  // a slow machine let the quiet time pass: either way is right then
    }
    EXPECT_EQ(seen->thread, owner);
    EXPECT_FALSE(seen->lent_thread);
    if (blocker) join_within(blocker);
  }
}

TEST(LendingTest, ALongChainGoesBackToTheOwnerAfterABurst) {
  // The continuation starts hand-offs that outlast what one lending runs: the
  // lending ends with the rest left to the owner, which finishes them.
  constexpr int kBounces = 200000;
  Lender& l = lender();
  const std::thread::id owner = thread_of(l.executor);
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto [tx, rx] = oneshot<int>();
    auto h = spawn_on(l.executor, [](OneShotReceiver<int> go) -> Task<std::pair<std::thread::id, std::thread::id>> {
      co_await go.wait();
      const auto first = std::this_thread::get_id();
      auto [a_tx, a_rx] = unbounded_channel<int>();
      auto [b_tx, b_rx] = unbounded_channel<int>();
      auto [done_tx, done_rx] = oneshot<int>();
      auto ping = spawn([](Receiver<int> in, Sender<int> out, OneShotSender<int> done) -> Task<void> {
        for (;;) {
          auto v = co_await in.recv();
          if (!v) co_return;
          if (*v >= kBounces) {
            done.send(*v);
            co_return;
          }
          out.try_send(*v + 1);
        }
      }(std::move(a_rx), std::move(b_tx), std::move(done_tx)));
      a_tx.try_send(0);
      auto pong = spawn(bounce(std::move(b_rx), std::move(a_tx)));
      co_await done_rx.wait();
      pong.abort();
      co_await ping.join();
      co_await pong.join();
      co_return std::pair{first, std::this_thread::get_id()};
    }(std::move(rx)));
    std::this_thread::sleep_for(5ms);
    run_continuations_here([&] { tx.send(1); });
    const bool finished_here = h.is_finished();
    auto seen = join_within(h);
    ASSERT_TRUE(seen);
    if (seen->first != std::this_thread::get_id()) continue;  // the owner was not idle yet
    EXPECT_FALSE(finished_here) << "the lending ran the whole chain";
    EXPECT_EQ(seen->second, owner);
    return;
  }
  FAIL() << "a value sent to an idle lender's task never carried it on here";
}

TEST(LendingTest, ManyThreadsCarryingOnBesideTheDriversEventsLoseNothing) {
  // Plain threads send to one task of the lender through
  // run_continuations_here while the driver's own events send too; the
  // threads take the context from the owner and hand it back all the time.
  constexpr int kEach = 3000;
  Lender& l = lender();
  auto [tx, rx] = unbounded_channel<int>();
  auto sum = spawn_on(l.executor, [](Receiver<int> rx) -> Task<long> {
    long total = 0;
    while (auto v = co_await rx.recv()) total += *v;
    co_return total;
  }(std::move(rx)));
  std::vector<std::thread> feeders;
  for (int f = 0; f < 3; ++f) {
    feeders.emplace_back([tx = tx, f]() mutable {
      for (int i = 1; i <= kEach; ++i) {
        run_continuations_here([&] { tx.try_send(i); });
        if (i % (89 + f) == 0) std::this_thread::sleep_for(50us);
      }
    });
  }
  feeders.emplace_back([tx = tx, &l] {
    for (int i = 1; i <= kEach; ++i) {
      l.driver->push([tx, i]() mutable { tx.try_send(i); });
      if (i % 101 == 0) std::this_thread::sleep_for(50us);
    }
  });
  for (auto& t : feeders) t.join();
  // The driver's last events may still be queued: they hold senders of their own.
  { auto last = std::move(tx); }
  EXPECT_EQ(join_within(sum), 4L * kEach * (kEach + 1) / 2);
}

// A child forked after the runtime ran tasks (and while one of them is
// parked on a timer) gets a runtime of its own: tasks, timers, the blocking
// pool and a cross-thread hand-off all work there, and the parent's parked
// task neither runs in the child nor stops running in the parent.
TEST(ForkTest, ChildGetsARuntimeOfItsOwnAndTheParentKeepsItsTasks) {
  if (testing::kThreadsInForkedChildUnsupported) GTEST_SKIP() << "ThreadSanitizer: no threads after fork";
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 1; }()), 1);
  auto parked = spawn([]() -> Task<int> {
    co_await sleep_for(300ms);
    co_return 7;
  }());
  const uint64_t generation = fork_generation();
  auto child = testing::run_in_forked_child([generation] {
    if (fork_generation() != generation + 1) return false;
    auto [tx, rx] = oneshot<int>();
    std::thread([tx = std::move(tx)]() mutable { tx.send(5); }).detach();
    std::optional<int> got = block_on([](OneShotReceiver<int> rx) -> Task<int> {
      co_await sleep_for(10ms);
      auto from_thread = co_await rx.wait();
      auto f = [] { return 10; };
      int blocking = co_await spawn_blocking(std::move(f));
      co_return from_thread.value_or(0) + blocking;
    }(std::move(rx)));
    return got == std::optional<int>(15);
  });
  EXPECT_EQ(child, std::optional<int>(0));
  EXPECT_EQ(parked.blocking_join(), std::optional<int>(7));
  EXPECT_EQ(fork_generation(), generation);
}

// A child forked while the parent's work overlaps has none under way: what
// it hands over to an idle lender is carried on by the thread that hands it.
TEST(ForkTest, ChildDoesNotInheritTheParentsWorkUnderWay) {
  if (testing::kThreadsInForkedChildUnsupported) GTEST_SKIP() << "ThreadSanitizer: no threads after fork";
  CarriedWork first, second;  // overlapping in the parent for the whole test
  auto child = testing::run_in_forked_child([] {
    Executor lender = start_driven_thread(std::make_shared<TestDriver>(/*lends=*/true), "kavro-child-lender");
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto [tx, rx] = oneshot<int>();
      auto resumed = spawn_on(lender, [](OneShotReceiver<int> go) -> Task<std::thread::id> {
        co_await go.wait();
        co_return std::this_thread::get_id();
      }(std::move(rx)));
      std::this_thread::sleep_for(5ms);  // the task waits, and its thread in its driver
      run_continuations_here([&] { tx.send(1); });
      auto where = join_within(resumed);
      if (!where) return false;
      if (*where == std::this_thread::get_id()) return true;
    }
    return false;
  });
  EXPECT_EQ(child, std::optional<int>(0));
}

// A lock inherited by a forked child, held by a task of the parent and waited
// for by others (a reader and a writer queued behind it), or by the forking
// thread itself, is free in the child: lock, read and try_lock all answer
// there and exclude each other again, and the parent's holder and waiters
// carry on in the parent.
TEST(ForkTest, ChildFindsTheParentsLocksFree) {
  if (testing::kThreadsInForkedChildUnsupported) GTEST_SKIP() << "ThreadSanitizer: no threads after fork";
  auto mutex = std::make_shared<AsyncMutex>();
  auto rw = std::make_shared<AsyncRwLock>();
  auto [release_tx, release_rx] = oneshot<int>();
  auto held = std::make_shared<std::atomic<int>>(0);
  auto holder = spawn([](std::shared_ptr<AsyncMutex> m, std::shared_ptr<AsyncRwLock> rw, OneShotReceiver<int> go,
                         std::shared_ptr<std::atomic<int>> held) -> Task<int> {
    auto a = co_await m->lock();
    auto b = co_await rw->write();
    held->store(1);
    co_await go.wait();
    co_return 1;
  }(mutex, rw, std::move(release_rx), held));
  while (held->load() == 0) std::this_thread::sleep_for(1ms);
  auto queued_write = spawn([](std::shared_ptr<AsyncMutex> m) -> Task<int> {
    auto g = co_await m->lock();
    co_return 2;
  }(mutex));
  auto queued_read = spawn([](std::shared_ptr<AsyncRwLock> rw) -> Task<int> {
    auto g = co_await rw->read();
    co_return 3;
  }(rw));
  std::this_thread::sleep_for(20ms);  // both wait behind the holder
  auto other = std::make_shared<AsyncMutex>();
  std::optional<LockGuard> inherited = other->try_lock();
  ASSERT_TRUE(inherited.has_value());
  auto child = testing::run_in_forked_child([mutex, rw, other] {
    if (!mutex->try_lock()) return false;
    auto got = block_on([](std::shared_ptr<AsyncMutex> m, std::shared_ptr<AsyncRwLock> rw) -> Task<int> {
      { auto g = co_await m->lock(); }
      auto r1 = co_await rw->read();
      auto r2 = co_await rw->read();
      co_return 4;
    }(mutex, rw));
    if (got != std::optional<int>(4)) return false;
    auto mine = other->try_lock();
    return mine.has_value() && !other->try_lock().has_value() && rw->try_write().has_value();
  });
  EXPECT_EQ(child, std::optional<int>(0));
  EXPECT_FALSE(mutex->try_lock().has_value());  // the parent's holder still has it
  EXPECT_FALSE(other->try_lock().has_value());
  inherited.reset();
  EXPECT_TRUE(other->try_lock().has_value());
  release_tx.send(1);
  EXPECT_EQ(holder.blocking_join(), std::optional<int>(1));
  EXPECT_EQ(queued_write.blocking_join(), std::optional<int>(2));
  EXPECT_EQ(queued_read.blocking_join(), std::optional<int>(3));
}

// A value being made by another thread when the process forks (a library
// being loaded on first use) is made again by the child's first use, which
// answers instead of waiting for a making that will never finish there; the
// parent's making finishes as usual and is what the parent keeps.
ProcessOnce<int> g_made_once;

TEST(ForkTest, AValueBeingMadeAtForkIsMadeAgainInTheChild) {
  std::atomic<bool> making{false}, finish{false};
  std::thread maker([&] {
    const int& v = g_made_once.get([&] {
      making = true;
      while (!finish) std::this_thread::sleep_for(1ms);
      return 1;
    });
    EXPECT_EQ(v, 1);
  });
  while (!making) std::this_thread::sleep_for(1ms);
  auto child = testing::run_in_forked_child([] {
    return g_made_once.get([] { return 2; }) == 2 && g_made_once.get([] { return 3; }) == 2;
  });
  finish = true;
  maker.join();
  EXPECT_EQ(child, std::optional<int>(0));
  EXPECT_EQ(g_made_once.get([] { return 4; }), 1);
}

// Forks while another thread makes `first_use` of a part for the first time
// in the process, and holds the fork until that use is done or has waited a
// while (it may be inside a fork registration, which waits for the fork to
// end). 0 when the child's `in_child` answers true within the bound.
int fork_meeting_a_first_use(void (*first_use)(), bool (*in_child)()) {
  static std::atomic<int> stage{0};  // 1: the fork is being prepared; 2: the use is done
  pthread_atfork(
      [] {
        stage = 1;
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (stage.load() != 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      },
      nullptr, nullptr);
  std::thread user([first_use] {
    while (stage.load() == 0) std::this_thread::sleep_for(1ms);
    first_use();
    stage = 2;
  });
  auto child = testing::run_in_forked_child(in_child);
  user.join();
  return child == std::optional<int>(0) ? 0 : 1;
}

// The runtime is started on first use, often by a thread other than the one
// that forks; the child's first use must not wait for anything that thread
// was doing when the fork landed. A death test runs in a fresh process,
// where nothing has started the runtime yet.
TEST(ForkDeathTest, AChildForkedWhileAnotherThreadStartsTheRuntimeStartsItsOwn) {
  if (testing::kThreadsInForkedChildUnsupported) GTEST_SKIP() << "ThreadSanitizer: no threads after fork";
  if (testing::kForkWhileAllocatingUnsupported) GTEST_SKIP() << "AddressSanitizer: its allocator has no fork handlers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(fork_meeting_a_first_use([] { (void)Runtime::get(); },
                                               [] { return block_on([]() -> Task<int> { co_return 7; }()) == 7; })),
              ::testing::ExitedWithCode(0), "");
}

// The last reference to an object whose destructor needs the parent's
// threads (a gRPC channel), dropped in a forked child, leaves the object
// alone there; dropped in the process that made it, it destroys it.
TEST(ForkTest, AnObjectDroppedInAChildIsDestroyedOnlyWhereItWasMade) {
  struct Counted {
    std::atomic<int>* destroyed;
    ~Counted() { destroyed->fetch_add(1); }
  };
  std::atomic<int> destroyed{0};
  auto kept = destroyed_only_where_made(std::make_shared<Counted>(&destroyed));
  auto child = testing::run_in_forked_child([&] {
    kept.reset();
    return destroyed.load() == 0;
  });
  EXPECT_EQ(child, std::optional<int>(0));
  EXPECT_EQ(destroyed.load(), 0);
  kept.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace kavro::rt
