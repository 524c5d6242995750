// The logging facility: events with a target (module path such as
// "kavro_sdk_core::worker") and a level, dispatched to layers. Each layer has
// its own directive filter ("info,kavro_sdk_core::worker=debug"). With no layer
// installed an event costs one relaxed atomic load.
//
// Layers are installed by whoever sets up output (the console layer, the
// telemetry log exporter); import installs nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kavro::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
// The ANSI colour of a level's name on a console ("" for Off).
std::string_view level_colour(Level level);
// Appends `text` with "\n" and "\r" escaped, so that outside input cannot
// forge extra console lines.
void append_escaped(std::string& out, std::string_view text);

struct Field {
  std::string key;
  std::string value;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

// Directive filter: comma-separated "level" (default for every target) or
// "target=level" items; a target covers every module path that begins with it
// ("kavro" covers "kavro_sdk_core::worker"), and the longest matching target
// wins (the later item on a tie). Levels are case-insensitive
// (off, error, warn, info, debug, trace). Invalid items are ignored.
class Filter {
 public:
  Filter() = default;  // everything off
  static Filter parse(std::string_view directives);
  // Whether every item is one parse() can read (blank items aside): a
  // mistyped level or an item without one makes the whole text unreadable.
  static bool readable(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive enables.
  Level max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };
  std::vector<Directive> directives_;
};

class Layer {
 public:
  virtual ~Layer() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;
  // Most verbose level this layer can ever want (used for the fast path).
  virtual Level max_level() const = 0;
};

// Adds a layer for the rest of the process (or until clear_layers).
void add_layer(std::shared_ptr<Layer> layer);
void remove_layer(const Layer* layer);
void clear_layers();
// Whether any layer is installed: without one no event shows anywhere.
bool has_layers();

namespace detail {
extern std::atomic<uint8_t> g_max_level;
}

inline bool maybe_enabled(Level level) {
  return static_cast<uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}
bool enabled(Level level, std::string_view target);
void dispatch(Event event);

inline void emit(Level level, std::string_view target, std::string message,
                 std::vector<Field> fields = {}) {
  if (!maybe_enabled(level)) return;
  dispatch(Event{level, std::string(target), std::move(message), std::move(fields)});
}

template <class... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!maybe_enabled(level) || !enabled(level, target)) return;
  dispatch(Event{level, std::string(target), fmt::format(f, std::forward<Args>(args)...), {}});
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Trace, target, f, std::forward<Args>(args)...);
}

// Console layer: one line per event on `out` (standard output by default):
// "{time} {LEVEL} {target}: {message} {k}={v} ...". Line breaks inside values
// are escaped so outside input cannot forge extra lines. Colour only when
// `ansi` is true.
class ConsoleLayer : public Layer {
 public:
  ConsoleLayer(Filter filter, bool ansi, std::FILE* out = nullptr);
  bool enabled(Level level, std::string_view target) const override;
  void on_event(const Event& event) override;
  Level max_level() const override { return filter_.max_level(); }
  // Formats one event as on_event would write it (without the trailing newline).
  std::string format(const Event& event) const;

 private:
  Filter filter_;
  bool ansi_;
  std::FILE* out_;
};

}  // namespace kavro::log
