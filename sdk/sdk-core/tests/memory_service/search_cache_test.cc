// The store's searches in memory against the same searches in SQL on one
// database file, while the file changes under them: another connection's
// commits under either journal mode (for the searched tenant or another),
// the store's own saves and forgets, a file cut short, tenants that do not
// fit the bound together, near-duplicate rows and a search split over idle
// cores. Every answer is compared with the SQL store's, records, distances
// (to the bit) and order; the store's counters show which path answered.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "memory_service/memory_test_support.h"
#include "memory_service/providers/cosine.h"
#include "memory_service/providers/libsql.h"
#include "memory_service/providers/vector_cache.h"

namespace kavro::memory_service {
namespace {

using providers::libsql::LibSqlMemoryProvider;
using providers::libsql::VectorMatrix;
using Answer = std::vector<std::tuple<std::string, uint32_t, float>>;

constexpr uint32_t kDim = 64;

std::vector<float> random_vector(std::mt19937& gen, uint32_t dim = kDim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (auto& x : v) x = normal(gen);
  return v;
}

// Another program's connection to the database file.
class Outside {
 public:
  Outside(const fs::path& path, bool wal) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    // No checkpoint by this connection: its commits stay in the -wal file.
    if (wal) exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
  }
  ~Outside() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
    sqlite3_free(error);
  }
  // One statement with a vector bound to ?1 (a blob).
  void with_vector(const std::string& sql, const std::vector<float>& v) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    sqlite3_bind_blob(st, 1, v.data(), static_cast<int>(4 * v.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }
  void insert(const std::string& id, const std::string& tenant, const std::string& scope_id, const std::string& kind,
              const std::vector<float>& v) {
    with_vector(fmt::format("INSERT INTO memory_items (id, tenant_id, deployment_id, scope, scope_id, kind, content, "
                            "metadata, embedding_model, embedding_dim, created_at, updated_at, embedding) VALUES "
                            "('{}', '{}', 'd', 'user', '{}', '{}', 'c', '{{}}', 'm', {}, 'x', 'x', ?1)",
                            id, tenant, scope_id, kind, v.size()),
                v);
  }
  // Many rows in one transaction: ids "{prefix}{i}", scope ids u and v,
  // kinds j and k, every seventh a copy of the first (equal distances).
  void fill(const std::string& prefix, const std::string& tenant, int rows, std::mt19937& gen) {
    exec("BEGIN");
    const std::vector<float> shared = random_vector(gen);
    for (int i = 0; i < rows; ++i) {
      insert(fmt::format("{}{}", prefix, i), tenant, i % 3 == 0 ? "v" : "u", i % 2 ? "k" : "j",
             i % 7 == 0 ? shared : random_vector(gen));
    }
    exec("COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
};

std::shared_ptr<LibSqlMemoryProvider> open_store(const fs::path& path, uint64_t cache_bytes,
                                                 uint32_t dim = kDim) {
  auto s = run(LibSqlMemoryProvider::create(path.string(), dim, cache_bytes));
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

VectorSearchRequest search_of(const std::string& tenant, std::vector<float> v, uint32_t limit = 12) {
  auto q = query(tenant, std::move(v), limit);
  q.scope_filters = {{MemoryScope::User, "u"}, {MemoryScope::User, "v"}};
  return q;
}

Answer answer(LibSqlMemoryProvider& store, const VectorSearchRequest& request) {
  auto hits = run(store.search_memory(request));
  if (!hits) throw std::runtime_error(hits.error().to_string());
  Answer out;
  for (const auto& h : *hits) out.emplace_back(h.record.id, std::bit_cast<uint32_t>(h.distance), h.score);
  return out;
}

// The same searches on a store that ranks in memory and one that runs SQL.
struct Pair {
  fs::path path;
  std::shared_ptr<LibSqlMemoryProvider> memory, sql;
  explicit Pair(uint64_t cache_bytes = 1ull << 30)
      : path(temp_dir() / "m.db"), memory(open_store(path, cache_bytes)), sql(open_store(path, 0)) {}
  Answer same(const VectorSearchRequest& request) {
    const Answer in_memory = answer(*memory, request);
    EXPECT_EQ(in_memory, answer(*sql, request));
    return in_memory;
  }
};

// The store's counters that a test names (the others are not checked).
struct Counts {
  std::optional<uint64_t> loads, in_memory, in_sql, evictions, folded;
};
void expect_counts(const LibSqlMemoryProvider& store, const Counts& want) {
  const auto got = store.search_stats();
  const std::tuple<const char*, std::optional<uint64_t>, uint64_t> counts[] = {
      {"loads", want.loads, got.loads},         {"in_memory", want.in_memory, got.in_memory},
      {"in_sql", want.in_sql, got.in_sql},      {"evictions", want.evictions, got.evictions},
      {"folded", want.folded, got.folded},
  };
  for (const auto& [name, expected, actual] : counts) {
    if (expected) {
      EXPECT_EQ(actual, *expected) << name;
    }
  }
}

TEST(SearchCacheTest, CommitsOfAnotherProgramUnderEitherJournal) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "WAL" : "rollback journal");
    Pair stores;
    Outside outside(stores.path, wal);
    std::mt19937 gen(wal ? 2 : 1);
    outside.fill("t", "t", 300, gen);
    outside.fill("o", "o", 300, gen);
    const auto q = search_of("t", random_vector(gen));
    stores.same(q);
    stores.same(q);
    expect_counts(*stores.memory, {.loads = 1, .in_memory = 2, .in_sql = 0});

    // Commits that add pages, for another tenant: the matrix still serves.
    outside.fill("o2-", "o", 100, gen);
    stores.same(q);
    expect_counts(*stores.memory, {.loads = 1, .in_sql = 0});

    // A row of the searched tenant: seen at once (in SQL), then read again
    // by the next search, another tenant's commit between them or not.
    outside.insert("near", "t", "u", "j", q.query_embedding);
    EXPECT_EQ(std::get<0>(stores.same(q).at(0)), "near");
    outside.fill("o3-", "o", 5, gen);
    EXPECT_EQ(std::get<0>(stores.same(q).at(0)), "near");
    expect_counts(*stores.memory, {.loads = 2, .in_sql = 1});

    // The file cut short under the store: no search answers from memory.
    const auto size = fs::file_size(stores.path);
    fs::resize_file(stores.path, size / 2);
    const uint64_t before = stores.memory->search_stats().in_memory;
    for (int i = 0; i < 3; ++i) (void)run(stores.memory->search_memory(q));
    EXPECT_EQ(stores.memory->search_stats().in_memory, before);
  }
}

// Writes of the store itself are taken into the matrix (saves beside equal
// vectors, in groups before others, revived and moved rows, forgets by id
// and by scope), and answers stay those of SQL without the rows read again.
TEST(SearchCacheTest, TheStoresOwnWritesAreFoldedIn) {
  Pair stores;
  std::mt19937 gen(5);
  {
    Outside outside(stores.path, false);
    outside.fill("r", "t", 200, gen);
  }
  const auto q = search_of("t", random_vector(gen), 40);
  stores.same(q);
  auto save = [&](const std::string& id, std::vector<float> v, const std::string& scope_id, const std::string& kind) {
    auto r = item(id, "t", std::move(v), "saved", MemoryScope::User, scope_id);
    r.record.kind = kind;
    ASSERT_TRUE(run(stores.memory->upsert_memory(r)));
  };
  auto forget = [&](DeleteMemoryRequest request) -> uint64_t {
    auto n = run(stores.memory->delete_memory(std::move(request)));
    return n ? *n : UINT64_MAX;
  };
  save("new-near", q.query_embedding, "u", "a");  // a group before every other
  save("tie", q.query_embedding, "v", "k");       // the same distance, later in the index
  EXPECT_EQ(std::get<0>(stores.same(q).at(0)), "new-near");
  save("r3", random_vector(gen), "v", "zz");  // moved to another group
  save("r10", q.query_embedding, "u", "k");   // a new vector and kind
  stores.same(q);
  EXPECT_EQ(forget({"t", "d", "new-near", std::nullopt, std::nullopt}), 1u);
  EXPECT_GT(forget({"t", "d", std::nullopt, MemoryScopeFilter{MemoryScope::User, "v"}, std::nullopt}), 60u);
  stores.same(q);
  save("new-near", random_vector(gen), "v", "j");  // revived
  EXPECT_EQ(forget({"t", "d", "no-such-id", std::nullopt, std::nullopt}), 0u);
  stores.same(q);
  expect_counts(*stores.memory, {.loads = 1, .in_sql = 0, .folded = 7});

  // Another program replaces one of the tenant's rows by another tenant's
  // under the same rowid: REPLACE deletes the row without a delete trigger.
  // The search finds the winner no longer the tenant's and answers from SQL,
  // never with the other tenant's row.
  save("last", q.query_embedding, "u", "j");
  EXPECT_EQ(std::get<0>(stores.same(q).at(0)), "last");
  {
    Outside outside(stores.path, false);
    outside.with_vector("REPLACE INTO memory_items (rowid, id, tenant_id, deployment_id, scope, scope_id, kind, "
                        "content, metadata, embedding_model, embedding_dim, created_at, updated_at, embedding) VALUES "
                        "((SELECT rowid FROM memory_items WHERE id = 'last'), 'theirs', 'x', 'd', 'user', 'u', 'j', "
                        "'c', '{}', 'm', 64, 'x', 'x', ?1)",
                        q.query_embedding);
  }
  for (int i = 0; i < 2; ++i) {
    for (const auto& [id, distance, score] : stores.same(q)) EXPECT_TRUE(id != "last" && id != "theirs") << id;
  }
}

// The bytes of a store's matrices are bounded; two tenants that do not fit
// together do not evict each other at every search, a tenant that can never
// fit evicts nothing, and the one asked for most keeps its matrix.
TEST(SearchCacheTest, TenantsThatDoNotFitTogether) {
  const uint64_t one = VectorMatrix::charge(400 + 400 / 8 + 16, kDim);
  Pair stores(one + one / 2);
  std::mt19937 gen(9);
  {
    Outside outside(stores.path, false);
    outside.fill("a", "a", 400, gen);
    outside.fill("b", "b", 400, gen);
    outside.fill("c", "c", 1200, gen);
  }
  const auto qa = search_of("a", random_vector(gen)), qb = search_of("b", random_vector(gen));
  for (int i = 0; i < 10; ++i) {
    stores.same(qa);
    stores.same(qb);
  }
  expect_counts(*stores.memory, {.loads = 1, .in_memory = 10, .in_sql = 10, .evictions = 0});
  // Asked for more, b takes the room; a asked for again does not take it back.
  for (int i = 0; i < 12; ++i) stores.same(qb);
  stores.same(qa);
  expect_counts(*stores.memory, {.loads = 2, .evictions = 1});
  // c never fits: it runs in SQL and evicts nothing, however often asked.
  for (int i = 0; i < 30; ++i) stores.same(search_of("c", random_vector(gen)));
  const auto stats = stores.memory->search_stats();
  EXPECT_EQ(stats.evictions, 1u);
  EXPECT_EQ(stats.held, 1u);
  stores.same(qb);
  expect_counts(*stores.memory, {.in_memory = stats.in_memory + 1});
}

// The store keeps state only for the tenants it searches lately: writes and
// forgets that change nothing leave none behind.
TEST(SearchCacheTest, StateIsKeptOnlyForTenantsInUse) {
  auto store = open_store(temp_dir() / "m.db", 1ull << 30, 2);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(run(store->delete_memory({fmt::format("t{}", i), "d", "x", std::nullopt, std::nullopt})));
  }
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(run(store->upsert_memory(item(fmt::format("s{}", i), "s", {1, 0}))));
  EXPECT_EQ(store->search_stats().tracked, 0u);
  for (int i = 0; i < 2000; ++i) (void)run(store->search_memory(query(fmt::format("e{}", i), {1, 0})));
  EXPECT_LE(store->search_stats().tracked, 300u);
}

