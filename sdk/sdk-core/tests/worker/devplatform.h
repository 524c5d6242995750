// The development platform (tests/platform/devplatform, a Python grpc.aio
// coordinator, engine and execution engine on 127.0.0.1) as a child process
// driven over pipes with one JSON command per line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/v1/coordinator.pb.h"
#include "json/json.h"

namespace kavro::worker::testing {

class DevPlatformProcess {
 public:
  // `port` 0: a free one; a given port brings a killed platform back at the same address.
  explicit DevPlatformProcess(const std::string& config_json = "", int port = 0);
  ~DevPlatformProcess();
  DevPlatformProcess(const DevPlatformProcess&) = delete;
  DevPlatformProcess& operator=(const DevPlatformProcess&) = delete;

  bool ok() const { return !address_.empty(); }
  int port() const { return port_; }
  // SIGKILL, reaped at once: the platform dies as in a crash.
  void kill();
  // SIGSTOP / SIGCONT: sockets stay open, nothing answers meanwhile.
  void freeze();
  void thaw();
  const std::string& address() const { return address_; }
  const std::string& failure() const { return failure_; }

  // Sends one command and returns its answer ({"error": ...} on a failure or
  // when no answer comes within `limit`).
  json::Value call(const json::Value& command, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Convenience commands.
  json::Value wait_streams(int count, bool registered, double timeout_s = 10);
  void send(const api::v1::RuntimeMessage& message);
  // Every ServiceMessage stream `index` received, registration included.
  std::vector<api::v1::ServiceMessage> received(size_t index);

 private:
  bool read_line(std::string& line, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::string address_;
  std::string failure_;
  int port_ = 0;
  bool frozen_ = false;
};

}  // namespace kavro::worker::testing
