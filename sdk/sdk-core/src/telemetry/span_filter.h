// FilteringSpanExporter drops the transport-internal spans (HTTP/2 frames,
// flow control, polling) from each batch before it reaches the wrapped
// exporter. Filtering is by name at export time, so such spans still act as
// parents inside the process; a kept child then points at a parent id that no
// exported span carries. The resource is passed through unchanged.
#pragma once

#include <memory>
#include <string_view>

#include "telemetry/batch_span_processor.h"

namespace kavro::telemetry {

class FilteringSpanExporter : public SpanExporter {
 public:
  explicit FilteringSpanExporter(std::shared_ptr<SpanExporter> inner) : inner_(std::move(inner)) {}

  // True when the lower-cased name contains one of the transport substrings.
  static bool should_filter_span(std::string_view name);

  // Keeps the order of the remaining spans; an emptied batch is still passed on.
  ExportOutcome export_spans(std::vector<SpanData>&& batch, const Resource& resource,
                    ExportLimit& limit) override;

 private:
  std::shared_ptr<SpanExporter> inner_;
};

}  // namespace kavro::telemetry
