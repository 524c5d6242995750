// The development platform (tests/platform/run_devplatform.py) as a child
// process: started with a JSON configuration, driven with one JSON command per
// line on its stdin, stopped by closing its stdin. Plus a recorder of the
// client's log events and a way to run client tasks from the test thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "support/log_recorder.h"

namespace kavro::client::testing {

inline std::string source_dir() {
  if (const char* s = std::getenv("KAVRO_SOURCE_DIR"); s && *s) return s;
  // sdk/sdk-core/tests/client/<this file>
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path();
}

inline std::string python() {
  if (const char* s = std::getenv("KAVRO_TEST_PYTHON"); s && *s) return s;
  return "python3";
}

class DevPlatformProcess {
 public:
  explicit DevPlatformProcess(const json::Value& config = json::Value::object()) {
    signal(SIGPIPE, SIG_IGN);  // a platform that died must not kill the test binary
    // Close-on-exec, so that no other child keeps this platform's stdin open.
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string script = source_dir() + "/tests/platform/run_devplatform.py";
    std::string py = python();
    std::string cfg = json::write(config);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<char*> argv{py.data(), script.data(), cfg.data(), nullptr};
    int rc = posix_spawnp(&pid_, py.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + py);
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_fd_ = from_child[0];
    json::Value hello = read_reply(std::chrono::seconds(60));
    address_ = hello.at("address").get<std::string>();
    port_ = hello.at("port").get<int>();
  }
  DevPlatformProcess(const DevPlatformProcess&) = delete;
  DevPlatformProcess& operator=(const DevPlatformProcess&) = delete;

  // SIGSTOP / SIGCONT: its connections stay open and nothing answers meanwhile.
  void freeze() { ::kill(pid_, SIGSTOP); }
  void thaw() { ::kill(pid_, SIGCONT); }

  ~DevPlatformProcess() {
    if (in_) std::fclose(in_);
    if (out_fd_ >= 0) close(out_fd_);
    // It stops when its stdin closes; give it a bounded time, then kill it.
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  const std::string& address() const { return address_; }
  int port() const { return port_; }

  // Sends one command and returns its answer; an {"error": ...} answer throws.
  json::Value command(const json::Value& cmd) {
    std::string line = json::write(cmd) + "\n";
    if (std::fputs(line.c_str(), in_) < 0 || std::fflush(in_) != 0) throw std::runtime_error("platform stdin closed");
    json::Value reply = read_reply(std::chrono::seconds(60));
    if (reply.contains("error")) throw std::runtime_error("platform: " + reply["error"].get<std::string>());
    return reply;
  }

  json::Value calls(const std::string& service, const std::string& method) {
    return command({{"op", "calls"}, {"service", service}, {"method", method}})["calls"];
  }
  json::Value wait_calls(const std::string& service, const std::string& method, int count, double timeout = 10) {
    return command(
        {{"op", "wait_calls"}, {"service", service}, {"method", method}, {"count", count}, {"timeout", timeout}})["calls"];
  }
  json::Value streams() { return command({{"op", "streams"}})["streams"]; }
  void configure(const json::Value& config) { command({{"op", "configure"}, {"config", config}}); }

 private:
  json::Value read_reply(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto v = json::parse(line);
        if (!v) throw std::runtime_error("platform sent non-JSON line: " + line);
        return *v;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("platform did not answer in time");
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("platform exited");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  int out_fd_ = -1;
  std::string buffer_;
  std::string address_;
  int port_ = 0;
};

// Records every event of the client's log target while alive.
struct ClientLogScope : test_support::LogScope {
  ClientLogScope() : LogScope("kavro_sdk_core::client") {}
};

// Runs a task on the shared runtime and waits for its value from the test thread.
template <class T>
T run(rt::Task<T> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("task failed or was aborted");
  return std::move(*r);
}

}  // namespace kavro::client::testing
