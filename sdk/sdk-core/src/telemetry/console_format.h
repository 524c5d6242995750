// The console layer: one line per log event on standard output, in the form
//   <RFC 3339 UTC time> <LEVEL> <span>{<fields>}:<span>{<fields>}: <fields>
// without target, thread or source location. Fields are written by
// RunFieldFormatter: the run id ("kavro.run.id") first, then every other
// field as name=value, each followed by one space. Control characters and
// malformed UTF-8 inside names and values are escaped (log::append_escaped:
// \n, \r, \t, \x1b, ...) so outside text such as run ids or metadata can
// neither forge extra console lines nor drive the terminal. Colours only when
// `ansi` is set.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"

namespace kavro::telemetry {

class RunFieldFormatter {
 public:
  // Formats one field set (a span's fields, or an event's message and fields).
  static std::string format_fields(const std::vector<log::Field>& fields);
};

class ConsoleFormatLayer : public log::Layer {
 public:
  ConsoleFormatLayer(log::Filter filter, bool ansi, std::FILE* out = nullptr);
  bool enabled(log::Level level, std::string_view target) const override;
  void on_event(const log::Event& event) override;
  log::Level max_level() const override { return filter_.max_level(); }
  // The line on_event writes, without the trailing newline.
  std::string format(const log::Event& event) const;

 private:
  log::Filter filter_;
  bool ansi_;
  std::FILE* out_;
};

// RFC 3339 UTC with microseconds, e.g. "2026-01-02T03:04:05.000006Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace kavro::telemetry
