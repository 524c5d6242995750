// The stdio transport: an MCP server as a child process.
//
// Child lifetime. Every child starts in a process group of its own (its pid
// is the group's id), so that a launcher's children (`sh -c`, npx, uvx,
// `docker run -i` start the real server below them) are ended with it. Every
// child is listed in a process-wide registry from its start until it is
// reaped. close() and the destructor end the group: SIGTERM, then SIGKILL
// once the child has exited or kStopGrace has passed, and reap the child; an
// exit hook kills the groups of whatever is still listed when the host
// process exits normally, and reaps. Reaping waits without consuming the
// exit status first (waitid with WNOWAIT) and then reaps and unlists under
// the registry's lock, so no signal ever goes to a process id or group id
// that was already reused: the last signal to the group is sent while its
// leader is unreaped, which keeps the id taken.
//
// Fork. The registry lists only the servers this process started: a forked
// process starts with an empty list (it is locked around the fork), so its
// exit hook never kills the parent's servers. A transport it inherited is
// disconnected there and let go without its destructor's work: it never
// writes to, kills or reaps the parent's server, and its Asio descriptors are
// leaked rather than closed through the parent's reactor (deregistering them
// would remove them from the epoll instance parent and child share).
//
// Writing. One writer task per transport owns the write end of the child's
// standard input and writes queued lines one after another, each whole: a
// caller that is cancelled while its line is queued or being written gives up
// only its wait, so the child never sees half a line (a half line would also
// glue itself to the next caller's). A request whose answer wait runs out
// while its line is still queued withdraws it: nothing of it is written. The
// writer ends when the queue is closed and drained, which closes the pipe:
// the child sees the end of its input. Our answers to the server's own
// requests are queued with nobody waiting for them; only the server's
// reading drains them, so at most kMaxWaitingAnswers of them (and
// kMaxWaitingAnswerBytes) may wait, and a server that leaves more unread is
// given up and stopped.
//
// Standard error. The child's goes to a pipe of ours: a task passes what
// arrives on to the host's standard error (through the blocking pool, as the
// host's may block) and keeps its last lines, which say why a server that
// ended its output did so.
//
// The child starts through posix_spawnp (vfork-style: nothing of the host's
// threads or locks is copied), with its ends of the two pipes as standard
// input and output and every other descriptor closed; the host's pipe ends
// are close-on-exec, so no other child ever inherits them.
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "mcp/link.h"
#include "mcp/server_request.h"
#include "mcp/transport.h"
#include "runtime/fork.h"
#include "util/utf8.h"

extern char** environ;

namespace kavro::mcp {

namespace detail {

// Where a request's line is: the writer takes it from Queued to Writing, or
// the request, once its wait has run out, from Queued to Withdrawn.
enum LineState : uint8_t { kQueued, kWriting, kWithdrawn };

// True when the line had not left yet (it never will now).
bool withdraw(std::atomic<uint8_t>& state) {
  uint8_t queued = kQueued;
  return state.compare_exchange_strong(queued, kWithdrawn);
}

// One whole line for the writer and where its outcome goes; nobody waits for
// the answers the client gives to the server's own requests, nor for its
// call-offs.
struct OutgoingLine {
  std::string bytes;  // ends in its line feed
  std::optional<rt::OneShotSender<McpResult<void>>> written;  // nullopt: an answer or a call-off of ours
  std::shared_ptr<std::atomic<uint8_t>> state;               // requests only
  // A call-off (notifications/cancelled): at most one per request the
  // caller made, so it is not counted with the answers the server's own
  // requests make us owe. Counted there, a burst of cancelled calls would
  // lose the call-offs past the bound and have the next ping given up as a
  // server that does not read.
  bool call_off = false;
};

// Our answers to the server that wait in the queue or are being written.
struct AnswerBacklog {
  std::mutex m;
  std::size_t lines = 0;
  std::size_t bytes = 0;

