// The layer registry and the console layer.
//
// Layers live in an immutable vector that is replaced on every change, so an
// event takes a snapshot under a short lock and is handed to the layers
// without holding it: a layer may itself log or install layers.
//
// The registry and its lock are never destroyed: background threads (export
// threads, detached runtime threads) log until the process is gone, also
// while exit-time destructors run. The lock is held around fork(), so a child
// never finds it taken by a thread that did not come along.
#include "log/log.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "util/ascii.h"
#include "util/utf8.h"

namespace kavro::log {

namespace detail {
std::atomic<uint8_t> g_max_level{0};
}

namespace {

using LayerList = std::vector<std::shared_ptr<Layer>>;

std::mutex& registry_mutex() {
  static std::mutex* m = [] {
    auto* mutex = new std::mutex();
    pthread_atfork([] { registry_mutex().lock(); }, [] { registry_mutex().unlock(); },
                   [] { registry_mutex().unlock(); });
    return mutex;
  }();
  return *m;
}

// Made while the library loads (see runtime/fork.h).
[[maybe_unused]] const bool registry_mutex_made_at_load = (registry_mutex(), true);

std::shared_ptr<const LayerList>& registry() {
  static auto* layers = new std::shared_ptr<const LayerList>(std::make_shared<const LayerList>());
  return *layers;
}

std::shared_ptr<const LayerList> snapshot() {
  std::lock_guard lock(registry_mutex());
  return registry();
}

// Caller holds the registry lock.
void publish(LayerList next) {
  uint8_t max = 0;
  for (const auto& layer : next) max = std::max(max, static_cast<uint8_t>(layer->max_level()));
  registry() = std::make_shared<const LayerList>(std::move(next));
  detail::g_max_level.store(max, std::memory_order_relaxed);
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  auto coded = [&out](std::string_view prefix, unsigned char b) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  std::size_t kept = 0;  // text[kept, i) goes out as it stands
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    std::size_t n = 1;
    // A well-formed character is kept, unless it is one of the C1 controls
    // (U+0080 to U+009F, encoded C2 80 to C2 9F): a terminal reads U+009B
    // as ESC [.
    if (c >= 0x80) {
      n = utf8::first_char_len(text.substr(i));
      if (n > 0 && !(c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
        i += n;
        continue;
      }
    }
    out.append(text, kept, i - kept);
    if (n == 0) {
      n = 1;  // one byte of a malformed sequence
      coded("\\x", c);
    } else if (c >= 0x80) {
      coded("\\u00", static_cast<unsigned char>(text[i + 1]));  // a C1 control is its second byte
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      coded("\\x", c);
    }
    i += n;
    kept = i;
  }
  out.append(text, kept);
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

namespace {
// Reads each comma-separated item, handing what it reads to `take` (target,
// level; the target empty for a bare level); false when some item is neither.
template <typename Take>
bool read_directives(std::string_view directives, Take take) {
  bool all_read = true;
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    std::string_view item = ascii::trim_blanks(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const bool bare = eq == std::string_view::npos;
    const std::string_view target = bare ? std::string_view() : ascii::trim_blanks(item.substr(0, eq));
    const auto level = parse_level(bare ? item : ascii::trim_blanks(item.substr(eq + 1)));
    if (!level || (!bare && target.empty())) {
      all_read = false;
      continue;
    }
    take(target, *level);
  }
  return all_read;
}
}  // namespace

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  read_directives(directives, [&](std::string_view target, Level level) {
    filter.directives_.push_back({std::string(target), level});
  });
  return filter;
}

bool Filter::readable(std::string_view directives) {
  return read_directives(directives, [](std::string_view, Level) {});
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // A directive's target covers every module path that begins with it.
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && level <= best->level;
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

void add_layer(std::shared_ptr<Layer> layer) {
  if (!layer) return;
  std::lock_guard lock(registry_mutex());
  LayerList next = *registry();
  next.push_back(std::move(layer));
  publish(std::move(next));
}

void remove_layer(const Layer* layer) {
  std::lock_guard lock(registry_mutex());
  LayerList next;
  for (const auto& l : *registry()) {
    if (l.get() != layer) next.push_back(l);
  }
  publish(std::move(next));
}

void clear_layers() {
  std::lock_guard lock(registry_mutex());
  publish({});
}

bool has_layers() { return !snapshot()->empty(); }

bool enabled(Level level, std::string_view target) {
  if (!maybe_enabled(level)) return false;
  // Hold the snapshot in a named variable: a temporary in the range of a for
  // loop would die before the loop body runs.
  const auto layers = snapshot();
  for (const auto& layer : *layers) {
    if (layer->enabled(level, target)) return true;
  }
  return false;
}

void dispatch(Event event) {
  if (!maybe_enabled(event.level)) return;
  const auto layers = snapshot();
  for (const auto& layer : *layers) {
    if (layer->enabled(event.level, event.target)) layer->on_event(event);
  }
}

ConsoleLayer::ConsoleLayer(Filter filter, bool ansi, std::FILE* out)
    : filter_(std::move(filter)), ansi_(ansi), out_(out) {}

bool ConsoleLayer::enabled(Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

std::string ConsoleLayer::format(const Event& event) const {
  const auto since_epoch = event.time.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  const std::string time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string line;
  if (ansi_) {
    line += "\x1b[2m" + time + "\x1b[0m ";
    line += std::string(level_colour(event.level)) + std::string(level_name(event.level)) + "\x1b[0m ";
  } else {
    line += time + " ";
    line += std::string(level_name(event.level)) + " ";
  }
  append_escaped(line, event.target);
  line += ": ";
  append_escaped(line, event.message);
  for (const auto& f : event.fields) {
    line += ' ';
    append_escaped(line, f.key);
    line += '=';
    append_escaped(line, f.value);
  }
  return line;
}

void ConsoleLayer::on_event(const Event& event) {
  std::string line = format(event);
  line.push_back('\n');
  std::FILE* out = out_ != nullptr ? out_ : stdout;
  // One write per line so concurrent events do not interleave mid-line.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace kavro::log
