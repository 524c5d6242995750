// Metric instruments and the meter provider. Instruments aggregate in memory
// per attribute set (order-insensitive, last value of a repeated key wins) with
// cumulative temporality; a periodic reader on the provider's own thread
// collects and exports them. An instrument made while no provider is installed
// is a no-op for its whole life.
//
// An instrument keeps at most kCardinalityLimit points: once it holds
// kCardinalityLimit - 1 attribute sets, every new set is folded into one
// overflow point whose only attribute is otel.metric.overflow=true. A label
// with unbounded values (a name per request) thus costs bounded memory and
// keeps each export within what a collector accepts, and the totals stay
// right.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/fork.h"
#include "telemetry/attributes.h"
#include "telemetry/batch_worker.h"
#include "telemetry/loss.h"
#include "telemetry/resource.h"

namespace kavro::telemetry {

inline constexpr size_t kCardinalityLimit = 2000;
inline constexpr std::string_view kOverflowAttribute = "otel.metric.overflow";

enum class InstrumentKind : uint8_t { Counter, Histogram, Gauge };

struct MetricPoint {
  Attributes attributes;  // sorted by key
  // Counter and gauge: the value. Integers keep their exact value in int_value.
  double double_value = 0;
  int64_t int_value = 0;
  // Histogram only.
  std::vector<uint64_t> bucket_counts;  // bounds.size() + 1 buckets
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
};

struct MetricData {
  std::string scope_name;
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::Counter;
  bool is_int = false;
  std::vector<double> bounds;
  uint64_t start_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  std::vector<MetricPoint> points;
};

// Index of the bucket a histogram value falls in: bucket i holds values in
// (bounds[i-1], bounds[i]]; the last bucket holds everything above.
size_t bucket_index(const std::vector<double>& bounds, double value);

class InstrumentStorage {
 public:
  InstrumentStorage(MetricData description);
  void record_double(double value, const Attributes& attributes);
  void record_int(int64_t value, const Attributes& attributes);
  MetricData collect(uint64_t now_unix_nano) const;

 private:
  MetricPoint& point_for(const Attributes& attributes);

  mutable std::mutex mu_;
  MetricData data_;  // description and start time; points live in points_
  std::map<std::string, MetricPoint> points_;
  MetricPoint* overflow_ = nullptr;  // in points_ once a set was folded into it
  // point_for's scratch, kept for its capacity: the set's items in key order
  // and its lookup key.
  std::vector<const KeyValue*> sorted_;
  std::string key_;
};

class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<InstrumentStorage> s) : s_(std::move(s)) {}
  void add(uint64_t value, const Attributes& attributes) const;

 private:
  std::shared_ptr<InstrumentStorage> s_;
};

class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(std::shared_ptr<InstrumentStorage> s) : s_(std::move(s)) {}
  void record(double value, const Attributes& attributes) const;

 private:
  std::shared_ptr<InstrumentStorage> s_;
};

class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(std::shared_ptr<InstrumentStorage> s) : s_(std::move(s)) {}
  // Unsigned values above INT64_MAX saturate: OTLP carries integers as sfixed64.
  void record(int64_t value, const Attributes& attributes) const;
  void record_u64(uint64_t value, const Attributes& attributes) const;

 private:
  std::shared_ptr<InstrumentStorage> s_;
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  // Delivers the metrics within `limit` or says how many data points it
  // could not deliver.
  virtual ExportOutcome export_metrics(std::vector<MetricData>&& metrics, const Resource& resource,
                                       ExportLimit& limit) = 0;
};

class MeterProvider;

class Meter {
 public:
  Meter() = default;  // no-op
  Meter(std::shared_ptr<MeterProvider> provider, std::string scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  Counter u64_counter(std::string name, std::string description, std::string unit) const;
  Histogram f64_histogram(std::string name, std::string description, std::string unit,
                          std::vector<double> bounds) const;
  Gauge i64_gauge(std::string name, std::string description, std::string unit) const;
  Gauge u64_gauge(std::string name, std::string description, std::string unit) const;

 private:
  std::shared_ptr<InstrumentStorage> make(MetricData description) const;
  std::shared_ptr<MeterProvider> provider_;
  std::string scope_;
};

struct PeriodicReaderConfig {
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds timeout{30000};
  // OTEL_METRIC_EXPORT_INTERVAL and OTEL_METRIC_EXPORT_TIMEOUT (milliseconds).
  static PeriodicReaderConfig from_env();
};

class MeterProvider : public std::enable_shared_from_this<MeterProvider> {
 public:
  MeterProvider(Resource resource, std::shared_ptr<MetricExporter> exporter,
                PeriodicReaderConfig config);
  ~MeterProvider();

  Meter meter(std::string scope) { return Meter(shared_from_this(), std::move(scope)); }
  void add_instrument(std::shared_ptr<InstrumentStorage> storage);
  std::vector<MetricData> collect() const;
  // Collects and exports now, giving up by the deadline (a scheduled export
  // under way is stopped then); false when it passed before the export ended.
  bool force_flush(std::chrono::milliseconds timeout);
  // Data points the latest export did not deliver. Sums are cumulative, so a
  // later export that succeeds delivers what an earlier one lost.
  uint64_t undelivered() const {
    std::lock_guard lock(mu_);
    return last_failed_;
  }
  const Resource& resource() const { return resource_; }

 private:
  void start_reader();
  void run();
  void export_now(Deadline deadline, bool for_flush);
  // Caller holds mu_. In a process forked since the reader thread started,
  // that thread does not exist: it is let go (never joined) and a reader of
  // this process takes over (see batch_worker.h, which does the same).
  void adopt_after_fork();

  Resource resource_;
  std::shared_ptr<MetricExporter> exporter_;
  PeriodicReaderConfig config_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<InstrumentStorage>> instruments_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  Deadline flush_deadline_ = Deadline::max();  // the earliest pending flush's
  bool stopping_ = false;
  // One export at a time. Not held across fork: an export may wait out its
  // whole time-out for an unreachable collector, and fork must not wait for
  // it. The collection before it is (collect_mu_), so that no instrument's
  // lock is held by a thread a forked child does not have. Lock order:
  // export_mu_, collect_mu_, mu_.
  std::mutex export_mu_;
  std::mutex collect_mu_;
  LossCounter loss_{"metric data points"};  // guarded by mu_
  uint64_t last_failed_ = 0;                 // guarded by mu_
  std::shared_ptr<ExportLimit> exporting_;   // guarded by mu_: the export under way
  uint64_t generation_ = rt::fork_generation();
  uint64_t fork_key_ = 0;
  std::thread thread_;
};

std::shared_ptr<MeterProvider> global_meter_provider();
void set_global_meter_provider(std::shared_ptr<MeterProvider> provider);
Meter global_meter(std::string scope);

}  // namespace kavro::telemetry
