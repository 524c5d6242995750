// The memory service below Python: configuration parsing, the vector SQL
// functions and the store on a private in-memory database, and the runtime's
// failure policy with an embedder whose vectors the test chooses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <bit>
#include <cmath>
#include <limits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "memory_service/config.h"
#include "memory_service/memory_service.h"
#include "memory_service/providers/cosine.h"
#include "memory_service/providers/libsql.h"
#include "memory_service/providers/vector_cache.h"
#include "memory_service/providers/vector_sql.h"
#include "runtime/runtime.h"
#include "support/forked_child.h"
#include "support/log_recorder.h"
#include "memory_service/memory_test_support.h"

namespace kavro::memory_service {
namespace {

namespace fs = std::filesystem;
using config::MemoryFailurePolicy;
using config::MemoryProviderKind;
using config::MemoryRuntimeConfig;
using providers::libsql::LibSqlMemoryProvider;
using test_support::LogScope;
using test_support::ScopedEnv;

// --- configuration --------------------------------------------------------------------------

ScopedEnv memory_env(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  ScopedEnv env;
  // Every variable is unset first, so that a value the process inherited cannot leak into a test.
  // The caller's pairs are applied afterwards and so win over the clearing; a pair holding nullopt
  // leaves its variable unset.
  for (const char* name : {"KAVRO_MEMORY_ENABLED", "KAVRO_MEMORY_PROVIDER", "KAVRO_MEMORY_DB_PATH",
                           "KAVRO_MEMORY_SEARCH_TOP_K", "KAVRO_MEMORY_MIN_SCORE", "KAVRO_MEMORY_FAILURE_POLICY",
                           "KAVRO_MEMORY_SEARCH_CACHE_MB"}) {
    env.set(name, std::nullopt);
  }
  for (const auto& [k, v] : vars) env.set(k, v);
  return env;
}

TEST(MemoryConfigTest, DefaultsWithNothingSet) {
  auto env = memory_env({});
  auto c = MemoryRuntimeConfig::from_env();
  // ASSERT rather than EXPECT, since the lines below dereference the result and a failed parse has
  // no configuration to look at.
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->enabled);
  EXPECT_EQ(c->provider, MemoryProviderKind::LibSql);
  EXPECT_EQ(c->db_path, ".kavro/memory.db");
  EXPECT_EQ(c->search_top_k, 5u);
  EXPECT_FALSE(c->min_score);
  EXPECT_EQ(c->failure_policy, MemoryFailurePolicy::BestEffort);
  EXPECT_EQ(c->search_cache_mib, 1024u);
}

TEST(MemoryConfigTest, ValuesAreReadStrictly) {
  // One variable set to one text, with the others cleared, and the check to run on the
  // configuration that results.
  struct Case {
    const char* var;
    const char* value;
    std::function<void(const MemoryRuntimeConfig&)> check;
  };
  // The rows pin down the reading rules: names match whatever their case, white space around a
  // number or name is dropped, and a blank provider or score means the default. The database path
  // is the exception and keeps its spaces. 4294967295 is the largest 32-bit unsigned value, so it
  // must still fit. A score of "0" is a set threshold of 0.0, not an absent one, and "0.1" must
  // give exactly the float 0.1f.
  const std::vector<Case> cases = {
      {"KAVRO_MEMORY_ENABLED", " Yes ", [](auto& c) { EXPECT_TRUE(c.enabled); }},
      {"KAVRO_MEMORY_PROVIDER", "   ", [](auto& c) { EXPECT_EQ(c.provider, MemoryProviderKind::LibSql); }},
      {"KAVRO_MEMORY_PROVIDER", "None", [](auto& c) { EXPECT_EQ(c.provider, MemoryProviderKind::Disabled); }},
      {"KAVRO_MEMORY_DB_PATH", " spaced path ", [](auto& c) { EXPECT_EQ(c.db_path, " spaced path "); }},
      {"KAVRO_MEMORY_SEARCH_TOP_K", "+7", [](auto& c) { EXPECT_EQ(c.search_top_k, 7u); }},
      {"KAVRO_MEMORY_SEARCH_TOP_K", " 4294967295 ", [](auto& c) { EXPECT_EQ(c.search_top_k, 4294967295u); }},
      {"KAVRO_MEMORY_MIN_SCORE", "  ", [](auto& c) { EXPECT_FALSE(c.min_score); }},
      {"KAVRO_MEMORY_MIN_SCORE", "0", [](auto& c) { EXPECT_EQ(c.min_score, 0.0f); }},
      {"KAVRO_MEMORY_MIN_SCORE", "1", [](auto& c) { EXPECT_EQ(c.min_score, 1.0f); }},
      {"KAVRO_MEMORY_MIN_SCORE", " .5e0 ", [](auto& c) { EXPECT_EQ(c.min_score, 0.5f); }},
      {"KAVRO_MEMORY_MIN_SCORE", "0.1", [](auto& c) { EXPECT_EQ(c.min_score, 0.1f); }},
      {"KAVRO_MEMORY_FAILURE_POLICY", "Require-Memory-Or-Fail",
       [](auto& c) { EXPECT_EQ(c.failure_policy, MemoryFailurePolicy::RequireMemoryOrFail); }},
      {"KAVRO_MEMORY_FAILURE_POLICY", "best-effort",
       [](auto& c) { EXPECT_EQ(c.failure_policy, MemoryFailurePolicy::BestEffort); }},
      {"KAVRO_MEMORY_SEARCH_CACHE_MB", "0", [](auto& c) { EXPECT_EQ(c.search_cache_mib, 0u); }},
      {"KAVRO_MEMORY_SEARCH_CACHE_MB", " 64 ", [](auto& c) { EXPECT_EQ(c.search_cache_mib, 64u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    auto env = memory_env({{c.var, c.value}});
    auto config = MemoryRuntimeConfig::from_env();
    ASSERT_TRUE(config) << config.error().to_string();
    c.check(*config);
  }
  // Turning the provider off turns memory off.
  auto env = memory_env({{"KAVRO_MEMORY_ENABLED", "1"}, {"KAVRO_MEMORY_PROVIDER", "OFF"}});
  // A provider of "OFF" wins over the explicit "1", so code that tests `enabled` need not look at
  // the provider too.
  EXPECT_FALSE(MemoryRuntimeConfig::from_env()->enabled);
}

TEST(MemoryConfigTest, ErrorsCarryTheVariableName) {
  // Each entry holds the variables to set and the name the error's detail must carry. The first
  // sets two bad values at once and expects the enabled flag to be named, which fixes the order in
  // which they are reported. The last shows that an empty database path is refused once memory is
  // turned on.
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
      {{{"KAVRO_MEMORY_ENABLED", "x"}, {"KAVRO_MEMORY_PROVIDER", "x"}}, "KAVRO_MEMORY_ENABLED"},
      {{{"KAVRO_MEMORY_PROVIDER", "x"}}, "KAVRO_MEMORY_PROVIDER"},
      {{{"KAVRO_MEMORY_SEARCH_TOP_K", "99999999999x"}}, "KAVRO_MEMORY_SEARCH_TOP_K"},
      {{{"KAVRO_MEMORY_MIN_SCORE", "1e"}}, "KAVRO_MEMORY_MIN_SCORE"},
      {{{"KAVRO_MEMORY_FAILURE_POLICY", "x"}}, "KAVRO_MEMORY_FAILURE_POLICY"},
      {{{"KAVRO_MEMORY_SEARCH_CACHE_MB", "1GiB"}}, "KAVRO_MEMORY_SEARCH_CACHE_MB"},
      {{{"KAVRO_MEMORY_ENABLED", "on"}, {"KAVRO_MEMORY_DB_PATH", ""}}, "KAVRO_MEMORY_DB_PATH"},
  };
  for (const auto& [vars, key] : cases) {
    SCOPED_TRACE(key);
    auto env = memory_env({});
    // The pairs are set one by one because memory_env takes an initializer list, which cannot be
    // made from a vector at run time.
    for (const auto& [k, v] : vars) env.set(k, v);
    auto c = MemoryRuntimeConfig::from_env();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), SdkError::Kind::InvalidConfiguration);
    EXPECT_EQ(c.error().detail(), key);
  }
  // Digits are read from the left, so an overflow before a bad character is reported as such.
  auto env = memory_env({{"KAVRO_MEMORY_SEARCH_TOP_K", "99999999999x"}});
  // The tenth 9 makes 9999999999, already more than 4294967295, so the overflow is met before the
  // x is reached.
  EXPECT_EQ(MemoryRuntimeConfig::from_env().error().to_string(),
            "Invalid configuration: invalid unsigned integer value: number too large to fit in target type");
}

TEST(MemoryConfigTest, EnsureParentDir) {
  const fs::path dir = temp_dir();
  const auto before = fs::current_path();
  // "bare.db" and the other relative paths are resolved against the working directory, so the test
  // moves into an empty one where anything created by mistake will show.
  fs::current_path(dir);
  EXPECT_TRUE(config::ensure_parent_dir(":memory:"));
  EXPECT_TRUE(config::ensure_parent_dir("bare.db"));
  // Neither the in-memory name nor a bare file name has a parent to create, so both calls succeed
  // without touching the disk.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(config::ensure_parent_dir("a/b/c.db"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  // Just the directories are made here; creating the database file is left to the store.
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "c.db"));
  // A regular file stands where a directory is needed, so creating "file/sub" fails whatever
  // rights the user running the test has.
  std::ofstream(dir / "file") << "x";
  auto r = config::ensure_parent_dir("file/sub/m.db");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "Invalid configuration: create memory database parent directory: "));
  EXPECT_EQ(r.error().detail(), "KAVRO_MEMORY_DB_PATH");
  // The working directory belongs to the whole process, so it is put back for the tests that run
  // after this one.
  fs::current_path(before);
}

