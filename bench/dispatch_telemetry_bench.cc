// The worker's telemetry per dispatch: one successful dispatch through the
// dispatch bridge (handle_runtime_message) with a handler that answers at
// once, first with telemetry not set up (the baseline), then set up as the
// worker sets it up with its collector unreachable (127.0.0.1:1): three spans
// recorded and queued for export, the execution metric, the injected trace
// headers, the exporter failing to connect. The dispatches carry what the
// worker bench's platform sends (no trace context, no metadata), and the log
// filters are the worker bench's (KAVRO_LOG=error, KAVRO_OTEL_LOG_FILTER=error).
//
// Prints per dispatch, median (min-max) over the rounds: wall time of the
// dispatching task, CPU of the whole process (the export threads included), and
// allocations in the whole process (operator new, every thread). The
// difference between the two rows is what telemetry costs.
//
// Each mode runs in a process of its own (see run_mode).
//
// Run:  build/<dir>/bench/dispatch_telemetry_bench [dispatches per round] [rounds]
//       (built with -DKAVRO_BUILD_BENCH=ON)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "spread.h"
#include "runtime/runtime.h"
#include "telemetry/telemetry.h"
#include "worker_binding/dispatch.h"

namespace {

// One counter per thread, each on its own cache line, so that counting does
// not make the dispatch thread and the export threads share a line.
struct alignas(64) Slot {
  std::atomic<uint64_t> n{0};
};
Slot g_slots[64];
std::atomic<unsigned> g_next_slot{0};
thread_local Slot* t_slot = nullptr;

void* counted(std::size_t n) {
  if (t_slot == nullptr) t_slot = &g_slots[g_next_slot.fetch_add(1, std::memory_order_relaxed) % 64];
  t_slot->n.store(t_slot->n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

uint64_t allocs_all() {
  uint64_t sum = 0;
  for (const auto& s : g_slots) sum += s.n.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kavro;
using worker_binding::ExecuteResponse;
using worker_binding::HandlerReturn;

class Answering final : public worker_binding::PythonHandler {
 public:
  rt::Task<Result<HandlerReturn>> call(worker_binding::ExecuteRequest request, worker_binding::Metadata,
                                       const worker_binding::CallSpans&) override {
    ExecuteResponse r{.invocation_id = std::move(request.invocation_id), .success = true, .output_data = "{}"};
    r.event_type = "run.completed";
    co_return HandlerReturn{HandlerReturn::Kind::One, {std::move(r)}, {}};
  }
};

api::v1::RuntimeMessage message(int i) {
  api::v1::RuntimeMessage m;
  m.set_worker_id("bench-native");
  auto* d = m.mutable_dispatch_component();
  d->set_invocation_id("r0-" + std::to_string(i));
  d->set_component_name("noop");
  d->set_lease_id("L" + std::to_string(i));
  d->set_input_data("{}");
  return m;
}

double process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Round {
  double wall_ns, cpu_ns, allocs;
};

// All dispatches of a round run one after the other inside one task, as the
// worker runs them with max_concurrency 1 (the task may move between the
// runtime's threads, so allocations are counted over all of them).
rt::Task<Round> dispatch_all(std::vector<api::v1::RuntimeMessage> msgs, worker_binding::BridgeSlots slots,
                             rt::Sender<api::v1::ServiceMessage> tx) {
  const double n = static_cast<double>(msgs.size());
  const uint64_t all0 = allocs_all();
  const double cpu0 = process_cpu_ns();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& m : msgs) {
    auto r = co_await worker_binding::handle_runtime_message(std::move(m), tx, slots);
    if (!r || !*r || !(*r)->has_dispatch_component_response()) {
      std::fprintf(stderr, "dispatch failed\n");
      std::exit(1);
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu1 = process_cpu_ns();
  const uint64_t all1 = allocs_all();
  co_return Round{std::chrono::duration<double, std::nano>(t1 - t0).count() / n, (cpu1 - cpu0) / n,
                  static_cast<double>(all1 - all0) / n};
}

Round run_round(int n) {
  auto handler = std::make_shared<Answering>();
  auto entity = std::make_shared<worker_binding::EntitySlot>();
  auto [tx, rx] = rt::unbounded_channel<api::v1::ServiceMessage>();
  worker_binding::BridgeSlots slots;
  slots.take_handler = [handler]() -> std::expected<std::shared_ptr<worker_binding::PythonHandler>, std::string> {
    return handler;
  };
  slots.entity_state_manager = entity;
  std::vector<api::v1::RuntimeMessage> msgs;
  msgs.reserve(n);
  for (int i = 0; i < n; ++i) msgs.push_back(message(i));
  auto round = rt::block_on(dispatch_all(std::move(msgs), std::move(slots), tx));
  if (!round) {
    std::fprintf(stderr, "the round did not complete\n");
    std::exit(1);
  }
  return *round;
}

std::vector<Round> measure(int n, int rounds) {
  run_round(n / 4);  // warm-up: first-use statics, the allocator's arenas
  std::vector<Round> out;
  for (int r = 0; r < rounds; ++r) out.push_back(run_round(n));
  return out;
}

bench::Spread field(const std::vector<Round>& rs, double Round::*f) {
  std::vector<double> v;
  for (const auto& r : rs) v.push_back(r.*f);
  return bench::spread(std::move(v));
}

void print(const char* what, const std::vector<Round>& rs) {
  const bench::Spread wall = field(rs, &Round::wall_ns), cpu = field(rs, &Round::cpu_ns),
             allocs = field(rs, &Round::allocs);
  std::printf("%-22s wall %6.0f ns (%.0f-%.0f)  process CPU %6.0f ns (%.0f-%.0f)  allocs %5.1f (%.1f-%.1f)\n",
              what, wall.median, wall.low, wall.high, cpu.median, cpu.low, cpu.high, allocs.median, allocs.low,
              allocs.high);
  // For the parent process: the medians, machine-readable.
  std::printf("= %f %f %f\n", wall.median, cpu.median, allocs.median);
}

// One mode per process: the worker's instruments are made on first use and
// stay no-ops for good when that use comes before set-up, so a process that
// dispatched before setting telemetry up would never record the metric.
int run_mode(bool telemetry_on, int n, int rounds) {
  if (telemetry_on) {
    if (auto s = telemetry::init_telemetry("bench", "1.0.0"); !s) {
      std::fprintf(stderr, "telemetry set-up failed: %s\n", s.error().to_string().c_str());
      return 1;
    }
  }
  print(telemetry_on ? "telemetry unreachable" : "telemetry not set up", measure(n, rounds));
  return 0;
}

// Runs this program in one mode, echoes its figures and returns its medians.
bool child(const char* self, const char* mode, int n, int rounds, double out[3]) {
  const std::string cmd = fmt::format("'{}' {} {} {}", self, n, rounds, mode);
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[512];
  bool got = false;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (line[0] == '=') {
      got = std::sscanf(line + 1, "%lf %lf %lf", &out[0], &out[1], &out[2]) == 3;
    } else {
      std::fputs(line, stdout);
    }
  }
  return pclose(p) == 0 && got;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 7;
  setenv("KAVRO_WORKER_ID", "bench-native", 1);
  setenv("KAVRO_LOG", "error", 0);
  setenv("KAVRO_OTEL_LOG_FILTER", "error", 0);
  setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1", 1);
  if (argc > 3) return run_mode(std::string_view(argv[3]) == "on", n, rounds);

  std::printf("%d dispatches per round, %d rounds; per dispatch, median (min-max):\n", n, rounds);
  std::fflush(stdout);
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  double off[3], on[3];
  if (!child(self, "off", n, rounds, off) || !child(self, "on", n, rounds, on)) {
    std::fprintf(stderr, "a measuring process failed\n");
    return 1;
  }
  std::printf("telemetry's share per dispatch: wall %.0f ns, process CPU %.0f ns, allocs %.1f\n", on[0] - off[0],
              on[1] - off[1], on[2] - off[2]);
  return 0;
}
