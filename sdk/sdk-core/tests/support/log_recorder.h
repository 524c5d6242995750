// Test helpers shared by several test folders: a recorder of log events
// (optionally of one target), scoped environment variables, and bounded
// polling of a condition. Headers only: a folder here with .cc files would
// become a test binary of its own.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"

namespace kavro::test_support {

// Records every event it is enabled for while installed; an empty target
// records all targets.
class LogRecorder : public log::Layer {
 public:
  explicit LogRecorder(std::string target = "") : target_(std::move(target)) {}
  ~LogRecorder() override = default;

  static std::shared_ptr<LogRecorder> install(std::string target = "") {
    auto r = std::make_shared<LogRecorder>(std::move(target));
    log::add_layer(r);
    return r;
  }

  bool enabled(log::Level, std::string_view target) const override {
    return target_.empty() || target == target_;
  }
  log::Level max_level() const override { return log::Level::Trace; }
  void on_event(const log::Event& e) override {
    std::lock_guard g(m_);
    events_.push_back(e);
  }

  std::vector<log::Event> events() const {
    std::lock_guard g(m_);
    return events_;
  }
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.level == level) out.push_back(e.message);
    return out;
  }
  // Events at `level` whose message starts with `prefix`.
  std::vector<log::Event> find(log::Level level, std::string_view prefix) const {
    std::vector<log::Event> out;
    for (const auto& e : events())
      if (e.level == level && std::string_view(e.message).starts_with(prefix)) out.push_back(e);
    return out;
  }
  // How many messages at `level` contain `text`.
  int count(log::Level level, std::string_view text) const {
    int n = 0;
    for (const auto& m : messages(level)) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // How many messages at `level` start with `prefix`.
  int count_prefix(log::Level level, std::string_view prefix) const { return static_cast<int>(find(level, prefix).size()); }
  // Waits (bounded) until an event like find()'s was logged.
  bool wait_for(log::Level level, std::string_view prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!find(level, prefix).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !find(level, prefix).empty();
  }

 private:
  const std::string target_;
  mutable std::mutex m_;
  std::vector<log::Event> events_;
};

// A recorder installed for the life of the object.
struct LogScope {
  explicit LogScope(std::string target = "") : rec(LogRecorder::install(std::move(target))) {}
  ~LogScope() { log::remove_layer(rec.get()); }
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;
  LogRecorder* operator->() const { return rec.get(); }

  std::shared_ptr<LogRecorder> rec;
};

// Sets (or unsets, with nullopt) variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, const char* value) {
    set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [k, v] : vars) set(k, v);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Polls `cond` every `interval` until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds interval) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(interval);
  }
  return cond();
}

}  // namespace kavro::test_support