// The database holds every tenant's memories: what the store creates is
// private, what exists keeps its mode, and a path with a NUL (which a system
// call would cut short) creates nothing.
TEST(MemoryConfigTest, CreatedDirectoriesAndDatabaseFilesArePrivate) {
  const fs::path dir = temp_dir();
  // Masking with perms::all keeps the nine read, write and execute bits, so the result can be
  // compared with an octal mode such as 0755.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
  fs::create_directory(dir / "shared");
  // The mode is set explicitly to 0755, because the one create_directory gives depends on the
  // process's umask.
  fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  // Two levels are missing below "shared", so the test sees that an intermediate directory is made
  // private as well as the last one.
  const fs::path db = dir / "shared" / "mine" / "deeper" / "m.db";
  ASSERT_TRUE(config::ensure_parent_dir(db.string()));
  EXPECT_EQ(mode(dir / "shared"), 0755u);
  EXPECT_EQ(mode(dir / "shared" / "mine"), 0700u);
  EXPECT_EQ(mode(dir / "shared" / "mine" / "deeper"), 0700u);
  ASSERT_TRUE(run(LibSqlMemoryProvider::create(db.string(), 2)));
  EXPECT_EQ(mode(db), 0600u);

  const fs::path existing = dir / "existing.db";
  // SQLite takes a file of zero bytes for an empty database, so the store can open this one and
  // fill it. Its mode, 0640, is unlike the 0600 of a file the store creates, so a reset would be
  // noticed.
  std::ofstream(existing).close();
  fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(run(LibSqlMemoryProvider::create(existing.string(), 2)));
  EXPECT_EQ(mode(existing), 0640u);

  // The length is passed explicitly because a string built from the bare literal would end at its
  // first byte, the NUL. The six bytes are the NUL and "/../x"; a system call would see just the
  // part before them, ending in "cut.db".
  const std::string cut = (dir / "cut.db").string() + std::string("\0/../x", 6);
  auto nul = run(LibSqlMemoryProvider::create(cut, 2));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().to_string(), "State management error: build libSQL memory database: the path contains a NUL byte");
  auto parent = config::ensure_parent_dir((dir / "cutdir").string() + std::string("\0/sub/m.db", 10));
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().to_string(), "Invalid configuration: libSQL memory path must not contain NUL bytes");
  // These are the names that would appear if either path had been cut at its NUL, so their absence
  // shows that both were refused before anything was created.
  EXPECT_FALSE(fs::exists(dir / "cut.db"));
  EXPECT_FALSE(fs::exists(dir / "cutdir"));
}

TEST(MemoryConfigTest, UnavailableAnswers) {
  EXPECT_EQ(config::memory_unavailable_error(std::nullopt).to_string(),
            "Service unavailable: memory service is unavailable");
  EXPECT_EQ(config::memory_unavailable_error(std::nullopt).detail(), "memory");
  MemoryRuntimeConfig c;
  auto lenient = config::MemoryRuntime::disabled(c, "why");
  EXPECT_FALSE(lenient->provider_name());
  // Under the best-effort policy an unavailable service still answers with success: no saved
  // record, an empty result list and a delete count of zero. The first dereference opens the
  // Result, and the optional inside it is what must be empty.
  EXPECT_EQ(*lenient->unavailable_save_result(), std::nullopt);
  EXPECT_TRUE(lenient->unavailable_search_result()->empty());
  EXPECT_EQ(*lenient->unavailable_delete_result(), 0u);
  // With the same reason but the strict policy, each of the three operations gives an error that
  // carries the reason given to disabled().
  c.failure_policy = MemoryFailurePolicy::RequireMemoryOrFail;
  auto strict = config::MemoryRuntime::disabled(c, "why");
  EXPECT_EQ(strict->unavailable_save_result().error().to_string(), "Service unavailable: why");
  EXPECT_EQ(strict->unavailable_search_result().error().to_string(), "Service unavailable: why");
  EXPECT_EQ(strict->unavailable_delete_result().error().to_string(), "Service unavailable: why");
}

// --- records and helpers --------------------------------------------------------------------

TEST(MemoryRecordsTest, ScopesAndValidators) {
  EXPECT_EQ(static_cast<int>(MemoryScope::Session), 0);
  EXPECT_EQ(static_cast<int>(MemoryScope::App), 2);
  EXPECT_EQ(scope_text(MemoryScope::User), "user");
  EXPECT_EQ(scope_from_text("app"), MemoryScope::App);
  EXPECT_FALSE(scope_from_text("App"));
  EXPECT_FALSE(validate_non_empty("f", " \t\u00a0"));  // Unicode white space counts
  EXPECT_TRUE(validate_non_empty("f", " x "));
  auto e = validate_embedding_dim({1, 2, 3}, 4);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "Invalid argument: embedding dimension mismatch: got 3, expected 4");
  EXPECT_EQ(e.error().detail(), "embedding");
  EXPECT_TRUE(validate_embedding_dim({1, 2, 3}, 3));
  EXPECT_EQ(provider_error("x").code(), 13);
  // A negative zero is still zero, so this vector has no direction and is refused just as one of
  // plain zeros would be.
  EXPECT_TRUE(vector_defect("v", {0, -0.0f}));
  EXPECT_TRUE(vector_defect("v", {1, NAN}));
  // The squared norm, in 32-bit floats, must lie within 2^-63 .. 2^63, so
  // that the distance of any two accepted vectors is a finite number.
  const std::string bad_norm = "v has a norm too small or too large for a cosine distance in 32-bit floats";
  // The limits are about 1.08e-19 and 9.22e18. The product of two accepted squared norms then lies
  // within 2^-126 .. 2^126, which a 32-bit float holds as a normal number, so dividing by its root
  // neither overflows nor divides by zero. In the long vectors the sum matters: 1536 squares of
  // 1e36 make about 1.5e39, beyond the float maximum of 3.4e38, while 1536 squares of 0.03 make
  // about 1.38.
  const std::pair<std::vector<float>, std::optional<std::string>> norms[] = {
      {{0, 1e-9f}, std::nullopt},                      // 1e-18: in
      {{0, 1e-10f}, bad_norm},                         // 1e-20: out
      {{3e9f, 0}, std::nullopt},                       // 9e18: in
      {{4e9f, 0}, bad_norm},                           // 1.6e19: out
      {{0, 1e-30f}, bad_norm},                         // the square underflows to zero
      {std::vector<float>(1536, 1e-24f), bad_norm},    // every square underflows
      {std::vector<float>(1536, 1e18f), bad_norm},     // the sum overflows to inf
      {std::vector<float>(1536, 0.03f), std::nullopt}, // an ordinary embedding
  };
  // Printing v[0] and v[1] relies on each vector in the table having at least two components.
  for (const auto& [v, expected] : norms) EXPECT_EQ(vector_defect("v", v), expected) << v[0] << ", " << v[1];
}

