// Batch settings from the environment (batch_worker.h), for spans and logs.
#include "telemetry/batch_worker.h"

#include <algorithm>
#include <string>

#include "util/env.h"

namespace kavro::telemetry {

namespace {
// Keeps deadlines computed from these durations far from overflow.
constexpr uint64_t kMaxMillis = 24ull * 3600 * 1000;
}

BatchConfig BatchConfig::from_env(std::string_view prefix, BatchConfig d) {
  auto var = [&](std::string_view name) { return std::string(prefix) + std::string(name); };
  BatchConfig c;
  c.max_queue_size = env::u64_or(var("MAX_QUEUE_SIZE"), d.max_queue_size);
  // A zero limit would make push() drop every item, since a queue of size 0 is already full.
  if (c.max_queue_size == 0) c.max_queue_size = d.max_queue_size;
  // Capped while still unsigned, before the conversion to signed milliseconds. Zero stays allowed
  // here and makes the worker export each item as it is queued.
  c.schedule_delay = std::chrono::milliseconds(std::min(kMaxMillis, env::u64_or(var("SCHEDULE_DELAY"), d.schedule_delay.count())));
  c.max_export_batch_size = env::u64_or(var("MAX_EXPORT_BATCH_SIZE"), d.max_export_batch_size);
  // With a batch size of zero the worker's drain loop would take no items and never empty the
  // queue.
  if (c.max_export_batch_size == 0) c.max_export_batch_size = d.max_export_batch_size;
  // With a queue of 100 and a batch of 512, push() would start dropping before a full batch could
  // wake the thread; the batch becomes 100.
  c.max_export_batch_size = std::min(c.max_export_batch_size, c.max_queue_size);
  c.export_timeout = std::chrono::milliseconds(std::min(kMaxMillis, env::u64_or(var("EXPORT_TIMEOUT"), d.export_timeout.count())));
  return c;
}

BatchConfig BatchConfig::spans_from_env() { return from_env("OTEL_BSP_", BatchConfig{}); }

BatchConfig BatchConfig::logs_from_env() {
  BatchConfig d;
  d.schedule_delay = std::chrono::milliseconds(1000);
  return from_env("OTEL_BLRP_", d);
}

}  // namespace kavro::telemetry
