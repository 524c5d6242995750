#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "log/log.h"
#include "support/forked_child.h"

namespace kavro::log {
namespace {

TEST(LogFilterTest, Directives) {
  const struct {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"", Level::Error, "kavro_sdk_core", false},
      {"info", Level::Info, "anything", true},
      {"info", Level::Debug, "anything", false},
      {"INFO", Level::Info, "anything", true},
      {"warn,kavro_sdk_core::worker=debug", Level::Debug, "kavro_sdk_core::worker", true},
      {"warn,kavro_sdk_core::worker=debug", Level::Debug, "kavro_sdk_core::worker::poll", true},
      {"warn,kavro_sdk_core::worker=debug", Level::Debug, "kavro_sdk_core::runtime", false},
      {"warn,kavro_sdk_core::worker=debug", Level::Warn, "kavro_sdk_core::runtime", true},
      // A target covers every module path that begins with it, so the system's
      // short "kavro" target reaches all of its crates.
      {"kavro=warn", Level::Warn, "kavro_sdk_core::worker", true},
      {"kavro=warn", Level::Info, "kavro_sdk_core::worker", false},
      {"kavro=warn", Level::Error, "other", false},
      {"kavro_sdk_core::work=debug", Level::Debug, "kavro_sdk_core::worker", true},
      // The longest matching target wins, in either order.
      {"kavro=debug,kavro_sdk_core=error", Level::Warn, "kavro_sdk_core::lm", false},
      {"kavro_sdk_core=error,kavro=debug", Level::Warn, "kavro_sdk_core::lm", false},
      {"kavro_sdk_core=error,kavro=debug", Level::Debug, "kavro_sdk_python", true},
      {"kavro=warn,kavro_sdk_python=trace", Level::Trace, "kavro_sdk_python", true},
      {"trace,h2=off", Level::Error, "h2::codec", false},
      {"trace,h2=off", Level::Error, "tonic", true},
      // On a tie the later item wins.
      {"a=error,a=trace", Level::Trace, "a", true},
      // Invalid items are skipped; the rest still applies.
      {"a=loud,=info,b=debug", Level::Debug, "b", true},
      {"a=loud,=info,b=debug", Level::Error, "a", false},
      {" a = info , ,", Level::Info, "a", true},
      {"a=off", Level::Error, "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.enabled)
        << '"' << c.directives << "\" " << level_name(c.level) << ' ' << c.target;
  }
  EXPECT_EQ(Filter::parse("").max_level(), Level::Off);
  EXPECT_EQ(Filter::parse("warn,a=trace,b=off").max_level(), Level::Trace);
  EXPECT_FALSE(Filter().enabled(Level::Error, "x"));
}

class Recorder : public Layer {
 public:
  explicit Recorder(const char* directives) : filter_(Filter::parse(directives)) {}
  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void on_event(const Event& event) override { events.push_back(event); }
  Level max_level() const override { return filter_.max_level(); }
  std::vector<Event> events;

