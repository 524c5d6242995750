// The OTLP/gRPC exporters (otlp.h): settings from the standard variables,
// channels, and spans, logs and metrics into their protocol messages.
#include "telemetry/otlp.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/grpcpp.h>

#include "log/log.h"
#include "runtime/backoff.h"
#include "runtime/fork.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "util/ascii.h"
#include "util/env.h"
#include "util/grpc_metadata.h"
#include "util/percent.h"
#include "util/redact.h"
#include "util/utf8.h"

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

// A protobuf string field must hold UTF-8, and a collector refuses the whole
// request over one that does not: a peer's bytes quoted in one span's status
// would lose every span batched with it. Each text goes out valid, with
// U+FFFD where it was not.
std::string text(std::string_view bytes) {
  return utf8::is_valid(bytes) ? std::string(bytes) : utf8::decode_lossy(bytes);
}

void fill_value(pb_common::AnyValue* out, const AttributeValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out->set_string_value(text(v));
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
    kv->set_key(text(item.key));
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
  // gRPC's own reconnect back-off grows to two minutes, and a channel waiting
  // it out fails every call at once: a collector back after an outage would
  // see nothing for up to that long. Telemetry wants it back within seconds;
  // a refused connection attempt every couple of seconds costs nothing.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectBackoff.count()));
  if (s.gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (s.endpoint.tls) {
    grpc::SslCredentialsOptions options;
    if (s.root_certificates) options.pem_root_certs = *s.root_certificates;
    creds = grpc::SslCredentials(options);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  return rt::destroyed_only_where_made(grpc::CreateCustomChannel(s.endpoint.authority, creds, args));
}

// The exporters of one process share a channel when their settings allow
// (the same collector, compression and roots: headers and time-outs are per
// call), so the three signals use one connection, and a collector that
// refuses it is known refused to all at once: exporters on channels of their
// own share gRPC's connection underneath, and a channel that finds it in its
// reconnect back-off waits out that back-off (a second) before its first
// call fails.
std::shared_ptr<grpc::Channel> shared_channel(const OtlpSettings& s) {
  static std::mutex mu;
  static auto& channels = *new std::map<std::string, std::weak_ptr<grpc::Channel>>();  // never destroyed
  std::string key = fmt::format("{}|{}|{}|{}", s.endpoint.tls, s.endpoint.authority, s.gzip,
                                s.root_certificates.value_or(""));
  std::lock_guard lock(mu);
  std::erase_if(channels, [](const auto& entry) { return entry.second.expired(); });
  if (auto channel = channels[key].lock()) return channel;
  auto channel = make_channel(s);
  channels[key] = channel;
  return channel;
}

// The back-off between attempts of one export: 1 s doubling, varied by a
// fifth either way so that many workers do not retry in step; a collector's
// own retry delay replaces it. Every wait ends before the export's deadline.
constexpr rt::Backoff kRetryBackoff{.base = std::chrono::milliseconds(1000),
                                    .max = std::chrono::milliseconds(32000),
                                    .jitter = 0.2};
constexpr uint32_t kMaxAttempts = 7;

grpc::Status unreachable(const OtlpSettings& s) {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      fmt::format("the collector at {} could not be reached in time", s.endpoint.authority));
}

std::string describe(const grpc::Status& status) {
  return fmt::format("code {}: {}", static_cast<int>(status.error_code()), status.error_message());
}

// One exporter's connection: its settings and channel, and one request sent
// with OTLP's retry rule. Used only from the exporter's one calling thread.
class OtlpLink {
 public:
  explicit OtlpLink(OtlpSettings s) : settings_(std::move(s)), channel_(shared_channel(settings_)) {}
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const OtlpSettings& settings() const { return settings_; }

  // Calls `call` (one unary Export on a prepared context) until it succeeds,
  // fails for good, or no further attempt fits before the deadline. A call
  // that fails because the channel is not connected is followed by a wait
  // for the channel (not a back-off), so a collector that comes back is
  // reached as soon as the channel reconnects; if it does not in time, the
  // connection's own error is what the caller sees. Stopping `limit` cancels
  // the call in flight and ends every wait.
  template <class Call>
  grpc::Status send(std::string_view signal, ExportLimit& limit, const Call& call) {
    const Deadline own = std::chrono::steady_clock::now() + settings_.timeout;
    auto deadline = [&] { return std::min(own, limit.deadline()); };
    for (uint32_t attempt = 1;; ++attempt) {
      // A flush whose time is used up (or a stopped export) asks nothing.
      if (std::chrono::steady_clock::now() >= deadline()) return unreachable(settings_);
      grpc::ClientContext ctx;
      prepare(ctx, deadline());
      limit.on_stop([&ctx] { ctx.TryCancel(); });
      grpc::Status status = call(ctx);
      limit.on_stop(nullptr);
      if (status.ok()) return status;
      if (limit.stopped() && status.error_code() == grpc::StatusCode::CANCELLED) {
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                            fmt::format("the collector at {} did not answer in time", settings_.endpoint.authority));
      }
      const bool connected = channel_->GetState(false) == GRPC_CHANNEL_READY;
      if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && !connected) return unreachable(settings_);
      if (status.error_code() == grpc::StatusCode::UNAVAILABLE && !connected) {
        if (attempt >= kMaxAttempts || !wait_connected(deadline, limit)) return status;
        log::debug(kOtlpTarget, "OTLP {} export attempt {} found no connection ({}); the channel is ready again",
                   signal, attempt, describe(status));
        continue;
      }
      auto server_delay = retry_delay_of(status.error_details());
      if (!is_retryable_export_status(status.error_code(), server_delay.has_value()) ||
          attempt >= kMaxAttempts) {
        return status;
      }
      // A RetryInfo without a delay makes the answer retryable but leaves
      // the pace to us.
      auto delay = server_delay && server_delay->count() > 0 ? *server_delay : kRetryBackoff.delay(attempt);
      if (std::chrono::steady_clock::now() + delay >= deadline()) return status;
      log::debug(kOtlpTarget, "OTLP {} export attempt {} failed ({}); retrying in {} ms", signal, attempt,
                 describe(status), delay.count());
      if (!limit.wait_until(std::chrono::steady_clock::now() + delay)) return status;
    }
  }

 private:
  // Waits for the channel in short slices, each under the deadline as it
  // stands then. Where a thread of ours already polls for gRPC's I/O (a
  // worker's process), it sleeps on the export's own limit and asks the
  // channel's state between sleeps (which starts a connection attempt when
  // idle): a thread waiting inside gRPC's WaitForConnected polls for all of
  // gRPC's I/O in the process, so while a collector is away it would take a
  // share of the worker's streams, a wake-up per dispatch. Elsewhere it is
  // the only poller and waits in gRPC; without it a connection attempt would
  // complete only when gRPC's backup poller comes round (every 5 s).
  //
  // A hastened export (a flush waits for it) gives up as soon as a
  // connection attempt has failed: the channel is then in transient failure,
  // which a refused connection puts it in at once.
  template <class DeadlineFn>
  bool wait_connected(const DeadlineFn& deadline, ExportLimit& limit) {
    constexpr auto kSlice = std::chrono::milliseconds(50);
    while (true) {
      const bool polled = rt::grpc_poller_running();
      const grpc_connectivity_state state = channel_->GetState(polled);
      if (state == GRPC_CHANNEL_READY) return true;
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && limit.hastened()) return false;
      const Deadline end = deadline();
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      const Deadline slice_end = std::min(end, now + kSlice);
      if (!polled) {
        if (channel_->WaitForConnected(system_time(slice_end))) return true;
      } else if (!limit.wait_until(slice_end)) {
        return false;
      }
    }
  }

  static std::chrono::system_clock::time_point system_time(Deadline deadline) {
    auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  }

  void prepare(grpc::ClientContext& ctx, Deadline deadline) const {
    ctx.set_deadline(system_time(deadline));
    for (const auto& [k, v] : settings_.headers) ctx.AddMetadata(k, v);
  }

  OtlpSettings settings_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Sends `items` in requests of at most kMaxRequestBytes, the collector's
