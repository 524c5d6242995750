// The client side of the fake provider server (fake_provider.py): starts it
// on loopback, scripts its answers and reads what it received. Shared by the
// wire tests of every provider, with the suite fixture and the helpers they
// share.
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

#include <gtest/gtest.h>

#include "json/json.h"
#include "lm/core/interface.h"
#include "lm/core/retry.h"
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
  // Lets the pieces held at `gate` go.
  void release(const std::string& gate) { call("POST", "/__release", Value{{"gate", gate}}.dump()); }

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

// Every piece one byte long: the hardest boundaries a peer can choose.
inline std::vector<std::string> bytewise(const std::string& body) {
  std::vector<std::string> out;
  for (char c : body) out.emplace_back(1, c);
  return out;
}

// Every item of one streamed call; a call refused before the stream opens is
// its error as the only item.
template <class P>
std::vector<Result<StreamChunk>> stream_all(const P& provider, GenerateRequest request) {
  auto out = rt::block_on([](P p, GenerateRequest r) -> rt::Task<std::vector<Result<StreamChunk>>> {
    auto h = co_await p.stream(std::move(r));
    if (!h) co_return std::vector<Result<StreamChunk>>{fail(h.error())};
    co_return co_await h->collect();
  }(provider, std::move(request)));
  return out ? std::move(*out) : std::vector<Result<StreamChunk>>{};
}

// Opens a stream, reads its first item and drops the handle (a consumer that
// goes away mid-answer); true when that item was a chunk.
template <class P>
bool read_first_then_drop(const P& provider, GenerateRequest request) {
  auto first = rt::block_on([](P p, GenerateRequest r) -> rt::Task<bool> {
    auto h = co_await p.stream(std::move(r));
    if (!h) co_return false;
    auto c = co_await h->next();
    co_return c && c->has_value();
  }(provider, std::move(request)));
  return first.value_or(false);
}

// The server's count of clients that went away mid-answer, polled (bounded)
// until it is non-zero.
inline int wait_for_disconnect(FakeProvider& server) {
  int disconnects = 0;
  for (int i = 0; i < 150 && disconnects == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    disconnects = server.log()["disconnects"];
  }
  return disconnects;
}

// One fake provider server per suite; every test starts with short retry
// pauses and the default retry count.
class FakeProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeProvider(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(server_->port(), 0) << "fake provider did not start";
    setenv("KAVRO_LM_INITIAL_DELAY_MS", "100", 1);
    setenv("KAVRO_LM_MAX_DELAY_MS", "1000", 1);
    unsetenv("KAVRO_LM_MAX_RETRIES");
  }
  inline static FakeProvider* server_ = nullptr;
};

// A recorded provider transcript from tests/lm/transcripts/.
inline std::string transcript(std::string_view name) {
  std::ifstream in(source_dir() + "/sdk/sdk-core/tests/lm/transcripts/" + std::string(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kavro::lm::test_support
