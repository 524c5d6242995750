// Journal queue throughput: push + batch-drain of events, beside a baseline
// that copies the same events through a plain std::deque under one mutex.
// Prints events per second for both (median of the runs and their range)
// and the ratio of the medians.
//
// Run:  build/<dir>/bench/journal_queue_bench   (built with -DKAVRO_BUILD_BENCH=ON)
//
// The "moved" pair pushes events built beforehand (outside the timed part)
// and moved in, so the figures show the queue's own cost rather than the
// copy of the event's strings and metadata.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "journal/journal_queue.h"
#include "spread.h"

namespace {

using kavro::journal::JournalEventMessage;
using kavro::journal::JournalEventQueue;
using kavro::journal::JournalQueueConfig;

constexpr int kEventsPerRound = 1000;
constexpr int kBatch = 100;

JournalEventMessage prototype() {
  JournalEventMessage e;
  e.run_id = "run-0123456789abcdef";
  e.event_type = "lm.stream.delta";
  e.event_data = R"({"delta":"some streamed text of a typical size","index":0})";
  e.metadata = {{"tenant_id", "tenant-1"}, {"deployment_id", "dep-1"}, {"cid", "corr-1"}};
  e.is_sse_only = true;
  return e;
}

void BM_JournalQueue(benchmark::State& state) {
  JournalEventQueue queue(JournalQueueConfig{5000, kBatch, 50});
  const JournalEventMessage proto = prototype();
  for (auto _ : state) {
    for (int i = 0; i < kEventsPerRound; ++i) (void)queue.push(proto);
    for (int i = 0; i < kEventsPerRound / kBatch; ++i) benchmark::DoNotOptimize(queue.drain_batch(kBatch));
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerRound);
}
BENCHMARK(BM_JournalQueue);

void BM_DequeBaseline(benchmark::State& state) {
  std::mutex m;
  std::deque<JournalEventMessage> q;
  const JournalEventMessage proto = prototype();
  for (auto _ : state) {
    for (int i = 0; i < kEventsPerRound; ++i) {
      std::lock_guard g(m);
      q.push_back(proto);
    }
    for (int i = 0; i < kEventsPerRound / kBatch; ++i) {
      std::vector<JournalEventMessage> out;
      out.reserve(kBatch);
      std::lock_guard g(m);
      for (int j = 0; j < kBatch && !q.empty(); ++j) {
        out.push_back(std::move(q.front()));
        q.pop_front();
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerRound);
}
BENCHMARK(BM_DequeBaseline);

// Pre-built events for one round, made with the clock stopped.
std::vector<JournalEventMessage> prebuilt(benchmark::State& state, const JournalEventMessage& proto) {
  state.PauseTiming();
  std::vector<JournalEventMessage> events(kEventsPerRound, proto);
  state.ResumeTiming();
  return events;
}

void BM_JournalQueueMoved(benchmark::State& state) {
  JournalEventQueue queue(JournalQueueConfig{5000, kBatch, 50});
  const JournalEventMessage proto = prototype();
  for (auto _ : state) {
    auto events = prebuilt(state, proto);
    for (auto& e : events) (void)queue.push(std::move(e));
    for (int i = 0; i < kEventsPerRound / kBatch; ++i) benchmark::DoNotOptimize(queue.drain_batch(kBatch));
    state.PauseTiming();
    events = {};  // the moved-from shells are freed off the clock as well
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerRound);
}
BENCHMARK(BM_JournalQueueMoved);

void BM_DequeBaselineMoved(benchmark::State& state) {
  std::mutex m;
  std::deque<JournalEventMessage> q;
  const JournalEventMessage proto = prototype();
  for (auto _ : state) {
    auto events = prebuilt(state, proto);
    for (auto& e : events) {
      std::lock_guard g(m);
      q.push_back(std::move(e));
    }
    for (int i = 0; i < kEventsPerRound / kBatch; ++i) {
      std::vector<JournalEventMessage> out;
      out.reserve(kBatch);
      std::lock_guard g(m);
      for (int j = 0; j < kBatch && !q.empty(); ++j) {
        out.push_back(std::move(q.front()));
        q.pop_front();
      }
      benchmark::DoNotOptimize(out);
    }
    state.PauseTiming();
    events = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerRound);
}
BENCHMARK(BM_DequeBaselineMoved);

// Keeps each repetition's rate of each benchmark so main can print medians,
// their spread and the ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name].push_back(it->second.value);
    }
  }
  std::map<std::string, std::vector<double>> rates;
};

using kavro::bench::Spread;
using kavro::bench::spread;

void print_pair(const char* what, const std::vector<double>& queue, const std::vector<double>& base) {
  const Spread q = spread(queue), b = spread(base);
  if (q.median <= 0 || b.median <= 0) return;
  std::printf("%s: %.2fM events/s (%.2f-%.2f), deque baseline: %.2fM events/s (%.2f-%.2f), ratio %.2fx "
              "(median of %zu runs each)\n",
              what, q.median / 1e6, q.low / 1e6, q.high / 1e6, b.median / 1e6, b.low / 1e6, b.high / 1e6,
              q.median / b.median, queue.size());
}

}  // namespace

// Without arguments of its own, each benchmark runs 10 times, the four
// interleaved at random, so a change in the machine's load while the bench
// runs falls on both sides alike.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=10";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (argc == 1) {
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_pair("journal queue", reporter.rates["BM_JournalQueue"], reporter.rates["BM_DequeBaseline"]);
  print_pair("journal queue, pre-built moved events", reporter.rates["BM_JournalQueueMoved"],
             reporter.rates["BM_DequeBaselineMoved"]);
  benchmark::Shutdown();
  return 0;
}