// default receive limit, which refuses a larger request whole: a batch that
// does not fit is halved until its parts do, so one oversized item is left
// to `oversize` alone and the rest of its batch still goes. A batch that fits
// costs one size computation beyond the request itself.
template <class Item, class Build, class Send, class Oversize>
void send_fitting(std::span<const Item> items, const Build& build, const Send& send, const Oversize& oversize) {
  if (items.empty()) return;
  auto request = build(items);
  const size_t bytes = request.ByteSizeLong();
  if (bytes <= kMaxRequestBytes) return send(request, items);
  if (items.size() == 1) return oversize(items.front(), bytes);
  const size_t half = items.size() / 2;
  send_fitting(items.first(half), build, send, oversize);
  send_fitting(items.subspan(half), build, send, oversize);
}

void note_failure(ExportOutcome& out, uint64_t items, std::string error) {
  if (items == 0) return;
  out.failed += items;
  out.error = std::move(error);
}

void note_sent(ExportOutcome& out, std::string_view signal, const grpc::Status& status, uint64_t items,
               int64_t rejected, const std::string& rejection) {
  if (!status.ok()) return note_failure(out, items, describe(status));
  log::debug(kOtlpTarget, "Exported {} {} over OTLP", items, signal);
  if (rejected > 0) {
    // A collector cannot reject more than it was sent.
    note_failure(out, std::min(static_cast<uint64_t>(rejected), items),
                 fmt::format("the collector rejected {} of {}: {}", rejected, items, rejection));
  }
}

