// Ctrl+C and SIGTERM in a process running a worker. The test binary runs
// itself again as the child (selected by KAVRO_SIGINT_CHILD), waits until the
// child's worker has registered, sends the signal and checks that the run
// ended gracefully, and that the first signal was kept from a handler the
// host installed before the worker (it would have stopped the host at once).
// In "fork" mode the worker's process first forks a process of its own and
// ends it with SIGTERM: the signal ends that process and leaves the worker
// running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "worker/fake_platform.h"
#include "worker/harness.h"
#include "worker/support.h"

extern char** environ;

namespace kavro::worker {
namespace {

using namespace testing;

volatile sig_atomic_t g_host_handler_calls = 0;
void host_handler(int) { g_host_handler_calls = g_host_handler_calls + 1; }

// The child: "host" installs a handler first, as the Python interpreter does.
TEST(SigintChild, RunUntilInterrupted) {
  const char* mode = std::getenv("KAVRO_SIGINT_CHILD");
  if (!mode) GTEST_SKIP() << "only runs as the child of SigintTest";
  if (std::string(mode) == "host") {
    struct sigaction sa {};
    sa.sa_handler = host_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  auto platform = std::make_shared<FakePlatform>();
  auto worker = Worker::create(WorkerConfig::create("svc", "1", "t"), {}, {}, platform);
  auto state = std::make_shared<HandlerState>();
  auto run = rt::spawn(worker.run(make_handler(state)));
  ASSERT_TRUE(wait_until([&] { return platform->stream_count() == 1; }));
  // The interrupt listener is installed before the first connection attempt.
  if (std::string(mode) == "fork") {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls here: the parent's threads did not come along.
      for (int i = 0; i < 200; ++i) ::usleep(50'000);
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("FORKED killed_by=%d run_going=%d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0,
                run.is_finished() ? 0 : 1);
  }
  std::printf("READY\n");
  std::fflush(stdout);
  ASSERT_TRUE(wait_until([&] { return run.is_finished(); }, std::chrono::seconds(20)));
  auto result = run.blocking_join();
  ASSERT_TRUE(result && result->has_value());
  std::printf("STOPPED state=%d host_calls=%d shutdown_notices=%d\n", static_cast<int>(worker.connection_state().kind),
              static_cast<int>(g_host_handler_calls),
              count_case(platform->stream(0)->collect(), api::v1::ServiceMessage::kWorkerShutdown));
  std::fflush(stdout);
}

struct ChildRun {
  int status = -1;
  std::string output;
};

ChildRun interrupt_child(const char* mode, int sig = SIGINT) {
  ChildRun r;
  TempDir health;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SigintChild.RunUntilInterrupted";
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back(std::string("KAVRO_SIGINT_CHILD=") + mode);
  env_store.push_back("KAVRO_WORKER_ID=w-sigint");
  env_store.push_back("KAVRO_HEALTH_DIR=" + health.path.string());
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return r;
  }
  auto read_some = [&](std::chrono::milliseconds limit) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) return false;
    r.output.append(buf, static_cast<size_t>(n));
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (r.output.find("READY") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (!read_some(std::chrono::milliseconds(500)) && ::waitpid(pid, nullptr, WNOHANG) != 0) break;
  }
  if (r.output.find("READY") != std::string::npos) ::kill(pid, sig);
  while (std::chrono::steady_clock::now() < deadline && read_some(std::chrono::milliseconds(500))) {
  }
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &r.status, WNOHANG) == pid) break;
    if (i == 199) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &r.status, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(out[0]);
  return r;
}

TEST(SigintTest, FirstSignalStopsTheWorkerGracefully) {
  if (std::getenv("KAVRO_SIGINT_CHILD")) GTEST_SKIP();
  struct Case {
    const char* mode;
    int sig;
  };
  for (const Case& c : {Case{"host", SIGINT}, Case{"plain", SIGINT}, Case{"host", SIGTERM}, Case{"plain", SIGTERM},
                        Case{"fork", SIGTERM}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + strsignal(c.sig));
    auto r = interrupt_child(c.mode, c.sig);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    // Disconnected (0) after a graceful stop, the host's handler was not
    // reached, and the coordinator got the shutdown notice.
    EXPECT_NE(r.output.find("STOPPED state=0 host_calls=0 shutdown_notices=1"), std::string::npos) << r.output;
    // The forked process died of its SIGTERM; the worker went on until its own.
    if (std::string(c.mode) == "fork") {
      EXPECT_NE(r.output.find("FORKED killed_by=15 run_going=1"), std::string::npos) << r.output;
    }
  }
}

}  // namespace
}  // namespace kavro::worker
