/*
 * Pins the exact text the console log layer produces, from the field list up to the whole line in
 * a stream. The field formatter is checked alone first, then as part of lines that add time, level
 * and the spans entered at that moment. Events come from one helper with a fixed time, so whole
 * lines can be compared as strings. Filtering is asked about separately through enabled(), since
 * the format() calls here return the text directly.
 */
#include "telemetry/console_format.h"

#include <gtest/gtest.h>

#include <regex>

#include "telemetry/log_span.h"
#include "telemetry/telemetry.h"

namespace kavro::telemetry {
namespace {

using log::Field;

TEST(RunFieldFormatter, Table) {
  struct Case {
    std::vector<Field> fields;
    std::string expected;
  };
  // The run id comes first wherever it was given, and its last value wins; the other fields keep
  // their order, values are not quoted, and a field with an empty name is left out. Each field
  // ends in a space, the last one too. In the final row the bytes c2 9b are one control character,
  // U+009B, while the lone ff is no valid UTF-8 and is shown as a byte. The literal is split
  // before "31m" because a hex escape would otherwise swallow the digits.
  const Case cases[] = {
      {{}, ""},
      {{{"kavro.run.id", "r-1"}}, "kavro.run.id=r-1 "},
      {{{"message", "Dispatching"}, {"component", "greet"}, {"kavro.run.id", "r-17"}},
       "kavro.run.id=r-17 message=Dispatching component=greet "},
      {{{"kavro.run.id", "old"}, {"a", "1"}, {"kavro.run.id", "new"}}, "kavro.run.id=new a=1 "},
      {{{"kavro.run.id", "42"}}, "kavro.run.id=42 "},
      {{{"Kavro.Run.Id", "x"}}, "Kavro.Run.Id=x "},  // the run id name is case-sensitive
      {{{"k", "a b=c"}, {"", "dropped"}}, "k=a b=c "},
      // Control characters from outside values are escaped, so they can
      // neither forge lines nor drive the terminal.
      {{{"kavro.run.id", "r\nINFO fake"}, {"meta", "x\r\ny"}},
       "kavro.run.id=r\\nINFO fake meta=x\\r\\ny "},
      {{{"peer\x1b[8m", "x\x1b]0;pwned\x07\x08\xc2\x9b" "31m\xff"}},
       "peer\\x1b[8m=x\\x1b]0;pwned\\x07\\x08\\u009b31m\\xff "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunFieldFormatter::format_fields(c.fields), c.expected);
  }
}

log::Event event(log::Level level, std::string target, std::string message,
                 std::vector<Field> fields = {}) {
  log::Event e;
  e.level = level;
  e.target = std::move(target);
  e.message = std::move(message);
  e.fields = std::move(fields);
  // 1767225600 s is midnight UTC on 1 January 2026; the 6 µs left over show that the fraction is
  // padded to six digits.
  e.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1767225600000006));
  return e;
}

TEST(ConsoleFormatLayer, LineShapeWithSpansAndNoTarget) {
  ConsoleFormatLayer layer(log::Filter::parse("kavro=info"), false);
  // The level is padded to five characters, hence two spaces before WARN, and the target does not
  // appear.
  EXPECT_EQ(layer.format(event(log::Level::Warn, "kavro_sdk_core::worker", "Dispatching",
                               {{"component", "greet"}, {"kavro.run.id", "r-17"}})),
            "2026-01-01T00:00:00.000006Z  WARN kavro.run.id=r-17 message=Dispatching component=greet ");

  LogSpan outer("python_component_execution", {{"component", "greet"}, {"kavro.run.id", "r-9"}});
  LogSpan inner("step");
  // Spans are listed from the outermost in. The guards are destroyed in reverse order, so the
  // inner span is left first.
  auto g1 = outer.enter();
  auto g2 = inner.enter();
  EXPECT_EQ(layer.format(event(log::Level::Info, "kavro_sdk_core::worker", "multi\nline")),
            "2026-01-01T00:00:00.000006Z  INFO "
            "python_component_execution{kavro.run.id=r-9 component=greet }:step: message=multi\\nline ");
}

TEST(ConsoleFormatLayer, ColoursOnlyWhenAsked) {
  auto e = event(log::Level::Error, "kavro", "m");
  EXPECT_EQ(ConsoleFormatLayer(log::Filter::parse("kavro=info"), false).format(e).find('\x1b'),
            std::string::npos);
  EXPECT_NE(ConsoleFormatLayer(log::Filter::parse("kavro=info"), true).format(e).find("\x1b[31m"),
            std::string::npos);
}

TEST(ConsoleFormatLayer, FiltersByTargetAndLevel) {
  // Without debug, kavro targets pass from Warn up, grpc passes at Error but not at Warn, and an
  // unrelated target is refused even at Error.
  ConsoleFormatLayer layer(log::Filter::parse(default_console_filter(false)), false);
  struct Case {
    log::Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {log::Level::Warn, "kavro_sdk_core::worker", true},
      {log::Level::Info, "kavro_sdk_core::worker", false},
      {log::Level::Warn, "kavro_sdk_python", true},
      {log::Level::Info, "kavro_sdk_python", false},
      {log::Level::Warn, "grpc", false},
      {log::Level::Error, "grpc", true},
      {log::Level::Warn, "kavro_sdk_core::telemetry::otlp", true},
      {log::Level::Info, "kavro_sdk_core::telemetry::otlp", false},
      {log::Level::Error, "somebody_else", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layer.enabled(c.level, c.target), c.enabled) << c.target << " " << int(c.level);
  }
  ConsoleFormatLayer debug(log::Filter::parse(default_console_filter(true)), false);
  EXPECT_TRUE(debug.enabled(log::Level::Debug, "kavro_sdk_core::worker"));
  EXPECT_FALSE(debug.enabled(log::Level::Trace, "kavro_sdk_core::worker"));
  EXPECT_TRUE(debug.enabled(log::Level::Warn, "grpc"));
}

TEST(ConsoleFormatLayer, WritesOneLinePerEvent) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ConsoleFormatLayer layer(log::Filter::parse("kavro=info"), false, f);
  // Unescaped, the two events would give four newlines: one in the message, one in the field and
  // two line ends.
  layer.on_event(event(log::Level::Info, "kavro", "a\nb", {{"kavro.run.id", "x\ny"}}));
  layer.on_event(event(log::Level::Info, "kavro", "second"));
  // A stream must be repositioned between writing and reading; this also flushes what was written.
  std::rewind(f);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST(Rfc3339, UtcWithMicroseconds) {
  EXPECT_EQ(rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::microseconds(1))),
            "1970-01-01T00:00:00.000001Z");
}

}  // namespace
}  // namespace kavro::telemetry
