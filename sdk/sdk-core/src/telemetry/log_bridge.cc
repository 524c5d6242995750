// The OTLP log bridge (log_bridge.h): severity mapping and one log record per
// event, stamped with the current span.
#include "telemetry/log_bridge.h"

#include "telemetry/context.h"
#include "telemetry/span.h"
#include "util/utf8.h"

namespace kavro::telemetry {

namespace {
// A record's texts travel as protobuf strings, which must be UTF-8: a
// collector refuses a request that holds one that is not, and with it every
// other record of the batch. A peer's bytes quoted in a message become text
// here (each malformed sequence a U+FFFD), as the console escapes them.
std::string text_of(const std::string& s) { return utf8::is_valid(s) ? s : utf8::decode_lossy(s); }
}  // namespace

uint8_t severity_number(log::Level level) {
  switch (level) {
    case log::Level::Trace: return 1;
    case log::Level::Debug: return 5;
    case log::Level::Info: return 9;
    case log::Level::Warn: return 13;
    case log::Level::Error: return 17;
    default: return 0;
  }
}

LogRecord to_log_record(const log::Event& event) {
  LogRecord r;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(event.time.time_since_epoch()).count();
  r.time_unix_nano = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  r.observed_unix_nano = now_unix_nano();
  r.severity_number = severity_number(event.level);
  r.severity_text = std::string(log::level_name(event.level));
  r.body = text_of(event.message);
  for (const auto& f : event.fields) r.attributes.push_back(kv(text_of(f.key), text_of(f.value)));
  SpanContext ctx = Context::current().span_context();
  if (ctx.is_valid()) {
    r.trace_id = ctx.trace_id;
    r.span_id = ctx.span_id;
    r.trace_flags = ctx.trace_flags;
  }
  r.scope_name = "kavro-sdk-core";
  return r;
}

}  // namespace kavro::telemetry
