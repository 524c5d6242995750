// The console layer (console_format.h): field formatting, the RFC 3339
// time and one line per event.
#include "telemetry/console_format.h"

#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "telemetry/log_span.h"

namespace kavro::telemetry {
namespace {

constexpr std::string_view kRunIdField = "kavro.run.id";

std::mutex g_write_mu;  // keeps lines of concurrent events whole

}  // namespace

std::string RunFieldFormatter::format_fields(const std::vector<log::Field>& fields) {
  std::optional<std::string_view> run_id;
  for (const auto& f : fields) {
    // A view into `fields`, which outlives it, so nothing is copied before the escaping.
    if (f.key == kRunIdField) run_id = f.value;  // the last one wins
  }
  std::string out;
  if (run_id) {
    out += "kavro.run.id=";
    log::append_escaped(out, *run_id);
    out.push_back(' ');
  }
  for (const auto& f : fields) {
    // Skips every run id, so earlier duplicates vanish too, and fields without a name.
    if (f.key == kRunIdField || f.key.empty()) continue;
    log::append_escaped(out, f.key);
    out.push_back('=');
    log::append_escaped(out, f.value);
    out.push_back(' ');
  }
  // The trailing space stays. The result is empty when no field was written, which format() uses
  // to leave out a span's braces.
  return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division truncates towards zero, so times before 1970 can leave a negative remainder. For -1
  // microsecond, secs 0 and frac -1 become -1 and 999999, printed as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  // The reentrant form fills the local `tm`, so threads formatting at once share no buffer.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// A null `out` means stdout. The stream is borrowed: the layer never closes it.
ConsoleFormatLayer::ConsoleFormatLayer(log::Filter filter, bool ansi, std::FILE* out)
    : filter_(std::move(filter)), ansi_(ansi), out_(out ? out : stdout) {}

bool ConsoleFormatLayer::enabled(log::Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

std::string ConsoleFormatLayer::format(const log::Event& event) const {
  std::string line;
  if (ansi_) line += "\x1b[2m";
  line += rfc3339_utc(event.time);
  if (ansi_) line += "\x1b[0m";
  line.push_back(' ');
  // Padded before any colour is added, as the escape codes would otherwise count towards the width
  // of five.
  std::string level = fmt::format("{:>5}", log::level_name(event.level));
  if (ansi_) {
    line += log::level_colour(event.level);
    line += level;
    line += "\x1b[0m";
  } else {
    line += level;
  }
  line.push_back(' ');
  auto spans = entered_log_spans();
  for (const auto& span : spans) {
    if (ansi_) line += "\x1b[1m";
    log::append_escaped(line, span.name);
    if (ansi_) line += "\x1b[0m";
    std::string fields = RunFieldFormatter::format_fields(span.fields);
    if (!fields.empty()) {
      line += ansi_ ? "\x1b[1m{\x1b[0m" : "{";
      line += fields;
      line += ansi_ ? "\x1b[1m}\x1b[0m" : "}";
    }
    line.push_back(':');
  }
  // Each span ends in a colon, and one space follows the last: spans a (x=1) and b give "a{x=1
  // }:b: message=hi ".
  if (!spans.empty()) line.push_back(' ');
  std::vector<log::Field> fields;
  fields.reserve(event.fields.size() + 1);
  // The message goes in as an ordinary field, so it is escaped alike and comes before the event's
  // own fields, but after a run id if the event has one.
  fields.push_back(log::Field{"message", event.message});
  fields.insert(fields.end(), event.fields.begin(), event.fields.end());
  line += RunFieldFormatter::format_fields(fields);
  return line;
}

void ConsoleFormatLayer::on_event(const log::Event& event) {
  // Formatting happens before the lock is taken, so threads wait for each other only during the
  // write.
  std::string line = format(event);
  line.push_back('\n');
  // One mutex serves all layers of the process, including those that share a stream.
  std::lock_guard lock(g_write_mu);
  std::fwrite(line.data(), 1, line.size(), out_);
  // Flushed per event, so a line does not linger in the stdio buffer.
  std::fflush(out_);
}

}  // namespace kavro::telemetry
