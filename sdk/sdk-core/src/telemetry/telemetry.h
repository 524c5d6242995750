// The process's observability pipeline, built once: identity cells from the
// environment, the resource, OTLP/gRPC exporters for spans (behind the span
// filter and a batch processor), log records (batch processor) and metrics
// (periodic reader), the global tracer and meter providers, the W3C
// propagator, and the logging facility's two output layers (OTLP log bridge
// and console). Set-up runs at most once per process; every call of
// init_telemetry answers with the outcome of that one run. Before set-up all
// instruments and spans are no-ops and nothing is buffered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "telemetry/attributes.h"

namespace kavro::telemetry {

inline constexpr std::string_view kScopeName = "kavro-sdk-core";
inline constexpr std::string_view kTelemetryTarget = "kavro_sdk_core::telemetry";
// The platform's collector; OTEL_EXPORTER_OTLP_ENDPOINT overrides it.
inline constexpr std::string_view kDefaultOtlpEndpoint = "https://otlp.kavro.dev:3418";
// The logging facility's conventional console filter variable.
inline constexpr std::string_view kConsoleFilterVar = "KAVRO_LOG";
inline constexpr std::string_view kOtlpLogFilterVar = "KAVRO_OTEL_LOG_FILTER";

// Write-once identity cells: nullopt until set-up wrote them, or when the
// variable was unset; an empty variable gives the empty text.
std::optional<std::string> tenant_id_cell();
std::optional<std::string> project_id_cell();
std::optional<std::string> deployment_id_cell();
std::optional<std::string> workspace_id_cell();
std::optional<std::string> env_cell();
std::optional<std::string> user_id_cell();

std::optional<std::string> get_tenant_id();
std::optional<std::string> get_deployment_id();

// kavro.project.id, kavro.workspace.id, kavro.deployment.id, each when its
// cell holds a value, in this order.
void append_identity_attributes(Attributes& out);

Status init_telemetry(std::string_view service_name, std::string_view service_version);
Status init_telemetry_inner(std::string_view service_name, std::string_view service_version);

// Flushes queued spans, metrics and log records, waiting at most 5 seconds;
// on time-out warns on standard error. Never fails.
void shutdown_telemetry();

// Pieces of set-up, exposed for tests.
bool debug_mode();  // KAVRO_DEBUG is "1" or, lower-cased, "true"
std::string default_console_filter(bool debug);
std::string default_otlp_log_filter(bool debug);
std::string console_filter_spec();   // KAVRO_LOG when set (even empty), else the default
std::string otlp_log_filter_spec();  // KAVRO_OTEL_LOG_FILTER likewise
bool use_colours(bool stdout_is_terminal);  // and NO_COLOR absent
std::string otlp_endpoint();  // OTEL_EXPORTER_OTLP_ENDPOINT when set (even empty)
// Resource attributes after service.name (service.version ... service.instance.id).
Attributes identity_resource_attributes(std::string_view service_name,
                                        std::string_view service_version);

}  // namespace kavro::telemetry
