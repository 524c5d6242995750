// BatchSpanProcessor (batch_span_processor.h): a BatchWorker whose export
// hands each batch and the resource to the span exporter.
#include "telemetry/batch_span_processor.h"

namespace kavro::telemetry {

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource,
                                       BatchConfig config)
    : exporter_(std::move(exporter)),
      resource_(std::move(resource)),
      worker_(config, "spans", [this](std::vector<SpanData>&& batch, ExportLimit& limit) {
        return exporter_->export_spans(std::move(batch), resource_, limit);
      }) {}

}  // namespace kavro::telemetry