  void written(std::size_t size) {
    std::lock_guard lk(m);
    --lines;
    bytes -= size;
  }
};

struct ChildProcess {
  std::mutex m;
  pid_t pid = -1;  // -1 once handed to the reaper; guarded by m
  // The writer's queue; empty once the transport closed. Guarded by m.
  std::optional<rt::Sender<OutgoingLine>> lines;
  std::shared_ptr<AnswerBacklog> backlog = std::make_shared<AnswerBacklog>();
  // The write end of the child's standard input (owned by the writer task;
  // kept here only to let go of it in a forked process).
  int stdin_fd = -1;
  int stderr_fd = -1;  // the same for the read end of its standard error

  enum class Queued : uint8_t { Yes, Closed, Backlogged };
  // Never waits. An answer of ours is refused (Backlogged) once the server
  // leaves too many of them unread.
  Queued queue(OutgoingLine line) {
    const bool answer = !line.written && !line.call_off;
    const std::size_t size = line.bytes.size();
    std::lock_guard lk(m);
    if (!lines) return Queued::Closed;
    if (answer) {
      std::lock_guard blk(backlog->m);
      if (backlog->lines + 1 > kMaxWaitingAnswers || backlog->bytes + size > kMaxWaitingAnswerBytes) {
        return Queued::Backlogged;
      }
      backlog->lines += 1;
      backlog->bytes += size;
    }
    if (lines->try_send(std::move(line))) return Queued::Yes;
    if (answer) backlog->written(size);
    return Queued::Closed;
  }
  void close_queue() {
    std::optional<rt::Sender<OutgoingLine>> last;
    std::lock_guard lk(m);
    last.swap(lines);
  }
  // "3 answers, 16.0 MiB" of the backlog.
  std::string backlog_text() {
    std::lock_guard lk(backlog->m);
    return fmt::format("{} answers, {:.1f} MiB", backlog->lines, static_cast<double>(backlog->bytes) / (1 << 20));
  }
};

// The end of what the child wrote to its standard error.
class StderrTail {
 public:
  void add(std::string_view piece) {
    std::lock_guard lk(m_);
    last_.append(piece);
    if (last_.size() > kKeep) {
      last_.erase(0, last_.size() - kKeep);
      cut_ = true;
    }
  }
  void end() { ended_.store(true); }
  bool ended() const { return ended_.load(); }
  // Its last lines (at most kLines, whole lines only), trailing blank lines
  // dropped, invalid UTF-8 replaced.
  std::string lines() const {
    std::string text;
    bool cut = false;
    {
      std::lock_guard lk(m_);
      text = last_;
      cut = cut_;
    }
    if (cut) {
      const auto nl = text.find('\n');
      text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    std::size_t start = text.size();
    for (std::size_t n = 0; n < kLines && start > 0; ++n) {
      const auto nl = text.rfind('\n', start - 1);
      start = nl == std::string::npos ? 0 : nl;
    }
    if (start > 0) ++start;  // past the line feed before the first line kept
    return utf8::decode_lossy(std::string_view(text).substr(start));
  }

 private:
  static constexpr std::size_t kKeep = 4096;
  static constexpr std::size_t kLines = 10;
  mutable std::mutex m_;
  std::string last_;
  bool cut_ = false;
  std::atomic<bool> ended_{false};
};

}  // namespace detail

namespace {

struct Registry {
  std::mutex m;
  std::set<pid_t> live;
};

Registry& registry() {
  static Registry* reg = [] {
    auto* r = new Registry();  // never destroyed: reapers may run during exit
    pthread_atfork([] { registry().m.lock(); }, [] { registry().m.unlock(); },
                   [] {
                     registry().live.clear();  // the parent's servers, not ours
                     registry().m.unlock();
                   });
    std::atexit([] {
      Registry& g = registry();
      std::lock_guard lk(g.m);
      for (pid_t pid : g.live) ::kill(-pid, SIGKILL);
      for (pid_t pid : g.live) {
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
      }
      g.live.clear();
    });
    return r;
  }();
  return *reg;
}

// Made while the library loads (runtime/fork.h): a server is started on first
// use, often by a thread other than the one that forks.
[[maybe_unused]] const bool registry_made_at_load = (registry(), true);

// True once the child has exited (it stays unreaped).
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == -1) {
    if (errno != EINTR) return true;  // not our child any more: nothing to wait for
  }
  return info.si_pid == pid;
}

// Sends `sig` to the child's process group while the child is listed.
bool signal_group(pid_t pid, int sig) {
  Registry& g = registry();
  std::lock_guard lk(g.m);
  if (!g.live.contains(pid)) return false;
  ::kill(-pid, sig);
  return true;
}

// Ends the child's process group and reaps the child; blocking, runs on the
// blocking pool. SIGTERM lets the server and what it started clean up;
// SIGKILL follows for whatever is left, the child exited or not.
void reap(pid_t pid, std::chrono::milliseconds own_exit = std::chrono::milliseconds::zero()) {
  // A server whose input ended usually exits by itself, having read what
  // was still in the pipe: it gets `own_exit` for that before any signal.
  const auto own_until = std::chrono::steady_clock::now() + own_exit;
  while (!has_exited(pid) && std::chrono::steady_clock::now() < own_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!signal_group(pid, SIGTERM)) return;
  const auto until = std::chrono::steady_clock::now() + kStopGrace;
  while (!has_exited(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!signal_group(pid, SIGKILL)) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
  }
  Registry& g = registry();
  std::lock_guard lk(g.m);
  if (!g.live.erase(pid)) return;  // the exit hook got there first
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
}

pid_t take_pid(detail::ChildProcess& child) {
  std::lock_guard lk(child.m);
  return std::exchange(child.pid, -1);
}

pid_t pid_of(detail::ChildProcess& child) {
  std::lock_guard lk(child.m);
  return child.pid;
}

// " (SIGKILL)" for the signals a server commonly dies of, else "".
// (strsignal is not thread-safe, and the names are what users search for.)
std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return " (SIGHUP)";
    case SIGINT: return " (SIGINT)";
    case SIGQUIT: return " (SIGQUIT)";
    case SIGILL: return " (SIGILL)";
    case SIGABRT: return " (SIGABRT)";
    case SIGBUS: return " (SIGBUS)";
    case SIGFPE: return " (SIGFPE)";
    case SIGKILL: return " (SIGKILL)";
    case SIGSEGV: return " (SIGSEGV)";
    case SIGPIPE: return " (SIGPIPE)";
    case SIGTERM: return " (SIGTERM)";
    default: return "";
  }
}

