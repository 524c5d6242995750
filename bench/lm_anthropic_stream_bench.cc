// Anthropic Messages stream decoding throughput: server-sent-event splitting,
// event reading, stream items and final assembly over a transcript cut into
// network-sized pieces. bench/run_lm_bench.sh compares it with a pure-Python
// decoder of the same events (bench/lm_anthropic_stream_baseline.py).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lm/providers/anthropic/anthropic.h"

namespace {

using kavro::lm::anthropic::AnthropicStreamDecoder;

// Sets the transcript's length, the item count the check expects and the number of items reported
// per iteration, so all three change together.
constexpr int kDeltas = 2000;
constexpr std::size_t kPiece = 1400;  // about one TCP segment

// The blank line at the end is what closes a server-sent event. The data must stay on one line,
// since only its first line gets the data: prefix.
std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

std::string transcript() {
  std::string body = event("message_start",
                           "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\",\"role\":"
                           "\"assistant\",\"content\":[],\"model\":\"claude-sonnet-4-20250514\",\"stop_reason\":null,"
                           "\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}");
  body += event("content_block_start",
                "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}");
  for (int i = 0; i < kDeltas; ++i) {
    body += event("content_block_delta",
                  "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"token " +
                      std::to_string(i) + " ünïcödé\"}}");
    // With 2000 deltas this adds 20 pings, at 0, 100 and so on up to 1900. They add bytes to
    // decode but no items to the expected count.
    if (i % 100 == 0) body += event("ping", "{\"type\": \"ping\"}");
  }
  body += event("content_block_stop", "{\"type\":\"content_block_stop\",\"index\":0}");
  body += event("message_delta",
                "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":4000}}");
  body += event("message_stop", "{\"type\":\"message_stop\"}");
  return body;
}

// Cuts at byte offsets, so a piece may end inside a line or between the bytes of one accented
// character. The last piece holds whatever remains.
std::vector<std::string> pieces(const std::string& body) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < body.size(); i += kPiece) out.push_back(body.substr(i, kPiece));
  return out;
}

void BM_AnthropicStreamDecode(benchmark::State& state) {
  const auto ps = pieces(transcript());
  std::size_t bytes = 0;
  for (const auto& p : ps) bytes += p.size();
  for (auto _ : state) {
    AnthropicStreamDecoder decoder({});
    std::size_t items = 0;
    std::vector<kavro::Result<kavro::lm::StreamChunk>> last;
    for (const auto& p : ps) {
      // Each feed replaces the previous items, so after the loop only those of the final piece are
      // left, ending with the completed response.
      last = decoder.feed(p);
      items += last.size();
    }
    // start, the deltas, stop, completed
    if (!decoder.finished() || items != static_cast<std::size_t>(kDeltas) + 3 || !last.back() ||
        last.back()->response->usage->total_tokens != 4025u) {
      state.SkipWithError("decode mismatch");
    }
    benchmark::DoNotOptimize(last);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AnthropicStreamDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