std::string too_large(std::string_view item, size_t bytes) {
  return fmt::format("{} of {} bytes encoded exceeds the collector's {}-byte message limit", item, bytes,
                     kMaxRequestBytes);
}

class OtlpSpanExporter : public SpanExporter {
 public:
  explicit OtlpSpanExporter(OtlpSettings s)
      : link_(std::move(s)), stub_(coll_trace::TraceService::NewStub(link_.channel())) {}
  ExportOutcome export_spans(std::vector<SpanData>&& batch, const Resource& resource,
                             ExportLimit& limit) override {
    ExportOutcome out;
    // In a forked child the channel is the parent's and must not be touched.
    if (auto forked = rt::grpc_fork_error()) return ExportOutcome{batch.size(), *forked};
    send_fitting(
        std::span<const SpanData>(batch), [&](std::span<const SpanData> part) { return to_otlp_traces(part, resource); },
        [&](const coll_trace::ExportTraceServiceRequest& request, std::span<const SpanData> part) {
          coll_trace::ExportTraceServiceResponse response;
          auto status = link_.send("spans", limit, [&](grpc::ClientContext& ctx) {
            response.Clear();
            return stub_->Export(&ctx, request, &response);
          });
          note_sent(out, "spans", status, part.size(), response.partial_success().rejected_spans(),
                    response.partial_success().error_message());
        },
        [&](const SpanData& span, size_t bytes) {
          note_failure(out, 1, too_large(fmt::format("span \"{}\"", span.name), bytes));
        });
    return out;
  }

 private:
  OtlpLink link_;
  std::unique_ptr<coll_trace::TraceService::Stub> stub_;
};

class OtlpLogExporter : public LogExporter {
 public:
  explicit OtlpLogExporter(OtlpSettings s)
      : link_(std::move(s)), stub_(coll_logs::LogsService::NewStub(link_.channel())) {}
  ExportOutcome export_logs(std::vector<LogRecord>&& batch, const Resource& resource,
                            ExportLimit& limit) override {
    ExportOutcome out;
    if (auto forked = rt::grpc_fork_error()) return ExportOutcome{batch.size(), *forked};
    send_fitting(
        std::span<const LogRecord>(batch), [&](std::span<const LogRecord> part) { return to_otlp_logs(part, resource); },
        [&](const coll_logs::ExportLogsServiceRequest& request, std::span<const LogRecord> part) {
          coll_logs::ExportLogsServiceResponse response;
          auto status = link_.send("log records", limit, [&](grpc::ClientContext& ctx) {
            response.Clear();
            return stub_->Export(&ctx, request, &response);
          });
          note_sent(out, "log records", status, part.size(), response.partial_success().rejected_log_records(),
                    response.partial_success().error_message());
        },
        [&](const LogRecord&, size_t bytes) { note_failure(out, 1, too_large("a log record", bytes)); });
    return out;
  }

 private:
  OtlpLink link_;
  std::unique_ptr<coll_logs::LogsService::Stub> stub_;
};

MetricData description_of(const MetricData& m) {
  return MetricData{.scope_name = m.scope_name, .name = m.name, .description = m.description, .unit = m.unit,
                    .kind = m.kind, .is_int = m.is_int, .bounds = m.bounds, .start_unix_nano = m.start_unix_nano,
                    .time_unix_nano = m.time_unix_nano};
}