// How the child ended, once it has (it stays unreaped); nullopt while it
// runs. Looked at under the registry's lock, so that the pid is still ours.
std::optional<std::string> how_it_ended(pid_t pid) {
  Registry& g = registry();
  std::lock_guard lk(g.m);
  if (!g.live.contains(pid)) return std::nullopt;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == -1) {
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid != pid) return std::nullopt;
  if (info.si_code == CLD_EXITED) return fmt::format("exited with status {}", info.si_status);
  return fmt::format("was killed by signal {}{}", info.si_status, signal_name(info.si_status));
}

// Ends the stopped child's process group and reaps it, from the blocking pool.
void stop_child(detail::ChildProcess& child) {
  child.close_queue();
  pid_t pid = take_pid(child);
  if (pid > 0) asio::post(rt::Runtime::get().blocking_pool(), [pid] { reap(pid); });
}

struct Spawned {
  pid_t pid;
  int stdin_fd;   // write end
  int stdout_fd;  // read end
  int stderr_fd;  // read end
};

std::string joined_command(const StdioConfig& c) {
  std::string joined;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += c.args[i];
  }
  return fmt::format("{} {}", c.command, joined);
}

// The reason a start failed with `err` when the working directory is what
// cannot be used (the start reports that as the program missing).
std::optional<std::string> cwd_fault(const StdioConfig& c) {
  if (!c.cwd) return std::nullopt;
  struct stat st {};
  int err = 0;
  if (::stat(c.cwd->c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  } else if (::access(c.cwd->c_str(), X_OK) != 0) {
    err = errno;
  } else {
    return std::nullopt;
  }
  return unusable_cwd(joined_command(c), *c.cwd, err);
}

std::string spawn_failure(const StdioConfig& c, std::string_view why) {
  return fmt::format("{}: {}", joined_command(c), why);
}
std::string spawn_failure(const StdioConfig& c, int err) { return spawn_failure(c, os_error_text(err)); }

// The child sees each of these texts only up to its first NUL: a command or
// argument checked as a whole would run as something else.
bool holds_nul(const StdioConfig& c) {
  auto nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (nul(c.command) || (c.cwd && nul(*c.cwd))) return true;
  for (const auto& a : c.args) {
    if (nul(a)) return true;
  }
  for (const auto& [k, v] : c.env) {
    if (nul(k) || nul(v)) return true;
  }
  return false;
}

McpResult<Spawned> spawn_child(const StdioConfig& c) {
  if (holds_nul(c)) {
    return std::unexpected(McpError::ProcessSpawn(
        spawn_failure(c, "the command, its arguments, environment and directory cannot contain NUL bytes")));
  }
  int in[2], out[2], err_pipe[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(McpError::ProcessSpawn(spawn_failure(c, errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(McpError::ProcessSpawn(spawn_failure(c, err)));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return std::unexpected(McpError::ProcessSpawn(spawn_failure(c, err)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (c.cwd) posix_spawn_file_actions_addchdir_np(&actions, c.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with default signal handling and nothing blocked, whatever
  // the host (Python ignores SIGPIPE) has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, ended as one
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(c.command.c_str()));
  for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The host's environment with the configured pairs added (or replaced).
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (!c.env.contains(key)) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : c.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    // Listed before anyone could see the pid; a failed start lists nothing.
    Registry& g = registry();
    std::lock_guard lk(g.m);
    rc = ::posix_spawnp(&pid, c.command.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc == 0) g.live.insert(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err_pipe[0]);
    if (auto fault = cwd_fault(c)) return std::unexpected(McpError::ProcessSpawn(std::move(*fault)));
    return std::unexpected(McpError::ProcessSpawn(spawn_failure(c, rc)));
  }
  return Spawned{pid, in[1], out[0], err_pipe[0]};
}

// False when the server is given up (it leaves our answers unread).
bool handle_line(std::string_view line, detail::Link& link, detail::ChildProcess& child, const std::string& server) {
  // A server that passes bytes through may write a line that is no UTF-8:
  // it fails the call it shows the id of, like any line that does not read,
  // and the stream goes on (ending it would make the client send the call
  // again on a new connection). A line with a top-level "method" is the
  // server's own and fails nothing, whatever its id.
  if (!utf8::is_valid(line)) {
    const std::string why = "the line is not valid UTF-8";
    log::warn(kTransportTarget, "Failed to parse response: {}", why);
    detail::fail_unreadable(link, line, why);
    return true;
  }
  auto message = read_message(line);
  if (!message) {
    log::warn(kTransportTarget, "Failed to parse response: {}", message.error());
    detail::fail_unreadable(link, line, message.error());
    return true;
  }
  // A log line in JSON that happens to carry an "id" is no answer: an
  // answer has a "result" or an "error".
  if (is_noise(*message)) {
    log::debug(kTransportTarget, "Skipped a line that is no MCP message");
    return true;
  }
  if (tools_list_changed(*message)) {
    link.tools_changed->store(true);
    return true;
  }
  if (auto reply = answer_server_request(*message)) {
    if (child.queue({std::move(*reply) + '\n', std::nullopt, nullptr}) != detail::ChildProcess::Queued::Backlogged) {
      return true;
    }
    McpError why = server_not_reading(server, child.backlog_text());
    log::error(kTransportTarget, "{}", why.to_string());
    link.end_with(why);
    stop_child(child);
    return false;
  }
  if (auto token = progress_token(*message)) {
    link.progress(*token);
    return true;
  }
  auto answer = read_response_value(*message);
  if (!answer) {
    log::warn(kTransportTarget, "Failed to parse response: {}", answer.error());
    detail::fail_unreadable(link, *message, answer.error());
    return true;
  }
  link.deliver(std::move(*answer));
  return true;
}

// Writes queued lines, each whole, until the queue is closed and drained.
// After a failed write every later line fails the same way without a try:
// the pipe is broken for good.
rt::Task<void> write_lines(rt::Receiver<detail::OutgoingLine> lines, std::shared_ptr<detail::AnswerBacklog> backlog,
                           asio::posix::stream_descriptor in) {
  std::optional<McpError> broken;
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) co_return;  // `in` closes with this frame
    if (line->state) {
      uint8_t queued = detail::kQueued;
      if (!line->state->compare_exchange_strong(queued, detail::kWriting)) continue;  // withdrawn
    }
    if (!broken) {
      std::error_code ec;
      co_await asio::async_write(in, asio::buffer(line->bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
      // A broken pipe means the server had closed its input before this line
      // went out: it never read the request, so the call sees a lost
      // connection and may reconnect and send it again.
      if (ec == asio::error::broken_pipe) {
        broken = McpError::ConnectionClosed().unsent();
      } else if (ec) {
        broken = McpError::Io(ec.message());
      }
    }
    if (line->written) {
      line->written->send(broken ? McpResult<void>(std::unexpected(*broken)) : McpResult<void>());
    } else if (!line->call_off) {
      backlog->written(line->bytes.size());
    }
  }
}

// A line past the limit, whose first kMaxMessageBytes are in `head`: the
// rest is read and dropped up to the next line feed (what follows it is left
// in `head`). The call it answers fails with the limit once the line has
// shown its id and that it is no message of the server's own (a top-level
// "method" may stand anywhere among the members, so this is mostly known at
// the object's end); a server's message is only logged. False when the
// output ended or failed first.
rt::Task<bool> skip_long_line(asio::posix::stream_descriptor& out, std::string& head, detail::Link& link) {
  RequestIdScanner scanner;
  bool reported = false;
  auto report = [&](bool line_over) {
    if (reported || (!scanner.settled() && !line_over)) return;
    reported = true;
    if (scanner.from_server()) {
      log::warn(kTransportTarget, "Skipped a server message past the message limit of {} MiB", kMaxMessageBytes >> 20);
      return;
    }
    const auto id = scanner.id();
    log::error(kTransportTarget, "{}", too_large(id).to_string());
    if (id) link.fail(*id, too_large(id));
  };
  scanner.feed(head);
  head.clear();
  head.shrink_to_fit();
  report(false);
  std::string scratch(64u << 10, '\0');
  for (;;) {
    std::error_code ec;
    const std::size_t got =
        co_await out.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec) co_return false;
    const std::string_view piece(scratch.data(), got);
    const auto nl = piece.find('\n');
    if (!scanner.settled()) scanner.feed(piece.substr(0, nl));
    if (nl != std::string_view::npos) {
      report(true);
      head.assign(piece.substr(nl + 1));
      co_return true;
    }
    report(false);
  }
}

// A request's line written, then its answer; a line that never left (the
// writer ended first) is marked unsent.
rt::Task<McpResult<JsonRpcResponse>> written_then_answered(rt::OneShotReceiver<McpResult<void>>& outcome,
                                                          detail::PendingAnswers::Waiter& waiter,
                                                          const detail::Link& link, std::atomic<uint8_t>& state) {
  auto wrote = co_await outcome.wait();
  if (!wrote) {  // the writer ended first
    McpError e = link.closed_error();
    co_return std::unexpected(detail::withdraw(state) ? std::move(e).unsent() : std::move(e));
  }
  if (!*wrote) {
    McpError e = std::move(wrote->error());
    if (e.is_connection_closed() && e.never_sent()) {
      // The server had closed its input, most often because it is ending:
      // the reader soon tells how (exit status, signal, its last words),
      // which says more than the bare broken pipe. The line never left
      // either way. A server that closed only its input is not waited past
      // the grace its exit would get.
      (void)co_await rt::timeout(kExitGrace + kExitGrace / 2, waiter.wait());
      if (!link.connected.load()) e = link.closed_error().unsent();
    }
    co_return std::unexpected(std::move(e));
  }
  auto answer = co_await waiter.wait();
  if (!answer) co_return std::unexpected(link.closed_error());
  co_return std::move(*answer);
}

// Once the child's output has ended: how the child ended, when it does so
// within kExitGrace, and the end of its standard error.
rt::Task<McpError> why_output_ended(std::shared_ptr<detail::ChildProcess> child,
                                    std::shared_ptr<detail::StderrTail> tail, std::string server) {
  const pid_t pid = pid_of(*child);
  if (pid <= 0) co_return McpError::ConnectionClosed();  // stopped by us
  const auto until = rt::Clock::now() + kExitGrace;
  std::optional<std::string> how = how_it_ended(pid);
  while ((!how || !tail->ended()) && rt::Clock::now() < until) {
    co_await rt::sleep_for(std::chrono::milliseconds(10));
    if (!how) how = how_it_ended(pid);
  }
  co_return server_gone(server, how.value_or("closed its standard output"), tail->lines());
}

// Reads the child's standard output line by line until it ends.
// The descriptor is a parameter so that it is closed even when the task is
// dropped before it first runs.
rt::Task<void> read_stdout(std::shared_ptr<detail::Link> link, std::shared_ptr<detail::ChildProcess> child,
                           std::shared_ptr<detail::StderrTail> tail, std::string server,
                           asio::posix::stream_descriptor out) {
  std::string buf;
  bool first = true;
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await asio::async_read_until(out, asio::dynamic_buffer(buf, kMaxMessageBytes + 1), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;  // the transport went away
    if (ec == asio::error::not_found) {
      // A line past the limit: its call fails, the stream goes on after it.
      if (!co_await skip_long_line(out, buf, *link)) break;
      continue;
    }
    const bool at_end = ec == asio::error::eof;
    if (ec && !at_end) {
      log::error(kTransportTarget, "Error reading from process: {}", McpError::Io(ec.message()).to_string());
      break;
    }
    std::string line = at_end ? std::exchange(buf, {}) : buf.substr(0, n);
    if (!at_end) buf.erase(0, n);
    // One large answer must not hold its size for the connection's life.
    if (buf.capacity() > (std::size_t{1} << 20) && buf.size() < (std::size_t{64} << 10)) buf.shrink_to_fit();
    // A server written on a platform that marks its output as UTF-8 may
    // begin it with a byte-order mark: one is skipped, as on event streams.
    if (std::exchange(first, false) && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (!at_end || !line.empty()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (!handle_line(line, *link, *child, server)) co_return;  // given up
    }
    if (at_end) break;
  }
  // Requests still waiting learn why: the server's exit status and last
  // words, unless the transport stopped it.
  if (!link->connected.load()) co_return;
  link->end_with(co_await why_output_ended(child, tail, std::move(server)));
}

// Passes the child's standard error on to the host's and keeps its end in
// `tail`. The host's may block (a pipe nobody reads): the writes go through
// the blocking pool, and while one is under way the child's pipe fills, as it
// would have without us.
rt::Task<void> read_stderr(std::shared_ptr<detail::StderrTail> tail, asio::posix::stream_descriptor err) {
  struct Ended {
    detail::StderrTail& tail;
    ~Ended() { tail.end(); }
  } ended{*tail};
  std::string buf(16u << 10, '\0');
  for (;;) {
    std::error_code ec;
    const std::size_t got =
        co_await err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec) co_return;
    std::string piece = buf.substr(0, got);
    tail->add(piece);
    auto pass_on = [piece = std::move(piece)] {
      std::string_view rest = piece;
      while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    co_await rt::spawn_blocking(std::move(pass_on));
  }
}

}  // namespace

std::size_t live_children() {
  Registry& g = registry();
  std::lock_guard lk(g.m);
  return g.live.size();
}

rt::Task<McpResult<std::unique_ptr<StdioTransport>>> StdioTransport::create(StdioConfig config,
                                                                            TransportOptions options) {
  auto spawned = spawn_child(config);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  std::unique_ptr<StdioTransport> t(new StdioTransport());
  t->options_ = std::move(options);
  t->fork_generation_ = rt::fork_generation();
  t->link_ = std::make_shared<detail::Link>();
  t->link_->tools_changed = t->options_.tools_changed;
  t->child_ = std::make_shared<detail::ChildProcess>();
  t->child_->pid = spawned->pid;
  t->child_->stdin_fd = spawned->stdin_fd;
  t->child_->stderr_fd = spawned->stderr_fd;
  auto tail = std::make_shared<detail::StderrTail>();
  auto [lines, queued] = rt::unbounded_channel<detail::OutgoingLine>();
  t->child_->lines = std::move(lines);
  asio::posix::stream_descriptor in(rt::Runtime::get().executor(), spawned->stdin_fd);
  asio::posix::stream_descriptor out(rt::Runtime::get().executor(), spawned->stdout_fd);
  asio::posix::stream_descriptor err(rt::Runtime::get().executor(), spawned->stderr_fd);
  t->writer_ = rt::spawn(write_lines(std::move(queued), t->child_->backlog, std::move(in)));
  t->stderr_ = rt::spawn(read_stderr(tail, std::move(err)));
  t->reader_ = rt::spawn(read_stdout(t->link_, t->child_, std::move(tail), t->options_.server, std::move(out)));
  co_return t;
}

bool StdioTransport::inherited() const { return fork_generation_ != rt::fork_generation(); }

void StdioTransport::let_go() {
  if (!child_) return;
  // The parent's link, lock and descriptors may be mid-use by threads that
  // did not come along: none of them is touched, only leaked, after this
  // process's copies of the pipe descriptors are closed behind Asio's back.
  ::close(child_->stdin_fd);
  ::close(child_->stderr_fd);
  rt::abandon_inherited(std::move(child_), std::move(link_), std::move(reader_), std::move(writer_),
                        std::move(stderr_));
}

StdioTransport::~StdioTransport() {
  if (!child_) return;
  if (inherited()) {
    let_go();
    return;
  }
  link_->end();
  reader_.abort();
  // The writer finishes the line in hand (or fails on the killed child's
  // pipe), then ends and closes the pipe. The standard error reader goes on
  // until the ended group closes that pipe: a server shutting down may still
  // write there, and must not meet a closed pipe.
  stop_child(*child_);
}

std::optional<rt::OneShotReceiver<McpResult<void>>> StdioTransport::queue_line(
    const JsonRpcRequest& message, std::shared_ptr<std::atomic<uint8_t>> state) {
  auto [written, outcome] = rt::oneshot<McpResult<void>>();
  if (child_->queue({message.serialize() + '\n', std::move(written), std::move(state)}) !=
      detail::ChildProcess::Queued::Yes) {
    return std::nullopt;
  }
  return std::move(outcome);
}

rt::Task<McpResult<JsonRpcResponse>> StdioTransport::request(JsonRpcRequest message, RequestOptions options) {
  if (!is_connected()) co_return std::unexpected(link_->closed_error().unsent());
  const uint64_t id = next_id_.fetch_add(1);
  message.id = JsonRpcId::number(id);
  if (options.progress) detail::ask_progress(message, id);
  // The wait covers the line's turn in the queue and its writing too: a
  // server that stops reading its input holds no call past it.
  const auto wait = options.wait.value_or(options_.answer_wait);
  detail::AnswerWait bound(wait, options_.total_wait);
  auto waiter = link_->add(id);  // the entry goes with it, however this ends
  if (!waiter) co_return std::unexpected(link_->closed_error().unsent());
  auto watch = link_->watch(id, bound);
  auto state = std::make_shared<std::atomic<uint8_t>>(detail::kQueued);
  auto outcome = queue_line(message, state);
  if (!outcome) co_return std::unexpected(link_->closed_error().unsent());
  // Given up (the wait ran out, or the caller was cancelled), a request
  // whose line went out is called off; one still queued is withdrawn and
  // nothing of it is written. The handshake is never called off.
  detail::CallOff call_off(message.method != "initialize", [this, state, id](std::string_view reason) {
    if (detail::withdraw(*state) || state->load() != detail::kWriting) return;
    (void)child_->queue({cancelled_notification(id, reason) + '\n', std::nullopt, nullptr, true});
  });
  // Cancelled here, the caller stops waiting; the line is still written
  // whole (or not at all, when it was still queued).
  auto answered = co_await rt::within(bound.deadline, written_then_answered(*outcome, *waiter, *link_, *state));
  if (answered) {
    call_off.settled();
    co_return std::move(*answered);
  }
  McpError e = no_answer(message.method, wait, options_.total_wait, bound.at_limit());
  const bool unsent = detail::withdraw(*state);
  call_off.now("no answer in time");
  co_return std::unexpected(unsent ? std::move(e).unsent() : std::move(e));
}

rt::Task<McpResult<void>> StdioTransport::notify(JsonRpcRequest message) {
  if (!is_connected()) co_return std::unexpected(link_->closed_error().unsent());
  auto outcome = queue_line(message, nullptr);
  if (!outcome) co_return std::unexpected(link_->closed_error().unsent());
  auto wrote = co_await rt::timeout(options_.answer_wait, outcome->wait());
  if (!wrote) co_return std::unexpected(no_answer(message.method, options_.answer_wait));
  if (!*wrote) co_return std::unexpected(link_->closed_error());
  co_return std::move(**wrote);
}

rt::Task<void> StdioTransport::close() {
  if (!child_) co_return;
  if (inherited()) {
    let_go();
    co_return;
  }
  link_->end();
  auto child = child_;
  // Lines already queued are still written (our answers to the server's
  // last requests among them); then the writer closes the pipe and the
  // child sees the end of its input. The child is stopped once that is
  // done, or after the grace a server that does not read gets.
  child->close_queue();
  bool drained = false;
  if (writer_) {
    auto joined = co_await rt::timeout(kStopGrace, writer_.join());
    drained = joined.has_value();
  }
  pid_t pid = take_pid(*child);
  if (pid > 0) {
    // Its input closed, the server is given a moment to read the rest and
    // exit by itself before it is signalled.
    const auto own_exit = drained ? kExitGrace : std::chrono::milliseconds::zero();
    auto kill_and_reap = [pid, own_exit] { reap(pid, own_exit); };
    co_await rt::spawn_blocking(std::move(kill_and_reap));
  }
  reader_.abort();
  stderr_.abort();
}

bool StdioTransport::is_connected() const { return child_ && !inherited() && link_->connected.load(); }

std::optional<int> StdioTransport::pid() const {
  if (!child_ || inherited()) return std::nullopt;
  std::lock_guard lk(child_->m);
  if (child_->pid <= 0) return std::nullopt;
  return child_->pid;
}

}  // namespace kavro::mcp