std::vector<VectorMatrix::Hit> every_row(const std::vector<float>& all, uint32_t dim, const VectorMatrix::Query& q) {
  std::vector<VectorMatrix::Hit> hits;
  for (const auto& [b, e] : q.ranges) {
    for (uint32_t r = b; r < e; ++r) {
      hits.push_back({providers::libsql::cosine_distance(
                          providers::libsql::cosine_sums(all.data() + std::size_t{r} * dim, q.vector, dim), q.norm),
                      r});
    }
  }
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.row < b.row);
  });
  hits.resize(std::min<std::size_t>(hits.size(), q.limit));
  return hits;
}

void expect_hits(const std::vector<VectorMatrix::Hit>& got, const std::vector<VectorMatrix::Hit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].row, want[i].row) << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance), std::bit_cast<uint32_t>(want[i].distance)) << i;
  }
}

struct Matrix {
  std::unique_ptr<VectorMatrix> matrix;
  std::vector<float> all;
};

// `rows` rows of 1536 components: with `alike`, copies of one vector and
// copies nudged by a few ulps, whose approximate distances all lie within
// the half-precision margin of each other; otherwise random.
Matrix make_matrix(std::size_t rows, bool alike, uint32_t seed) {
  constexpr uint32_t n = 1536;
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  const std::vector<float> base = random_vector(gen, n);
  Matrix m{VectorMatrix::reserve(rows, n, 1ull << 31), std::vector<float>(rows * n)};
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = m.all.data() + r * n;
    for (uint32_t i = 0; i < n; ++i) {
      row[i] = !alike ? normal(gen) : r % 2 ? base[i] : base[i] * (1.0f + 1e-6f * normal(gen));
    }
    EXPECT_TRUE(m.matrix->append(static_cast<int64_t>(r + 1), "user", "u", "k", row));
  }
  return m;
}