uint64_t point_count(std::span<const MetricData> metrics) {
  uint64_t n = 0;
  for (const auto& m : metrics) n += m.points.size();
  return n;
}

class OtlpMetricExporter : public MetricExporter {
 public:
  explicit OtlpMetricExporter(OtlpSettings s)
      : link_(std::move(s)), stub_(coll_metrics::MetricsService::NewStub(link_.channel())) {}
  ExportOutcome export_metrics(std::vector<MetricData>&& metrics, const Resource& resource,
                               ExportLimit& limit) override {
    ExportOutcome out;
    if (auto forked = rt::grpc_fork_error()) return ExportOutcome{point_count(metrics), *forked};
    send(metrics, resource, limit, out);
    return out;
  }

 private:
  // An instrument too large for one request goes as several, its points
  // shared out between copies of its description; a single point too large
  // is lost alone.
  void send(std::span<const MetricData> metrics, const Resource& resource, ExportLimit& limit, ExportOutcome& out) {
    send_fitting(
        metrics, [&](std::span<const MetricData> part) { return to_otlp_metrics(part, resource); },
        [&](const coll_metrics::ExportMetricsServiceRequest& request, std::span<const MetricData> part) {
          coll_metrics::ExportMetricsServiceResponse response;
          auto status = link_.send("metrics", limit, [&](grpc::ClientContext& ctx) {
            response.Clear();
            return stub_->Export(&ctx, request, &response);
          });
          note_sent(out, "metrics", status, point_count(part), response.partial_success().rejected_data_points(),
                    response.partial_success().error_message());
        },
        [&](const MetricData& metric, size_t bytes) {
          if (metric.points.size() <= 1) {
            return note_failure(out, metric.points.size(),
                                too_large(fmt::format("a data point of metric \"{}\"", metric.name), bytes));
          }
          const size_t half = metric.points.size() / 2;
          std::vector<MetricData> halves{description_of(metric), description_of(metric)};
          halves[0].points.assign(metric.points.begin(), metric.points.begin() + half);
          halves[1].points.assign(metric.points.begin() + half, metric.points.end());
          send(halves, resource, limit, out);
        });
  }

  OtlpLink link_;
  std::unique_ptr<coll_metrics::MetricsService::Stub> stub_;
};

// The length-delimited field `number` of `fields`, if there is one.
const std::string* bytes_field(const google::protobuf::UnknownFieldSet& fields, int number) {
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& field = fields.field(i);
    if (field.number() == number && field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      return &field.length_delimited();
    }
  }
  return nullptr;
}

}  // namespace

bool is_retryable_export_status(grpc::StatusCode code, bool has_retry_delay) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return has_retry_delay;
    default:
      return false;
  }
}

std::optional<std::chrono::milliseconds> retry_delay_of(std::string_view status_details) {
  // google.rpc.Status and RetryInfo are not among the compiled messages, so
  // their fields are read by number: Status.details = 3 (repeated Any),
  // RetryInfo.retry_delay = 1 (a Duration).
  using google::protobuf::UnknownField;
  using google::protobuf::UnknownFieldSet;
  constexpr std::string_view kRetryInfo = "google.rpc.RetryInfo";
  UnknownFieldSet status;
  if (status_details.empty() || status_details.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !status.ParseFromArray(status_details.data(), static_cast<int>(status_details.size()))) {
    return std::nullopt;
  }
  for (int i = 0; i < status.field_count(); ++i) {
    const auto& detail = status.field(i);
    if (detail.number() != 3 || detail.type() != UnknownField::TYPE_LENGTH_DELIMITED) continue;
    google::protobuf::Any any;
    if (!any.ParseFromString(detail.length_delimited())) continue;
    const std::string_view type_url = any.type_url();
    const size_t slash = type_url.rfind('/');
    if (type_url.substr(slash == std::string_view::npos ? 0 : slash + 1) != kRetryInfo) continue;
    UnknownFieldSet info;
    google::protobuf::Duration retry_delay;
    if (info.ParseFromString(any.value())) {
      if (const std::string* d = bytes_field(info, 1)) retry_delay.ParseFromString(*d);
    }
    constexpr int64_t kHour = 3600;
    const int64_t seconds = std::clamp<int64_t>(retry_delay.seconds(), 0, kHour);
    const int64_t nanos = std::clamp<int64_t>(retry_delay.nanos(), 0, 999'999'999);
    return std::min(std::chrono::milliseconds(seconds * 1000 + nanos / 1'000'000),
                    std::chrono::milliseconds(kHour * 1000));
  }
  return std::nullopt;
}

