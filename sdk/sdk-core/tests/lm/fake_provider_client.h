// The client side of the fake provider server (fake_provider.py): starts it
// on loopback, scripts its answers and reads what it received. Shared by the
// wire tests of every provider.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "lm/retry.h"
#include "runtime/runtime.h"

namespace kavro::lm::test_support {

using json::Value;

inline std::string source_dir() {
  if (const char* s = std::getenv("KAVRO_SOURCE_DIR")) return s;
  // sdk/sdk-core/tests/lm/<file> -> repository root
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path();
}

class FakeProvider {
 public:
  FakeProvider() {
    const char* py = std::getenv("KAVRO_TEST_PYTHON");
    std::string python = py ? py : "python3";
    std::string script = source_dir() + "/sdk/sdk-core/tests/lm/fake_provider.py";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp(python.c_str(), python.c_str(), script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    for (int i = 0; i < 200 && line.find('\n') == std::string::npos; ++i) {
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~FakeProvider() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string base(std::string_view path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  Value call(std::string method, std::string path, std::string body = "") {
    auto client = build_http_client(std::chrono::seconds(10)).value();
    HttpRequest r;
    r.method = std::move(method);
    r.url = base(path);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    auto out = rt::block_on([](HttpClient c, HttpRequest r) -> rt::Task<std::string> {
      auto resp = co_await c.send(std::move(r));
      if (!resp) co_return std::string("{}");
      auto t = co_await resp->text();
      co_return t ? *t : std::string("{}");
    }(client, std::move(r)));
    return Value::parse(out.value_or("{}"));
  }
  void script(Value responses) {
    call("POST", "/__script", Value{{"reset", true}, {"responses", std::move(responses)}}.dump());
  }
  Value log() { return call("GET", "/__log"); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

inline std::string b64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// An answer whose body is written as exactly these pieces (bytes, any split).
inline Value answer(int status, std::vector<std::string> pieces, Value headers = Value::object(), int hold_open_ms = 0) {
  Value encoded = Value::array();
  for (const auto& p : pieces) encoded.push_back(b64(p));
  return Value{{"status", status}, {"pieces_b64", encoded}, {"headers", headers}, {"hold_open_ms", hold_open_ms}};
}

inline std::string header(const Value& req, std::string_view name) {
  for (const auto& h : req["headers"]) {
    std::string k = h[0];
    if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), k.size()) == 0) return h[1];
  }
  return "<absent>";
}

// A recorded provider transcript from tests/lm/transcripts/.
inline std::string transcript(std::string_view name) {
  std::ifstream in(source_dir() + "/sdk/sdk-core/tests/lm/transcripts/" + std::string(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kavro::lm::test_support
