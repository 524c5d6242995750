// Test double: a span processor that keeps finished spans in memory, and a
// scoped installation of a tracer provider using it as the global provider.
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/tracer.h"

namespace kavro::telemetry::testing {

// One mutex guards spans_, because spans may end on other threads while a test reads them.
class CollectingProcessor : public SpanProcessor {
 public:
  void on_end(SpanData span) override {
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(span));
  }
  bool force_flush(std::chrono::milliseconds) override { return true; }
  void shutdown(std::chrono::milliseconds) override {}
  // Returns a copy made under the lock, so spans that end later don't change what the caller
  // holds.
  std::vector<SpanData> spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;
  std::vector<SpanData> spans_;
};

class ScopedTracerProvider {
 public:
  // previous_ is read in the initialiser list, before the body replaces the global provider;
  // reading it afterwards would make the destructor restore this one.
  ScopedTracerProvider()
      : processor_(std::make_shared<CollectingProcessor>()),
        previous_(global_tracer_provider()) {
    set_global_tracer_provider(std::make_shared<TracerProvider>(Resource(), processor_));
  }
  // Nested scopes must end in reverse order, or an outer provider is put back too late or too
  // early.
  ~ScopedTracerProvider() { set_global_tracer_provider(previous_); }
  std::vector<SpanData> spans() { return processor_->spans(); }

 private:
  std::shared_ptr<CollectingProcessor> processor_;
  std::shared_ptr<TracerProvider> previous_;
};

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied into a string at once, since setenv and unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Gives the first match, as a pointer into attrs that is valid only while attrs lives unchanged.
inline const AttributeValue* find_attr(const Attributes& attrs, std::string_view key) {
  for (const auto& a : attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

// The markers let a comparison fail with a readable reason instead of dereferencing null or
// throwing.
inline std::string str_attr(const Attributes& attrs, std::string_view key) {
  auto* v = find_attr(attrs, key);
  if (!v) return "<absent>";
  if (auto* s = std::get_if<std::string>(v)) return *s;
  return "<not a string>";
}

}  // namespace kavro::telemetry::testing