Result<OtlpEndpoint> parse_otlp_endpoint(std::string_view endpoint) {
  // Quoted with its user info and query values masked: either may hold a credential.
  const std::string quoted = redact::url(endpoint);
  OtlpEndpoint out;
  std::string_view rest;
  if (endpoint.starts_with("https://")) {
    out.tls = true;
    rest = endpoint.substr(8);
  } else if (endpoint.starts_with("http://")) {
    rest = endpoint.substr(7);
  } else {
    return fail(SdkError::InvalidConfiguration(
        fmt::format("invalid OTLP endpoint \"{}\": expected an http:// or https:// URL", quoted)));
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return fail(SdkError::InvalidConfiguration(
        fmt::format("invalid OTLP endpoint \"{}\": user info is not supported", quoted)));
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return fail(SdkError::InvalidConfiguration(fmt::format("invalid OTLP endpoint \"{}\"", quoted)));
    }
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return fail(SdkError::InvalidConfiguration(fmt::format("invalid OTLP endpoint \"{}\"", quoted)));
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
    return fail(SdkError::InvalidConfiguration(fmt::format("invalid OTLP endpoint \"{}\"", quoted)));
  }
  out.authority = fmt::format("{}:{}", host, port.empty() ? (out.tls ? "443" : "80") : port);
  return out;
}

namespace {

// A header's key as a warning may show it: "Authorization: Bearer abc=..."
// mistyped for "Authorization=Bearer abc" makes a key that holds the
// credential, so the key is cut at its first blank or ':' (a leading ':' is
// kept) and at 64 bytes.
std::string shown_key(std::string_view key) {
  size_t end = key.find_first_of(" \t:", 1);
  end = std::min<size_t>(end, 64);
  if (end >= key.size()) return std::string(key);
  return fmt::format("{}...", key.substr(0, end));
}

}  // namespace

