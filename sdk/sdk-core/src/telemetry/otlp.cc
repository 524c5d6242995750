// The OTLP/gRPC exporters (otlp.h): settings from the standard variables,
// channels, and spans, logs and metrics into their protocol messages.
#include "telemetry/otlp.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <grpcpp/grpcpp.h>

#include "log/log.h"
#include "runtime/fork.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "util/ascii.h"
#include "util/env.h"
#include "util/percent.h"

namespace kavro::telemetry {
namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_resource = opentelemetry::proto::resource::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;
namespace pb_logs = opentelemetry::proto::logs::v1;
namespace pb_metrics = opentelemetry::proto::metrics::v1;
namespace coll_trace = opentelemetry::proto::collector::trace::v1;
namespace coll_logs = opentelemetry::proto::collector::logs::v1;
namespace coll_metrics = opentelemetry::proto::collector::metrics::v1;

namespace {

std::string bytes_of(const auto& id) { return std::string(id.begin(), id.end()); }

void fill_value(pb_common::AnyValue* out, const AttributeValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out->set_string_value(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out->set_bool_value(v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          out->set_int_value(v);
        } else if constexpr (std::is_same_v<V, double>) {
          out->set_double_value(v);
        } else {
          auto* array = out->mutable_array_value();
          for (const auto& e : v) {
            using E = std::decay_t<decltype(e)>;
            fill_value(array->add_values(), AttributeValue(static_cast<E>(e)));
          }
        }
      },
      value);
}

template <class Repeated>
void fill_attributes(Repeated* out, const Attributes& attributes) {
  for (const auto& item : attributes) {
    auto* kv = out->Add();
    kv->set_key(item.key);
    fill_value(kv->mutable_value(), item.value);
  }
}

void fill_resource(pb_resource::Resource* out, const Resource& resource) {
  fill_attributes(out->mutable_attributes(), resource.attributes());
}

std::optional<std::string> signal_or_general(std::string_view signal, std::string_view suffix) {
  if (auto v = env::get_nonempty(fmt::format("OTEL_EXPORTER_OTLP_{}_{}", signal, suffix))) return v;
  return env::get_nonempty(fmt::format("OTEL_EXPORTER_OTLP_{}", suffix));
}

std::shared_ptr<grpc::Channel> make_channel(const OtlpSettings& s) {
  rt::note_grpc_started();
  grpc::ChannelArguments args;
  if (s.gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (s.endpoint.tls) {
    grpc::SslCredentialsOptions options;
    if (s.root_certificates) options.pem_root_certs = *s.root_certificates;
    creds = grpc::SslCredentials(options);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  return grpc::CreateCustomChannel(s.endpoint.authority, creds, args);
}

void prepare(grpc::ClientContext& ctx, const OtlpSettings& s, Deadline deadline) {
  auto own = std::chrono::steady_clock::now() + s.timeout;
  auto until = std::min(own, deadline);
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       until - std::chrono::steady_clock::now()));
  for (const auto& [k, v] : s.headers) ctx.AddMetadata(k, v);
}

void report(std::string_view signal, const grpc::Status& status, size_t items) {
  if (status.ok()) {
    log::debug(kOtlpTarget, "Exported {} {} over OTLP", items, signal);
  } else {
    log::warn(kOtlpTarget, "OTLP {} export failed ({} items dropped): code {}: {}", signal, items,
              static_cast<int>(status.error_code()), status.error_message());
  }
}

// A collector that cannot be reached costs no conversion: while the channel is
// between connection attempts an export would fail at once with Unavailable,
// so the batch is dropped as that export would drop it, without being turned
// into a request first, and reported with the last real failure's text. The
// state is read with try_to_connect, so the channel keeps trying and exports
// resume once the collector is back.
class Reachability {
 public:
  explicit Reachability(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  std::optional<grpc::Status> known_down() const {
    // In a forked child the channel is the parent's and must not be touched.
    if (auto forked = rt::grpc_fork_error()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, *forked);
    if (channel_->GetState(true) != GRPC_CHANNEL_TRANSIENT_FAILURE) return std::nullopt;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        last_unavailable_.empty() ? "the collector could not be reached" : last_unavailable_);
  }
  // Keeps the text of an export that failed as unreachable.
  const grpc::Status& seen(const grpc::Status& status) {
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) last_unavailable_ = status.error_message();
    return status;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string last_unavailable_;  // touched only by the exporter's one calling thread
};

class OtlpSpanExporter : public SpanExporter {
 public:
  explicit OtlpSpanExporter(OtlpSettings s)
      : settings_(std::move(s)),
        link_(make_channel(settings_)),
        stub_(coll_trace::TraceService::NewStub(link_.channel())) {}
  void export_spans(std::vector<SpanData>&& batch, const Resource& resource,
                    Deadline deadline) override {
    if (auto down = link_.known_down()) return report("spans", *down, batch.size());
    auto request = to_otlp_traces(batch, resource);
    coll_trace::ExportTraceServiceResponse response;
    grpc::ClientContext ctx;
    prepare(ctx, settings_, deadline);
    report("spans", link_.seen(stub_->Export(&ctx, request, &response)), batch.size());
  }

