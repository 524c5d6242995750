// Vector matrices of the memory store: the byte budget, building a matrix row by row (and taking in the store's
// own writes), and ranking a batch of queries over it, split over the blocking pool when the batch is large or
// cores sit idle.
#include "memory_service/providers/vector_cache.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <queue>
#include <thread>
#include <tuple>

#include "memory_service/providers/cosine.h"
#include "runtime/runtime.h"

namespace kavro::memory_service::providers::libsql {

namespace {

std::atomic<uint64_t> g_used{0};

// Multiply-adds worth handing to another thread on a busy machine: below
// about a millisecond of work, waking a thread costs more than it saves, and
// a batch's parts then keep the threads it borrows for no longer than that.
constexpr uint64_t kPartWork = 16ull << 20;
// Multiply-adds worth a thread of its own while cores sit idle: about a
// tenth of a millisecond, still several times what waking one costs. A
// single search of 10,000 rows of 1,536 components is split in seven.
constexpr uint64_t kIdlePartWork = 2ull << 20;
constexpr std::size_t kMaxParts = 64;
// Threads one ranking may keep busy, its own included. The blocking pool has
// at least four threads; what a ranking borrows it gives back within one part.
constexpr std::size_t kMaxThreads = 8;
// Rows read together by every query of a batch: 12 rows of 1,536 components
// are 72 KiB, which the core's own caches hold; a multiple of the three rows
// that cosine_dots sums side by side.
constexpr std::size_t kTileRows = 12;

// CPUs this process may run on.
std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Cores with nothing to run at this moment: the usable CPUs less the tasks
// the kernel counts as runnable (this thread among them), machine-wide. Read
// at most every few milliseconds: between two searches it hardly changes.
std::atomic<int64_t> g_assumed_idle{-1};

std::size_t idle_cores() {
  if (const int64_t assumed = g_assumed_idle.load(std::memory_order_relaxed); assumed >= 0) {
    return static_cast<std::size_t>(assumed);
  }
  using Clock = std::chrono::steady_clock;
  static const std::size_t cpus = usable_cpus();
  static std::atomic<int64_t> read_at{-1000};  // milliseconds; long enough ago
  static std::atomic<std::size_t> idle{0};
  const int64_t now = Clock::now().time_since_epoch() / std::chrono::milliseconds(1);
  int64_t last = read_at.load(std::memory_order_relaxed);
  if (now - last < 3 || !read_at.compare_exchange_strong(last, now)) return idle.load(std::memory_order_relaxed);
  std::size_t running = cpus;  // unreadable: no core counts as idle
  if (std::FILE* f = std::fopen("/proc/loadavg", "re")) {
    double l1, l5, l15;
    unsigned long runnable = 0, total = 0;
    if (std::fscanf(f, "%lf %lf %lf %lu/%lu", &l1, &l5, &l15, &runnable, &total) == 5) running = runnable;
    std::fclose(f);
  }
  const std::size_t value = running >= cpus ? 0 : cpus - running;
  idle.store(value, std::memory_order_relaxed);
  return value;
}

// 64-byte aligned offsets of the block's arrays for `rows` rows.
struct Layout {
  std::size_t vectors = 0, halves = 0, half_weights = 0, norms = 0, rowids = 0, group_of = 0, dead = 0, bytes = 0;
  Layout(std::size_t rows, uint32_t dimension, bool with_halves) {
    std::size_t at = 0;
    auto section = [&](std::size_t size) {
      at = (at + 63) & ~std::size_t{63};
      const std::size_t begin = at;
      at += size;
      return begin;
    };
    vectors = section(rows * dimension * sizeof(float));
    if (with_halves) {
      halves = section(rows * dimension * sizeof(uint16_t));
      half_weights = section(rows * sizeof(double));
    }
    norms = section(rows * sizeof(float));
    rowids = section(rows * sizeof(int64_t));
    group_of = section(rows * sizeof(uint32_t));
    dead = section(rows);
    bytes = at;
  }
};

// Runs work(0) .. work(parts - 1), on the calling thread and on up to
// `helpers` threads of the blocking pool. Parts are claimed one at a time, so
// a helper that starts late (the pool being busy) finds nothing left and the
// caller never waits for a part that has not started.
void run_parts(std::size_t parts, std::size_t helpers, const std::function<void(std::size_t)>& work) {
  struct Shared {
    std::atomic<std::size_t> next{0}, done{0};
    std::size_t parts = 0;
    const std::function<void(std::size_t)>* work = nullptr;
    std::mutex m;
    std::condition_variable cv;
  };
  auto shared = std::make_shared<Shared>();
  shared->parts = parts;
  shared->work = &work;
  auto drain = [](Shared& s) {
    for (;;) {
      const std::size_t i = s.next.fetch_add(1);
      if (i >= s.parts) return;
      (*s.work)(i);  // `work` outlives every claimed part: the caller waits for them all
      if (s.done.fetch_add(1) + 1 == s.parts) {
        std::lock_guard lock(s.m);
        s.cv.notify_all();
      }
    }
  };
  for (std::size_t h = 0; h < helpers; ++h) {
    asio::post(rt::Runtime::get().blocking_pool(), [shared, drain] { drain(*shared); });
  }
  drain(*shared);
  std::unique_lock lock(shared->m);
  shared->cv.wait(lock, [&] { return shared->done.load() == shared->parts; });
}

}  // namespace

bool CacheBudget::take(uint64_t bytes, uint64_t limit) {
  uint64_t used = g_used.load();
  do {
    if (bytes > limit || used > limit - bytes) return false;
  } while (!g_used.compare_exchange_weak(used, used + bytes));
  return true;
}

void CacheBudget::give(uint64_t bytes) { g_used.fetch_sub(bytes); }

uint64_t CacheBudget::used() { return g_used.load(); }

uint64_t VectorMatrix::charge(std::size_t rows, uint32_t dimension) {
  // The block as held, and room for the groups' texts.
  return PageBlock::held_bytes(Layout(rows, dimension, half_dots_available()).bytes) + uint64_t{rows} * 16 + 4096;
}

std::unique_ptr<VectorMatrix> VectorMatrix::reserve(std::size_t rows, uint32_t dimension, uint64_t limit) {
  // Room to grow by an eighth, when the budget has it.
  for (const std::size_t room : {rows + rows / 8 + 16, rows}) {
    const uint64_t bytes = charge(room, dimension);
    if (CacheBudget::take(bytes, limit)) return std::unique_ptr<VectorMatrix>(new VectorMatrix(room, dimension, bytes));
  }
  return nullptr;
}

bool VectorMatrix::reuse(std::size_t rows, uint32_t dimension) {
  if (dimension != dimension_ || rows > capacity_) return false;
  count_ = dead_count_ = ordered_ = 0;
  groups_.clear();
  least_norm_ = greatest_norm_ = 0;
  return true;
}

VectorMatrix::VectorMatrix(std::size_t rows, uint32_t dimension, uint64_t charged)
    : dimension_(dimension), capacity_(rows), charged_(charged) {
  const bool with_halves = half_dots_available();
  const Layout layout(rows, dimension, with_halves);
  try {
    block_ = PageBlock(layout.bytes);
  } catch (...) {
    CacheBudget::give(charged_);
    throw;
  }
  auto* base = static_cast<char*>(block_.data());
  vectors_ = reinterpret_cast<float*>(base + layout.vectors);
  if (with_halves) {
    halves_ = reinterpret_cast<uint16_t*>(base + layout.halves);
    half_weights_ = reinterpret_cast<double*>(base + layout.half_weights);
  }
  norms_ = reinterpret_cast<float*>(base + layout.norms);
  rowids_ = reinterpret_cast<int64_t*>(base + layout.rowids);
  group_of_ = reinterpret_cast<uint32_t*>(base + layout.group_of);
  dead_ = reinterpret_cast<uint8_t*>(base + layout.dead);
}

VectorMatrix::~VectorMatrix() { CacheBudget::give(charged_); }

bool VectorMatrix::append(int64_t rowid, std::string_view scope, std::string_view scope_id, std::string_view kind,
                          const void* data) {
  return put(rowid, scope, scope_id, kind, data, true);
}

bool VectorMatrix::add(int64_t rowid, std::string_view scope, std::string_view scope_id, std::string_view kind,
                       const float* data) {
  return put(rowid, scope, scope_id, kind, data, false);
}

bool VectorMatrix::put(int64_t rowid, std::string_view scope, std::string_view scope_id, std::string_view kind,
                       const void* data, bool in_order) {
  if (count_ == capacity_) return false;  // more rows than counted, or no room left for added ones
  if (in_order) {
    if (ordered_ != count_) return false;  // rows read from the table come before any added one
    // Rows out of the index's order would break ties otherwise than SQL does.
    if (!groups_.empty()) {
      const Group& last = groups_.back();
      using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
      const auto order = Key(scope, scope_id, kind) <=> Key(last.scope, last.scope_id, last.kind);
      if (order < 0 || (order == 0 && rowid <= rowids_[count_ - 1])) return false;
    }
  }
  const auto index = static_cast<uint32_t>(count_);
  float* row = vectors_ + std::size_t{index} * dimension_;
  std::memcpy(row, data, 4ull * dimension_);
  // A component that is infinite or not a number makes the sum so as well.
  const float norm = cosine_sums(row, row, dimension_).a_norm;
  if (!(norm > 0.0f) || !std::isfinite(norm)) return false;
  if (halves_ != nullptr) {
    const int k = to_halves(row, dimension_, halves_ + std::size_t{index} * dimension_);
    half_weights_[index] = std::ldexp(1.0, -k) / std::sqrt(static_cast<double>(norm));
  }
  least_norm_ = index == 0 ? norm : std::min(least_norm_, norm);
  greatest_norm_ = std::max(greatest_norm_, norm);
  norms_[index] = norm;
  rowids_[index] = rowid;
  dead_[index] = 0;
  if (groups_.empty() || groups_.back().end != index || groups_.back().scope != scope ||
      groups_.back().scope_id != scope_id || groups_.back().kind != kind) {
    groups_.push_back(Group{std::string(scope), std::string(scope_id), std::string(kind), index, index});
  }
  groups_.back().end = index + 1;
  group_of_[index] = static_cast<uint32_t>(groups_.size() - 1);
  ++count_;
  if (in_order) ++ordered_;
  return true;
}

bool VectorMatrix::remove(int64_t rowid) {
  for (std::size_t r = 0; r < count_; ++r) {
    if (rowids_[r] == rowid && dead_[r] == 0) {
      dead_[r] = 1;
      ++dead_count_;
      return true;
    }
  }
  return false;
}

void VectorMatrix::assume_idle_cores(std::optional<std::size_t> idle) {
  g_assumed_idle.store(idle ? static_cast<int64_t>(*idle) : -1);
}

bool VectorMatrix::before(uint32_t a, uint32_t b) const {
  if (a < ordered_ && b < ordered_) return a < b;
  const uint32_t ga = group_of_[a], gb = group_of_[b];
  if (ga != gb) {
    const Group &x = groups_[ga], &y = groups_[gb];
    using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
    const auto order = Key(x.scope, x.scope_id, x.kind) <=> Key(y.scope, y.scope_id, y.kind);
    if (order != 0) return order < 0;
  }
  return rowids_[a] < rowids_[b];
}

std::vector<std::optional<std::vector<VectorMatrix::Hit>>> VectorMatrix::rank(const std::vector<Query>& queries,
                                                                             RankStats* stats) const {
  const std::size_t count = queries.size(), n = rows();
  uint64_t work = 0;
  for (const auto& q : queries) {
    for (const auto& [b, e] : q.ranges) work += static_cast<uint64_t>(e - b) * dimension_;
  }
  // Asked once: the count may cost a read of /sys on every call.
  static const std::size_t threads = std::clamp<std::size_t>(usable_cpus(), 1, kMaxThreads);
  std::size_t parts = std::clamp<std::size_t>(static_cast<std::size_t>(work / kPartWork), 1, kMaxParts);
  // Work too small to split for its own sake is split while cores sit idle:
  // one search then runs on the cores a matrix product would take, and a
  // busy machine (other searches, other programs) keeps it on one.
  if (parts < threads && work >= 2 * kIdlePartWork) {
    const std::size_t wanted = std::min<std::size_t>(threads, static_cast<std::size_t>(work / kIdlePartWork));
    if (wanted > parts) parts = std::min(wanted, parts + idle_cores());
  }
  const std::size_t chunk = (n + parts - 1) / std::max<std::size_t>(parts, 1);
  const std::size_t helpers = std::min(parts, threads) - 1;

  // Per part and query: the part's nearest rows, and whether a distance was
  // not a number.
  struct PartOut {
    std::vector<std::vector<Hit>> tops;
    std::vector<char> nan;
    RankStats stats;
    bool failed = false;
  };
  std::vector<PartOut> outs(parts);

  // Queries that take a first look through the halves: those that are to
  // keep few of many rows (a scan that keeps most rows gains nothing), with
  // norms for which half_margin holds.
  std::vector<char> first_look(count, 0);
  const double margin = half_margin(dimension_);
  std::vector<double> query_weight(count, 0);
  if (halves_ != nullptr && n > 0) {
    for (std::size_t q = 0; q < count; ++q) {
      const Query& query = queries[q];
      std::size_t eligible = 0;
      for (const auto& [b, e] : query.ranges) eligible += e - b;
      const double b_norm = query.norm;
      const bool normal = std::isfinite(b_norm) && b_norm >= 1e-30 && least_norm_ >= 1e-30 &&
                          static_cast<double>(least_norm_) * b_norm >= 1e-36 &&
                          static_cast<double>(greatest_norm_) * b_norm <= 1e37;
      first_look[q] = normal && query.limit > 0 && eligible >= 4 * static_cast<std::size_t>(query.limit) + 64;
      query_weight[q] = 1.0 / std::sqrt(b_norm);
    }
  }

  const std::function<void(std::size_t)> work_part = [&](std::size_t p) {
    PartOut& out = outs[p];
    try {
      out.tops.resize(count);
      out.nan.assign(count, 0);
      const std::size_t lo = std::min(n, p * chunk), hi = std::min(n, lo + chunk);
      std::vector<std::size_t> cursor(count);
      for (std::size_t q = 0; q < count; ++q) {
        const auto& r = queries[q].ranges;
        cursor[q] = static_cast<std::size_t>(
            std::partition_point(r.begin(), r.end(), [&](const auto& range) { return range.second <= lo; }) -
            r.begin());
      }
      auto cmp = [this](const Hit& a, const Hit& b) { return hit_less(a, b); };
      std::vector<std::priority_queue<Hit, std::vector<Hit>, decltype(cmp)>> heaps;
      heaps.reserve(count);
      for (std::size_t q = 0; q < count; ++q) heaps.emplace_back(cmp);
      float dots[kTileRows], distances[kTileRows];
      auto keep = [&](std::size_t q, float d, std::size_t r) {
        if (std::isnan(d)) {
          out.nan[q] = 1;
          return;
        }
        auto& heap = heaps[q];
        const Hit hit{d, static_cast<uint32_t>(r)};
        if (heap.size() < queries[q].limit) {
          heap.push(hit);
        } else if (hit_less(hit, heap.top())) {
          heap.pop();
          heap.push(hit);
        }
      };
      auto keep_exact = [&](std::size_t q, std::size_t begin, std::size_t end) {
        cosine_dots(row_data(begin), end - begin, queries[q].vector, dimension_, dots);
        cosine_distances(dots, norms_ + begin, queries[q].norm, end - begin, distances);
        out.stats.exact += end - begin;
        for (std::size_t r = begin; r < end; ++r) {
          if (dead_[r] == 0) keep(q, distances[r - begin], r);
        }
      };
      // A first look keeps the `limit` least approximate distances seen so
      // far and, as candidates, every row within twice the margin of the
      // greatest of them. That bound only falls as rows come, so a row
      // within it at the end was within it when it came. The exact
      // distances of at least `limit` rows are within the margin of that
      // bound's base, and every row as near as the limit-th exact distance
      // has an approximate one within twice the margin: the candidates hold
      // every row of the exact answer, ties included. The list is cut back
      // to the bound whenever it doubles; when a cut leaves more than half
      // (rows alike, whose approximate distances all lie within the margin
      // of each other), the halves rule nothing out: the candidates take
      // their exact sums there and then, and the rest of the part is read
      // exactly, so the step stays linear in the rows.
      struct Look {
        std::priority_queue<double> least;
        std::vector<std::pair<double, uint32_t>> candidates;
        std::size_t cut_at = 0;
        bool exact = false;
        double bound(double margin) const { return least.top() + 2 * margin; }
      };
      std::vector<Look> looks(count);
      for (std::size_t q = 0; q < count; ++q) looks[q].cut_at = 8 * static_cast<std::size_t>(queries[q].limit) + 1024;
      auto stop_looking = [&](std::size_t q) {
        Look& l = looks[q];
        l.exact = true;
        for (const auto& [a, r] : l.candidates) keep_exact(q, r, r + 1);
        l.candidates = {};
      };
      auto look = [&](std::size_t q, double a, std::size_t r) {
        Look& l = looks[q];
        if (l.least.size() < queries[q].limit) {
          l.least.push(a);
        } else if (a < l.least.top()) {
          l.least.pop();
          l.least.push(a);
        } else if (a > l.bound(margin)) {
          return;
        }
        l.candidates.emplace_back(a, static_cast<uint32_t>(r));
        if (l.candidates.size() < l.cut_at) return;
        const double bound = l.bound(margin);
        out.stats.candidate_steps += l.candidates.size();
        std::erase_if(l.candidates, [&](const auto& c) { return c.first > bound; });
        if (2 * l.candidates.size() > l.cut_at) stop_looking(q);
      };
      // Tile by tile: the tile's rows come from memory once and stay in the
      // cache while every query of the batch reads them.
      for (std::size_t tile = lo; tile < hi; tile += kTileRows) {
        const std::size_t tile_end = std::min(hi, tile + kTileRows);
        for (std::size_t q = 0; q < count; ++q) {
          if (queries[q].limit == 0) continue;  // wants nothing
          const auto& ranges = queries[q].ranges;
          std::size_t& c = cursor[q];
          while (c < ranges.size() && ranges[c].second <= tile) ++c;
          for (std::size_t k = c; k < ranges.size() && ranges[k].first < tile_end; ++k) {
            const std::size_t begin = std::max<std::size_t>(ranges[k].first, tile);
            const std::size_t end = std::min<std::size_t>(ranges[k].second, tile_end);
            if (first_look[q] && !looks[q].exact) {
              half_dots(half_data(begin), end - begin, queries[q].vector, dimension_, dots);
              for (std::size_t r = begin; r < end; ++r) {
                if (dead_[r] != 0) continue;
                look(q, 1.0 - static_cast<double>(dots[r - begin]) * half_weights_[r] * query_weight[q], r);
                if (looks[q].exact) {
                  if (r + 1 < end) keep_exact(q, r + 1, end);
                  break;
                }
              }
              continue;
            }
            keep_exact(q, begin, end);
          }
        }
      }
      // The candidates' exact distances, in row order.
      for (std::size_t q = 0; q < count; ++q) {
        Look& l = looks[q];
        if (!first_look[q] || l.exact || l.least.empty()) continue;
        const double bound = l.bound(margin);
        out.stats.candidate_steps += l.candidates.size();
        std::vector<uint32_t> rows;
        rows.reserve(l.candidates.size());
        for (const auto& [a, r] : l.candidates) {
          if (a <= bound) rows.push_back(r);
        }
        std::sort(rows.begin(), rows.end());
        for (const uint32_t r : rows) keep_exact(q, r, r + 1);
      }
      for (std::size_t q = 0; q < count; ++q) {
        auto& heap = heaps[q];
        auto& top = out.tops[q];
        top.reserve(heap.size());
        while (!heap.empty()) {
          top.push_back(heap.top());
          heap.pop();
        }
      }
    } catch (...) {
      out.failed = true;  // out of memory: the searches go to the database
    }
  };
  if (parts == 1) {
    work_part(0);  // no helper to wake
  } else {
    run_parts(parts, helpers, work_part);
  }

  if (stats != nullptr) {
    *stats = RankStats{};
    stats->parts = parts;
    for (const auto& out : outs) {
      stats->exact += out.stats.exact;
      stats->candidate_steps += out.stats.candidate_steps;
    }
  }
  std::vector<std::optional<std::vector<Hit>>> ranked(count);
  for (std::size_t q = 0; q < count; ++q) {
    std::vector<Hit> all;
    bool usable = true;
    for (const auto& out : outs) {
      if (out.failed || out.nan[q]) {
        usable = false;
        break;
      }
      all.insert(all.end(), out.tops[q].begin(), out.tops[q].end());
    }
    if (!usable) continue;
    std::sort(all.begin(), all.end(), [this](const Hit& a, const Hit& b) { return hit_less(a, b); });
    if (all.size() > queries[q].limit) all.resize(queries[q].limit);
    ranked[q] = std::move(all);
  }
  return ranked;
}

}  // namespace kavro::memory_service::providers::libsql
