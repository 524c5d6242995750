// Vector matrices of the memory store: the byte budget, building a matrix row by row, and ranking a batch of
// queries over it, split over the blocking pool when the batch is large.
#include "memory_service/providers/vector_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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

// Multiply-adds worth handing to another thread: below about a millisecond
// of work, waking a thread costs more than it saves. A single search of
// 10,000 rows of 1,536 components stays on one thread.
constexpr uint64_t kPartWork = 16ull << 20;
constexpr std::size_t kMaxParts = 64;
// Threads one ranking may keep busy, its own included. The blocking pool has
// at least four threads; what a ranking borrows it gives back within one part.
constexpr std::size_t kMaxThreads = 8;
// Rows read together by every query of a batch: 12 rows of 1,536 components
// are 72 KiB, which the core's own caches hold; a multiple of the three rows
// that cosine_dots sums side by side.
constexpr std::size_t kTileRows = 12;
// Blocks from this size on get pages of their own (see Block).
constexpr std::size_t kMappedBytes = 4u << 20;
constexpr std::size_t kHugePage = 2u << 20;

bool hit_less(const VectorMatrix::Hit& a, const VectorMatrix::Hit& b) {
  return a.distance < b.distance || (a.distance == b.distance && a.row < b.row);
}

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
  // Vector, norm and rowid per row, its halves and their weight where kept,
  // and room for the groups' texts.
  const uint64_t halves = half_dots_available() ? 2ull * dimension + 8 : 0;
  return static_cast<uint64_t>(rows) * (4ull * dimension + halves + 4 + 8 + 16) + 4096;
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
  norms_.clear();
  half_weights_.clear();
  rowids_.clear();
  groups_.clear();
  least_norm_ = greatest_norm_ = 0;
  return true;
}

