// FilteringSpanExporter (span_filter.h): the names of transport-internal
// spans and the batch filter.
#include "telemetry/span_filter.h"

#include <algorithm>
#include <array>

#include "util/ascii.h"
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

bool has_marker(std::string_view lower) {
  return std::any_of(kTransportSpanMarkers.begin(), kTransportSpanMarkers.end(),
                     [&](std::string_view marker) { return lower.find(marker) != std::string_view::npos; });
}

}  // namespace

bool FilteringSpanExporter::should_filter_span(std::string_view name) {
  // Every span of every batch passes here on the export thread. An ASCII name
  // of ordinary length (nearly all of them) is lower-cased on the stack;
  // anything else takes the full Unicode lower-casing.
  constexpr size_t kShort = 256;
  if (name.size() <= kShort &&
      std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    char buf[kShort];
    for (size_t i = 0; i < name.size(); ++i) buf[i] = ascii::lower(name[i]);
    return has_marker(std::string_view(buf, name.size()));
  }
  return has_marker(utf8::to_lower(name));
}

ExportOutcome FilteringSpanExporter::export_spans(std::vector<SpanData>&& batch, const Resource& resource,
                                                  ExportLimit& limit) {
  std::erase_if(batch, [](const SpanData& span) { return should_filter_span(span.name); });
  return inner_->export_spans(std::move(batch), resource, limit);
}

}  // namespace kavro::telemetry