 private:
  OtlpSettings settings_;
  Reachability link_;
  std::unique_ptr<coll_trace::TraceService::Stub> stub_;
};

class OtlpLogExporter : public LogExporter {
 public:
  explicit OtlpLogExporter(OtlpSettings s)
      : settings_(std::move(s)),
        link_(make_channel(settings_)),
        stub_(coll_logs::LogsService::NewStub(link_.channel())) {}
  void export_logs(std::vector<LogRecord>&& batch, const Resource& resource,
                   Deadline deadline) override {
    if (auto down = link_.known_down()) return report("log records", *down, batch.size());
    auto request = to_otlp_logs(batch, resource);
    coll_logs::ExportLogsServiceResponse response;
    grpc::ClientContext ctx;
    prepare(ctx, settings_, deadline);
    report("log records", link_.seen(stub_->Export(&ctx, request, &response)), batch.size());
  }

 private:
  OtlpSettings settings_;
  Reachability link_;
  std::unique_ptr<coll_logs::LogsService::Stub> stub_;
};

class OtlpMetricExporter : public MetricExporter {
 public:
  explicit OtlpMetricExporter(OtlpSettings s)
      : settings_(std::move(s)),
        link_(make_channel(settings_)),
        stub_(coll_metrics::MetricsService::NewStub(link_.channel())) {}
  void export_metrics(std::vector<MetricData>&& metrics, const Resource& resource,
                      Deadline deadline) override {
    if (auto down = link_.known_down()) return report("metrics", *down, metrics.size());
    auto request = to_otlp_metrics(metrics, resource);
    coll_metrics::ExportMetricsServiceResponse response;
    grpc::ClientContext ctx;
    prepare(ctx, settings_, deadline);
    report("metrics", link_.seen(stub_->Export(&ctx, request, &response)), metrics.size());
  }

 private:
  OtlpSettings settings_;
  Reachability link_;
  std::unique_ptr<coll_metrics::MetricsService::Stub> stub_;
};

}  // namespace

Result<OtlpEndpoint> parse_otlp_endpoint(std::string_view endpoint) {
  OtlpEndpoint out;
  std::string_view rest;
  if (endpoint.starts_with("https://")) {
    out.tls = true;
    rest = endpoint.substr(8);
  } else if (endpoint.starts_with("http://")) {
    rest = endpoint.substr(7);
  } else {
    return fail(SdkError::InvalidConfiguration(
        fmt::format("invalid OTLP endpoint \"{}\": expected an http:// or https:// URL", endpoint)));
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return fail(SdkError::InvalidConfiguration(
        fmt::format("invalid OTLP endpoint \"{}\": user info is not supported", endpoint)));
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return fail(SdkError::InvalidConfiguration(fmt::format("invalid OTLP endpoint \"{}\"", endpoint)));
    }
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return fail(SdkError::InvalidConfiguration(fmt::format("invalid OTLP endpoint \"{}\"", endpoint)));
      }
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  bool port_ok = port.empty() || (port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                                    return c >= '0' && c <= '9';
                                  }) && std::stoul(std::string(port)) <= 65535);
  bool host_ok = !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '%';
  });
  if (!host_ok || !port_ok) {
    return fail(SdkError::InvalidConfiguration(fmt::format("invalid OTLP endpoint \"{}\"", endpoint)));
  }
  out.authority = fmt::format("{}:{}", host, port.empty() ? (out.tls ? "443" : "80") : port);
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_otlp_headers(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = percent::decode_lossy(ascii::trim_blanks(item.substr(0, eq)));
    if (key.empty()) continue;
    ascii::lower_in_place(key);
    out.emplace_back(std::move(key), percent::decode_lossy(ascii::trim_blanks(item.substr(eq + 1))));
  }
  return out;
}