void VectorMatrix::Block::allocate(std::size_t size) {
  if (size >= kMappedBytes) {
    // Mapped with a huge page's worth to spare, then cut to a block that
    // starts on a huge page boundary: a search streams the whole block, and
    // on 2 MiB pages the TLB covers it (the system only backs aligned
    // 2 MiB stretches with huge pages). Only advice: without huge pages the
    // block still works.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t length = (size + page - 1) / page * page;
    const std::size_t mapped_length = length + kHugePage;
    void* p = ::mmap(nullptr, mapped_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    if (const std::size_t tail = start + mapped_length - (aligned + length); tail > 0) {
      ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    }
    (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    data = reinterpret_cast<void*>(aligned);
    bytes = length;
    mapped = true;
  } else if (size > 0) {
    // Small blocks come from malloc: a mapping each would run into the
    // process's limit on mappings with many small tenants.
    data = std::malloc(size);
    if (data == nullptr) throw std::bad_alloc();
    bytes = size;
  }
}

VectorMatrix::Block::~Block() {
  if (data == nullptr) return;
  if (mapped) {
    ::munmap(data, bytes);
  } else {
    std::free(data);
  }
}

VectorMatrix::VectorMatrix(std::size_t rows, uint32_t dimension, uint64_t charged)
    : dimension_(dimension), capacity_(rows), charged_(charged) {
  try {
    vectors_.allocate(rows * dimension * sizeof(float));
    if (half_dots_available()) {
      halves_.allocate(rows * dimension * sizeof(uint16_t));
      half_weights_.reserve(rows);
    }
    norms_.reserve(rows);
    rowids_.reserve(rows);
  } catch (...) {
    CacheBudget::give(charged_);
    throw;
  }
}

VectorMatrix::~VectorMatrix() { CacheBudget::give(charged_); }

bool VectorMatrix::append(int64_t rowid, std::string_view scope, std::string_view scope_id, std::string_view kind,
                          const void* data) {
  if (rowids_.size() == capacity_) return false;  // more rows than counted
  // Rows out of the index's order would break ties otherwise than SQL does.
  if (!groups_.empty()) {
    const Group& last = groups_.back();
    using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
    const auto order = Key(scope, scope_id, kind) <=> Key(last.scope, last.scope_id, last.kind);
    if (order < 0 || (order == 0 && rowid <= rowids_.back())) return false;
  }
  float* row = static_cast<float*>(vectors_.data) + rowids_.size() * dimension_;
  std::memcpy(row, data, 4ull * dimension_);
  // A component that is infinite or not a number makes the sum so as well.
  const float norm = cosine_sums(row, row, dimension_).a_norm;
  if (!(norm > 0.0f) || !std::isfinite(norm)) return false;
  const auto index = static_cast<uint32_t>(rowids_.size());
  if (halves_.data != nullptr) {
    const int k = to_halves(row, dimension_, static_cast<uint16_t*>(halves_.data) + std::size_t{index} * dimension_);
    half_weights_.push_back(std::ldexp(1.0, -k) / std::sqrt(static_cast<double>(norm)));
  }
  least_norm_ = index == 0 ? norm : std::min(least_norm_, norm);
  greatest_norm_ = std::max(greatest_norm_, norm);
  norms_.push_back(norm);
  rowids_.push_back(rowid);
  if (groups_.empty() || groups_.back().scope != scope || groups_.back().scope_id != scope_id ||
      groups_.back().kind != kind) {
    groups_.push_back(Group{std::string(scope), std::string(scope_id), std::string(kind), index, index});
  }
  groups_.back().end = index + 1;
  return true;
}

std::vector<std::optional<std::vector<VectorMatrix::Hit>>> VectorMatrix::rank(const std::vector<Query>& queries) const {
  const std::size_t count = queries.size(), n = rows();
  uint64_t work = 0;
  for (const auto& q : queries) {
    for (const auto& [b, e] : q.ranges) work += static_cast<uint64_t>(e - b) * dimension_;
  }
  const std::size_t parts = std::clamp<std::size_t>(static_cast<std::size_t>(work / kPartWork), 1, kMaxParts);
  const std::size_t chunk = (n + parts - 1) / std::max<std::size_t>(parts, 1);
  // Asked once: the count may cost a read of /sys on every call.
  static const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
  const std::size_t helpers = std::min(parts, threads) - 1;

  // Per part and query: the part's nearest rows, and whether a distance was
  // not a number.
  struct PartOut {
    std::vector<std::vector<Hit>> tops;
    std::vector<char> nan;
    bool failed = false;
  };
  std::vector<PartOut> outs(parts);

  // Queries that take a first look through the halves: those that are to
  // keep few of many rows (a scan that keeps most rows gains nothing), with
  // norms for which half_margin holds.
  std::vector<char> first_look(count, 0);
  const double margin = half_margin(dimension_);
  std::vector<double> query_weight(count, 0);
  if (halves_.data != nullptr && n > 0) {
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
      auto cmp = [](const Hit& a, const Hit& b) { return hit_less(a, b); };
      std::vector<std::priority_queue<Hit, std::vector<Hit>, decltype(cmp)>> heaps;
      heaps.reserve(count);
      for (std::size_t q = 0; q < count; ++q) heaps.emplace_back(cmp);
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
      // A first look keeps the `limit` least approximate distances seen so
      // far and, as candidates, every row within twice the margin of the
      // greatest of them. That bound only falls as rows come, so a row
      // within it at the end was within it when it came. The exact
      // distances of at least `limit` rows are within the margin of that
      // bound's base, and every row as near as the limit-th exact distance
      // has an approximate one within twice the margin: the candidates hold
      // every row of the exact answer, ties included.
      struct Look {
        std::priority_queue<double> least;
        std::vector<std::pair<double, uint32_t>> candidates;
        double bound(double margin) const { return least.top() + 2 * margin; }
      };
      std::vector<Look> looks(count);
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
        if (l.candidates.size() >= 8 * static_cast<std::size_t>(queries[q].limit) + 1024) {
          const double bound = l.bound(margin);
          std::erase_if(l.candidates, [&](const auto& c) { return c.first > bound; });
        }
      };
      float dots[kTileRows], distances[kTileRows];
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
            if (first_look[q]) {
              half_dots(half_data(begin), end - begin, queries[q].vector, dimension_, dots);
              for (std::size_t r = begin; r < end; ++r) {
                look(q, 1.0 - static_cast<double>(dots[r - begin]) * half_weights_[r] * query_weight[q], r);
              }
              continue;
            }
            cosine_dots(row_data(begin), end - begin, queries[q].vector, dimension_, dots);
            cosine_distances(dots, norms_.data() + begin, queries[q].norm, end - begin, distances);
            for (std::size_t r = begin; r < end; ++r) keep(q, distances[r - begin], r);
          }
        }
      }
      // The candidates' exact distances, in row order.
      for (std::size_t q = 0; q < count; ++q) {
        if (!first_look[q]) continue;
        Look& l = looks[q];
        if (l.least.empty()) continue;
        const double bound = l.bound(margin);
        std::vector<uint32_t> rows;
        rows.reserve(l.candidates.size());
        for (const auto& [a, r] : l.candidates) {
          if (a <= bound) rows.push_back(r);
        }
        std::sort(rows.begin(), rows.end());
        for (const uint32_t r : rows) {
          cosine_dots(row_data(r), 1, queries[q].vector, dimension_, dots);
          cosine_distances(dots, norms_.data() + r, queries[q].norm, 1, distances);
          keep(q, distances[0], r);
        }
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
    std::sort(all.begin(), all.end(), hit_less);
    if (all.size() > queries[q].limit) all.resize(queries[q].limit);
    ranked[q] = std::move(all);
  }
  return ranked;
}

}  // namespace kavro::memory_service::providers::libsql