// Rows alike leave the half-precision first look nothing to rule out: its
// candidates stop being cut back and the rest is read exactly, so the work
// stays linear in the rows (it grew with their square), with the same answer.
TEST(SearchCacheTest, RowsAlikeKeepTheFirstLookLinear) {
  if (!providers::libsql::half_dots_available()) GTEST_SKIP() << "no half precision on this CPU";
  VectorMatrix::assume_idle_cores(0);
  constexpr std::size_t kRows = 12000;
  for (const bool alike : {true, false}) {
    Matrix m = make_matrix(kRows, alike, 31);
    std::mt19937 gen(32);
    for (const uint32_t limit : {10u, 100u}) {
      std::vector<float> v = alike ? std::vector<float>(m.all.begin(), m.all.begin() + 1536) : random_vector(gen, 1536);
      VectorMatrix::Query q{v.data(), providers::libsql::cosine_sums(v.data(), v.data(), 1536).a_norm,
                            {{0u, static_cast<uint32_t>(kRows)}}, limit};
      VectorMatrix::RankStats stats;
      auto ranked = m.matrix->rank({q}, &stats);
      ASSERT_TRUE(ranked[0]);
      expect_hits(*ranked[0], every_row(m.all, 1536, q));
      EXPECT_LE(stats.candidate_steps, 2 * kRows) << alike << " " << limit;
      EXPECT_LE(stats.exact, kRows + 1) << alike << " " << limit;
      if (!alike) {
        EXPECT_LT(stats.exact, kRows / 4);  // the first look still rules most rows out
      }
    }
  }
  VectorMatrix::assume_idle_cores(std::nullopt);
}

