// The batch span processor: finished spans queue up and go to the exporter in
// batches from the processor's own thread (see BatchWorker).
#pragma once

#include <memory>

#include "telemetry/batch_worker.h"
#include "telemetry/resource.h"
#include "telemetry/span.h"

namespace kavro::telemetry {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Delivers the batch within `limit` or says what it could not deliver.
  virtual ExportOutcome export_spans(std::vector<SpanData>&& batch, const Resource& resource,
                                     ExportLimit& limit) = 0;
};

class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource, BatchConfig config);
  void on_end(SpanData span) override { worker_.push(std::move(span)); }
  bool force_flush(std::chrono::milliseconds timeout) override { return worker_.force_flush(timeout); }
  void shutdown(std::chrono::milliseconds timeout) override { worker_.shutdown(timeout); }
  uint64_t undelivered() const override { return worker_.dropped() + worker_.failed(); }

 private:
  std::shared_ptr<SpanExporter> exporter_;
  Resource resource_;
  BatchWorker<SpanData> worker_;
};

}  // namespace kavro::telemetry
