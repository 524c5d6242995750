// Journal queue throughput: push + batch-drain of events, beside a baseline
// that copies the same events through a plain std::deque under one mutex.
// Prints events per second for both and their ratio.
//
// The "moved" pair pushes events built beforehand (outside the timed part)
// and moved in, so the figures show the queue's own cost rather than the
// copy of the event's strings and metadata.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "journal/journal_queue.h"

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

// Keeps each benchmark's rate so main can print the ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double queue = reporter.rates["BM_JournalQueue"];
  double base = reporter.rates["BM_DequeBaseline"];
  if (queue > 0 && base > 0) {
    std::printf("journal queue: %.0f events/s, deque baseline: %.0f events/s, ratio %.2fx\n", queue, base,
                queue / base);
  }
  double moved = reporter.rates["BM_JournalQueueMoved"];
  double moved_base = reporter.rates["BM_DequeBaselineMoved"];
  if (moved > 0 && moved_base > 0) {
    std::printf("journal queue, pre-built moved events: %.0f events/s, deque baseline: %.0f events/s, "
                "ratio %.2fx\n",
                moved, moved_base, moved / moved_base);
  }
  benchmark::Shutdown();
  return 0;
}
