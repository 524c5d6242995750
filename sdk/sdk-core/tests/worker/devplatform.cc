/*
 * Runs the platform driver as a child process and talks to it over two pipes, one JSON document
 * per line each way. The constructor spawns the child and blocks until its first line gives
 * address and port, and ok() depends on that address. After that, call() writes one command and
 * takes the next line as its answer, and the other operations build on call(). Answers are matched
 * to commands by order alone, so calls must not overlap. The destructor ends the child by closing
 * its stdin.
 */
#include "worker/devplatform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <google/protobuf/util/json_util.h>

extern char** environ;

namespace kavro::worker::testing {

namespace {

// An empty variable counts as unset. With KAVRO_SOURCE_DIR=/src the result is
// /src/tests/platform/run_devplatform.py.
std::string driver_path() {
  // ctest names the source tree; __FILE__ is only a fall-back, as a compiler
  // cache may have made it relative to the build tree.
  if (const char* s = std::getenv("KAVRO_SOURCE_DIR"); s && *s) {
    return (std::filesystem::path(s) / "tests" / "platform" / "run_devplatform.py").string();
  }
  // sdk/sdk-core/tests/worker/<this file> -> tests/platform/run_devplatform.py
  return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path() /
          "tests" / "platform" / "run_devplatform.py")
      .string();
}

std::string python() {
  const char* p = std::getenv("KAVRO_TEST_PYTHON");
  return p && *p ? p : "python3";
}

}  // namespace

DevPlatformProcess::DevPlatformProcess(const std::string& config_json, int port) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; if the child inherited in[1],
  // closing to_child_ would never give it end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive the exec while the
  // originals close.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string py = python(), script = driver_path();
  std::string cfg = config_json.empty() ? std::string("{}") : config_json;
  std::string port_arg = std::to_string(port);
  // argv points into these local strings, so they must outlive the spawn call.
  std::vector<char*> argv = {py.data(), script.data(), cfg.data(), port_arg.data(), nullptr};
  int rc = posix_spawnp(&pid_, py.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified; -1 keeps kill() and the destructor from
    // signalling or waiting for it.
    pid_ = -1;
    failure_ = "spawn failed";
    return;
  }
  std::string line;
  if (!read_line(line, std::chrono::seconds(60))) {
    failure_ = "the platform printed no address";
    return;
  }
  auto v = json::parse(line);
  if (!v || !v->contains("address")) {
    failure_ = "unexpected first line: " + line;
    return;
  }
  address_ = (*v)["address"].get<std::string>();
  port_ = (*v)["port"].get<int>();
}

void DevPlatformProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Once reaped, the number may be reused by another process, so the destructor must not see it.
  pid_ = -1;
  frozen_ = false;
}

void DevPlatformProcess::freeze() {
  if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) frozen_ = true;
}

void DevPlatformProcess::thaw() {
  if (pid_ > 0 && ::kill(pid_, SIGCONT) == 0) frozen_ = false;
}

DevPlatformProcess::~DevPlatformProcess() {
  if (frozen_) thaw();  // a frozen platform cannot read its stdin
  if (to_child_ >= 0) ::close(to_child_);  // the driver stops when its stdin closes
  if (pid_ > 0) {
    // 200 polls of 50 ms give the driver about 10 s to exit before SIGKILL.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0) ::close(from_child_);
}

// Bytes past the newline stay in buffer_ for the next call: after "a\nb" arrives, line is "a" and
// "b" waits.
bool DevPlatformProcess::read_line(std::string& line, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{from_child_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    // End of file, as when the child has died, fails at once instead of using up the limit.
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

json::Value DevPlatformProcess::call(const json::Value& command, std::chrono::milliseconds limit) {
  if (!ok()) return json::Value{{"error", "platform not running: " + failure_}};
  std::string text = json::write(command) + "\n";
  if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return json::Value{{"error", "write to the platform failed"}};
  }
  std::string line;
  if (!read_line(line, limit)) return json::Value{{"error", "no answer"}};
  auto v = json::parse(line);
  if (!v) return json::Value{{"error", "unparsable answer: " + line}};
  return *v;
}

json::Value DevPlatformProcess::wait_streams(int count, bool registered, double timeout_s) {
  // The extra 5 s let the platform report its own timeout first: 10 s there means 15000 ms here.
  return call({{"op", "wait_streams"}, {"count", count}, {"registered", registered}, {"timeout", timeout_s}},
              std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000) + 5000));
}

void DevPlatformProcess::send(const api::v1::RuntimeMessage& message) {
  std::string text;
  google::protobuf::util::JsonPrintOptions opts;
  // Keeps names as the .proto spells them, lease_id rather than leaseId.
  opts.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(message, &text, opts);
  call({{"op", "send"}, {"message", *json::parse(text)}});
}

std::vector<api::v1::ServiceMessage> DevPlatformProcess::received(size_t index) {
  std::vector<api::v1::ServiceMessage> out;
  auto v = call({{"op", "streams"}});
  // An error answer or an index past the last stream yields an empty vector, so callers can poll
  // before the stream exists.
  if (!v.contains("streams") || v["streams"].size() <= index) return out;
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  for (auto& m : v["streams"][index]["received"]) {
    api::v1::ServiceMessage msg;
    if (google::protobuf::util::JsonStringToMessage(json::write(m), &msg, opts).ok()) out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace kavro::worker::testing
