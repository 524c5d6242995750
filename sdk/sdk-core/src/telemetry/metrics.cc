// Metric instruments and the meter provider (metrics.h): per-attribute-set
// aggregation, histogram buckets, and the periodic reader.
#include "telemetry/metrics.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "telemetry/span.h"
#include "util/env.h"

namespace kavro::telemetry {
namespace {

// Aggregates recorded measurements per attribute set and exports them on a schedule or on a flush.
// Instruments are thin handles on an InstrumentStorage, which finds or creates the point for a set
// under its own lock. The provider keeps the list of storages, and its reader thread copies their
// points and hands them to the exporter, with one export at a time. force_flush() takes a numbered
// ticket and waits until the reader reports a pass that covers it. Where locks nest, the order is
// export_mu_, collect_mu_, then mu_.
std::atomic<std::shared_ptr<MeterProvider>>& global_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<MeterProvider>>();
  return *slot;
}

// The attribute set as a point keeps it: one item per key (the last value of
// a repeated key, as upsert leaves it), ordered by key, as pointers into
// `attributes` written to `out` (cleared first; the caller reuses it).
void normalize_into(const Attributes& attributes, std::vector<const KeyValue*>& out) {
  // The pointers hold only as long as the caller's attributes do, so point_for() uses them before
  // it returns and the next call clears them unread.
  out.clear();
  for (const auto& item : attributes) {
    auto same = std::find_if(out.begin(), out.end(), [&](const KeyValue* seen) { return seen->key == item.key; });
    if (same != out.end()) {
      *same = &item;
    } else {
      out.push_back(&item);
    }
  }
  // Keys are unique now, so any sort gives the one order.
  std::sort(out.begin(), out.end(), [](const KeyValue* x, const KeyValue* y) { return x->key < y->key; });
}

void append_identity(std::string& out, const KeyValue& item) {
  out += item.key;
  out.push_back('\0');
  // The type index keeps values apart that print alike, such as the integer 1 and the string "1".
  out.push_back(static_cast<char>('0' + item.value.index()));
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, int64_t> || std::is_same_v<V, double>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else {
          for (const auto& e : v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string>) {
              out += e;
            } else {
              fmt::format_to(std::back_inserter(out), "{}", static_cast<decltype(e)>(e));
            }
            // Ending each element keeps the lists ["ab", "c"] and ["a", "bc"] from giving the same
            // identity.
            out.push_back('\x02');
          }
        }
      },
      item.value);
  out.push_back('\x01');
}

}  // namespace

size_t bucket_index(const std::vector<double>& bounds, double value) {
  // Each bound belongs to the bucket below it: with bounds 10 and 20, the value 10 gives index 0,
  // 15 gives 1 and 25 gives 2. The last index equals bounds.size(), which is why histograms hold
  // one more count than bounds. The bounds must be sorted.
  return static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
}

InstrumentStorage::InstrumentStorage(MetricData description) : data_(std::move(description)) {
  data_.start_unix_nano = now_unix_nano();
}

MetricPoint& InstrumentStorage::point_for(const Attributes& attributes) {
  // A recorded set is usually one seen before: its identity is built in key_
  // from pointers in sorted_ (both reused, so a lookup that finds the point
  // allocates nothing), and the attributes are copied only for a new point.
  normalize_into(attributes, sorted_);
  key_.clear();
  for (const KeyValue* item : sorted_) append_identity(key_, *item);
  auto it = points_.find(key_);
  if (it != points_.end()) return it->second;
  // One place is kept for the overflow point. Were the limit 4, three sets would get points of
  // their own and the fourth new one would create the overflow point; from then on the subtraction
  // leaves that point out of the count, and further new sets share it.
  if (points_.size() - (overflow_ ? 1 : 0) >= kCardinalityLimit - 1) {
    if (!overflow_) {
      MetricPoint point;
      point.attributes.push_back(KeyValue{std::string(kOverflowAttribute), AttributeValue(true)});
      if (data_.kind == InstrumentKind::Histogram) point.bucket_counts.assign(data_.bounds.size() + 1, 0);
      // Every set's identity is empty or ends in \x01, so this key meets none.
      overflow_ = &points_.emplace(std::string(1, '\0'), std::move(point)).first->second;
    }
    return *overflow_;
  }
  MetricPoint point;
  point.attributes.reserve(sorted_.size());
  for (const KeyValue* item : sorted_) point.attributes.push_back(*item);
  if (data_.kind == InstrumentKind::Histogram) point.bucket_counts.assign(data_.bounds.size() + 1, 0);
  return points_.emplace(key_, std::move(point)).first->second;
}

