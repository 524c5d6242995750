// FilteringSpanExporter (span_filter.h): the names of transport-internal
// spans and the batch filter.
#include "telemetry/span_filter.h"

#include <algorithm>
#include <array>

#include "util/utf8.h"

namespace kavro::telemetry {
namespace {

constexpr std::array<std::string_view, 27> kTransportSpanMarkers = {
    ".h2",
    "recv.h2",
    "send.h2",
    "grpc.io/server/bidi_stream",
    "grpc.io/client/bidi_stream",
    "http2.framer",
    "transport: http2",
    "try_reclaim_frame",
    "pop_frame",
    "framedwrite",
    "framedread",
    "popped",
    "stream flow",
    "connection flow",
    "poll_ready",
    "poll_next",
    "poll",
    "reserve_capacity",
    "try_assign_capacity",
    "prioritize::queue_frame",
    "assign_connection_capacity",
    "send_data",
    "hpack::",
    "recv_stream_window_update",
    "updating stream flow",
    "updating connection flow",
    "decode_frame",
};

}  // namespace

bool FilteringSpanExporter::should_filter_span(std::string_view name) {
  std::string lower = utf8::to_lower(name);
  return std::any_of(kTransportSpanMarkers.begin(), kTransportSpanMarkers.end(),
                     [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

void FilteringSpanExporter::export_spans(std::vector<SpanData>&& batch, const Resource& resource,
                                         Deadline deadline) {
  std::erase_if(batch, [](const SpanData& span) { return should_filter_span(span.name); });
  inner_->export_spans(std::move(batch), resource, deadline);
}

}  // namespace kavro::telemetry
