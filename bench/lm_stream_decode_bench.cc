// Chat Completions stream decoding throughput: server-sent-event splitting,
// frame reading and accumulation over a transcript cut into network-sized
// pieces. bench/run_lm_bench.sh compares it with a pure-Python decoder of the
// same events (bench/lm_stream_decode_baseline.py).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/sse.h"
#include "lm/openai_common.h"

namespace {

using kavro::lm::openai_common::ChatStreamState;
using kavro::http::SseDecoder;

constexpr int kEvents = 2000;
constexpr std::size_t kPiece = 1400;  // about one TCP segment

std::string transcript() {
  std::string body;
  for (int i = 0; i < kEvents; ++i) {
    body += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
            "\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token ";
    body += std::to_string(i);
    body += " ünïcödé\"},\"finish_reason\":null}]}\n\n";
  }
  body += "data: [DONE]\n\n";
  return body;
}

std::vector<std::string> pieces(const std::string& body) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < body.size(); i += kPiece) out.push_back(body.substr(i, kPiece));
  return out;
}

void BM_ChatStreamDecode(benchmark::State& state) {
  const auto ps = pieces(transcript());
  std::size_t bytes = 0;
  for (const auto& p : ps) bytes += p.size();
  for (auto _ : state) {
    SseDecoder decoder;
    ChatStreamState stream({});
    std::vector<kavro::Result<kavro::lm::StreamChunk>> items;
    items.reserve(kEvents + 4);
    bool done = false;
    for (const auto& p : ps) {
      auto datas = decoder.ingest(p);
      for (const auto& d : *datas) done = stream.handle_data(d, items) || done;
    }
    if (!done || items.size() != static_cast<std::size_t>(kEvents) + 3) state.SkipWithError("decode mismatch");
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ChatStreamDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