void InstrumentStorage::record_double(double value, const Attributes& attributes) {
  std::lock_guard lock(mu_);
  MetricPoint& p = point_for(attributes);
  switch (data_.kind) {
    case InstrumentKind::Counter:
      p.double_value += value;
      break;
    case InstrumentKind::Gauge:
      p.double_value = value;
      break;
    case InstrumentKind::Histogram:
      p.bucket_counts[bucket_index(data_.bounds, value)] += 1;
      // The count is tested before it is raised, so the first value sets both min and max instead
      // of being compared with their initial values.
      p.min = p.count == 0 ? value : std::min(p.min, value);
      p.max = p.count == 0 ? value : std::max(p.max, value);
      p.count += 1;
      p.sum += value;
      break;
  }
}

void InstrumentStorage::record_int(int64_t value, const Attributes& attributes) {
  std::lock_guard lock(mu_);
  MetricPoint& p = point_for(attributes);
  // A counter compares the value with the room left, because the addition itself could overflow.
  // This relies on int_value not being negative, which Counter::add() ensures by clamping its
  // unsigned input. A gauge just keeps the latest value.
  if (data_.kind == InstrumentKind::Counter) {
    // Saturate rather than wrap: a cumulative sum must never go backwards.
    p.int_value = value > std::numeric_limits<int64_t>::max() - p.int_value
                      ? std::numeric_limits<int64_t>::max()
                      : p.int_value + value;
  } else {
    p.int_value = value;
  }
}

// Points are copied and not reset, so counters and histograms stay cumulative from start_unix_nano
// and each export repeats the totals so far.
MetricData InstrumentStorage::collect(uint64_t now) const {
  std::lock_guard lock(mu_);
  MetricData out = data_;
  out.time_unix_nano = now;
  for (const auto& [key, point] : points_) out.points.push_back(point);
  return out;
}

void Counter::add(uint64_t value, const Attributes& attributes) const {
  if (!s_) return;
  // The clamp comes before the cast, since a value above the int64_t maximum would otherwise turn
  // negative.
  s_->record_int(static_cast<int64_t>(std::min<uint64_t>(value, std::numeric_limits<int64_t>::max())),
                 attributes);
}

void Histogram::record(double value, const Attributes& attributes) const {
  if (s_) s_->record_double(value, attributes);
}

void Gauge::record(int64_t value, const Attributes& attributes) const {
  if (s_) s_->record_int(value, attributes);
}

void Gauge::record_u64(uint64_t value, const Attributes& attributes) const {
  if (s_) {
    s_->record_int(static_cast<int64_t>(std::min<uint64_t>(value, std::numeric_limits<int64_t>::max())),
                   attributes);
  }
}

std::shared_ptr<InstrumentStorage> Meter::make(MetricData d) const {
  // A Meter without a provider makes instruments with no storage, whose recording calls do
  // nothing.
  if (!provider_) return nullptr;
  d.scope_name = scope_;
  auto storage = std::make_shared<InstrumentStorage>(std::move(d));
  // Each call registers new storage, even for a name used before, so callers should keep the
  // instrument and not make it again for every measurement.
  provider_->add_instrument(storage);
  return storage;
}

Counter Meter::u64_counter(std::string name, std::string description, std::string unit) const {
  MetricData d{.name = std::move(name), .description = std::move(description), .unit = std::move(unit),
               .kind = InstrumentKind::Counter, .is_int = true};
  return Counter(make(std::move(d)));
}

Histogram Meter::f64_histogram(std::string name, std::string description, std::string unit,
                               std::vector<double> bounds) const {
  // bucket_index() does a binary search, so the bounds are put in order once, here.
  std::sort(bounds.begin(), bounds.end());
  MetricData d{.name = std::move(name), .description = std::move(description), .unit = std::move(unit),
               .kind = InstrumentKind::Histogram, .is_int = false, .bounds = std::move(bounds)};
  return Histogram(make(std::move(d)));
}