OtlpHeaders parse_otlp_headers(std::string_view text) {
  constexpr std::string_view kLeftOut = "it is left out, the other headers still go";
  OtlpHeaders out;
  for (size_t place = 1; !text.empty(); ++place) {
    size_t comma = text.find(',');
    std::string_view item = ascii::trim_blanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Named only by what stands before a ':' ("Authorization: Bearer ..."
      // written for "Authorization=Bearer ..."): the rest may be the secret.
      const size_t colon = item.find(':');
      const std::string_view key = colon == std::string_view::npos ? "" : ascii::trim_blanks(item.substr(0, colon));
      out.warnings.push_back(fmt::format("item {}{} has no \"=\" between its key and its value: {}", place,
                                         key.empty() ? "" : fmt::format(" ({:?})", shown_key(key)), kLeftOut));
      continue;
    }
    std::string key = percent::decode_lossy(ascii::trim_blanks(item.substr(0, eq)));
    if (key.empty()) {
      out.warnings.push_back(fmt::format("item {} has no key before its \"=\": {}", place, kLeftOut));
      continue;
    }
    ascii::lower_in_place(key);
    const std::string_view written = ascii::trim_blanks(item.substr(eq + 1));
    std::string value = percent::decode_lossy(written);
    auto problem = grpc_metadata::key_problem(key);
    if (!problem) problem = grpc_metadata::value_problem(key, value);
    if (problem) {
      out.warnings.push_back(
          fmt::format("header {:?} ({}) cannot be sent over gRPC: {}", shown_key(key), *problem, kLeftOut));
      continue;
    }
    if (!percent::decode(written)) {
      out.warnings.push_back(fmt::format(
          "header {:?}: a \"%\" in its value starts no escape (%XX): it is sent with that \"%\" as it stands",
          shown_key(key)));
    }
    out.usable.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::vector<std::string> otlp_header_warnings() {
  std::vector<std::string> out;
  for (std::string_view var : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                               "OTEL_EXPORTER_OTLP_LOGS_HEADERS", "OTEL_EXPORTER_OTLP_METRICS_HEADERS"}) {
    auto text = env::get_nonempty(var);
    if (!text) continue;
    for (const auto& line : parse_otlp_headers(*text).warnings) out.push_back(fmt::format("{}: {}", var, line));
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
  // Headers gRPC cannot send are left out here (set-up warns about them):
  // one of them in a call would abort the process.
  if (auto h = env::get_nonempty("OTEL_EXPORTER_OTLP_HEADERS")) s.headers = parse_otlp_headers(*h).usable;
  if (auto h = env::get_nonempty(fmt::format("OTEL_EXPORTER_OTLP_{}_HEADERS", signal))) {
    for (auto& [k, v] : parse_otlp_headers(*h).usable) s.headers.emplace_back(std::move(k), std::move(v));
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

coll_trace::ExportTraceServiceRequest to_otlp_traces(std::span<const SpanData> spans,
                                                     const Resource& resource) {
  coll_trace::ExportTraceServiceRequest request;
  auto* rs = request.add_resource_spans();
  fill_resource(rs->mutable_resource(), resource);
  std::map<std::string, pb_trace::ScopeSpans*> scopes;
  for (const auto& span : spans) {
    auto& scope = scopes[span.scope_name];
    if (!scope) {
      scope = rs->add_scope_spans();
      scope->mutable_scope()->set_name(text(span.scope_name));
    }
    auto* out = scope->add_spans();
    out->set_trace_id(bytes_of(span.context.trace_id));
    out->set_span_id(bytes_of(span.context.span_id));
    out->set_trace_state(text(span.context.trace_state));
    if (is_valid(span.parent_span_id)) out->set_parent_span_id(bytes_of(span.parent_span_id));
    out->set_flags(span.context.trace_flags);
    out->set_name(text(span.name));
    out->set_kind(static_cast<pb_trace::Span::SpanKind>(span.kind));
    out->set_start_time_unix_nano(span.start_unix_nano);
    out->set_end_time_unix_nano(span.end_unix_nano);
    fill_attributes(out->mutable_attributes(), span.attributes);
    for (const auto& event : span.events) {
      auto* e = out->add_events();
      e->set_time_unix_nano(event.time_unix_nano);
      e->set_name(text(event.name));
      fill_attributes(e->mutable_attributes(), event.attributes);
    }
    out->mutable_status()->set_code(static_cast<pb_trace::Status::StatusCode>(span.status));
    out->mutable_status()->set_message(text(span.status_message));
  }
  return request;
}

coll_logs::ExportLogsServiceRequest to_otlp_logs(std::span<const LogRecord> logs,
                                                 const Resource& resource) {
  coll_logs::ExportLogsServiceRequest request;
  auto* rl = request.add_resource_logs();
  fill_resource(rl->mutable_resource(), resource);
  std::map<std::string, pb_logs::ScopeLogs*> scopes;
  for (const auto& record : logs) {
    auto& scope = scopes[record.scope_name];
    if (!scope) {
      scope = rl->add_scope_logs();
      scope->mutable_scope()->set_name(text(record.scope_name));
    }
    auto* out = scope->add_log_records();
    out->set_time_unix_nano(record.time_unix_nano);
    out->set_observed_time_unix_nano(record.observed_unix_nano);
    out->set_severity_number(static_cast<pb_logs::SeverityNumber>(record.severity_number));
    out->set_severity_text(text(record.severity_text));
    out->mutable_body()->set_string_value(text(record.body));
    fill_attributes(out->mutable_attributes(), record.attributes);
    if (is_valid(record.trace_id) && is_valid(record.span_id)) {
      out->set_trace_id(bytes_of(record.trace_id));
      out->set_span_id(bytes_of(record.span_id));
      out->set_flags(record.trace_flags);
    }
  }
  return request;
}

coll_metrics::ExportMetricsServiceRequest to_otlp_metrics(std::span<const MetricData> metrics,
                                                          const Resource& resource) {
  coll_metrics::ExportMetricsServiceRequest request;
  auto* rm = request.add_resource_metrics();
  fill_resource(rm->mutable_resource(), resource);
  std::map<std::string, pb_metrics::ScopeMetrics*> scopes;
  for (const auto& m : metrics) {
    auto& scope = scopes[m.scope_name];
    if (!scope) {
      scope = rm->add_scope_metrics();
      scope->mutable_scope()->set_name(text(m.scope_name));
    }
    auto* out = scope->add_metrics();
    out->set_name(text(m.name));
    out->set_description(text(m.description));
    out->set_unit(text(m.unit));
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
