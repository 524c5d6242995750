// Settings read from the environment: batch processors, periodic reader, log
// filters, debug mode, OTLP endpoint and exporter options, resource.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "collecting_processor.h"
#include "support/forked_child.h"
#include "log/log.h"
#include "telemetry/batch_worker.h"
#include "telemetry/metrics.h"
#include "telemetry/otlp.h"
#include "telemetry/resource.h"
#include "telemetry/telemetry.h"

namespace kavro::telemetry {
namespace {

using testing::ScopedEnv;
using std::chrono::milliseconds;

TEST(BatchConfig, SpanDefaultsAndOverrides) {
  {
    ScopedEnv a("OTEL_BSP_MAX_QUEUE_SIZE", std::nullopt), b("OTEL_BSP_SCHEDULE_DELAY", std::nullopt),
        c("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", std::nullopt), d("OTEL_BSP_EXPORT_TIMEOUT", std::nullopt);
    auto cfg = BatchConfig::spans_from_env();
    EXPECT_EQ(cfg.max_queue_size, 2048u);
    EXPECT_EQ(cfg.schedule_delay, milliseconds(5000));
    EXPECT_EQ(cfg.max_export_batch_size, 512u);
    EXPECT_EQ(cfg.export_timeout, milliseconds(30000));
  }
  {
    ScopedEnv a("OTEL_BSP_MAX_QUEUE_SIZE", "+100"), b("OTEL_BSP_SCHEDULE_DELAY", "junk"),
        c("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "400"), d("OTEL_BSP_EXPORT_TIMEOUT", "250");
    auto cfg = BatchConfig::spans_from_env();
    EXPECT_EQ(cfg.max_queue_size, 100u);
    EXPECT_EQ(cfg.schedule_delay, milliseconds(5000));  // unparsable: default
    EXPECT_EQ(cfg.max_export_batch_size, 100u);         // never above the queue size
    EXPECT_EQ(cfg.export_timeout, milliseconds(250));
  }
  {
    ScopedEnv a("OTEL_BLRP_SCHEDULE_DELAY", std::nullopt), b("OTEL_BLRP_MAX_QUEUE_SIZE", "0");
    auto cfg = BatchConfig::logs_from_env();
    EXPECT_EQ(cfg.schedule_delay, milliseconds(1000));
    EXPECT_EQ(cfg.max_queue_size, 2048u);
  }
}

TEST(PeriodicReaderConfig, IntervalFromEnv) {
  {
    ScopedEnv a("OTEL_METRIC_EXPORT_INTERVAL", std::nullopt);
    EXPECT_EQ(PeriodicReaderConfig::from_env().interval, milliseconds(60000));
  }
  {
    ScopedEnv a("OTEL_METRIC_EXPORT_INTERVAL", "1500");
    EXPECT_EQ(PeriodicReaderConfig::from_env().interval, milliseconds(1500));
  }
  {
    ScopedEnv a("OTEL_METRIC_EXPORT_INTERVAL", "-5");
    EXPECT_EQ(PeriodicReaderConfig::from_env().interval, milliseconds(60000));
  }
}

TEST(DebugMode, Table) {
  struct Case {
    std::optional<std::string> value;
    bool debug;
  };
  const Case cases[] = {{"1", true},     {"true", true}, {"TRUE", true}, {"True", true},
                        {" 1", false},   {"yes", false}, {"0", false},   {"", false},
                        {std::nullopt, false}};
  for (const auto& c : cases) {
    ScopedEnv e("KAVRO_DEBUG", c.value);
    EXPECT_EQ(debug_mode(), c.debug) << c.value.value_or("<unset>");
  }
}

TEST(LogFilters, DefaultsAndVariables) {
  EXPECT_TRUE(default_console_filter(false).starts_with("kavro=warn,kavro_sdk_python=warn,"));
  EXPECT_TRUE(default_console_filter(true).starts_with("kavro=debug,kavro_sdk_python=debug,"));
  EXPECT_TRUE(default_otlp_log_filter(false).starts_with(
      "kavro=warn,kavro_sdk_python=trace,kavro_sdk_typescript=trace,"));
  EXPECT_TRUE(default_otlp_log_filter(true).starts_with(
      "kavro=debug,kavro_sdk_python=trace,kavro_sdk_typescript=trace,"));

  // The exporters' own diagnostics never reach the OTLP log stream.
  auto otlp = log::Filter::parse(default_otlp_log_filter(true));
  EXPECT_FALSE(otlp.enabled(log::Level::Error, kOtlpTarget));
  EXPECT_TRUE(otlp.enabled(log::Level::Trace, "kavro_sdk_python"));
  EXPECT_TRUE(otlp.enabled(log::Level::Debug, "kavro_sdk_core::worker"));

  {
    ScopedEnv d("KAVRO_DEBUG", "1"), c("KAVRO_LOG", "kavro=error"), o("KAVRO_OTEL_LOG_FILTER", std::nullopt);
    EXPECT_EQ(console_filter_spec(), "kavro=error");
    EXPECT_EQ(otlp_log_filter_spec(), default_otlp_log_filter(true));
  }
  {
    ScopedEnv c("KAVRO_LOG", ""), o("KAVRO_OTEL_LOG_FILTER", "");
    EXPECT_EQ(console_filter_spec(), "");  // set but empty is used as is
    EXPECT_EQ(otlp_log_filter_spec(), "");
  }
  {
    // A value the filter cannot read counts as unset: the default, not
    // everything off.
    ScopedEnv d("KAVRO_DEBUG", std::nullopt), c("KAVRO_LOG", "kavro=loud"), o("KAVRO_OTEL_LOG_FILTER", "debug,x");
    EXPECT_EQ(console_filter_spec(), default_console_filter(false));
    EXPECT_EQ(otlp_log_filter_spec(), default_otlp_log_filter(false));
  }
}

TEST(LogFilterSettings, ReadableIsEveryItemOrNothing) {
  struct Case {
    const char* text;
    bool readable;
  };
  for (const Case& c : {Case{"", true}, Case{"off", true}, Case{" kavro = DEBUG , ,warn", true},
                        Case{"kavro=warn,kavro_sdk_python=trace", true}, Case{"kavro=loud", false},
                        Case{"kavro=debug,loud", false}, Case{"=warn", false}, Case{"kavro=", false},
                        Case{"kavro", false}}) {
    EXPECT_EQ(log::Filter::readable(c.text), c.readable) << c.text;
  }
}

TEST(Colours, TerminalAndNoColor) {
  {
    ScopedEnv n("NO_COLOR", std::nullopt);
    EXPECT_TRUE(use_colours(true));
    EXPECT_FALSE(use_colours(false));
  }
  {
    ScopedEnv n("NO_COLOR", "");
    EXPECT_FALSE(use_colours(true));
  }
}

TEST(OtlpEndpoint, VariableUsedEvenWhenEmpty) {
  {
    ScopedEnv e("OTEL_EXPORTER_OTLP_ENDPOINT", std::nullopt);
    EXPECT_EQ(otlp_endpoint(), kDefaultOtlpEndpoint);
    EXPECT_TRUE(otlp_endpoint().starts_with("https://"));
    EXPECT_TRUE(otlp_endpoint().ends_with(":3418"));
  }
  {
    ScopedEnv e("OTEL_EXPORTER_OTLP_ENDPOINT", "");
    EXPECT_EQ(otlp_endpoint(), "");
  }
}

TEST(OtlpEndpoint, ParseTable) {
  struct Case {
    const char* endpoint;
    bool ok;
    bool tls;
    const char* authority;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4317", true, false, "127.0.0.1:4317"},
      {"https://collector.example:3418/", true, true, "collector.example:3418"},
      {"https://collector.example", true, true, "collector.example:443"},
      {"http://[::1]:4317", true, false, "[::1]:4317"},
      {"", false, false, ""},
      {"127.0.0.1:4317", false, false, ""},
      {"grpc://host:1", false, false, ""},
      {"http://", false, false, ""},
      {"http://host:99999", false, false, ""},
      {"http://host:12ab", false, false, ""},
      {"http://user@host:1", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_otlp_endpoint(c.endpoint);
    EXPECT_EQ(r.has_value(), c.ok) << c.endpoint;
    if (r && c.ok) {
      EXPECT_EQ(r->tls, c.tls) << c.endpoint;
      EXPECT_EQ(r->authority, c.authority);
    }
  }
}

// An endpoint is quoted in its refusal with what may be a credential masked:
// the user info and the query values.
TEST(OtlpEndpoint, RefusalsQuoteTheEndpointMasked) {
  const struct {
    const char* endpoint;
    const char* error;
  } cases[] = {
      {"http://user:PASS@host:9", "invalid OTLP endpoint \"http://***@host:9\": user info is not supported"},
      {"grpc://u:PW@h:1/?token=T", "invalid OTLP endpoint \"grpc://***@h:1/?token=***\": expected an http:// or "
                                   "https:// URL"},
      {"https://h:99999/v1?api_key=K&x", "invalid OTLP endpoint \"https://h:99999/v1?api_key=***&***\""},
  };
  for (const auto& c : cases) {
    auto r = parse_otlp_endpoint(c.endpoint);
    ASSERT_FALSE(r) << c.endpoint;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(OtlpSettings, StandardVariables) {
  ScopedEnv t("OTEL_EXPORTER_OTLP_TIMEOUT", "2500"), tt("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "700"),
      h("OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer%20x, x-tenant = t1"),
      c("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"), cert("OTEL_EXPORTER_OTLP_CERTIFICATE", std::nullopt);
  auto traces = otlp_settings_from_env("http://127.0.0.1:1", "TRACES");
  ASSERT_TRUE(traces);
  EXPECT_EQ(traces->timeout, milliseconds(700));
  EXPECT_TRUE(traces->gzip);
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(traces->headers, (H{{"authorization", "Bearer x"}, {"x-tenant", "t1"}}));
  auto logs = otlp_settings_from_env("http://127.0.0.1:1", "LOGS");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->timeout, milliseconds(2500));

  ScopedEnv bad("OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/ca.pem");
  EXPECT_FALSE(otlp_settings_from_env("https://127.0.0.1:1", "METRICS"));
}

// A header gRPC cannot send would abort the process at the first export
// (gRPC checks metadata only when a call starts): each is left out with a line
// naming its key, never its value, and the other headers of the list stay.
// So is an item that is no "key=value" (the collector would refuse the
// exports it was meant to authorize, without a word), and a value with a "%"
// that starts no escape goes as written, said once too.
TEST(OtlpHeaders, ItemsNotSentAsWrittenAreNamedWithoutTheirValue) {
  struct Case {
    const char* item;
    const char* said;  // in the item's warning; "" when it is sent as written, unsaid
    bool sent;
  };
  const Case cases[] = {
      {"Bad Key=v", "header \"bad...\" (its name holds a character other", false},
      {"x=%C3%A9t%C3%A9", "header \"x\" (its value holds a control character or non-ASCII text)", false},
      {"x=\xC3\xA9", "header \"x\" (its value", false},
      {"x=a%0Ab", "header \"x\" (its value", false},
      {"x=a\tb", "header \"x\" (its value", false},
      {"x=a%00b", "header \"x\" (its value", false},
      {":path=/evil", "header \":path\" (its name begins with ':'", false},
      {"%3Apath=/evil", "header \":path\" (its name begins", false},
      {"caf\xC3\xA9=v", "its name holds", false},
      {"a/b=v", "header \"a/b\" (its name holds", false},
      {"k%zz=v", "header \"k%zz\" (its name holds", false},
      // A mistyped "Authorization: Bearer <token>" puts the token in the key,
      // or, without "=" in the token, makes no key=value item at all.
      {"Authorization: Bearer s3cret==", "header \"authorization...\"", false},
      {"Authorization: Bearer s3cret", "item 2 (\"Authorization\") has no \"=\" between its key and its value: it is "
                                       "left out", false},
      {"Bearer s3cret", "item 2 has no \"=\"", false},
      {"=s3cret", "item 2 has no key before its \"=\": it is left out", false},
      {"x-api-key=s3cret%zz%4", "header \"x-api-key\": a \"%\" in its value starts no escape (%XX): it is sent "
                                "with that \"%\" as it stands", true},
      {"UPPER-Case=v", "", true},  // lower-cased, as header names are case-insensitive
      {"trace.id_x=v", "", true},
      {"x-bin=\xC3\xA9%00", "", true},  // binary values are bytes
      {"x=with space and ~!", "", true},
      {"x=", "", true},
      {" ", "", false},  // a blank item is nothing
  };
  for (const auto& c : cases) {
    const std::string text = fmt::format("before=1,{},after=2", c.item);
    OtlpHeaders h = parse_otlp_headers(text);
    ASSERT_GE(h.usable.size(), 2u) << c.item;
    EXPECT_EQ(h.usable.front(), (std::pair<std::string, std::string>{"before", "1"})) << c.item;
    EXPECT_EQ(h.usable.back(), (std::pair<std::string, std::string>{"after", "2"})) << c.item;
    EXPECT_EQ(h.usable.size(), c.sent ? 3u : 2u) << c.item;
    if (*c.said == '\0') {
      EXPECT_TRUE(h.warnings.empty()) << c.item;
      continue;
    }
    ASSERT_EQ(h.warnings.size(), 1u) << c.item;
    EXPECT_NE(h.warnings[0].find(c.said), std::string::npos) << h.warnings[0];
    for (const char* secret : {"evil", "s3cret", "a\nb", "bearer", "Bearer"}) {
      EXPECT_EQ(h.warnings[0].find(secret), std::string::npos) << h.warnings[0];
    }
  }
  EXPECT_EQ(parse_otlp_headers("UPPER-Case=v").usable[0].first, "upper-case");
  EXPECT_EQ(parse_otlp_headers("k=a%zz%41").usable[0].second, "a%zzA");
}

// Each headers variable's unusable items, once each, naming the variable; the
// exporters built from the same variables carry only the usable ones.
TEST(OtlpHeaders, SetUpWarnsOncePerVariableAndItem) {
  ScopedEnv g("OTEL_EXPORTER_OTLP_HEADERS", "k=v,Bad Key=1"), t("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "x=a%0Ab"),
      l("OTEL_EXPORTER_OTLP_LOGS_HEADERS", std::nullopt), m("OTEL_EXPORTER_OTLP_METRICS_HEADERS", "m=1");
  auto lines = otlp_header_warnings();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("OTEL_EXPORTER_OTLP_HEADERS: header \"bad...\"")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("OTEL_EXPORTER_OTLP_TRACES_HEADERS: header \"x\"")) << lines[1];
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(otlp_settings_from_env("http://127.0.0.1:1", "TRACES")->headers, (H{{"k", "v"}}));
  EXPECT_EQ(otlp_settings_from_env("http://127.0.0.1:1", "METRICS")->headers, (H{{"k", "v"}, {"m", "1"}}));
}

// Every per-signal variable docs/environment.md names, set alone for one
// signal: that signal takes it, the other two do not. The endpoint has no
// per-signal variable: one collector serves all three.
TEST(OtlpSettings, PerSignalVariablesReachOnlyTheirSignal) {
  const std::string pem = fmt::format("{}kavro-otlp-ca-{}.pem", ::testing::TempDir(), ::getpid());
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n";
  const char* signals[] = {"TRACES", "METRICS", "LOGS"};
  for (const char* signal : signals) {
    auto var = [&](const char* suffix) { return fmt::format("OTEL_EXPORTER_OTLP_{}_{}", signal, suffix); };
    ScopedEnv t(var("TIMEOUT"), "700"), h(var("HEADERS"), "x-signal=yes"), c(var("COMPRESSION"), "gzip"),
        cert(var("CERTIFICATE"), pem), e(var("ENDPOINT"), "http://127.0.0.1:2"),
        ge("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1");
    EXPECT_EQ(otlp_endpoint(), "http://127.0.0.1:1") << signal;
    for (const char* other : signals) {
      auto s = otlp_settings_from_env(otlp_endpoint(), other);
      ASSERT_TRUE(s) << other;
      const bool mine = std::string_view(other) == signal;
      EXPECT_EQ(s->timeout, milliseconds(mine ? 700 : 10000)) << signal << " " << other;
      EXPECT_EQ(s->headers.size(), mine ? 1u : 0u) << signal << " " << other;
      EXPECT_EQ(s->gzip, mine) << signal << " " << other;
      EXPECT_EQ(s->root_certificates.has_value(), mine) << signal << " " << other;
    }
  }
  std::remove(pem.c_str());
}

TEST(Resource, IdentityAttributesAndDefaults) {
  ScopedEnv p("KAVRO_PROJECT_ID", ""), w("KAVRO_WORKSPACE_ID", std::nullopt),
      d("KAVRO_DEPLOYMENT_ID", "dep"), e("KAVRO_ENV", "prod"), u("KAVRO_USER_ID", std::nullopt),
      wid("KAVRO_WORKER_ID", ""), sn("OTEL_SERVICE_NAME", "other"),
      ra("OTEL_RESOURCE_ATTRIBUTES", "team=core,service.version=9,host.name=h%201");
  Resource r = default_resource()
                   .merged({kv("service.name", "kavro-worker")})
                   .merged(identity_resource_attributes("my-app", "1.2.3"));
  auto get = [&](const char* k) { return r.get(k) ? *r.get(k) : std::string("<absent>"); };
  EXPECT_EQ(get("service.name"), "kavro-worker");
  EXPECT_EQ(get("service.version"), "1.2.3");
  EXPECT_EQ(get("kavro.project.id"), "");
  EXPECT_EQ(get("kavro.workspace.id"), "<absent>");
  EXPECT_EQ(get("kavro.deployment.id"), "dep");
  EXPECT_EQ(get("kavro.environment"), "prod");
  EXPECT_EQ(get("service.namespace"), "kavro");
  EXPECT_EQ(get("kavro.app_name"), "my-app");
  EXPECT_EQ(get("kavro.worker.id"), "<absent>");  // empty worker id adds nothing
  EXPECT_EQ(get("service.instance.id"), "<absent>");
  EXPECT_EQ(get("team"), "core");
  EXPECT_EQ(get("host.name"), "h 1");
}

TEST(BatchWorker, FlushExportsInBatchesAndFullQueueDrops) {
  std::mutex mu;
  std::vector<size_t> batches;
  BatchConfig cfg;
  cfg.max_queue_size = 5;
  cfg.max_export_batch_size = 2;
  cfg.schedule_delay = milliseconds(60000);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  BatchWorker<int> worker(cfg, "items", [&](std::vector<int>&& b, ExportLimit&) {
    gate.wait();
    std::lock_guard lock(mu);
    batches.push_back(b.size());
    return ExportOutcome{};
  });
  for (int i = 0; i < 9; ++i) worker.push(i);
  release.set_value();
  EXPECT_TRUE(worker.force_flush(std::chrono::seconds(10)));
  std::lock_guard lock(mu);
  size_t total = 0;
  for (size_t b : batches) {
    EXPECT_LE(b, 2u);
    total += b;
  }
  // At most 5 queued at once, plus what the thread had already taken out.
  EXPECT_EQ(total + worker.dropped(), 9u);
  EXPECT_GE(worker.dropped(), 2u);
}

TEST(BatchWorker, ShutdownFlushesAndLaterPushesAreDropped) {
  std::atomic<int> exported{0};
  BatchConfig cfg;
  cfg.schedule_delay = milliseconds(60000);
  BatchWorker<int> worker(cfg, "items", [&](std::vector<int>&& b, ExportLimit&) {
    exported += b.size();
    return ExportOutcome{};
  });
  worker.push(1);
  worker.push(2);
  worker.shutdown(std::chrono::seconds(10));
  EXPECT_EQ(exported.load(), 2);
  worker.push(3);
  EXPECT_FALSE(worker.force_flush(milliseconds(10)) && exported.load() == 3);
}

// Forked while its thread waits (on its condition variable) with items
// queued: the child's worker starts a thread of its own, exports only what
// the child pushed, and shuts down without joining the parent's thread; the
// parent's queue is still the parent's to export.
TEST(BatchWorker, ForkedChildExportsItsOwnItemsAndShutsDown) {
  if (kavro::testing::kThreadsInForkedChildUnsupported) GTEST_SKIP() << "ThreadSanitizer: no threads after fork";
  std::mutex mu;
  std::vector<int> exported;
  BatchConfig cfg;
  cfg.schedule_delay = milliseconds(60000);
  auto worker = std::make_unique<BatchWorker<int>>(cfg, "items", [&](std::vector<int>&& b, ExportLimit&) {
    std::lock_guard lock(mu);
    exported.insert(exported.end(), b.begin(), b.end());
    return ExportOutcome{};
  });
  worker->push(1);
  worker->push(2);
  auto child = kavro::testing::run_in_forked_child([&] {
    worker->push(10);
    bool flushed = worker->force_flush(std::chrono::seconds(10));
    worker.reset();  // shutdown: joins only the child's own thread
    std::lock_guard lock(mu);
    return flushed && exported == std::vector<int>{10};
  });
  EXPECT_EQ(child, std::optional<int>(0));
  EXPECT_TRUE(worker->force_flush(std::chrono::seconds(10)));
  std::lock_guard lock(mu);
  EXPECT_EQ(exported, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace kavro::telemetry