TEST(MemoryRecordsTest, Rfc3339) {
  using namespace std::chrono;
  // The fraction is printed with as many digits as it needs, in groups of three: none for a whole
  // second, then 3, 6 or 9. So 120 ms becomes .120, not .12, and 1 us becomes .000001.
  const sys_time<nanoseconds> base = sys_days{2026y / 3 / 4} + 5h + 6min + 7s;
  EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(base)), "2026-03-04T05:06:07+00:00");
  EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(base + 120ms)), "2026-03-04T05:06:07.120+00:00");
  EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(base + 1us)), "2026-03-04T05:06:07.000001+00:00");
  // This case needs a system clock that counts nanoseconds; with a coarser one the cast would drop
  // the 5 ns before they could be printed.
  EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(base + 5ns)), "2026-03-04T05:06:07.000000005+00:00");
}

// --- vector SQL ------------------------------------------------------------------------------

TEST(VectorSqlTest, Literal) {
  using providers::libsql::vector_literal;
  EXPECT_EQ(vector_literal({0.5f, -1.0f, 0.25f}), "[0.5,-1,0.25]");
  EXPECT_EQ(vector_literal({}), "[]");
  // Floats are written with few digits and without an exponent: 0.1f gives 0.1 rather than the
  // longer decimal expansion of its stored value, and 1e-7 is spelt out with all its zeros.
  EXPECT_EQ(vector_literal({0.1f, 1.0f, 1e-7f}), "[0.1,1,0.0000001]");
  // The writer does not refuse special values, so keeping them out is the job of a check such as
  // vector_defect; the SQL parser tested below rejects "nan". The sign of a negative zero is kept.
  EXPECT_EQ(vector_literal({-0.0f, NAN, INFINITY, -INFINITY}), "[-0,NaN,inf,-inf]");
  // The dimension is part of the column's declared type, so a table's schema is tied to one vector
  // length.
  EXPECT_NE(providers::libsql::create_table_sql(1536).find("embedding F32_BLOB(1536) NOT NULL)"), std::string::npos);
}