Gauge Meter::i64_gauge(std::string name, std::string description, std::string unit) const {
  MetricData d{.name = std::move(name), .description = std::move(description), .unit = std::move(unit),
               .kind = InstrumentKind::Gauge, .is_int = true};
  return Gauge(make(std::move(d)));
}

Gauge Meter::u64_gauge(std::string name, std::string description, std::string unit) const {
  return i64_gauge(std::move(name), std::move(description), std::move(unit));
}

PeriodicReaderConfig PeriodicReaderConfig::from_env() {
  constexpr uint64_t kMaxMillis = 24ull * 3600 * 1000;
  PeriodicReaderConfig c;
  uint64_t interval = env::u64_or("OTEL_METRIC_EXPORT_INTERVAL", 60000);
  // A zero interval falls back to 60000 ms, since run() would otherwise find its timer due on
  // every pass. Longer settings are capped at 86400000 ms, one day.
  c.interval = std::chrono::milliseconds(interval == 0 ? 60000 : std::min(interval, kMaxMillis));
  c.timeout = std::chrono::milliseconds(
      std::min(kMaxMillis, env::u64_or("OTEL_METRIC_EXPORT_TIMEOUT", 30000)));
  return c;
}

MeterProvider::MeterProvider(Resource resource, std::shared_ptr<MetricExporter> exporter,
                             PeriodicReaderConfig config)
    : resource_(std::move(resource)), exporter_(std::move(exporter)), config_(config) {
  // The reader starts in the constructor body, once all members are initialised, because run()
  // uses them straight away.
  start_reader();
  fork_key_ = rt::register_fork_hooks({[this] {
                                         // This follows the order of export_now(), which holds
                                         // collect_mu_ while collect() takes mu_; the reverse
                                         // order could deadlock. export_mu_ is left out, so a fork
                                         // does not wait for an export to finish.
                                         collect_mu_.lock();
                                         mu_.lock();
                                       },
                                       [this] {
                                         mu_.unlock();
                                         collect_mu_.unlock();
                                       },
                                       [this] {
                                         // An export under way stays the parent's; its
                                         // thread does not exist here.
                                         new (&mu_) std::mutex();
                                         new (&collect_mu_) std::mutex();
                                         new (&export_mu_) std::mutex();
                                         new (&cv_) std::condition_variable();
                                         new (&done_cv_) std::condition_variable();
                                       }});
}

MeterProvider::~MeterProvider() {
  {
    std::lock_guard lock(mu_);
    // In a forked child this first replaces the inherited thread handle with a reader of the
    // child's own, so the join below waits for a thread that exists.
    adopt_after_fork();
    // run() leaves its loop without a last export, so measurements taken since the previous one
    // need a force_flush() beforehand.
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  rt::unregister_fork_hooks(fork_key_);
}

void MeterProvider::adopt_after_fork() {
  const uint64_t generation = rt::fork_generation();
  // The caller holds mu_. Only the first call after a fork gets past this check; later ones return
  // at once.
  if (generation == generation_) return;
  generation_ = generation;
  // Never joined or detached: the handle may name a thread the child has
  // started since. The parent's export in flight stays the parent's.
  rt::abandon_inherited(std::move(thread_), std::move(exporting_));
  // Tickets and deadline belong to flushes waiting in the parent, so the child counts from zero.
  flush_requested_ = flush_done_ = 0;
  flush_deadline_ = Deadline::max();
  if (!stopping_) start_reader();
}

void MeterProvider::start_reader() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kavro-metrics");
    run();
  });
}

void MeterProvider::add_instrument(std::shared_ptr<InstrumentStorage> storage) {
  std::lock_guard lock(mu_);
  instruments_.push_back(std::move(storage));
}

std::vector<MetricData> MeterProvider::collect() const {
  std::vector<std::shared_ptr<InstrumentStorage>> instruments;
  {
    std::lock_guard lock(mu_);
    // Copying the list lets mu_ go before any storage lock is taken, so a long collection does not
    // hold up add_instrument() or force_flush().
    instruments = instruments_;
  }
  uint64_t now = now_unix_nano();
  std::vector<MetricData> out;
  for (const auto& i : instruments) {
    MetricData d = i->collect(now);
    // An instrument that has recorded nothing has no points and is left out of the export.
    if (!d.points.empty()) out.push_back(std::move(d));
  }
  return out;
}

