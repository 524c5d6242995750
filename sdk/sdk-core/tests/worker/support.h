// Shared pieces of the worker tests: scoped environment variables, a log
// recorder, and bounded waiting on a condition.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"

namespace kavro::worker::testing {

// Sets (or unsets, with nullopt) variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv() = default;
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

class LogRecorder : public log::Layer {
 public:
  static std::shared_ptr<LogRecorder> install() {
    auto r = std::make_shared<LogRecorder>();
    log::add_layer(r);
    return r;
  }
  bool enabled(log::Level, std::string_view) const override { return true; }
  log::Level max_level() const override { return log::Level::Trace; }
  void on_event(const log::Event& e) override {
    std::lock_guard g(m_);
    events_.push_back(e);
  }
  int count(log::Level level, std::string_view text) const {
    std::lock_guard g(m_);
    int n = 0;
    for (auto& e : events_) n += (e.level == level && e.message.find(text) != std::string::npos) ? 1 : 0;
    return n;
  }
  ~LogRecorder() override = default;

 private:
  mutable std::mutex m_;
  std::vector<log::Event> events_;
};

struct RecorderScope {
  std::shared_ptr<LogRecorder> r = LogRecorder::install();
  ~RecorderScope() { log::remove_layer(r.get()); }
  LogRecorder* operator->() { return r.get(); }
};

// Polls `cond` every 5 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace kavro::worker::testing