// A private in-memory database with the vector functions registered on its connection. Values and
// errors both come back as text, so one table of statement and expected string can cover success
// and failure alike.
class Db {
 public:
  Db() {
    sqlite3_open(":memory:", &db_);
    providers::libsql::register_vector_functions(db_);
  }
  // sqlite3_close refuses to close a connection that still has unfinalised statements, which is
  // why one() finalises what it prepares.
  ~Db() { sqlite3_close(db_); }
  // The first column of the one row, as text (hex for blobs), or "error: ..."
  std::string one(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    // When preparing fails SQLite leaves the statement null, so there is nothing to finalise on
    // this path.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error: " + std::string(sqlite3_errmsg(db_));
    std::string out;
    // An error raised inside an SQL function turns up while stepping, not while preparing, so both
    // places have to report it.
    if (sqlite3_step(st) == SQLITE_ROW) {
      switch (sqlite3_column_type(st, 0)) {
        case SQLITE_NULL: out = "NULL"; break;
        // std::to_string writes six decimals, hence the expected "0.000000". It also hides
        // differences below that, and the exact comparisons are made in other tests.
        case SQLITE_FLOAT: out = std::to_string(sqlite3_column_double(st, 0)); break;
        // The text belongs to the statement, so it is copied into the string before
        // sqlite3_finalize releases it. Blobs must be wrapped in hex() by the caller, since a raw
        // one would end at its first zero byte.
        default: out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    } else {
      // The message is read before the statement is finalised and before another call on the
      // connection can replace it.
      out = "error: " + std::string(sqlite3_errmsg(db_));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(VectorSqlTest, FunctionsBehaveAsLibsqlDoes) {
  Db db;
  // Blobs hold little-endian 32-bit floats: 0.5 is 0x3F000000 and so reads 0000003F in hex, and -0
  // reads 00000080. In the odd-length blobs the last byte is a type: x'000080' ends in 0x80 and is
  // refused as type 128. The distance is one minus the cosine, so the same direction gives 0
  // whatever the lengths, a right angle 1 and opposite directions 2. A zero or empty vector has no
  // angle and gives NULL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT hex(vector32('[0.5,-1,0.25]'))", "0000003F000080BF0000803E"},
      {"SELECT hex(vector32(' [ +1 , -0 ] '))", "0000803F00000080"},
      {"SELECT hex(vector32('[]'))", ""},
      {"SELECT hex(vector32(x'0000803f'))", "0000803F"},
      {"SELECT hex(vector32(x'0000803f01'))", "0000803F"},  // trailing type byte 1: F32
      {"SELECT vector32('1,2')", "error: vector: must start with '['"},
      {"SELECT vector32('[1')", "error: vector: must end with ']'"},
      {"SELECT vector32('[1] x')", "error: vector: non-space symbols after closing ']' are forbidden"},
      {"SELECT vector32('[1,,2]')", "error: vector: invalid float at position 1: ''"},
      {"SELECT vector32('[nan]')", "error: vector: invalid float at position 0: 'nan'"},
      {"SELECT vector32('[0x10]')", "error: vector: invalid float at position 0: '0x10'"},
      {"SELECT vector32(NULL)", "error: vector: unexpected value type: got NULL, expected TEXT or BLOB"},
      {"SELECT vector32(5)", "error: vector: unexpected value type: got INTEGER, expected TEXT or BLOB"},
      {"SELECT vector32(x'000080')", "error: vector: unexpected binary type: 128"},
      {"SELECT vector_distance_cos(vector32('[1,0]'), vector32('[2,0]'))", "0.000000"},
      {"SELECT vector_distance_cos(vector32('[1,1]'), vector32('[-1,-1]'))", "2.000000"},
      {"SELECT vector_distance_cos('[1,0]', '[0,1]')", "1.000000"},
      {"SELECT vector_distance_cos('[0,0]', '[0,1]')", "NULL"},
      {"SELECT vector_distance_cos('[]', '[]')", "NULL"},
      {"SELECT vector_distance_cos(x'01', x'01')", "NULL"},  // empty F32 blobs: only the type byte
      {"SELECT vector_distance_cos('[1,0,0]', '[0,1]')",
       "error: vector_distance: vectors must have the same length: 3 != 2"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(db.one(sql), want) << sql;
}

// The distance's sums: the dispatched path (vector instructions where the CPU
// has them) and the portable one agree bit for bit, at every length around the
// block of 32 and at any alignment of the stored blob, and both stay within
// float32 rounding of a sum in double precision.
TEST(VectorSqlTest, CosineSumsAgreeAcrossPaths) {
  using namespace providers::libsql;
  // The seed is fixed, so a failure shows up again on the next run with the same numbers.
  std::mt19937 gen(11);
  std::normal_distribution<float> normal;
  for (std::size_t n : {0u, 1u, 7u, 31u, 32u, 33u, 100u, 1536u, 1537u}) {
    std::vector<float> b(n);
    for (auto& x : b) x = normal(gen);
    // The three spare bytes leave room for the row at the largest offset, 3.
    std::vector<unsigned char> bytes(4 * n + 3);
    for (std::size_t offset : {0u, 1u, 3u}) {  // a blob need not be aligned
      std::vector<float> a(n);
      for (auto& x : a) x = normal(gen) * 1e3f;
      // For n = 0 the vectors' data pointers may be null, and memcpy must not be given a null
      // pointer even to copy nothing.
      if (n > 0) std::memcpy(bytes.data() + offset, a.data(), 4 * n);
      const CosineSums fast = cosine_sums(bytes.data() + offset, b.data(), n);
      const CosineSums portable = cosine_sums_portable(bytes.data() + offset, b.data(), n);
      // Comparing bits is stricter than comparing floats, as it also tells 0 from -0. Equal bits
      // mean that a ranking does not depend on which CPU computed it.
      EXPECT_EQ(std::bit_cast<uint32_t>(fast.dot), std::bit_cast<uint32_t>(portable.dot)) << n << " " << cosine_path();
      EXPECT_EQ(std::bit_cast<uint32_t>(fast.a_norm), std::bit_cast<uint32_t>(portable.a_norm)) << n;
      double dot = 0, norm = 0;
      for (std::size_t i = 0; i < n; ++i) {
        dot += double(a[i]) * b[i];
        norm += double(a[i]) * a[i];
      }
      // The tolerance grows with the row's squared norm, since rounding errors grow with the size
      // of the terms added. The constant part covers small sums, where a purely relative bound
      // would be too tight.
      EXPECT_NEAR(fast.dot, dot, 1e-5 * norm + 1e-3) << n;
      // For n = 0 the tolerance is zero, which still passes because both sums are exactly 0.
      EXPECT_NEAR(fast.a_norm, norm, 1e-5 * norm) << n;
    }
  }
}

// Dot products of several rows at once (the in-memory ranking) are the
// distance function's own sums, bit for bit, for every count of rows around
// the three summed side by side and every length around the block of 32.
TEST(VectorSqlTest, BatchedDotsEqualTheDistanceSums) {
  using namespace providers::libsql;
  std::mt19937 gen(5);
  std::normal_distribution<float> normal;
  for (std::size_t n : {1u, 31u, 32u, 33u, 1536u, 1537u}) {
    std::vector<float> query(n);
    for (auto& x : query) x = normal(gen);
    // With rows taken three at a time these counts give no full group (1, 2), exact groups (3, 12)
    // and groups with one or two rows left over (4, 5, 8).
    for (std::size_t count : {1u, 2u, 3u, 4u, 5u, 8u, 12u}) {
      std::vector<float> rows(count * n);
      for (auto& x : rows) x = normal(gen);
      std::vector<float> dots(count);
      // The rows lie back to back without padding, so row r starts at r * n and one dot product is
      // written per row.
      cosine_dots(rows.data(), count, query.data(), n, dots.data());
      for (std::size_t r = 0; r < count; ++r) {
        EXPECT_EQ(std::bit_cast<uint32_t>(dots[r]),
                  std::bit_cast<uint32_t>(cosine_sums_portable(rows.data() + r * n, query.data(), n).dot))
            << n << " " << count << " " << r << " " << cosine_path();
      }
    }
  }
}

// Distances of many rows at once are cosine_distance's, bit for bit, for
// every count around the eight done together, with the edge values among
// them: a zero dot, a zero or infinite norm (NaN or 1), tiny and huge sums.
TEST(VectorSqlTest, BatchedDistancesEqualOneByOne) {
  using namespace providers::libsql;
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const float inf = std::numeric_limits<float>::infinity();
  // With eight done together, 7 has no full group, 8 is exactly one, and 9 and 17 leave a single
  // row over.
  for (std::size_t count : {1u, 7u, 8u, 9u, 17u}) {
    for (float b_norm : {1.0f, 3.5e-20f, 7.0e30f}) {
      std::vector<float> dots(count), norms(count), out(count);
      for (std::size_t r = 0; r < count; ++r) {
        norms[r] = std::abs(unit(gen)) * 1e3f + 1e-3f;
        // Scaling by the root of the two norms' product keeps the cosine between -1 and 1 for each
        // query norm, as it would be for real vectors.
        dots[r] = unit(gen) * std::sqrt(norms[r] * b_norm);
      }
      // The edge values are written over the random ones after the loop, and the guards keep the
      // indices inside the shortest batch. With one row just the zero dot is tried; from seven
      // rows on all four edge values are present.
      dots[0] = 0.0f;
      if (count > 2) norms[1] = 0.0f;
      if (count > 3) norms[2] = inf;
      if (count > 4) dots[3] = 1e-38f;
      cosine_distances(dots.data(), norms.data(), b_norm, count, out.data());
      for (std::size_t r = 0; r < count; ++r) {
        EXPECT_EQ(std::bit_cast<uint32_t>(out[r]),
                  std::bit_cast<uint32_t>(cosine_distance(CosineSums{dots[r], norms[r]}, b_norm)))
            << count << " " << b_norm << " " << r << " " << cosine_path();
      }
    }
  }
}

// A half-precision row's distance stays within half_margin of the exact one
// for rows of every scale: components around 1, tiny and huge rows, rows
// whose components span many orders of magnitude (some among half
// precision's subnormals after scaling), float subnormals, and queries of
// other scales.
TEST(VectorSqlTest, HalfDistancesStayWithinTheMargin) {
  using namespace providers::libsql;
  if (!half_dots_available()) GTEST_SKIP() << "no half-precision conversion on this CPU";
  std::mt19937 gen(17);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> exponent(-30.0f, 30.0f);
  // Each shape produces one component of a row from its index. In the last one 65504 is the
  // largest finite half-precision number and 6.1e-5 lies just under the smallest normal one, about
  // 6.104e-5, so the two ends of the format meet in one row.
  const std::vector<std::function<float(std::size_t)>> shapes = {
      [&](std::size_t) { return normal(gen); },
      [&](std::size_t) { return normal(gen) * 1e-30f; },
      [&](std::size_t) { return normal(gen) * 1e30f; },
      [&](std::size_t) { return normal(gen) * std::pow(10.0f, exponent(gen)); },
      [&](std::size_t i) { return i % 97 == 0 ? normal(gen) : normal(gen) * 1e-6f; },
      [&](std::size_t i) { return i == 5 ? 1.0f : normal(gen) * 1e-41f; },  // float subnormals
      [&](std::size_t i) { return i % 2 ? 65504.0f : -6.1e-5f; },
  };
  double worst = 0;
  for (std::size_t n : {3u, 16u, 33u, 1536u, 1537u}) {
    // The margin depends on the vector's length alone, so one value serves every shape and query
    // scale of this length.
    const double margin = half_margin(n);
    for (float query_scale : {1.0f, 1e-12f, 1e12f}) {
      std::vector<float> query(n);
      for (auto& x : query) x = normal(gen) * query_scale;
      // Summing the query against itself leaves its squared norm in a_norm, the form in which the
      // distance functions expect the query's side.
      const float b_norm = cosine_sums(query.data(), query.data(), n).a_norm;
      for (const auto& shape : shapes) {
        for (int trial = 0; trial < 4; ++trial) {
          std::vector<float> row(n);
          for (std::size_t i = 0; i < n; ++i) row[i] = shape(i);
          const CosineSums sums = cosine_sums(row.data(), query.data(), n);
          const double product = double(sums.a_norm) * b_norm;
          // Rows whose squared norm is not finite or is below 1e-30, and pairs whose product
          // leaves 1e-36 .. 1e37, are passed over, so the comparison stays inside the float range.
          // The first test is written as a negated >= so that a NaN is passed over as well.
          if (!(sums.a_norm >= 1e-30f) || !std::isfinite(sums.a_norm) || product < 1e-36 || product > 1e37) continue;
          std::vector<uint16_t> halves(n);
          // The row is scaled by 2^k to suit the narrow range of half precision, and k is handed
          // back. The dot product of the halves is therefore 2^k times too large, which ldexp(1.0,
          // -k) undoes below. The norms come from the full-precision row, so the error measured is
          // that of the dot product.
          const int k = to_halves(row.data(), n, halves.data());
          float h = 0;
          half_dots(halves.data(), 1, query.data(), n, &h);
          const double approx = 1.0 - double(h) * std::ldexp(1.0, -k) / std::sqrt(product);
          const double exact = cosine_distance(sums, b_norm);
          EXPECT_LE(std::abs(approx - exact), margin) << n << " " << query_scale << " " << trial;
          // The worst error is kept as a fraction of the margin, so that lengths with different
          // margins can be compared.
          worst = std::max(worst, std::abs(approx - exact) / margin);
        }
      }
    }
  }
  EXPECT_GT(worst, 0.0);  // the check saw rounding at all
}

// Ranking through the halves' first look gives exactly what measuring every
// row gives: the same rows, distances bit for bit and order, ties in row
// order, over rows that the halves cannot tell apart (copies of a few rows
// moved by less than the margin), runs of equal rows, scope ranges, limits
// around the candidates' size, and batches split over threads.
TEST(VectorSqlTest, RankingThroughHalvesEqualsMeasuringEveryRow) {
  using namespace providers::libsql;
  constexpr std::size_t n = 1536, kRows = 6000;
  std::mt19937 gen(23);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> pick(0, 7);
  std::vector<std::vector<float>> bases(8, std::vector<float>(n));
  for (auto& b : bases) {
    for (auto& x : b) x = normal(gen);
  }
  auto matrix = VectorMatrix::reserve(kRows, n, 1ull << 30);
  ASSERT_TRUE(matrix);
  // A second copy of the rows, kept outside the matrix, so that the reference ranking does not
  // read anything the matrix has stored or converted.
  std::vector<float> all(kRows * n);
  for (std::size_t r = 0; r < kRows; ++r) {
    float* row = all.data() + r * n;
    // The base is drawn for every row, including the purely random ones that do not use it.
    const auto& base = bases[pick(gen)];
    if (r % 3 == 0) {
      for (std::size_t i = 0; i < n; ++i) row[i] = normal(gen);
    } else if (r % 3 == 1) {
      std::copy(base.begin(), base.end(), row);  // equal rows: ties
    } else {
      // The change is about one part in 100,000, whereas rounding to half precision can move a
      // value by about one part in 2,000. Such rows often look the same as halves and must be told
      // apart by their full-precision distances.
      for (std::size_t i = 0; i < n; ++i) row[i] = base[i] * (1.0f + 1e-5f * normal(gen));
    }
    // Integer division makes four blocks of 1500 rows: r = 1499 gives 5996 / 6000 = 0 and r = 1500
    // gives 1. The row ranges used below can thus follow the scope blocks, as {0, 1500} and {3000,
    // 4500} are s0 and s2.
    const std::string scope_id = "s" + std::to_string(r * 4 / kRows);
    ASSERT_TRUE(matrix->append(static_cast<int64_t>(r + 1), "user", scope_id, "fact", row));
  }
  std::vector<std::vector<float>> vectors;
  std::vector<VectorMatrix::Query> queries;
  // Each case is a list of half-open row ranges and a limit. Two ranges with a gap leave out rows
  // in between, {1500, 1600} has few rows to choose from, and a limit of 0 must give an empty
  // answer.
  const std::vector<std::pair<std::vector<std::pair<uint32_t, uint32_t>>, uint32_t>> cases = {
      {{{0, kRows}}, 1},     {{{0, kRows}}, 10},    {{{0, kRows}}, 37},    {{{0, kRows}}, 1400},
      {{{0, 1500}, {3000, 4500}}, 12}, {{{1500, 1600}}, 10},  {{{0, kRows}}, 0},
  };
  for (const auto& [ranges, limit] : cases) {
    // The first variant asks with one of the base vectors, so that its exact copies tie at the top
    // of the ranking. The second asks with a random vector that is close to no row in particular.
    for (int variant = 0; variant < 2; ++variant) {
      std::vector<float> v = bases[static_cast<std::size_t>(pick(gen))];
      if (variant == 1) {
        for (auto& x : v) x = normal(gen);
      }
      vectors.push_back(std::move(v));
      queries.push_back(VectorMatrix::Query{nullptr, 0, ranges, limit});
    }
  }
  for (std::size_t q = 0; q < queries.size(); ++q) {
    // A query holds a plain pointer to its vector, so the pointers are filled in once all the
    // vectors are in place, and the vectors must outlive the queries.
    queries[q].vector = vectors[q].data();
    queries[q].norm = cosine_sums(vectors[q].data(), vectors[q].data(), n).a_norm;
  }
  // The reference answer: each row in the ranges is measured in full precision, sorted and cut to
  // the limit.
  auto every_row = [&](const VectorMatrix::Query& q) {
    std::vector<VectorMatrix::Hit> hits;
    for (const auto& [b, e] : q.ranges) {
      for (uint32_t r = b; r < e; ++r) {
        hits.push_back({cosine_distance(cosine_sums(all.data() + std::size_t{r} * n, q.vector, n), q.norm), r});
      }
    }
    // Equal distances are ordered by row number explicitly, because std::sort gives no promise
    // about the order of equal elements and the copied rows produce many of them.
    std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      return a.distance < b.distance || (a.distance == b.distance && a.row < b.row);
    });
    // The limit may exceed the number of rows in the ranges, and resizing to it directly would add
    // invented hits.
    hits.resize(std::min<std::size_t>(hits.size(), q.limit));
    return hits;
  };
  auto check = [&](const std::vector<VectorMatrix::Query>& batch) {
    const auto ranked = matrix->rank(batch);
    ASSERT_EQ(ranked.size(), batch.size());
    for (std::size_t q = 0; q < batch.size(); ++q) {
      ASSERT_TRUE(ranked[q]) << q;
      const auto want = every_row(batch[q]);
      ASSERT_EQ(ranked[q]->size(), want.size()) << q;
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*ranked[q])[i].row, want[i].row) << q << " " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>((*ranked[q])[i].distance), std::bit_cast<uint32_t>(want[i].distance));
      }
    }
  };
  for (const auto& q : queries) check({q});  // one at a time: a single part
  check(queries);                            // all together: split over threads
}