void MeterProvider::export_now(Deadline deadline, bool for_flush) {
  std::lock_guard lock(export_mu_);
  std::vector<MetricData> metrics;
  {
    std::lock_guard collecting(collect_mu_);
    metrics = collect();
  }
  if (metrics.empty()) return;
  auto limit = std::make_shared<ExportLimit>(deadline);
  if (for_flush) limit->hasten();
  {
    std::lock_guard state(mu_);
    // Publishing the limit under mu_ lets force_flush() hasten or stop this export from another
    // thread while the exporter is using it.
    exporting_ = limit;
  }
  ExportOutcome outcome = exporter_->export_metrics(std::move(metrics), resource_, *limit);
  std::lock_guard state(mu_);
  exporting_ = nullptr;
  last_failed_ = outcome.failed;
  loss_.count_failed(outcome);
}

bool MeterProvider::force_flush(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  adopt_after_fork();
  // With two flushes requested so far, this one gets ticket 3 and waits until flush_done_ reaches
  // 3. An export the reader began for ticket 2 does not satisfy it, since its data may have been
  // collected before this call.
  uint64_t ticket = ++flush_requested_;
  const Deadline exports_end = flush_export_deadline(timeout);
  // Several flushes may wait at once, so the earliest deadline governs the export they share.
  flush_deadline_ = std::min(flush_deadline_, exports_end);
  cv_.notify_all();
  if (exporting_) exporting_->hasten();
  auto done = [&] { return flush_done_ >= ticket || stopping_; };
  // True means that a pass covering this ticket has ended or the provider is stopping. Items that
  // pass failed to deliver are counted in last_failed_ and loss_.
  if (done_cv_.wait_until(lock, exports_end, done)) return true;
  // A scheduled export that began before this flush waits on a time of its own.
  if (exporting_) exporting_->stop();
  return done_cv_.wait_until(lock, end, done);
}

void MeterProvider::run() {
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + config_.interval;
  while (!stopping_) {
    cv_.wait_until(lock, next, [&] { return stopping_ || flush_requested_ > flush_done_; });
    if (stopping_) break;
    // The count is read before collecting, so whatever was recorded ahead of these flushes is part
    // of the export.
    uint64_t flushing = flush_requested_;
    bool timer = std::chrono::steady_clock::now() >= next;
    if (!timer && flushing == flush_done_) continue;
    const bool flushed = flushing > flush_done_;
    Deadline deadline = std::chrono::steady_clock::now() + config_.timeout;
    if (flushed) deadline = std::min(deadline, flush_deadline_);
    // export_now() takes mu_ itself, and force_flush() needs it to reach a running export, so it
    // cannot be held across the call.
    lock.unlock();
    export_now(deadline, flushed);
    lock.lock();
    if (auto report = loss_.take_report(flushed); !report.empty()) {
      // Logging happens without mu_, because a log layer may call back into telemetry.
      lock.unlock();
      log_losses(report);
      lock.lock();
    }
    // The next interval counts from the end of the export, so a slow one does not cause a burst of
    // catch-up passes. A flush that comes before the timer is due leaves the schedule alone.
    if (timer) next = std::chrono::steady_clock::now() + config_.interval;
    if (flushed) {
      // This stores the count read before the export, not the current one. If flushing is 3 and a
      // fourth request came in meanwhile, flush_done_ becomes 3, flush_deadline_ is kept and the
      // loop runs again for ticket 4.
      flush_done_ = flushing;
      if (flush_done_ == flush_requested_) flush_deadline_ = Deadline::max();
      done_cv_.notify_all();
    }
  }
}

std::shared_ptr<MeterProvider> global_meter_provider() { return global_slot().load(); }
void set_global_meter_provider(std::shared_ptr<MeterProvider> provider) {
  global_slot().store(std::move(provider));
}
Meter global_meter(std::string scope) {
  auto provider = global_meter_provider();
  // Instruments made while no provider is set stay inactive, even if one is set later, so the
  // provider has to be in place first.
  if (!provider) return Meter();
  return provider->meter(std::move(scope));
}

}  // namespace kavro::telemetry
