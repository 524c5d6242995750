/*
 * Checks that random trace and span ids don't repeat, neither between threads nor between a
 * process and its forked child. Both tests compare ids as hex text, in which a trace id has 32
 * digits and a span id 16.
 */
#include "telemetry/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavro::telemetry {
namespace {

TEST(Ids, DistinctAcrossThreadsAndNeverZero) {
  constexpr int kThreads = 8, kEach = 2000;
  std::mutex m;
  std::set<std::string> traces, spans;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Ids are gathered locally and merged under the lock at the end, so the threads generate
      // them without waiting for one another.
      std::vector<std::string> mine_t, mine_s;
      for (int i = 0; i < kEach; ++i) {
        mine_t.push_back(to_hex(random_trace_id()));
        mine_s.push_back(to_hex(random_span_id()));
      }
      std::lock_guard lk(m);
      traces.insert(mine_t.begin(), mine_t.end());
      spans.insert(mine_s.begin(), mine_s.end());
    });
  }
  for (auto& t : threads) t.join();
  // A set drops duplicates, so one repeat among the 16000 ids makes it smaller.
  EXPECT_EQ(traces.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(spans.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(traces.count(std::string(32, '0')), 0u);
  EXPECT_EQ(spans.count(std::string(16, '0')), 0u);
}

TEST(Ids, AForkedChildDoesNotRepeatItsParentsIds) {
  (void)random_span_id();  // this thread's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string id = to_hex(random_span_id());
    [[maybe_unused]] auto n = write(fds[1], id.data(), id.size());
    // Leaves at once, so the child doesn't run the test program's remaining tests or exit
    // handlers.
    _exit(0);
  }
  // With the parent's write end closed, read() returns 0 instead of blocking if the child dies
  // before writing.
  close(fds[1]);
  std::string parent = to_hex(random_span_id());
  char buf[16] = {};
  ssize_t got = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, 16);
  EXPECT_NE(std::string(buf, 16), parent);
}

}  // namespace
}  // namespace kavro::telemetry