// The query argument is decoded once per statement; a second argument that
// changes from row to row (a column) must still be read anew for each row.
TEST(VectorSqlTest, EachRowIsMeasuredAgainstItsOwnArguments) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  providers::libsql::register_vector_functions(db);
  // Column b differs between rows, and each pair has an easily checked angle: equal, at right
  // angles, opposite, and at right angles again with other lengths.
  sqlite3_exec(db,
               "CREATE TABLE t (id INTEGER, a BLOB, b TEXT);"
               "INSERT INTO t VALUES (1, vector32('[1,0]'), '[1,0]'), (2, vector32('[0,1]'), '[1,0]'), "
               "(3, vector32('[1,1]'), '[-1,-1]'), (4, vector32('[3,0]'), '[0,2]');",
               nullptr, nullptr, nullptr);
  auto distances = [&](const std::string& sql, const char* param) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // SQLITE_STATIC tells SQLite not to copy the text, so the parameter has to stay alive until
    // the statement is finalised; the callers pass string literals.
    if (param != nullptr) sqlite3_bind_text(st, 1, param, -1, SQLITE_STATIC);
    std::vector<double> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_double(st, 0));
    sqlite3_finalize(st);
    return out;
  };
  // If the first row's '[1,0]' were kept for the whole statement, the third row would give about
  // 0.29 instead of 2 and the fourth 0 instead of 1.
  EXPECT_EQ(distances("SELECT vector_distance_cos(a, b) FROM t ORDER BY id", nullptr),
            (std::vector<double>{0, 1, 2, 1}));
  EXPECT_EQ(distances("SELECT vector_distance_cos(a, vector32(b)) FROM t ORDER BY id", nullptr),
            (std::vector<double>{0, 1, 2, 1}));
  for (const char* sql : {"SELECT vector_distance_cos(a, ?) FROM t ORDER BY id",
                          "SELECT vector_distance_cos(a, vector32(?)) FROM t ORDER BY id"}) {
    // The doubles are compared exactly, so the expected value for [1,1] against [0,1], about
    // 0.293, is worked out in float like the distance itself. Using 2.0 in place of 2.0f would
    // give a slightly different number.
    EXPECT_EQ(distances(sql, "[0,1]"), (std::vector<double>{1, 0, 1 - 1 / std::sqrt(2.0f), 1})) << sql;
  }
  sqlite3_close(db);
}

// --- the store ---------------------------------------------------------------------------------

std::shared_ptr<LibSqlMemoryProvider> store(uint32_t dim = 2) {
  auto s = run(LibSqlMemoryProvider::create(":memory:", dim));
  // A failed ASSERT returns without a value, so it cannot be used in a function that has a result;
  // throwing stops the test instead.
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

TEST(LibSqlStoreTest, ZeroDimensionCreatesNothing) {
  const fs::path dir = temp_dir();
  auto s = run(LibSqlMemoryProvider::create((dir / "m.db").string(), 0));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "State management error: embedding_dim must be greater than zero");
  // The dimension is checked before the database is opened, so a bad one does not leave an empty
  // file behind.
  EXPECT_FALSE(fs::exists(dir / "m.db"));
}

// A new file gets pages that hold whole rows of its vectors; a file made
// elsewhere keeps the page size it has, and its rows are found as before.
TEST(LibSqlStoreTest, PageSizeOfNewFilesOnly) {
  const fs::path dir = temp_dir();
  // The size is read through a separate plain connection, so it is what the file itself records
  // and not a setting of the store's connection.
  auto page_size = [](const fs::path& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr);
    sqlite3_step(st);
    const int64_t size = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return size;
  };
  // A vector takes four bytes per component: 8 bytes for dimension 2, 6144 for 1536 and 12288 for
  // 3072. SQLite's largest page is 65536 bytes, so the 400000 bytes of the last case cannot fit in
  // one page and the size stays at that limit.
  for (auto [dim, want] : std::vector<std::pair<uint32_t, int64_t>>{{2, 8192}, {1536, 65536}, {3072, 65536},
                                                                     {100000, 65536}}) {
    const fs::path path = dir / fmt::format("new-{}.db", dim);
    auto s = run(LibSqlMemoryProvider::create(path.string(), dim));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(page_size(path), want) << dim;
  }

  const fs::path old = dir / "old.db";
  sqlite3* db = nullptr;
  sqlite3_open(old.c_str(), &db);
  // The page size has to be set before the first table is written, because SQLite fixes it when it
  // creates the file's content.
  sqlite3_exec(db, "PRAGMA page_size = 1024", nullptr, nullptr, nullptr);
  sqlite3_exec(db, providers::libsql::create_table_sql(2).c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto s = run(LibSqlMemoryProvider::create(old.string(), 2));
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_TRUE(run((*s)->upsert_memory(item("a", "t", {1, 0}))));
  auto hits = run((*s)->search_memory(query("t", {1, 0})));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].record.id, "a");
  // Checked after the store has opened the file and written to it, so that a rebuild at either
  // point would be seen.
  EXPECT_EQ(page_size(old), 1024);
  fs::remove_all(dir);
}