Result<OtlpSettings> otlp_settings_from_env(std::string_view endpoint, std::string_view signal) {
  auto parsed = parse_otlp_endpoint(endpoint);
  if (!parsed) return fail(parsed.error());
  OtlpSettings s;
  s.endpoint = *parsed;
  if (auto t = signal_or_general(signal, "TIMEOUT")) {
    if (auto ms = env::parse_u64(*t)) s.timeout = std::chrono::milliseconds(std::min<uint64_t>(*ms, 3600000));
  }
  if (auto h = env::get_nonempty("OTEL_EXPORTER_OTLP_HEADERS")) s.headers = parse_otlp_headers(*h);
  if (auto h = env::get_nonempty(fmt::format("OTEL_EXPORTER_OTLP_{}_HEADERS", signal))) {
    for (auto& [k, v] : parse_otlp_headers(*h)) s.headers.emplace_back(std::move(k), std::move(v));
  }
  if (auto c = signal_or_general(signal, "COMPRESSION")) s.gzip = *c == "gzip";
  if (auto path = signal_or_general(signal, "CERTIFICATE")) {
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
      return fail(SdkError::InvalidConfiguration(
          fmt::format("cannot read OTLP certificate file \"{}\"", *path)));
    }
    std::ostringstream pem;
    pem << in.rdbuf();
    s.root_certificates = pem.str();
  }
  return s;
}

coll_trace::ExportTraceServiceRequest to_otlp_traces(const std::vector<SpanData>& spans,
                                                     const Resource& resource) {
  coll_trace::ExportTraceServiceRequest request;
  auto* rs = request.add_resource_spans();
  fill_resource(rs->mutable_resource(), resource);
  std::map<std::string, pb_trace::ScopeSpans*> scopes;
  for (const auto& span : spans) {
    auto& scope = scopes[span.scope_name];
    if (!scope) {
      scope = rs->add_scope_spans();
      scope->mutable_scope()->set_name(span.scope_name);
    }
    auto* out = scope->add_spans();
    out->set_trace_id(bytes_of(span.context.trace_id));
    out->set_span_id(bytes_of(span.context.span_id));
    out->set_trace_state(span.context.trace_state);
    if (is_valid(span.parent_span_id)) out->set_parent_span_id(bytes_of(span.parent_span_id));
    out->set_flags(span.context.trace_flags);
    out->set_name(span.name);
    out->set_kind(static_cast<pb_trace::Span::SpanKind>(span.kind));
    out->set_start_time_unix_nano(span.start_unix_nano);
    out->set_end_time_unix_nano(span.end_unix_nano);
    fill_attributes(out->mutable_attributes(), span.attributes);
    for (const auto& event : span.events) {
      auto* e = out->add_events();
      e->set_time_unix_nano(event.time_unix_nano);
      e->set_name(event.name);
      fill_attributes(e->mutable_attributes(), event.attributes);
    }
    out->mutable_status()->set_code(static_cast<pb_trace::Status::StatusCode>(span.status));
    out->mutable_status()->set_message(span.status_message);
  }
  return request;
}

