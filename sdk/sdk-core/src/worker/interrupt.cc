#include "worker/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <asio/posix/stream_descriptor.hpp>

namespace kavro::worker {

namespace {

int g_pipe_write = -1;
struct sigaction g_previous {};
std::atomic<int> g_count{0};

void on_sigint(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_pipe_write, &byte, 1);
  int count = g_count.fetch_add(1) + 1;
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler == SIG_DFL) {
    if (count >= 2) {
      // Second interrupt: the graceful shutdown did not end the process in
      // time; let the default action do it.
      ::sigaction(SIGINT, &g_previous, nullptr);
      ::raise(SIGINT);
    }
  } else if (g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
  }
  errno = saved_errno;
}

struct Hub {
  std::optional<rt::BroadcastSender<rt::Unit>> sender;
  bool ok = false;
};

rt::Task<void> pipe_reader(int fd, rt::BroadcastSender<rt::Unit> hub) {
  asio::posix::stream_descriptor pipe(rt::executor(), fd);
  char buf[64];
  for (;;) {
    co_await pipe.async_read_some(asio::buffer(buf), asio::use_awaitable);
    hub.send(rt::Unit{});
  }
}

Hub& hub() {
  static Hub h;
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto [tx, rx] = rt::broadcast<rt::Unit>(16);
    (void)rx;
    g_pipe_write = fds[1];
    struct sigaction sa {};
    sa.sa_sigaction = on_sigint;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGINT, &sa, &g_previous) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      g_pipe_write = -1;
      return;
    }
    // On an ordinary runtime thread: it waits on a descriptor.
    rt::spawn_on(rt::Runtime::get().shared_executor(), pipe_reader(fds[0], tx));
    h.sender.emplace(std::move(tx));
    h.ok = true;
  });
  return h;
}

}  // namespace

std::optional<rt::BroadcastReceiver<rt::Unit>> subscribe_interrupts() {
  Hub& h = hub();
  if (!h.ok) return std::nullopt;
  return h.sender->subscribe();
}

}  // namespace kavro::worker