// SQLite's default page cache with a record, per cache it makes, of the page
// size and the page count it was last told to keep at most.
struct PageCacheSpy {
  // SQLite's own methods, to which the spy passes on each call, so that caching works as usual
  // while it is being recorded.
  static inline sqlite3_pcache_methods2 base{};
  static inline std::mutex m;
  static inline std::map<sqlite3_pcache*, std::pair<int, int>> caches;  // page size, page count

  static sqlite3_pcache* create(int page_size, int extra, int purgeable) {
    sqlite3_pcache* cache = base.xCreate(page_size, extra, purgeable);
    std::lock_guard lock(m);
    // The page count stays 0 until SQLite sets one, so a cache that was never given a limit does
    // not pass for one that respects it.
    if (cache != nullptr) caches[cache] = {page_size, 0};
    return cache;
  }
  static void cachesize(sqlite3_pcache* cache, int pages) {
    base.xCachesize(cache, pages);
    std::lock_guard lock(m);
    caches[cache].second = pages;
  }
  static void destroy(sqlite3_pcache* cache) {
    {
      // The entry goes before the cache does. Once the cache is freed, another thread may create
      // one at the same address, and erasing afterwards would remove the new cache's entry.
      std::lock_guard lock(m);
      caches.erase(cache);
    }
    base.xDestroy(cache);
  }
  // Installs the spy; SQLite takes a page cache only while uninitialised.
  static bool install() {
    // The default methods are fetched before the replacement is configured, since afterwards the
    // same query would return the spy's.
    if (sqlite3_shutdown() != SQLITE_OK || sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &base) != SQLITE_OK) return false;
    static sqlite3_pcache_methods2 spy;
    // Starting from a full copy leaves the methods that are not replaced below as SQLite's own.
    spy = base;
    spy.xCreate = create;
    spy.xCachesize = cachesize;
    spy.xDestroy = destroy;
    return sqlite3_config(SQLITE_CONFIG_PCACHE2, &spy) == SQLITE_OK && sqlite3_initialize() == SQLITE_OK;
  }
  // The largest number of bytes any cache of `page_size` pages may hold.
  static int64_t largest_ceiling(int page_size) {
    std::lock_guard lock(m);
    // The result is -1 when no cache has this page size, which the caller can tell apart from a
    // real ceiling.
    int64_t most = -1;
    for (const auto& [cache, sizes] : caches) {
      // The product is taken in 64 bits because a wrong ceiling can be large: 65536 pages of 65536
      // bytes are 2^32 bytes, more than an int holds.
      if (sizes.first == page_size) most = std::max<int64_t>(most, int64_t{sizes.second} * page_size);
    }
    return most;
  }
};

// The page cache's 256 MiB ceiling holds for 64 KiB pages in the process that
// made the file (SQLite works out the page count with the page size of the
// moment, 4 KiB on a new file), for a later store on that file, and in a
// forked child that opens the file again. The spy replaces SQLite's page cache
// for the whole process, so it runs in a child of the test process.
TEST(LibSqlStoreTest, PageCacheCeilingHoldsForNewAndExistingFiles) {
  if (kavro::testing::kThreadsInForkedChildUnsupported) GTEST_SKIP() << "ThreadSanitizer: no threads after fork";
  const fs::path dir = temp_dir();
  const std::string path = (dir / "m.db").string();
  // 256 MiB is 4096 pages of 64 KiB. A count worked out for 4 KiB pages would be 65536, and
  // applied to 64 KiB pages it would allow 4 GiB, which is the mistake this test catches.
  constexpr int64_t kCeiling = 256 << 20;
  constexpr int kPage = 65536;  // the page size of a 1536-component store
  auto exit = kavro::testing::run_in_forked_child([&] {
    // The spy must be in place before this process opens a store, as page caches made earlier
    // would not be recorded.
    if (!PageCacheSpy::install()) return false;
    auto check = [&](const char* when) {
      const int64_t most = PageCacheSpy::largest_ceiling(kPage);
      // The lower bound matters as well: -1 means that no cache of this page size was seen and 0
      // that none was given a limit, and either would make the upper bound pass without proving
      // anything.
      if (most > 0 && most <= kCeiling) return true;
      // The parent learns just the child's exit status, so the details are printed here.
      fprintf(stderr, "%s: a cache of %d-byte pages may hold %lld bytes\n", when, kPage, static_cast<long long>(most));
      return false;
    };
    std::vector<float> v(1536, 0.5f);
    auto made = run(LibSqlMemoryProvider::create(path, 1536));
    // Something is written first, so that the new file has its pages and a cache of the final page
    // size is in use when the ceiling is looked at.
    if (!made || !run((*made)->upsert_memory(item("a", "t", v))) || !check("the store that made the file")) {
      return false;
    }
    auto again = run(LibSqlMemoryProvider::create(path, 1536));
    if (!again || !run((*again)->search_memory(query("t", v))) || !check("a second store on the file")) return false;
    // A child opens the file anew on its first statement.
    auto child = kavro::testing::run_in_forked_child([&] {
      // The child uses the store object it inherited and does not create one, which is the
      // situation of a process that forks with its store already open.
      return run((*made)->search_memory(query("t", v))).has_value() && check("the store in a forked child");
    });
    // A child whose function returned true exits with 0; a child that ended otherwise compares
    // unequal and fails the outer check too.
    return child == std::optional<int>(0);
  });
  EXPECT_EQ(exit, std::optional<int>(0));
  fs::remove_all(dir);
}

// SQLite's process-wide locks have no fork handlers of their own: a child
// forked while another thread holds one (here the allocator's, which every
// statement takes) must still allocate, and open and search the store, on
// its first use instead of waiting for ever; the fork waits for the holder.
TEST(LibSqlStoreTest, AForkedChildFindsSqliteLocksFree) {
  if (kavro::testing::kThreadsInForkedChildUnsupported) GTEST_SKIP() << "ThreadSanitizer: no threads after fork";
  const fs::path dir = temp_dir();
  const std::string path = (dir / "m.db").string();
  std::vector<float> v(8, 0.5f);
  auto made = run(LibSqlMemoryProvider::create(path, 8));
  ASSERT_TRUE(made.has_value());
  // The store is used before the fork, so the child inherits a connection that has already been at
  // work.
  ASSERT_TRUE(run((*made)->upsert_memory(item("a", "t", v))).has_value());
  std::atomic<bool> held{false};
  std::thread holder([&] {
    // For a static mutex this call returns the one SQLite itself uses rather than a new one, so
    // entering it really blocks the allocator, and it must not be freed.
    sqlite3_mutex* m = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MEM);
    sqlite3_mutex_enter(m);
    // Set after the mutex is entered, so that the main thread cannot fork before the lock is held.
    // The 300 ms that follow give it time to start the fork while the lock is still taken.
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_mutex_leave(m);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto child = kavro::testing::run_in_forked_child([&] {
    // A direct allocation is tried before the search, as it needs the very lock that was held when
    // the fork was asked for.
    void* p = sqlite3_malloc(64);
    sqlite3_free(p);
    return p != nullptr && run((*made)->search_memory(query("t", v))).has_value();
  });
  holder.join();
  EXPECT_EQ(child, std::optional<int>(0));
  // The parent's store must also go on working, which shows that whatever was taken for the fork
  // was given back on this side.
  EXPECT_TRUE(run((*made)->search_memory(query("t", v))).has_value());
  fs::remove_all(dir);
}

TEST(LibSqlStoreTest, UpsertKeepsCreatedAtAndRevives) {
  auto s = store();
  EXPECT_EQ(s->provider_name(), "libsql");
  EXPECT_TRUE(run(s->health_check()));
  auto first = item("id", "t", {1, 0}, "first");
  // A date long past cannot be mistaken for one given to the second record, so the check below
  // shows where the stamp came from.
  first.record.created_at = "2020-01-01T00:00:00+00:00";
  ASSERT_TRUE(run(s->upsert_memory(first)));
  ASSERT_EQ(run(s->delete_memory(DeleteMemoryRequest{"t", "d", "id", std::nullopt, std::nullopt})).value(), 1u);
  EXPECT_TRUE(run(s->search_memory(query("t", {1, 0})))->empty());
  { auto up = run(s->upsert_memory(item("id", "t", {0, 1}, "second"))); ASSERT_TRUE(up) << up.error().to_string(); }
  // The query points along the first vector and the second one is at right angles to it, so the
  // distance of 1 checked below proves that the embedding was replaced along with the text.
  auto hits = run(s->search_memory(query("t", {1, 0}))).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].record.content, "second");
  EXPECT_EQ(hits[0].record.created_at, "2020-01-01T00:00:00+00:00");
  EXPECT_NEAR(hits[0].distance, 1.0f, 1e-6);
}