coll_logs::ExportLogsServiceRequest to_otlp_logs(const std::vector<LogRecord>& logs,
                                                 const Resource& resource) {
  coll_logs::ExportLogsServiceRequest request;
  auto* rl = request.add_resource_logs();
  fill_resource(rl->mutable_resource(), resource);
  std::map<std::string, pb_logs::ScopeLogs*> scopes;
  for (const auto& record : logs) {
    auto& scope = scopes[record.scope_name];
    if (!scope) {
      scope = rl->add_scope_logs();
      scope->mutable_scope()->set_name(record.scope_name);
    }
    auto* out = scope->add_log_records();
    out->set_time_unix_nano(record.time_unix_nano);
    out->set_observed_time_unix_nano(record.observed_unix_nano);
    out->set_severity_number(static_cast<pb_logs::SeverityNumber>(record.severity_number));
    out->set_severity_text(record.severity_text);
    out->mutable_body()->set_string_value(record.body);
    fill_attributes(out->mutable_attributes(), record.attributes);
    if (is_valid(record.trace_id) && is_valid(record.span_id)) {
      out->set_trace_id(bytes_of(record.trace_id));
      out->set_span_id(bytes_of(record.span_id));
      out->set_flags(record.trace_flags);
    }
  }
  return request;
}

coll_metrics::ExportMetricsServiceRequest to_otlp_metrics(const std::vector<MetricData>& metrics,
                                                          const Resource& resource) {
  coll_metrics::ExportMetricsServiceRequest request;
  auto* rm = request.add_resource_metrics();
  fill_resource(rm->mutable_resource(), resource);
  std::map<std::string, pb_metrics::ScopeMetrics*> scopes;
  for (const auto& m : metrics) {
    auto& scope = scopes[m.scope_name];
    if (!scope) {
      scope = rm->add_scope_metrics();
      scope->mutable_scope()->set_name(m.scope_name);
    }
    auto* out = scope->add_metrics();
    out->set_name(m.name);
    out->set_description(m.description);
    out->set_unit(m.unit);
    auto fill_number = [&](pb_metrics::NumberDataPoint* dp, const MetricPoint& p) {
      fill_attributes(dp->mutable_attributes(), p.attributes);
      dp->set_start_time_unix_nano(m.start_unix_nano);
      dp->set_time_unix_nano(m.time_unix_nano);
      if (m.is_int) {
        dp->set_as_int(p.int_value);
      } else {
        dp->set_as_double(p.double_value);
      }
    };
    switch (m.kind) {
      case InstrumentKind::Counter: {
        auto* sum = out->mutable_sum();
        sum->set_aggregation_temporality(pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        sum->set_is_monotonic(true);
        for (const auto& p : m.points) fill_number(sum->add_data_points(), p);
        break;
      }
      case InstrumentKind::Gauge: {
        auto* gauge = out->mutable_gauge();
        for (const auto& p : m.points) fill_number(gauge->add_data_points(), p);
        break;
      }
      case InstrumentKind::Histogram: {
        auto* hist = out->mutable_histogram();
        hist->set_aggregation_temporality(pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        for (const auto& p : m.points) {
          auto* dp = hist->add_data_points();
          fill_attributes(dp->mutable_attributes(), p.attributes);
          dp->set_start_time_unix_nano(m.start_unix_nano);
          dp->set_time_unix_nano(m.time_unix_nano);
          dp->set_count(p.count);
          dp->set_sum(p.sum);
          if (p.count > 0) {
            dp->set_min(p.min);
            dp->set_max(p.max);
          }
          for (uint64_t c : p.bucket_counts) dp->add_bucket_counts(c);
          for (double b : m.bounds) dp->add_explicit_bounds(b);
        }
        break;
      }
    }
  }
  return request;
}

Result<std::shared_ptr<SpanExporter>> make_otlp_span_exporter(std::string_view endpoint) {
  auto s = otlp_settings_from_env(endpoint, "TRACES");
  if (!s) return fail(s.error());
  return std::make_shared<OtlpSpanExporter>(std::move(*s));
}

Result<std::shared_ptr<LogExporter>> make_otlp_log_exporter(std::string_view endpoint) {
  auto s = otlp_settings_from_env(endpoint, "LOGS");
  if (!s) return fail(s.error());
  return std::make_shared<OtlpLogExporter>(std::move(*s));
}

Result<std::shared_ptr<MetricExporter>> make_otlp_metric_exporter(std::string_view endpoint) {
  auto s = otlp_settings_from_env(endpoint, "METRICS");
  if (!s) return fail(s.error());
  return std::make_shared<OtlpMetricExporter>(std::move(*s));
}

}  // namespace kavro::telemetry
