// The worker's metric instruments, each made on first use, and their
// recording functions (worker_metrics.h).
#include "telemetry/worker_metrics.h"

#include "telemetry/metrics.h"
#include "telemetry/telemetry.h"

namespace kavro::telemetry {
namespace {

// Looks up the provider in force at the moment of the call. The instrument functions below call it
// only inside a static initialiser, so each instrument is bound to whichever provider its first
// use found.
Meter meter() { return global_meter(std::string(kScopeName)); }

// Function-local statics give the write-once, wait-while-building semantics.
// Never destroyed: runtime threads record into them until the process is gone,
// exit-time destructors included.
const Histogram& checkpoint_duration() {
  // The list holds the bucket bounds in seconds, matching the unit "s": a 30 ms call lands between
  // 0.025 and 0.05, and one longer than 5 s goes to the overflow bucket.
  static const Histogram& h = *new Histogram(meter().f64_histogram(
      "kavro.worker.checkpoint.duration.seconds",
      "Round-trip duration of checkpoint gRPC calls from worker to platform", "s",
      {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}));
  return h;
}
const Counter& checkpoint_total() {
  static const Counter& c = *new Counter(
      meter().u64_counter("kavro.worker.checkpoint.total", "Total checkpoint events emitted by the worker", "events"));
  return c;
}
const Histogram& reconnection_duration() {
  // The bounds reach 300 s because this measures a whole outage and not a single call: a 45 s gap
  // lands between 30 and 60.
  static const Histogram& h = *new Histogram(meter().f64_histogram(
      "kavro.worker.reconnection.duration.seconds", "Time from disconnect to successful reconnect", "s",
      {0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 300}));
  return h;
}
const Counter& reconnection_attempts() {
  static const Counter& c = *new Counter(meter().u64_counter("kavro.worker.reconnection.attempts.total",
                                                             "Total reconnection attempts", "attempts"));
  return c;
}
const Gauge& connection_state() {
  static const Gauge& g = *new Gauge(meter().i64_gauge(
      "kavro.worker.connection.state",
      "Current connection state (0=disconnected, 1=connecting, 2=connected)", ""));
  return g;
}
const Counter& execution_requests() {
  static const Counter& c = *new Counter(meter().u64_counter(
      "kavro.worker.execution_requests", "Number of execution requests received by the worker", "requests"));
  return c;
}
const Gauge& worker_memory() {
  static const Gauge& g = *new Gauge(meter().u64_gauge(
      "kavro.worker.memory.bytes",
      "Worker process memory snapshot by language, phase, component, and memory kind", "By"));
  return g;
}

}  // namespace

// Reads the identity cells afresh on each call, so values written by set-up appear from the next
// recording on. With no cell set the list is empty.
Attributes reconnection_attrs() {
  Attributes out;
  append_identity_attributes(out);
  return out;
}

// The state is recorded as given, without a range check, so callers must pass one of the three
// documented values.
void update_connection_state(int64_t state) { connection_state().record(state, reconnection_attrs()); }

void record_reconnection_attempt(bool success) {
  Attributes attrs = reconnection_attrs();
  // This attribute splits the counter into a series for successes and one for failures; the total
  // number of attempts is their sum.
  attrs.push_back(KeyValue{"success", AttributeValue(success)});
  reconnection_attempts().add(1, attrs);
}

void record_reconnection_duration(double seconds) {
  reconnection_duration().record(seconds, reconnection_attrs());
}

void record_checkpoint(std::string_view checkpoint_type, bool success,
                       std::optional<std::string_view> experiment_id, double duration_seconds) {
  Attributes attrs;
  attrs.push_back(kv("checkpoint.type", std::string(checkpoint_type)));
  attrs.push_back(KeyValue{"success", AttributeValue(success)});
  append_identity_attributes(attrs);
  // Absent adds no attribute at all, while a present but empty id is still added, as empty text.
  if (experiment_id) attrs.push_back(kv("experiment.id", std::string(*experiment_id)));
  // Both instruments get the same attribute list, so each counter series has a histogram series
  // with matching attributes. A failed checkpoint records its duration as well, told apart by
  // "success".
  checkpoint_duration().record(duration_seconds, attrs);
  checkpoint_total().add(1, attrs);
}

void record_execution_request(std::string_view component_name, std::string_view component_type) {
  Attributes attrs;
  // Five is the upper bound, as append_identity_attributes adds at most three entries, so the list
  // never reallocates while it is filled.
  attrs.reserve(2 + 3);  // and the identity attributes
  attrs.push_back(kv("component.name", std::string(component_name)));
  attrs.push_back(kv("component.type", std::string(component_type)));
  append_identity_attributes(attrs);
  execution_requests().add(1, attrs);
}

void record_worker_memory_bytes(std::string_view language, std::string_view phase,
                                std::string_view component_name, std::string_view component_type,
                                std::string_view memory_kind, uint64_t bytes) {
  // Language, phase, component and kind together select the series, so a snapshot of one memory
  // kind does not overwrite that of another. A caller with several kinds to report calls this once
  // for each.
  Attributes attrs;
  attrs.push_back(kv("sdk.language", std::string(language)));
  attrs.push_back(kv("worker.execution.phase", std::string(phase)));
  attrs.push_back(kv("component.name", std::string(component_name)));
  attrs.push_back(kv("component.type", std::string(component_type)));
  attrs.push_back(kv("worker.memory.kind", std::string(memory_kind)));
  append_identity_attributes(attrs);
  worker_memory().record_u64(bytes, attrs);
}

}  // namespace kavro::telemetry