 private:
  Filter filter_;
};

class LogRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { clear_layers(); }
};

TEST_F(LogRegistryTest, FastPathFollowsInstalledLayers) {
  EXPECT_FALSE(maybe_enabled(Level::Error));
  auto warn_layer = std::make_shared<Recorder>("warn");
  auto debug_layer = std::make_shared<Recorder>("x=debug");
  add_layer(warn_layer);
  EXPECT_TRUE(maybe_enabled(Level::Warn));
  EXPECT_FALSE(maybe_enabled(Level::Info));
  add_layer(debug_layer);
  EXPECT_TRUE(maybe_enabled(Level::Debug));
  EXPECT_FALSE(maybe_enabled(Level::Trace));

  info("x::y", "hello {}", 1);
  warn("z", "careful");
  ASSERT_EQ(debug_layer->events.size(), 1u);
  EXPECT_EQ(debug_layer->events[0].message, "hello 1");
  EXPECT_EQ(debug_layer->events[0].target, "x::y");
  ASSERT_EQ(warn_layer->events.size(), 1u);
  EXPECT_EQ(warn_layer->events[0].message, "careful");
  EXPECT_TRUE(enabled(Level::Debug, "x"));
  EXPECT_FALSE(enabled(Level::Debug, "y"));

  remove_layer(debug_layer.get());
  EXPECT_FALSE(maybe_enabled(Level::Info));
  clear_layers();
  EXPECT_FALSE(maybe_enabled(Level::Error));
}

TEST_F(LogRegistryTest, ConcurrentInstallAndDispatch) {
  class Counter : public Layer {
   public:
    bool enabled(Level, std::string_view) const override { return true; }
    void on_event(const Event&) override { count.fetch_add(1); }
    Level max_level() const override { return Level::Trace; }
    std::atomic<int> count{0};
  };
  auto keep = std::make_shared<Counter>();
  add_layer(keep);
  std::thread churn([] {
    for (int i = 0; i < 200; ++i) {
      auto extra = std::make_shared<Counter>();
      add_layer(extra);
      remove_layer(extra.get());
    }
  });
  for (int i = 0; i < 1000; ++i) info("t", "event {}", i);
  churn.join();
  EXPECT_EQ(keep->count.load(), 1000);
}

// What a peer's text may hold reaches the console so that it can neither
// start a line of its own nor drive the terminal; readable text stays.
TEST(AppendEscapedTest, ControlsAndMalformedTextAreEscaped) {
  using namespace std::string_literals;
  const struct {
    std::string text, line;
  } cases[] = {
      {"plain text = fine, a\\b", "plain text = fine, a\\b"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x1b[0m \x1b]0;title\x07", "\\x1b[31mred\\x1b[0m \\x1b]0;title\\x07"},
      {"back\x08\x08 nul\0 del\x7f"s, "back\\x08\\x08 nul\\x00 del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 nbsp\xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 nbsp\xc2\xa0"},
      // C1 controls: U+009B is a terminal's ESC [, U+0085 a line break to some.
      {"\xc2\x9b" "2J \xc2\x85 \xc2\x80", "\\u009b2J \\u0085 \\u0080"},
      // Malformed UTF-8, byte by byte: a stray byte, a lead without its
      // continuation, an overlong form, a surrogate, a cut character.
      {"\xff \xc3( \xc0\xaf \xed\xa0\x80 \xe2\x82", "\\xff \\xc3( \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    append_escaped(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.line) << c.line;
  }
}

TEST(ConsoleLayerTest, FormatEscapesLineBreaks) {
  ConsoleLayer plain(Filter::parse("info"), false);
  Event e{Level::Warn, "kavro_sdk_core::worker", "line1\nline2\r\nforged INFO x: y",
          {{"job", "a\nb\x1b[2K"}, {"k\r", "v"}}};
  e.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  EXPECT_EQ(plain.format(e),
            "2023-11-14T22:13:20.123456Z WARN kavro_sdk_core::worker: line1\\nline2\\r\\nforged INFO x: y "
            "job=a\\nb\\x1b[2K k\\r=v");
  ConsoleLayer colour(Filter::parse("info"), true);
  const std::string coloured = colour.format(e);
  EXPECT_NE(coloured.find("\x1b[33mWARN\x1b[0m"), std::string::npos) << coloured;
  EXPECT_EQ(plain.format(e).find('\x1b'), std::string::npos);
  EXPECT_EQ(coloured.find('\n'), std::string::npos);
}

TEST(ConsoleLayerTest, WritesOneLinePerEvent) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ConsoleLayer layer(Filter::parse("info"), false, f);
  EXPECT_TRUE(layer.enabled(Level::Info, "a"));
  EXPECT_FALSE(layer.enabled(Level::Debug, "a"));
  EXPECT_EQ(layer.max_level(), Level::Info);
  layer.on_event(Event{Level::Info, "a", "m1\nm2", {}});
  layer.on_event(Event{Level::Error, "b", "m3", {}});
  std::rewind(f);
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f) != nullptr) text += buf;
  std::fclose(f);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find(" INFO a: m1\\nm2\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" ERROR b: m3\n"), std::string::npos) << text;
}

// A detached thread (an export thread, a runtime thread) logs while the
// process exits: the layer registry it reads must outlive exit-time
// destructors. Run in a child that exits through std::exit; under the
// sanitizers a read of the destroyed registry fails the child.
TEST(LogExitTest, ADetachedThreadLogsThroughExit) {
  if (kavro::testing::kThreadsInForkedChildUnsupported) GTEST_SKIP() << "ThreadSanitizer: no threads after fork";
  auto child = kavro::testing::run_in_forked_child([] {
    add_layer(std::make_shared<ConsoleLayer>(Filter::parse("warn"), false, std::fopen("/dev/null", "w")));
    std::atomic<bool> logging{false};
    std::thread([&logging] {
      for (;;) {
        warn("kavro_sdk_core::telemetry::otlp", "export failed");
        logging.store(true);
      }
    }).detach();
    while (!logging.load()) std::this_thread::yield();
    std::exit(0);
    return true;
  });
  EXPECT_EQ(child, std::optional<int>(0));
}

}  // namespace
}  // namespace kavro::log
