// Building the observability pipeline once (telemetry.h): identity cells,
// exporters, providers, the propagator, log layers and their filters.
#include "telemetry/telemetry.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <grpc/support/log.h>

#include "log/log.h"
#include "telemetry/batch_span_processor.h"
#include "telemetry/console_format.h"
#include "telemetry/log_bridge.h"
#include "telemetry/logs.h"
#include "telemetry/metrics.h"
#include "telemetry/otlp.h"
#include "telemetry/propagation.h"
#include "telemetry/resource.h"
#include "telemetry/span_filter.h"
#include "telemetry/tracer.h"
#include "util/env.h"
#include "util/redact.h"
#include "util/utf8.h"

namespace kavro::telemetry {
namespace {

class IdentityCell {
 public:
  void write(std::optional<std::string> value) {
    std::lock_guard lock(mu_);
    if (written_.load(std::memory_order_relaxed)) return;
    value_ = std::move(value);
    written_.store(true, std::memory_order_release);
  }
  std::optional<std::string> read() const {
    if (!written_.load(std::memory_order_acquire)) return std::nullopt;
    return value_;  // never changes once written
  }

 private:
  std::mutex mu_;
  std::atomic<bool> written_{false};
  std::optional<std::string> value_;
};

// Never destroyed: runtime and export threads read them until the process is
// gone, exit-time destructors included.
IdentityCell& g_tenant = *new IdentityCell();
IdentityCell& g_project = *new IdentityCell();
IdentityCell& g_deployment = *new IdentityCell();
IdentityCell& g_workspace = *new IdentityCell();
IdentityCell& g_env = *new IdentityCell();
IdentityCell& g_user = *new IdentityCell();

std::once_flag g_init_once;
std::optional<std::string> g_init_error;  // written once inside call_once

// gRPC core's own diagnostics go through the logging facility like ours.
void grpc_log_bridge(gpr_log_func_args* args) {
  log::Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? log::Level::Error
                     : args->severity == GPR_LOG_SEVERITY_INFO ? log::Level::Info
                                                               : log::Level::Debug;
  std::string_view file = args->file ? args->file : "";
  std::string_view target = file.find("chttp2") != std::string_view::npos    ? "grpc::http2"
                            : file.find("/filters/") != std::string_view::npos ? "grpc::filters"
                                                                               : "grpc";
  if (!log::maybe_enabled(level) || !log::enabled(level, target)) return;
  log::emit(level, target, args->message ? args->message : "");
}

constexpr std::string_view kLibraryTargets[] = {
    "grpc::http2",                       // the HTTP/2 transport
    "curl",                              // the HTTP library
    "grpc",                              // the gRPC library
    "grpc::filters",                     // the gRPC middleware stack
    "kavro_sdk_core::telemetry::api",   // context and propagation
    "kavro_sdk_core::telemetry::sdk",   // processors and readers
    "kavro_sdk_core::telemetry::otlp",  // the OTLP exporters
};

}  // namespace

std::optional<std::string> tenant_id_cell() { return g_tenant.read(); }
std::optional<std::string> project_id_cell() { return g_project.read(); }
std::optional<std::string> deployment_id_cell() { return g_deployment.read(); }
std::optional<std::string> workspace_id_cell() { return g_workspace.read(); }
std::optional<std::string> env_cell() { return g_env.read(); }
std::optional<std::string> user_id_cell() { return g_user.read(); }
std::optional<std::string> get_tenant_id() { return g_tenant.read(); }
std::optional<std::string> get_deployment_id() { return g_deployment.read(); }

void append_identity_attributes(Attributes& out) {
  if (auto v = project_id_cell()) out.push_back(kv("kavro.project.id", std::move(*v)));
  if (auto v = workspace_id_cell()) out.push_back(kv("kavro.workspace.id", std::move(*v)));
  if (auto v = deployment_id_cell()) out.push_back(kv("kavro.deployment.id", std::move(*v)));
}

bool debug_mode() {
  auto v = env::get("KAVRO_DEBUG");
  if (!v) return false;
  return *v == "1" || utf8::to_lower(*v) == "true";
}

std::string default_console_filter(bool debug) {
  const char* own = debug ? "debug" : "warn";
  const char* levels[] = {"error", "error", debug ? "warn" : "error", debug ? "warn" : "error",
                          "warn",  "warn",  "warn"};
  std::string out = fmt::format("kavro={},kavro_sdk_python={}", own, own);
  for (size_t i = 0; i < std::size(kLibraryTargets); ++i) {
    out += fmt::format(",{}={}", kLibraryTargets[i], levels[i]);
  }
  return out;
}

std::string default_otlp_log_filter(bool debug) {
  const char* levels[] = {"error", "error", debug ? "warn" : "error", debug ? "warn" : "error",
                          "off",   "off",   "off"};
  std::string out = fmt::format("kavro={},kavro_sdk_python=trace,kavro_sdk_typescript=trace",
                                debug ? "debug" : "warn");
  for (size_t i = 0; i < std::size(kLibraryTargets); ++i) {
    out += fmt::format(",{}={}", kLibraryTargets[i], levels[i]);
  }
  return out;
}

namespace {

// A filter variable's value, when it is set (even empty) and readable: one
// the filter cannot read counts as unset (init_telemetry warns about it).
std::optional<std::string> filter_var(std::string_view name) {
  auto v = env::get(name);
  if (v && !log::Filter::readable(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string console_filter_spec() {
  if (auto v = filter_var(kConsoleFilterVar)) return *v;
  return default_console_filter(debug_mode());
}

std::string otlp_log_filter_spec() {
  if (auto v = filter_var(kOtlpLogFilterVar)) return *v;
  return default_otlp_log_filter(debug_mode());
}

bool use_colours(bool stdout_is_terminal) {
  return stdout_is_terminal && std::getenv("NO_COLOR") == nullptr;
}

std::string otlp_endpoint() {
  if (auto v = env::get("OTEL_EXPORTER_OTLP_ENDPOINT")) return *v;
  return std::string(kDefaultOtlpEndpoint);
}

Attributes identity_resource_attributes(std::string_view service_name,
                                        std::string_view service_version) {
  Attributes out;
  out.push_back(kv("service.version", std::string(service_version)));
  if (auto v = env::get("KAVRO_PROJECT_ID")) out.push_back(kv("kavro.project.id", *v));
  if (auto v = env::get("KAVRO_WORKSPACE_ID")) out.push_back(kv("kavro.workspace.id", *v));
  if (auto v = env::get("KAVRO_DEPLOYMENT_ID")) out.push_back(kv("kavro.deployment.id", *v));
  if (auto v = env::get("KAVRO_ENV")) out.push_back(kv("kavro.environment", *v));
  if (auto v = env::get("KAVRO_USER_ID")) out.push_back(kv("kavro.user", *v));
  out.push_back(kv("service.namespace", "kavro"));
  out.push_back(kv("kavro.app_name", std::string(service_name)));
  if (auto v = env::get_nonempty("KAVRO_WORKER_ID")) {
    out.push_back(kv("kavro.worker.id", *v));
    out.push_back(kv("service.instance.id", *v));
  }
  return out;
}

Status init_telemetry_inner(std::string_view service_name, std::string_view service_version) {
  std::string endpoint = otlp_endpoint();
  log::debug(kTelemetryTarget, "Initializing OpenTelemetry: endpoint={}, service={}", redact::url(endpoint),
             service_name);

  auto deployment = env::get("KAVRO_DEPLOYMENT_ID");
  auto project = env::get("KAVRO_PROJECT_ID");
  auto workspace = env::get("KAVRO_WORKSPACE_ID");
  auto tenant = env::get("KAVRO_TENANT_ID");
  auto environment = env::get("KAVRO_ENV");
  auto user = env::get("KAVRO_USER_ID");
  g_tenant.write(tenant);
  g_project.write(project);
  g_deployment.write(deployment);
  g_workspace.write(workspace);
  g_env.write(environment);
  g_user.write(user);

  Resource resource = default_resource()
                          .merged({kv("service.name", "kavro-worker")})
                          .merged(identity_resource_attributes(service_name, service_version));

  auto span_exporter = make_otlp_span_exporter(endpoint);
  if (!span_exporter) {
    return fail(SdkError::Other(
        fmt::format("Failed to create OTLP trace exporter: {}", span_exporter.error().to_string())));
  }
  auto log_exporter = make_otlp_log_exporter(endpoint);
  if (!log_exporter) {
    return fail(SdkError::Other(
        fmt::format("Failed to create OTLP log exporter: {}", log_exporter.error().to_string())));
  }
  auto metric_exporter = make_otlp_metric_exporter(endpoint);
  if (!metric_exporter) {
    return fail(SdkError::Other(
        fmt::format("Failed to create OTLP metric exporter: {}", metric_exporter.error().to_string())));
  }

  auto filtered = std::make_shared<FilteringSpanExporter>(std::move(*span_exporter));
  auto span_processor =
      std::make_shared<BatchSpanProcessor>(filtered, resource, BatchConfig::spans_from_env());
  auto tracer_provider = std::make_shared<TracerProvider>(resource, span_processor);
  auto logger_provider =
      std::make_shared<LoggerProvider>(resource, std::move(*log_exporter), BatchConfig::logs_from_env());
  auto meter_provider = std::make_shared<MeterProvider>(resource, std::move(*metric_exporter),
                                                        PeriodicReaderConfig::from_env());
  // The global slots are never destroyed, so the providers (and their
  // threads) live until the process ends and no static destructor joins them.
  set_global_meter_provider(meter_provider);
  set_global_tracer_provider(tracer_provider);
  install_global_propagator();
  set_global_logger_provider(logger_provider);

  bool colours = use_colours(isatty(STDOUT_FILENO) == 1);
  auto console_filter = log::Filter::parse(console_filter_spec());
  auto otlp_filter = log::Filter::parse(otlp_log_filter_spec());
  log::add_layer(std::make_shared<OtlpLogLayer>(std::move(otlp_filter), logger_provider));
  log::add_layer(std::make_shared<ConsoleFormatLayer>(std::move(console_filter), colours));
  // Once, now that the console shows it: a mistyped filter would otherwise
  // silence the console (or the log export) without a word, and a header
  // left out would fail authentication at the collector without one.
  for (std::string_view name : {kConsoleFilterVar, kOtlpLogFilterVar}) {
    if (auto v = env::get(name); v && !log::Filter::readable(*v)) {
      log::warn(kTelemetryTarget,
                "{}={:?} is not a log filter (items are \"level\" or \"target=level\"; levels off, error, warn, "
                "info, debug, trace): it counts as unset, the default filter applies",
                name, *v);
    }
  }
  for (const auto& line : otlp_header_warnings()) log::warn(kTelemetryTarget, "{}", line);

  gpr_set_log_function(grpc_log_bridge);
  return {};
}

Status init_telemetry(std::string_view service_name, std::string_view service_version) {
  std::call_once(g_init_once, [&] {
    // Set-up starts threads and allocates; a failure there is stored like any
    // other set-up error instead of unwinding into the caller.
    try {
      auto result = init_telemetry_inner(service_name, service_version);
      if (!result) g_init_error = result.error().to_string();
    } catch (const std::exception& e) {
      g_init_error = SdkError::Other(fmt::format("Failed to set up telemetry: {}", e.what())).to_string();
    }
  });
  if (g_init_error) return fail(SdkError::Other(*g_init_error));
  return {};
}

namespace {

// "3 spans and 120 log records": the non-zero counts.
std::string loss_summary(uint64_t spans, uint64_t logs, uint64_t points) {
  std::vector<std::string> parts;
  if (spans > 0) parts.push_back(fmt::format("{} spans", spans));
  if (logs > 0) parts.push_back(fmt::format("{} log records", logs));
  if (points > 0) parts.push_back(fmt::format("{} metric data points", points));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace

void shutdown_telemetry() {
  log::info(kTelemetryTarget, "Shutting down telemetry");
  constexpr auto kLimit = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  auto left = [deadline] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(ms, std::chrono::milliseconds(0));
  };
  // Flushing blocks on the exporters' network calls, so each provider is
  // flushed on a helper thread of its own (one slow signal does not eat the
  // others' time) that may outlive the wait; they hold only shared state.
  // A flush's exports give up by its deadline, so against an unreachable
  // collector the flushes still end in time and the loss is counted.
  std::vector<std::future<bool>> flushes;
  auto flush_on_thread = [&](auto provider) {
    if (!provider) return true;
    auto done = std::make_shared<std::promise<bool>>();
    flushes.push_back(done->get_future());
    try {
      // The time left is taken when the thread runs, not when it is made: on
      // a busy machine it may start late, and a flush timed from its own
      // start would end after shutdown's deadline.
      std::thread([done, provider, left] { done->set_value(provider->force_flush(left())); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  };
  bool started = flush_on_thread(global_tracer_provider());
  started = flush_on_thread(global_meter_provider()) && started;
  started = flush_on_thread(global_logger_provider()) && started;
  bool flushed = started;
  for (auto& f : flushes) {
    flushed = flushed && f.wait_until(deadline) == std::future_status::ready && f.get();
  }
  if (!flushed) {
    std::fputs("Warning: Telemetry shutdown timed out after 5 seconds\n", stderr);
    std::fputs("         Some telemetry data may not have been exported\n", stderr);
    return;
  }
  auto tracer = global_tracer_provider();
  auto meter = global_meter_provider();
  auto logger = global_logger_provider();
  std::string lost = loss_summary(tracer ? tracer->undelivered() : 0, logger ? logger->undelivered() : 0,
                                  meter ? meter->undelivered() : 0);
  if (lost.empty()) {
    log::info(kTelemetryTarget, "Telemetry shutdown completed successfully");
  } else {
    log::warn(kTelemetryTarget, "Telemetry shutdown completed, but {} were not delivered", lost);
  }
}

}  // namespace kavro::telemetry
