// SIGINT and SIGTERM for the worker (interrupt.h): the signal handlers, the
// self-pipe and the task that broadcasts each signal.
#include "worker/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include <asio/posix/stream_descriptor.hpp>

#include "runtime/fork.h"

namespace kavro::worker {

namespace {

constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};

// Read by the signal handler: plain ints and atomics only.
int g_pipe_write = -1;
// The process whose reader drains the pipe. A child forked from it shares
// the pipe: a signal there is the child's own and never reaches the parent's
// watchers (the fork hook below also gives the child its previous handlers
// back; this covers a signal that comes before the hook has run).
std::atomic<pid_t> g_pipe_owner{0};
struct sigaction g_previous[2] {};
std::atomic<int> g_watchers{0};
// A watched signal was taken for a graceful stop since the watchers armed.
std::atomic<bool> g_taken{false};

int slot_of(int sig) { return sig == SIGINT ? 0 : 1; }

// Hands the signal to whatever handled it before us.
void pass_on(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous[slot_of(sig)];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler == SIG_DFL) {
    // The default action ends the process: put it back and deliver again.
    ::sigaction(sig, &prev, nullptr);
    ::raise(sig);
  } else if (prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  }
}

void on_signal(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  if (g_watchers.load() > 0 && ::getpid() == g_pipe_owner.load() && !g_taken.exchange(true)) {
    unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(g_pipe_write, &byte, 1);
  } else {
    pass_on(sig, info, context);
  }
  errno = saved_errno;
}

struct Hub {
  std::mutex m;  // installing the handlers
  std::optional<rt::BroadcastSender<int>> sender;
  bool ok = false;
};

// In a child forked from a process whose handlers are ours: SIGINT and
// SIGTERM go back to the handlers found before ours (a multiprocessing
// child's terminate() ends it, by its default action), no watcher of the
// parent's is counted here, and the parent's pipe and its reader (a task of
// the parent's runtime) are let go; a run in the child that subscribes makes
// its own.
void renew_in_child(Hub& h) {
  g_watchers.store(0);
  g_taken.store(false);
  for (int sig : kSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_signal) {
      ::sigaction(sig, &g_previous[slot_of(sig)], nullptr);
    }
  }
  g_pipe_write = -1;
  g_pipe_owner.store(0);
  new (&h.m) std::mutex();
  if (h.sender) {
    rt::abandon_inherited(std::move(*h.sender));
    h.sender.reset();
  }
  h.ok = false;
}

rt::Task<void> pipe_reader(int fd, rt::BroadcastSender<int> hub) {
  asio::posix::stream_descriptor pipe(rt::executor(), fd);
  unsigned char buf[64];
  for (;;) {
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::use_awaitable);
    for (std::size_t i = 0; i < n; ++i) hub.send(static_cast<int>(buf[i]));
  }
}

// Puts our handler in place for `sig` unless it already is, keeping the one
// found there (a host may have installed its own since our last look).
bool install(int sig) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_signal) return true;
  // A process that ignores the signal (nohup, a supervisor's choice) keeps ignoring it.
  if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) return true;
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  g_previous[slot_of(sig)] = current;
  return ::sigaction(sig, &sa, nullptr) == 0;
}

Hub& made_hub() {
  static Hub* made = [] {
    auto* h = new Hub();  // never freed: the handlers may run during exit
    rt::register_fork_hooks({[h] { h->m.lock(); }, [h] { h->m.unlock(); }, [h] { renew_in_child(*h); }});
    return h;
  }();
  return *made;
}

// Made while the library loads (runtime/fork.h).
[[maybe_unused]] const bool hub_made_at_load = (made_hub(), true);

Hub& hub() {
  Hub& h = made_hub();
  // Started before the hub's lock is taken: a fork takes the runtime's start
  // lock and the hub's in no fixed order, so neither is waited for while
  // holding the other.
  rt::Runtime& runtime = rt::Runtime::get();
  std::lock_guard lk(h.m);
  if (!h.sender) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return h;
    auto [tx, rx] = rt::broadcast<int>(16);
    (void)rx;
    g_pipe_write = fds[1];
    g_pipe_owner.store(::getpid());
    // On an ordinary runtime thread: it waits on a descriptor.
    rt::spawn_on(runtime.shared_executor(), pipe_reader(fds[0], tx));
    h.sender.emplace(std::move(tx));
  }
  h.ok = true;
  for (int sig : kSignals) h.ok = install(sig) && h.ok;
  return h;
}

}  // namespace

InterruptSubscription::InterruptSubscription(rt::BroadcastReceiver<int> receiver) : receiver_(std::move(receiver)) {
  if (g_watchers.fetch_add(1) == 0) g_taken.store(false);
}

InterruptSubscription::InterruptSubscription(InterruptSubscription&& o) noexcept
    : receiver_(std::move(o.receiver_)), armed_(o.armed_) {
  o.armed_ = false;
}

InterruptSubscription::~InterruptSubscription() {
  if (armed_) g_watchers.fetch_sub(1);
}

rt::Task<std::optional<int>> InterruptSubscription::recv() {
  for (;;) {
    auto item = co_await receiver_.recv();
    if (item.kind == rt::BroadcastItem<int>::Kind::Value) co_return item.value;
    if (item.kind == rt::BroadcastItem<int>::Kind::Closed) co_return std::nullopt;
  }
}

std::optional<InterruptSubscription> subscribe_interrupts() {
  Hub& h = hub();
  if (!h.ok) return std::nullopt;
  return InterruptSubscription(h.sender->subscribe());
}

std::string_view interrupt_name(int signal_number) { return signal_number == SIGTERM ? "SIGTERM" : "Ctrl+C"; }

}  // namespace kavro::worker
