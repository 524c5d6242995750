// OTLP/gRPC exporters for spans, log records and metrics. Each exporter owns a
// synchronous stub on a lazily connecting channel, which it shares with the
// other exporters of the same collector whose channel settings agree, and is
// only called from its processor's or reader's thread. TLS with the default
// roots for https endpoints, plaintext for http. Besides the endpoint they
// honour the standard variables
// OTEL_EXPORTER_OTLP_[<SIGNAL>_]{TIMEOUT,HEADERS,COMPRESSION,CERTIFICATE}; a
// header gRPC cannot send is left out (set-up warns about it), never sent.
//
// Delivery: an export that finds its channel unconnected waits for it (it
// reconnects at most kMaxReconnectBackoff apart) and retries the retryable
// answers with back-off, all within its time-out (the setting, or the
// caller's deadline when sooner); an export a flush waits for gives up once a
// connection attempt has failed (export_limit.h). Requests are split to fit
// kMaxRequestBytes; an item that alone exceeds it is lost by itself. What an
// export could not deliver is returned to the caller, which counts and
// reports it (loss.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "error.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "telemetry/batch_span_processor.h"
#include "telemetry/logs.h"
#include "telemetry/metrics.h"

namespace kavro::telemetry {

inline constexpr std::string_view kOtlpTarget = "kavro_sdk_core::telemetry::otlp";
// A collector's default receive limit: a larger request is refused whole.
inline constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{2000};

// OTLP's retry rule: Cancelled, DeadlineExceeded, Aborted, OutOfRange,
// Unavailable and DataLoss are worth another attempt; ResourceExhausted only
// when the collector said when to come back (`has_retry_delay`).
bool is_retryable_export_status(grpc::StatusCode code, bool has_retry_delay);
// The retry delay of the google.rpc.RetryInfo among a status's details (a
// serialized google.rpc.Status), or nullopt when there is none. Negative
// delays count as zero; absurd ones are capped at an hour.
std::optional<std::chrono::milliseconds> retry_delay_of(std::string_view status_details);

struct OtlpEndpoint {
  bool tls = false;
  std::string authority;  // host:port, as gRPC dials it
};

// "http(s)://host[:port][/path]"; the path is ignored (gRPC routes by method).
Result<OtlpEndpoint> parse_otlp_endpoint(std::string_view endpoint);

struct OtlpSettings {
  OtlpEndpoint endpoint;
  std::chrono::milliseconds timeout{10000};
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;
  std::optional<std::string> root_certificates;  // PEM
};

// `signal` is "TRACES", "LOGS" or "METRICS"; the per-signal variable wins.
Result<OtlpSettings> otlp_settings_from_env(std::string_view endpoint, std::string_view signal);

struct OtlpHeaders {
  std::vector<std::pair<std::string, std::string>> usable;
  // One line per item not sent as written: left out (gRPC cannot send it,
  // or it is no "key=value" item) or sent with a "%" that starts no escape
  // taken as it stands. Each names the item's key, or its place in the list
  // when it has none; never its value, which may be a credential.
  std::vector<std::string> warnings;
};

// "k=v,k2=v2" with percent-encoded keys and values; keys are lower-cased
// (header names are case-insensitive, gRPC takes only lower case). An item
// without "=" or with an empty key is left out; blank items are nothing.
OtlpHeaders parse_otlp_headers(std::string_view text);

// What set-up warns about, once: for each headers variable set, one line per
// item its parse warns about, after the variable's name.
std::vector<std::string> otlp_header_warnings();

opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest to_otlp_traces(
    std::span<const SpanData> spans, const Resource& resource);
opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest to_otlp_logs(
    std::span<const LogRecord> logs, const Resource& resource);
opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest to_otlp_metrics(
    std::span<const MetricData> metrics, const Resource& resource);

Result<std::shared_ptr<SpanExporter>> make_otlp_span_exporter(std::string_view endpoint);
Result<std::shared_ptr<LogExporter>> make_otlp_log_exporter(std::string_view endpoint);
Result<std::shared_ptr<MetricExporter>> make_otlp_metric_exporter(std::string_view endpoint);

}  // namespace kavro::telemetry
