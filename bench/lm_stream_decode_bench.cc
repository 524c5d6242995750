// Chat Completions stream decoding throughput: server-sent-event splitting,
// frame reading and accumulation over a transcript cut into network-sized
// pieces. bench/run_lm_bench.sh compares it with a pure-Python decoder of the
// same events (bench/lm_stream_decode_baseline.py).
//
// BM_ChatStreamDecode pays what a Python caller of LanguageModel.stream_iter
// pays per item, in an embedded interpreter: the item becomes the caller's
// chunk record (lm::chunk_record, as the forwarding task makes it), the record
// moves into a Python StreamChunk object (the class of the Python API:
// inline C++ state, made by the binding layer), the caller reads chunk.text
// (a str) and drops the object; the baseline's json.loads makes its objects
// likewise. The channel and asyncio hop between the runtime and the event
// loop is left out on both sides. BM_ChatStreamDecodeCore stops at the C++
// items; BM_Memchr scans the same pieces for line ends, the floor any
// splitter has to pay.
#include <benchmark/benchmark.h>

#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "http/sse.h"
#include "lm/model_call.h"
#include "lm/providers/openai/chat_format.h"

namespace {

using kavro::lm::StreamChunk;
using kavro::lm::chat_format::ChatStreamState;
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

namespace b = kavro::binding;
using kavro::lm::ChunkRecord;

// The Python API's StreamChunk class (sdk/sdk-python/src/language_model.cc)
// as far as one item needs it: the same inline state, deallocation and text
// getter; its other properties cost nothing until read.
PyObject* chunk_text(PyObject* self, void*) {
  return b::guard([&] { return b::to_python(b::unbox<ChunkRecord>(self).text); });
}
const b::ClassDef kChunkClass{
    "kavro._core", "StreamChunk", nullptr, nullptr, sizeof(b::Boxed<ChunkRecord>), nullptr,
    b::dealloc_boxed<ChunkRecord>, {}, {{"text", chunk_text, nullptr, nullptr}}, {},
};

const std::string kModel = "gpt-4o";

// One item as the caller of a stream meets it: the record, the object, its
// text read as `chunk.text` reads it (attribute lookup, then the getter).
void hand_to_python(StreamChunk&& c, PyObject* text_name) {
  PyObject* o = b::make_instance(kChunkClass, kavro::lm::chunk_record(std::move(c), kModel));
  PyObject* text = PyObject_GetAttr(o, text_name);
  benchmark::DoNotOptimize(text);
  Py_DECREF(text);
  Py_DECREF(o);
}

template <bool kToPython>
void decode(benchmark::State& state) {
  const auto ps = pieces(transcript());
  std::size_t bytes = 0;
  for (const auto& p : ps) bytes += p.size();
  std::vector<kavro::Result<StreamChunk>> items;
  items.reserve(kEvents + 4);
  PyObject* text_name = PyUnicode_InternFromString("text");
  for (auto _ : state) {
    SseDecoder decoder;
    ChatStreamState stream({}, "openai_chat");
    items.clear();
    bool done = false;
    std::size_t handed = 0;
    for (const auto& p : ps) {
      auto st = decoder.ingest_views(p, [&](std::string_view d) { done = stream.handle_data(d, items) || done; });
      if (!st) state.SkipWithError("decode failed");
      if constexpr (kToPython) {
        // Items go to Python as they come, piece by piece, as a stream hands them out.
        for (; handed < items.size(); ++handed) {
          if (items[handed]) hand_to_python(std::move(*items[handed]), text_name);
        }
      }
    }
    if (!done || items.size() != static_cast<std::size_t>(kEvents) + 3) state.SkipWithError("decode mismatch");
    benchmark::DoNotOptimize(items);
  }
  Py_DECREF(text_name);
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_ChatStreamDecode(benchmark::State& state) { decode<true>(state); }
BENCHMARK(BM_ChatStreamDecode)->Unit(benchmark::kMillisecond);

void BM_ChatStreamDecodeCore(benchmark::State& state) { decode<false>(state); }
BENCHMARK(BM_ChatStreamDecodeCore)->Unit(benchmark::kMillisecond);

void BM_Memchr(benchmark::State& state) {
  const auto ps = pieces(transcript());
  std::size_t bytes = 0;
  for (const auto& p : ps) bytes += p.size();
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const auto& p : ps) {
      const char* at = p.data();
      const char* end = p.data() + p.size();
      while (const void* hit = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
        ++lines;
        at = static_cast<const char*>(hit) + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Memchr);

}  // namespace

int main(int argc, char** argv) {
  Py_InitializeEx(0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Py_FinalizeEx();
  return 0;
}