// One search is split over the cores that sit idle, with the answer of one
// thread, and kept on one when none does.
TEST(SearchCacheTest, ASearchIsSplitOverIdleCores) {
  Matrix m = make_matrix(10000, false, 41);
  std::mt19937 gen(42);
  std::vector<float> v = random_vector(gen, 1536);
  const VectorMatrix::Query q{v.data(), providers::libsql::cosine_sums(v.data(), v.data(), 1536).a_norm,
                              {{0u, 4000u}, {4100u, 10000u}}, 10};
  const auto want = every_row(m.all, 1536, q);
  for (const std::size_t idle : {0u, 3u, 7u}) {
    VectorMatrix::assume_idle_cores(idle);
    VectorMatrix::RankStats stats;
    auto ranked = m.matrix->rank({q}, &stats);
    ASSERT_TRUE(ranked[0]);
    expect_hits(*ranked[0], want);
    if (idle == 0) {
      EXPECT_EQ(stats.parts, 1u);
    } else if (::sysconf(_SC_NPROCESSORS_ONLN) > 1) {
      EXPECT_GT(stats.parts, 1u) << idle;
      EXPECT_LE(stats.parts, idle + 1);
    }
  }
  VectorMatrix::assume_idle_cores(std::nullopt);
}

}  // namespace
}  // namespace kavro::memory_service