TEST(LibSqlStoreTest, AnotherTenantsIdIsRefused) {
  auto s = store();
  ASSERT_TRUE(run(s->upsert_memory(item("id", "owner", {1, 0}, "owner's"))));
  auto r = run(s->upsert_memory(item("id", "intruder", {1, 0}, "intruder's")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "State management error: upsert libSQL memory: the memory id belongs to another tenant or deployment");
  // The same tenant with a different deployment is refused as well, so an id belongs to the pair
  // of the two.
  auto other_deployment = item("id", "owner", {1, 0}, "other deployment's");
  other_deployment.record.deployment_id = "d2";
  EXPECT_FALSE(run(s->upsert_memory(other_deployment)));
  // After both refusals the owner's record must still have its own text, so an upsert that failed
  // has not overwritten part of it.
  auto hits = run(s->search_memory(query("owner", {1, 0}))).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].record.content, "owner's");
}

TEST(LibSqlStoreTest, VectorsAreCheckedBeforeSql) {
  auto s = store(3);
  auto wrong = run(s->upsert_memory(item("a", "t", {1, 0})));
  EXPECT_EQ(wrong.error().to_string(), "State management error: embedding dimension mismatch: got 2, expected 3");
  auto zero = run(s->upsert_memory(item("a", "t", {0, 0, 0})));
  EXPECT_EQ(zero.error().to_string(),
            "State management error: embedding is a zero vector, which has no cosine distance");
  EXPECT_EQ(run(s->search_memory(query("t", {1, 0}))).error().to_string(),
            "State management error: query embedding dimension mismatch: got 2, expected 3");
  EXPECT_FALSE(run(s->search_memory(query("t", {0, 0, 0}))));
  // The same zero vector was refused on the line above; with limit 0 the search answers before the
  // vector is judged.
  EXPECT_TRUE(run(s->search_memory(query("t", {0, 0, 0}, 0)))->empty());  // limit 0 asks nothing
  // With neither an id nor filters the delete covers all that this tenant has in the deployment,
  // so a count of 0 shows that the refused upserts left no row.
  EXPECT_EQ(run(s->delete_memory(DeleteMemoryRequest{"t", "d", {}, {}, {}})).value(), 0u);  // nothing was written
}

// Searches awaited together are ranked in memory in one pass, split over the
// blocking pool when the batch is large, and answer what the statement in SQL
// answers: the same records, distances to the bit and order (equal distances
// from copies of one vector included).
TEST(LibSqlStoreTest, ConcurrentSearchesInMemoryEqualSql) {
  constexpr uint32_t kDim = 1536;
  constexpr int kRows = 1600, kSearches = 16;
  const fs::path path = temp_dir() / "m.db";
  // The last argument is the search cache's size. Zero keeps this store answering in SQL, which
  // makes it the reference for the one opened below with the default size.
  auto in_sql = run(LibSqlMemoryProvider::create(path.string(), kDim, 0));
  ASSERT_TRUE(in_sql) << in_sql.error().to_string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // One transaction for all the rows saves SQLite a commit to disk for each insert.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // The rows go in through a plain connection, past the store's own checks. The 1536 written in
    // the statement therefore has to match kDim by hand.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO memory_items (id, tenant_id, deployment_id, scope, scope_id, kind, "
                                 "content, metadata, embedding_model, embedding_dim, created_at, updated_at, "
                                 "embedding) VALUES (?1, 't', 'd', 'user', ?2, ?3, 'c', '{}', 'm', 1536, 'x', 'x', ?4)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::mt19937 gen(3);
    std::normal_distribution<float> normal;
    std::vector<float> shared(kDim);
    for (auto& x : shared) x = normal(gen);
    for (int i = 0; i < kRows; ++i) {
      std::vector<float> v(kDim);
      for (auto& x : v) x = normal(gen);
      // This makes 178 identical rows. A multiple of 9 is also a multiple of 3, so all of them
      // have the scope id "u", and the ties are met by the searches that include that scope.
      if (i % 9 == 0) v = shared;
      const std::string id = fmt::format("r{}", i), scope_id = i % 3 == 0 ? "u" : "v", kind = i % 2 ? "k" : "j";
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, scope_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, kind.c_str(), -1, SQLITE_TRANSIENT);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, which it needs to do because the vector is
      // gone after this turn of the loop.
      sqlite3_bind_blob(st, 4, v.data(), static_cast<int>(4 * kDim), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  auto in_memory = run(LibSqlMemoryProvider::create(path.string(), kDim));
  ASSERT_TRUE(in_memory) << in_memory.error().to_string();

  std::vector<VectorSearchRequest> requests;
  std::mt19937 gen(4);
  std::normal_distribution<float> normal;
  for (int i = 0; i < kSearches; ++i) {
    std::vector<float> q(kDim);
    for (auto& x : q) x = normal(gen);
    // The limits run from 3 to 3 + 7 * 15 = 108, so searches of different sizes meet in one batch.
    auto r = query("t", std::move(q), 3 + 7 * i);
    // All searches cover scope "v", the odd ones add "u" and each third one keeps just kind "k",
    // so the batch mixes one or two scopes with and without a filter on kind.
    r.scope_filters = {{MemoryScope::User, "v"}};
    if (i % 2) r.scope_filters.push_back({MemoryScope::User, "u"});
    if (i % 3 == 0) r.kinds = {"k"};
    requests.push_back(std::move(r));
  }
  // An answer is reduced to id, distance bits and score in the order received, so comparing two of
  // them checks the ranking as well as the values.
  auto answer = [](const Result<std::vector<MemorySearchResult>>& hits) {
    std::vector<std::tuple<std::string, uint32_t, float>> out;
    for (const auto& h : *hits) out.emplace_back(h.record.id, std::bit_cast<uint32_t>(h.distance), h.score);
    return out;
  };
  std::vector<std::vector<std::tuple<std::string, uint32_t, float>>> expected;
  for (const auto& r : requests) {
    auto hits = run((*in_sql)->search_memory(r));
    ASSERT_TRUE(hits) << hits.error().to_string();
    expected.push_back(answer(hits));
  }
  for (int round = 0; round < 2; ++round) {  // the first builds the matrix
    std::vector<rt::JoinHandle<Result<std::vector<MemorySearchResult>>>> handles;
    // All the searches are started before the first is joined; joining each in turn would run them
    // one after another and there would be no batch. The requests outlive the joins.
    for (const auto& r : requests) handles.push_back(rt::spawn((*in_memory)->search_memory(r)));
    for (int i = 0; i < kSearches; ++i) {
      auto hits = handles[i].blocking_join();
      // The outer result says whether the task itself finished, the inner one whether the search
      // succeeded.
      ASSERT_TRUE(hits && *hits) << i;
      EXPECT_EQ(answer(**hits), expected[i]) << "round " << round << " search " << i;
    }
  }
}

TEST(LibSqlStoreTest, LimitAndMinScore) {
  auto s = store();
  for (float score : {0.9f, 0.45f, 0.4f, 0.3f}) {
    // The vector (s, sqrt(1 - s * s)) has length 1, so its cosine with the query (1, 0) is s
    // itself and the scores are known in advance.
    ASSERT_TRUE(run(s->upsert_memory(item(std::to_string(score), "t", {score, std::sqrt(1 - score * score)}))));
  }
  auto q = query("t", {1, 0}, 3);
  auto three = run(s->search_memory(q)).value();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_NEAR(three[0].score, 0.9f, 1e-6);
  EXPECT_NEAR(three[2].score, 0.4f, 1e-6);
  // The limit of 3 dropped the lowest score, 0.3; a threshold of 0.5 then leaves just the 0.9.
  q.min_score = 0.5f;
  EXPECT_EQ(run(s->search_memory(q))->size(), 1u);
  // At this level a search without scope filters matches nothing and is not an error. The service
  // above the store refuses such a request, as the runtime tests show.
  q.scope_filters.clear();
  EXPECT_TRUE(run(s->search_memory(q))->empty());
}

TEST(LibSqlStoreTest, TextIsNeverSplicedIntoSql) {
  auto s = store();
  // If this text were pasted between quotes, it would close the string and add a condition that is
  // true for all rows. It is used for the id, tenant, scope id and kind, so each of these values
  // is tried.
  const std::string hostile = "x' OR '1'='1";
  auto r = item(hostile, hostile, {1, 0}, "'); DROP TABLE memory_items; --", MemoryScope::User, hostile);
  r.record.kind = hostile;
  ASSERT_TRUE(run(s->upsert_memory(r)));
  auto q = query(hostile, {1, 0});
  q.scope_filters = {{MemoryScope::User, hostile}};
  q.kinds = {hostile};
  auto hits = run(s->search_memory(q)).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].record.content, "'); DROP TABLE memory_items; --");
  // An ordinary tenant must not see the record. That the search succeeds at all shows that the
  // table named in the content is still there.
  EXPECT_TRUE(run(s->search_memory(query("t", {1, 0})))->empty());
  EXPECT_EQ(run(s->delete_memory(DeleteMemoryRequest{hostile, "d", hostile, MemoryScopeFilter{MemoryScope::User, hostile},
                                                     std::nullopt}))
                .value(),
            1u);
}

