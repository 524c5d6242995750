/*
 * Checks which span names FilteringSpanExporter drops and what it hands to the exporter it wraps.
 * One test runs a table of names through the predicate should_filter_span; the other pushes
 * batches through export_spans into a recording exporter and looks at what arrived. The recorder
 * holds just the latest batch, so its names are read between exports.
 */
#include "telemetry/span_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::telemetry {
namespace {

TEST(SpanFilter, NameTable) {
  struct Case {
    std::string name;
    bool filtered;
  };
  // The two POLL rows are 256 and 257 bytes long (252 + 4 and 253 + 4), with the match at the very
  // end, so a scan that stopped short would miss it.
  const Case cases[] = {
      {"FramedRead::decode_frame", true},
      {"Prioritize::queue_frame", true},
      {"hpack::decode", true},
      {"HPACK::DECODE", true},
      {"grpc.io/client/bidi_stream", true},
      {"recv.h2", true},
      {"Connection Flow", true},
      {"my_poller", true},  // "poll" catches every name containing it
      {"execute_component", false},
      {"python_component_execution", false},
      {"function.greet", false},
      {"execute_tool search", false},
      {"", false},
      // Long names and names beyond ASCII are lower-cased the long way.
      {std::string(252, 'x') + "POLL", true},
      {std::string(253, 'x') + "POLL", true},
      {std::string(300, 'x'), false},
      {"\xC3\x89tape SEND_DATA", true},
      {"hpac\xE2\x84\xAA::encode", true},  // KELVIN SIGN lower-cases to "k"
      {"\xC3\x89tape", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilteringSpanExporter::should_filter_span(c.name), c.filtered) << c.name;
  }
}

// Calls add up over exports while names and service are overwritten, so an export with nothing
// left shows as a higher count with empty names.
class RecordingExporter : public SpanExporter {
 public:
  ExportOutcome export_spans(std::vector<SpanData>&& batch, const Resource& resource, ExportLimit&) override {
    ++calls;
    names.clear();
    for (const auto& s : batch) names.push_back(s.name);
    service = resource.get("service.name") ? *resource.get("service.name") : "";
    return {};
  }
  int calls = 0;
  std::vector<std::string> names;
  std::string service;
};

SpanData named(std::string name) {
  SpanData d;
  d.name = std::move(name);
  return d;
}

TEST(SpanFilter, KeepsOrderPassesEmptyBatchAndResource) {
  auto inner = std::make_shared<RecordingExporter>();
  FilteringSpanExporter filter(inner);
  Resource resource({kv("service.name", "kavro-worker")});
  std::vector<SpanData> batch;
  for (const char* n : {"a", "poll_next", "b", "send.h2", "c"}) batch.push_back(named(n));
  ExportLimit limit(Deadline::max());
  filter.export_spans(std::move(batch), resource, limit);
  EXPECT_EQ(inner->names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(inner->service, "kavro-worker");

  // A batch whose spans are all dropped is still forwarded, as an empty one, so calls reaches 2.
  std::vector<SpanData> only_transport;
  only_transport.push_back(named("hpack::encode"));
  filter.export_spans(std::move(only_transport), resource, limit);
  EXPECT_EQ(inner->calls, 2);
  EXPECT_TRUE(inner->names.empty());
}

}  // namespace
}  // namespace kavro::telemetry