// --- the runtime and its failure policy ---------------------------------------------------------

class FixedEmbedder : public lm::embedder::Embedder {
 public:
  // Without an explicit answer the embedder returns a unit vector of its stated length. A given
  // answer is returned as it is, so a test can make its length differ from dimension().
  explicit FixedEmbedder(std::size_t dim, std::vector<float> answer = {}) : dim_(dim), answer_(std::move(answer)) {}
  rt::Task<Result<std::vector<float>>> embed(std::string) override {
    ++calls;
    if (answer_.empty()) {
      std::vector<float> v(dim_, 0.0f);
      // The check allows for dimension 0, where there is no first component to set.
      if (!v.empty()) v[0] = 1.0f;
      co_return v;
    }
    co_return answer_;
  }
  rt::Task<Result<std::vector<std::vector<float>>>> embed_batch(std::vector<std::string>) override {
    // The code paths tested here embed one text at a time, so a change that began to use batches
    // would show up as a failure.
    co_return fail(SdkError::Other("unused"));
  }
  std::size_t dimension() const override { return dim_; }
  std::string provider_name() const override { return "fixed"; }
  std::string model_name() const override { return "fixed-model"; }
  // Counted before the answer is made, so that tests can tell a request refused early from one
  // that reached the embedder. It is atomic because the coroutine may run on another thread.
  std::atomic<int> calls{0};

 private:
  std::size_t dim_;
  std::vector<float> answer_;
};

MemoryRuntimeConfig enabled_config(std::string path, MemoryFailurePolicy policy) {
  MemoryRuntimeConfig c;
  c.enabled = true;
  c.db_path = std::move(path);
  c.failure_policy = policy;
  return c;
}

TEST(MemoryRuntimeTest, ZeroDimensionIsReportedUnderBothPolicies) {
  const fs::path dir = temp_dir();
  for (auto policy : {MemoryFailurePolicy::BestEffort, MemoryFailurePolicy::RequireMemoryOrFail}) {
    auto r = run(config::MemoryServiceFactory::from_config(enabled_config((dir / "x" / "m.db").string(), policy),
                                                           std::make_shared<FixedEmbedder>(0)));
    // A dimension of zero is a mistake in the setup rather than an outage, so even the best-effort
    // policy reports it instead of running without memory.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid configuration: memory embedder dimension must be greater than zero");
    EXPECT_EQ(r.error().detail(), "embedding_dim");
  }
  // Not even the parent directory "x" was made, so the dimension is checked before the path is
  // prepared.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(MemoryRuntimeTest, BestEffortBuildFailureWarnsAndDisables) {
  const fs::path dir = temp_dir();
  // A regular file in the place of the parent directory makes the store impossible to create, and
  // the dimension is valid, so the failure is of the kind that best effort may swallow.
  std::ofstream(dir / "file") << "x";
  LogScope logs("kavro_sdk_core::memory_service::config");
  auto r = run(config::MemoryServiceFactory::from_config(
      enabled_config((dir / "file" / "m.db").string(), MemoryFailurePolicy::BestEffort),
      std::make_shared<FixedEmbedder>(2)));
  // The factory succeeds although there is no service: the runtime it returns keeps the reason,
  // and the warning logs the same text.
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->service());
  EXPECT_TRUE((*r)->unavailable_reason()->starts_with("Invalid configuration: create memory database parent directory: "));
  auto events = logs->find(log::Level::Warn, "memory provider unavailable; disabling best-effort memory");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].key, "error");
  EXPECT_EQ(events[0].fields[0].value, *(*r)->unavailable_reason());
}

TEST(MemoryRuntimeTest, OperationFailuresUnderEachPolicy) {
  LogScope logs("kavro_sdk_core::memory_service::config");
  // The two runtimes share this embedder, so its call count covers everything done through either
  // of them.
  auto embedder = std::make_shared<FixedEmbedder>(2);
  auto lenient = run(config::MemoryServiceFactory::from_config(
                         enabled_config(":memory:", MemoryFailurePolicy::BestEffort), embedder))
                     .value();
  SaveMemoryRequest blank;
  blank.tenant_id = "t";
  blank.deployment_id = "d";
  blank.scope_id = "u";
  blank.content = "  ";
  EXPECT_EQ(run(config::MemoryRuntime::save_memory(lenient, blank)).value(), std::nullopt);
  auto warned = logs->find(log::Level::Warn, "best-effort memory save failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields[0].value, "Invalid argument: must not be empty");
  // The blank content was refused before any embedding was asked for, so a bad request costs no
  // call to the model.
  EXPECT_EQ(embedder->calls.load(), 0);

  SearchMemoryRequest search;
  search.tenant_id = "t";
  search.deployment_id = "d";
  search.query = "q";
  // The request has no scope filters. Under best effort this gives an empty answer and a warning;
  // the strict runtime further down is given the same request and returns the error itself.
  EXPECT_TRUE(run(config::MemoryRuntime::search_memory(lenient, search))->empty());
  EXPECT_EQ(logs->find(log::Level::Warn, "best-effort memory search failed").size(), 1u);

  auto strict = run(config::MemoryServiceFactory::from_config(
                        enabled_config(":memory:", MemoryFailurePolicy::RequireMemoryOrFail), embedder))
                    .value();
  auto e = run(config::MemoryRuntime::search_memory(strict, search));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "Invalid argument: memory search requires at least one paired scope filter");
  EXPECT_EQ(e.error().detail(), "scope_filters");

  // One embedding per save and per search; a search that reaches the service with limit 0 embeds nothing.
  SaveMemoryRequest save = blank;
  save.content = "text";
  save.kind = " ";
  auto saved = run(config::MemoryRuntime::save_memory(strict, save)).value();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->kind, "custom");
  EXPECT_EQ(saved->embedding_model, "fixed-model");
  EXPECT_EQ(saved->embedding_dim, 2u);
  // The total is still 1 after the refused save and the two refused searches, so this successful
  // save made the only call.
  EXPECT_EQ(embedder->calls.load(), 1);
  search.scope_filters = {{MemoryScope::Session, "u"}};
  // The service is called directly, not through the runtime, so the limit that the request leaves
  // unset is the one used. The empty answer comes from that limit, not from an empty store.
  auto service = strict->service();
  EXPECT_TRUE(run(MemoryService::search_memory(service, search))->empty());
  EXPECT_EQ(embedder->calls.load(), 1);
}

TEST(MemoryRuntimeTest, EmbedderAnswerOfTheWrongLengthIsAnArgumentError) {
  // The embedder claims four dimensions but answers with three components, so the store is built
  // for four and the mismatch appears on the first save.
  auto runtime = run(config::MemoryServiceFactory::from_config(
                         enabled_config(":memory:", MemoryFailurePolicy::RequireMemoryOrFail),
                         std::make_shared<FixedEmbedder>(4, std::vector<float>{1, 2, 3})))
                     .value();
  SaveMemoryRequest save;
  save.tenant_id = "t";
  save.deployment_id = "d";
  save.scope_id = "u";
  save.content = "x";
  auto r = run(config::MemoryRuntime::save_memory(runtime, save));
  ASSERT_FALSE(r);
  // The store words the same mismatch as a state management error. An invalid argument here means
  // that the length was checked before the vector was handed to the store.
  EXPECT_EQ(r.error().to_string(), "Invalid argument: embedding dimension mismatch: got 3, expected 4");
}

}  // namespace
}  // namespace kavro::memory_service
