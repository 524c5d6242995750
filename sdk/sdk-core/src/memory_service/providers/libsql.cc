// The local memory store: the memory_items table in a SQLite file, its statements, and schema,
// health check, upsert, search and soft delete over one connection.
#include "memory_service/providers/libsql.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <expected>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <sqlite3.h>

#include "json/json.h"
#include "memory_service/providers/cosine.h"
#include "memory_service/providers/vector_cache.h"
#include "memory_service/providers/vector_sql.h"
#include "runtime/fork.h"
#include "runtime/fork_mutex.h"
#include "util/numfmt.h"
#include "util/utf8.h"

namespace kavro::memory_service::providers::libsql {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// A search reads every vector of the tenant's rows, so the connection's page
// cache may grow to 256 MiB (a negative cache_size is KiB), about 40,000 rows
// of 1536 components: a warm search then reads no file page. It grows only
// with what is read, and stays valid across searches while no other program
// writes the file. The file is never memory-mapped: a mapped page that another
// program truncates away ends the whole process with SIGBUS when read, where
// a read() gives an error that the search returns. SQLite builds may map by
// default, hence the explicit 0.
//
// SQLite turns a cache size in KiB into a page count with the page size in
// force when the pragma runs, and keeps that count when the page size
// changes: set on a new file (4 KiB pages until the schema gives it larger
// ones) it would let the cache grow 16 times past the ceiling once the pages
// are 64 KiB. So the cache size is set again after the page size
// (ensure_schema).
constexpr std::string_view kCacheSizePragma = "PRAGMA cache_size = -262144";
constexpr std::string_view kCachePragmas = "PRAGMA mmap_size = 0; PRAGMA cache_size = -262144";

// SQLite's process-wide locks (its allocator's, the file system's list of
// open files, the page cache's, ...) have no fork handlers: a child forked
// while another thread allocated inside SQLite waits for ever on its first
// statement. Once this process has used SQLite they are taken around every
// fork(), after the core's own locks (a statement holds its connection's
// ForkMutex while it allocates), in SQLite's own nesting order: the allocator's
// last, as SQLite takes it inside every other. The forking thread holds them
// in the child too, where leaving them makes them free.
constexpr int kStaticMutexes[] = {
    SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS2,
    SQLITE_MUTEX_STATIC_VFS3, SQLITE_MUTEX_STATIC_APP1, SQLITE_MUTEX_STATIC_APP2, SQLITE_MUTEX_STATIC_APP3,
    SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_MEM,
};
std::atomic<bool> g_sqlite_used{false};
// Held around every fork() (before the hooks below read g_sqlite_used), so
// that no thread starts using SQLite while a fork is deciding whether to
// take its locks.
rt::ForkMutex g_first_use;
// Which locks the fork in progress took (only the forking thread touches it).
bool g_sqlite_held = false;

void leave_sqlite_locks() {
  if (!g_sqlite_held) return;
  g_sqlite_held = false;
  for (auto it = std::rbegin(kStaticMutexes); it != std::rend(kStaticMutexes); ++it) {
    sqlite3_mutex_leave(sqlite3_mutex_alloc(*it));
  }
}

// Registered while the module loads, before any thread can fork.
const uint64_t g_sqlite_fork_hooks = rt::register_library_fork_hooks({
    [] {
      if (!g_sqlite_used.load(std::memory_order_acquire)) return;
      for (int id : kStaticMutexes) sqlite3_mutex_enter(sqlite3_mutex_alloc(id));
      g_sqlite_held = true;
    },
    leave_sqlite_locks,
    leave_sqlite_locks,
});

// Opens and sets up a handle; SQLite's error text on failure (with `*db`
// then still to be closed by the caller).
std::optional<std::string> open_handle(const std::string& path, sqlite3** db) {
  // Before SQLite's first use in this process: from now on a fork takes its locks.
  if (!g_sqlite_used.load(std::memory_order_acquire)) {
    std::lock_guard lk(g_first_use);
    g_sqlite_used.store(true, std::memory_order_release);
  }
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), db, flags, nullptr) != SQLITE_OK) {
    return fmt::format("build libSQL memory database: {}", *db ? sqlite3_errmsg(*db) : "out of memory");
  }
  sqlite3_extended_result_codes(*db, 1);
  if (register_vector_functions(*db) != SQLITE_OK) {
    return fmt::format("connect libSQL memory database: {}", sqlite3_errmsg(*db));
  }
  sqlite3_busy_timeout(*db, kBusyTimeoutMs);
  // Preparing a pragma reads the schema, so a file that is not a database
  // fails here already; that is left to the first statement to report.
  sqlite3_exec(*db, kCachePragmas.data(), nullptr, nullptr, nullptr);
  return std::nullopt;
}

}  // namespace

// What searches keep between calls: a vector matrix per tenant and
// deployment (vector_cache.h) with the state of the database it was read
// from. Guarded by Connection::m.
//
// A matrix is used only while it still describes the file. PRAGMA
// data_version tells whether another connection (of any process) committed
// since; when one did, the change log (kChangeLog: a stamp per tenant and
// deployment, renewed by triggers on every write of every program) tells
// whether it touched this tenant's rows, so a commit for another tenant
// keeps the matrix. Writes of this connection do not move data_version: they
// are folded into the matrix as they are made, or mark it stale. The
// handle's identity is kept because a fresh handle (after fork()) starts its
// own data_version count; the schema version because VACUUM may renumber
// rowids. No matrix is used while the file is shorter than its pages (cut
// short under us).
//
// A matrix is read only when the budget has room for it. One that would
// pass the bound evicts the least recently used matrices of this store only
// when they make room and when it was asked for more than they were (counts
// weighted by size, halved every kAgingSearches searches); one that cannot fit
// at all evicts nothing. So two tenants that do not fit together do not
// evict each other on every search: the less asked for runs in SQL.
struct SearchCache {
  struct Version {
    int64_t data_version = -1;
    int64_t schema_version = -1;
    const sqlite3* handle = nullptr;
    uint64_t fork_generation = 0;
    bool operator==(const Version&) const = default;
  };
  using Key = std::pair<std::string, std::string>;  // tenant, deployment
  enum class Held : uint8_t {
    Nothing,  // rows not read yet, or no longer described
    Matrix,   // `matrix`
    InSql,    // rows searched in SQL: none, or rows only SQL ranks as SQL does
    NoRoom,   // a matrix of `needed` bytes did not fit
  };
  struct Entry {
    Held held = Held::Nothing;
    std::shared_ptr<VectorMatrix> matrix;
    Version version;    // the database as the entry describes it
    std::string stamp;  // its key's stamp in the change log then ("": none)
    uint64_t needed = 0;
    uint64_t last_used = 0;
    uint64_t asked = 0;  // searches, halved every kAgingSearches
    // The state a single search last found the matrix stale at; see matrix_for.
    std::optional<std::pair<Version, std::string>> stale_at;
  };

  uint64_t limit = 0;  // bytes of all matrices of the process this store may fill up to; 0: none
  uint64_t use_clock = 0;
  uint64_t searches = 0;  // since the counts were last halved
  std::map<Key, Entry> entries;
  // Whether the change log is in place, as checked at `log_schema_version`.
  int64_t log_schema_version = -1;
  bool log_usable = false;
  LibSqlMemoryProvider::SearchStats stats;
};

// An SQLite handle must not be used across fork(): its idea of the file
// locks it holds is the parent's. A process forked after the handle was opened
// opens its own on its first statement; the parent's is leaked, never closed
// here (closing may write to the database). The lock is held around fork(),
// so the child never finds it taken by a statement of the parent.
struct Connection {
  explicit Connection(std::string p) : path(std::move(p)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (db != nullptr && generation == rt::fork_generation()) {
      for (auto& [sql, st] : kept) sqlite3_finalize(st);
      sqlite3_close_v2(db);
    }
  }

  // The handle of this process; caller holds m. A private in-memory
  // database has no file to share, so the copy the child inherited is its own.
  std::optional<std::string> own_handle() {
    if (generation == rt::fork_generation() || path == ":memory:") return std::nullopt;
    sqlite3* fresh = nullptr;
    if (auto e = open_handle(path, &fresh)) {
      sqlite3_close_v2(fresh);
      return e;
    }
    db = fresh;
    generation = rt::fork_generation();
    kept.clear();  // the parent's handle's, leaked with it
    return std::nullopt;
  }

  // The statement of `sql` (a constant text) on this handle, prepared on
  // first use and kept: every search runs the same few, and preparing one
  // costs about as much as running it. Caller holds m, resets the statement
  // when done (KeptStatement) and has called own_handle(). nullptr with
  // SQLite's error text in *error.
  sqlite3_stmt* kept_statement(std::string_view sql, std::string* error) {
    for (auto& [text, st] : kept) {
      if (text == sql.data()) return st;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK) {
      *error = sqlite3_errmsg(db);
      sqlite3_finalize(st);
      return nullptr;
    }
    kept.emplace_back(sql.data(), st);
    return st;
  }

  const std::string path;
  sqlite3* db = nullptr;
  uint64_t generation = rt::fork_generation();
  rt::ForkMutex m;  // held by every statement, see the header
  SearchCache cache;
  std::vector<std::pair<const char*, sqlite3_stmt*>> kept;  // see kept_statement
};

namespace {

using Param = std::variant<std::monostate, std::string, int64_t>;
using SqlResult = std::expected<int64_t, std::string>;  // changed rows or SQLite's error text

Param opt_text(const std::optional<std::string>& v) { return v ? Param(*v) : Param(std::monostate{}); }

class Statement {
 public:
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

  // Prepares `sql` and binds `params` to ?1..?n in order.
  std::optional<std::string> prepare(sqlite3* db, const std::string& sql, const std::vector<Param>& params) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      return std::string(sqlite3_errmsg(db));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      if (const auto* s = std::get_if<std::string>(&params[i])) {
        rc = sqlite3_bind_text(stmt_, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else if (const auto* n = std::get_if<int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(stmt_, index, *n);
      } else {
        rc = sqlite3_bind_null(stmt_, index);
      }
      if (rc != SQLITE_OK) return std::string(sqlite3_errmsg(db));
    }
    return std::nullopt;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// A kept statement (Connection::kept_statement) in use: reset and cleared of
// its parameters when done, so that it holds no read of the database open
// and keeps no value past its use.
class KeptStatement {
 public:
  KeptStatement(Connection& c, std::string_view sql) : stmt_(c.kept_statement(sql, &error_)) {}
  ~KeptStatement() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  // SQLite's error text when the statement could not be prepared.
  std::optional<std::string> error() const {
    return stmt_ == nullptr ? std::optional<std::string>(error_) : std::nullopt;
  }

 private:
  std::string error_;
  sqlite3_stmt* stmt_;
};

// Runs a statement whose rows are not read, or (`returned`) whose rows are
// the rowids it changed (RETURNING rowid).
SqlResult execute_locked(Connection& c, const std::string& sql, const std::vector<Param>& params,
                         std::vector<int64_t>* returned = nullptr) {
  if (auto e = c.own_handle()) return std::unexpected(std::move(*e));
  Statement st;
  if (auto e = st.prepare(c.db, sql, params)) return std::unexpected(std::move(*e));
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    if (returned != nullptr) returned->push_back(sqlite3_column_int64(st.get(), 0));
  }
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(c.db)));
  return static_cast<int64_t>(sqlite3_changes64(c.db));
}

SqlResult execute(Connection& c, const std::string& sql, const std::vector<Param>& params) {
  std::lock_guard lock(c.m);
  return execute_locked(c, sql, params);
}

std::string_view type_word(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

std::expected<std::string, std::string> text_column(sqlite3_stmt* st, int index) {
  const int type = sqlite3_column_type(st, index);
  if (type != SQLITE_TEXT) return std::unexpected(fmt::format("column {} holds {}, expected TEXT", index, type_word(type)));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, index)));
}

std::expected<std::optional<std::string>, std::string> optional_text_column(sqlite3_stmt* st, int index) {
  if (sqlite3_column_type(st, index) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text_column(st, index);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

// Maps one search row (columns in the order of the SELECT) to a record.
Result<MemoryRecord> read_record(sqlite3_stmt* st) {
  MemoryRecord r;
  auto column = [&](int index, std::string_view name, std::string& out) -> Status {
    auto t = text_column(st, index);
    if (!t) return fail(provider_error(fmt::format("read memory {}: {}", name, t.error())));
    out = std::move(*t);
    return {};
  };
  auto optional = [&](int index, std::string_view name, std::optional<std::string>& out) -> Status {
    auto t = optional_text_column(st, index);
    if (!t) return fail(provider_error(fmt::format("read memory {}: {}", name, t.error())));
    out = std::move(*t);
    return {};
  };
  std::string scope, metadata;
  if (auto ok = column(3, "scope", scope); !ok) return fail(ok.error());
  if (auto ok = column(7, "metadata", metadata); !ok) return fail(ok.error());
  auto parsed = read_metadata(metadata);
  if (!parsed) return fail(provider_error(fmt::format("parse memory metadata: {}", parsed.error().message())));
  r.metadata = std::move(*parsed);
  if (auto ok = column(0, "id", r.id); !ok) return fail(ok.error());
  if (auto ok = column(1, "tenant_id", r.tenant_id); !ok) return fail(ok.error());
  if (auto ok = column(2, "deployment_id", r.deployment_id); !ok) return fail(ok.error());
  auto s = scope_from_text(scope);
  if (!s) return fail(provider_error(fmt::format("unknown memory scope: {}", scope)));
  r.scope = *s;
  if (auto ok = column(4, "scope_id", r.scope_id); !ok) return fail(ok.error());
  if (auto ok = column(5, "kind", r.kind); !ok) return fail(ok.error());
  if (auto ok = column(6, "content", r.content); !ok) return fail(ok.error());
  if (auto ok = column(8, "embedding_model", r.embedding_model); !ok) return fail(ok.error());
  if (const int type = sqlite3_column_type(st, 9); type != SQLITE_INTEGER) {
    return fail(provider_error(
        fmt::format("read memory embedding_dim: column 9 holds {}, expected INTEGER", type_word(type))));
  }
  r.embedding_dim = static_cast<uint32_t>(static_cast<uint64_t>(sqlite3_column_int64(st, 9)));
  if (auto ok = optional(10, "source_session_id", r.source_session_id); !ok) return fail(ok.error());
  if (auto ok = optional(11, "source_run_id", r.source_run_id); !ok) return fail(ok.error());
  if (auto ok = optional(12, "source_event_id", r.source_event_id); !ok) return fail(ok.error());
  if (auto ok = column(13, "created_at", r.created_at); !ok) return fail(ok.error());
  if (auto ok = column(14, "updated_at", r.updated_at); !ok) return fail(ok.error());
  return r;
}

// 1 - distance, clamped to 0..1.
float score_of(float distance) {
  float score = 1.0f - distance;
  if (score < 0.0f) score = 0.0f;
  if (score > 1.0f) score = 1.0f;
  return score;
}

// Caller holds c.m and has its own handle.
Result<std::vector<MemorySearchResult>> run_search_locked(Connection& c, const std::string& sql,
                                                          const std::vector<Param>& params,
                                                          std::optional<float> min_score) {
  Statement st;
  if (auto e = st.prepare(c.db, sql, params)) {
    return fail(provider_error(fmt::format("search libSQL memory: {}", *e)));
  }
  std::vector<MemorySearchResult> out;
  for (bool first = true;; first = false) {
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // The distances are computed while the first row is produced (ORDER BY),
      // so their errors, such as a stored vector of another length, show here.
      const char* what = first ? "search libSQL memory" : "read libSQL memory row";
      return fail(provider_error(fmt::format("{}: {}", what, sqlite3_errmsg(c.db))));
    }
    const int type = sqlite3_column_type(st.get(), 15);
    if (type == SQLITE_NULL) {
      // Only a stored vector written by another program can get here: this
      // store refuses zero vectors before they reach SQL.
      return fail(provider_error(
          "read memory distance: a stored vector has no cosine distance to the query (zero or non-finite vector)"));
    }
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
      return fail(provider_error(fmt::format("read memory distance: column 15 holds {}, expected REAL", type_word(type))));
    }
    const float distance = static_cast<float>(sqlite3_column_double(st.get(), 15));
    const float score = score_of(distance);
    if (min_score && score < *min_score) continue;
    auto record = read_record(st.get());
    if (!record) return fail(record.error());
    out.push_back(MemorySearchResult{std::move(*record), distance, score});
  }
  return out;
}

constexpr std::string_view kUpsertSql =
    "INSERT INTO memory_items (id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, "
    "embedding_model, embedding_dim, source_session_id, source_run_id, source_event_id, created_at, updated_at, "
    "deleted_at, embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, NULL, "
    "vector32(?16)) ON CONFLICT(id) DO UPDATE SET tenant_id = excluded.tenant_id, deployment_id = "
    "excluded.deployment_id, scope = excluded.scope, scope_id = excluded.scope_id, kind = excluded.kind, content = "
    "excluded.content, metadata = excluded.metadata, embedding_model = excluded.embedding_model, embedding_dim = "
    "excluded.embedding_dim, source_session_id = excluded.source_session_id, source_run_id = "
    "excluded.source_run_id, source_event_id = excluded.source_event_id, updated_at = excluded.updated_at, "
    "deleted_at = NULL, embedding = excluded.embedding "
    // The id is the table's only key, so without this guard a caller that
    // passes another tenant's id would take over (and revive) its record.
    "WHERE memory_items.tenant_id = excluded.tenant_id AND memory_items.deployment_id = excluded.deployment_id "
    // The row's rowid, for the matrix that takes the write in.
    "RETURNING rowid";

constexpr std::string_view kSearchBase =
    "SELECT id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, embedding_model, embedding_dim, "
    "source_session_id, source_run_id, source_event_id, created_at, updated_at, "
    "vector_distance_cos(embedding, vector32(?)) AS distance FROM memory_items WHERE deleted_at IS NULL AND "
    "tenant_id = ? AND deployment_id = ?";

// The scope filters are one parameter, a JSON array of [scope, scope_id]
// pairs, so the statement is the same for any number of them: an OR of one
// term per pair is refused from 998 pairs on (SQLite's expression depth
// limit), and placeholders run out at 32766. The planner reads the pairs as a
// list and looks each one up in the scope index. SQLite's JSON ends a string
// at an escaped NUL, and the JSON writer replaces bytes that are not UTF-8, so
// a scope id with either travels as upper-case hex compared with
// hex(scope_id); that term is present only when such an id is.
constexpr std::string_view kScopeFilter =
    " AND ((scope, scope_id) IN (SELECT value ->> 0, value ->> 1 FROM json_each(?))";
constexpr std::string_view kHexScopeFilter =
    " OR (scope, hex(scope_id)) IN (SELECT value ->> 0, value ->> 1 FROM json_each(?))";

bool travels_as_json_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && utf8::is_valid(text);
}

std::string upper_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Pages that hold several whole rows. A row whose vector does not fit in its
// page continues on overflow pages, a chain that every search walks and copies
// row by row; with room for eight rows the vector lies in the page itself.
// Every page a search visits also costs a page cache lookup whose bookkeeping
// lies beside the page, far from the last one's, so fewer, larger pages scan
// faster. SQLite takes page sizes that are powers of two from 512 to 65536.
std::string page_size_pragma(uint32_t dimension) {
  constexpr uint64_t kRowText = 512;  // ids, scope, times and a short content
  const uint64_t want = 8 * (4 * static_cast<uint64_t>(dimension) + kRowText);
  const uint64_t page = std::clamp<uint64_t>(std::bit_ceil(want), 4096, 65536);
  return fmt::format("PRAGMA page_size = {}", page);
}

// The size N of the embedding column's declared type F32_BLOB(N), or nothing
// when the type has another form (a table made by another program).
std::optional<uint32_t> declared_dimension(Connection& c) {
  std::lock_guard lock(c.m);
  if (c.own_handle()) return std::nullopt;
  Statement st;
  if (st.prepare(c.db, "SELECT type FROM pragma_table_info('memory_items') WHERE name = 'embedding'", {})) {
    return std::nullopt;
  }
  if (sqlite3_step(st.get()) != SQLITE_ROW || sqlite3_column_type(st.get(), 0) != SQLITE_TEXT) return std::nullopt;
  std::string_view type(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0)));
  constexpr std::string_view kPrefix = "F32_BLOB(";
  if (type.size() <= kPrefix.size() + 1 || type.back() != ')') return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(type[i])) != kPrefix[i]) return std::nullopt;
  }
  const std::string_view digits = type.substr(kPrefix.size(), type.size() - kPrefix.size() - 1);
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

constexpr std::string_view kIndexSql =
    "CREATE INDEX IF NOT EXISTS memory_items_scope_idx ON memory_items (tenant_id, deployment_id, scope, scope_id, "
    "kind, deleted_at)";

// The change log: a stamp per tenant and deployment, renewed at random by
// triggers whenever a row of theirs is inserted, updated or deleted, by any
// program (the triggers live in the database). A connection that finds the
// database changed by another reads its tenant's stamp to learn whether its
// rows were touched. A random stamp cannot come back to an earlier value, as
// a counter would once its row is deleted and written again. A tenant id that
// is NULL in a table made by another program counts as the empty id, which
// this store never gives. The one write no trigger sees is a row deleted by
// another program's REPLACE (delete triggers fire there only with its
// recursive_triggers on): a search then finds a winner's row gone, or owned
// by another tenant, and runs in SQL (fetch_hits).
struct ChangeLogObject {
  std::string_view kind, name, definition;
  std::string create_sql() const { return fmt::format("CREATE {} IF NOT EXISTS {} {}", kind, name, definition); }
  // As sqlite_master keeps it.
  std::string stored_sql() const { return fmt::format("CREATE {} {} {}", kind, name, definition); }
};
// An upsert, not REPLACE: a trigger's own conflict clause gives way to the
// one of the statement that fired it (an INSERT OR IGNORE would then skip the
// stamp), while an upsert's DO UPDATE holds under all of them.
#define KAVRO_STAMP_OF(row)                                                                                     \
  "INSERT INTO memory_items_changes VALUES (ifnull(" row ".tenant_id, ''), ifnull(" row ".deployment_id, ''), " \
  "randomblob(8)) ON CONFLICT DO UPDATE SET stamp = excluded.stamp; "
constexpr ChangeLogObject kChangeLog[] = {
    {"TABLE", "memory_items_changes",
     "(tenant_id TEXT NOT NULL, deployment_id TEXT NOT NULL, stamp BLOB NOT NULL, PRIMARY KEY (tenant_id, "
     "deployment_id)) WITHOUT ROWID"},
    {"TRIGGER", "memory_items_changes_insert", "AFTER INSERT ON memory_items BEGIN " KAVRO_STAMP_OF("new") "END"},
    {"TRIGGER", "memory_items_changes_update", "AFTER UPDATE ON memory_items BEGIN " KAVRO_STAMP_OF("old") "END"},
    {"TRIGGER", "memory_items_changes_move",
     "AFTER UPDATE ON memory_items WHEN new.tenant_id IS NOT old.tenant_id OR new.deployment_id IS NOT "
     "old.deployment_id BEGIN " KAVRO_STAMP_OF("new") "END"},
    {"TRIGGER", "memory_items_changes_delete", "AFTER DELETE ON memory_items BEGIN " KAVRO_STAMP_OF("old") "END"},
};
#undef KAVRO_STAMP_OF

// What a search asks of the database besides its rows.
constexpr std::string_view kBeginSql = "BEGIN";
constexpr std::string_view kBeginImmediateSql = "BEGIN IMMEDIATE";
constexpr std::string_view kCommitSql = "COMMIT";
constexpr std::string_view kRollbackSql = "ROLLBACK";
constexpr std::string_view kDataVersionSql = "PRAGMA data_version";
constexpr std::string_view kSchemaVersionSql = "PRAGMA schema_version";
constexpr std::string_view kPageCountSql = "PRAGMA page_count";
constexpr std::string_view kPageSizeSql = "PRAGMA page_size";
constexpr std::string_view kSchemaObjectSql = "SELECT sql FROM sqlite_master WHERE name = ?1";
constexpr std::string_view kStampSql =
    "SELECT stamp FROM memory_items_changes WHERE tenant_id = ?1 AND deployment_id = ?2";

// Searches between two halvings of the counts that decide which matrices
// stay (SearchCache).
constexpr uint64_t kAgingSearches = 256;

// The rows' columns that a search answers, found by rowid, while the row is
// still a live one of the searched tenant and deployment.
constexpr std::string_view kFetchSql =
    "SELECT id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, embedding_model, embedding_dim, "
    "source_session_id, source_run_id, source_event_id, created_at, updated_at FROM memory_items WHERE rowid = ?1 "
    "AND tenant_id = ?2 AND deployment_id = ?3 AND deleted_at IS NULL";

// The live rows of a tenant and deployment in the scope index's order (the
// order in which a search's statement visits them).
constexpr std::string_view kCountSql =
    "SELECT count(*) FROM memory_items WHERE deleted_at IS NULL AND tenant_id = ?1 AND deployment_id = ?2";
// The deleted rows are skipped as they come: with `deleted_at IS NULL` in the
// WHERE clause SQLite would sort the rows (vectors and all) instead of reading
// them in the index's order.
constexpr std::string_view kMatrixSql =
    "SELECT rowid, scope, scope_id, kind, embedding, deleted_at IS NULL FROM memory_items WHERE tenant_id = ?1 "
    "AND deployment_id = ?2 ORDER BY scope, scope_id, kind, deleted_at, rowid";

// The statement of one search in SQL, and its parameters.
std::pair<std::string, std::vector<Param>> search_statement(const VectorSearchRequest& request) {
  std::string sql(kSearchBase);
  std::vector<Param> params = {vector_literal(request.query_embedding), request.tenant_id, request.deployment_id};
  json::Value pairs = json::Value::array(), hex_pairs = json::Value::array();
  for (const auto& f : request.scope_filters) {
    const std::string scope(scope_text(f.scope));
    if (travels_as_json_text(f.scope_id)) {
      pairs.push_back(json::Value::array({scope, f.scope_id}));
    } else {
      hex_pairs.push_back(json::Value::array({scope, upper_hex(f.scope_id)}));
    }
  }
  sql += kScopeFilter;
  params.emplace_back(json::write(pairs));
  if (!hex_pairs.empty()) {
    sql += kHexScopeFilter;
    params.emplace_back(json::write(hex_pairs));
  }
  sql += ")";
  if (!request.kinds.empty()) {
    sql += " AND kind IN (";
    for (std::size_t i = 0; i < request.kinds.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += "?";
      params.emplace_back(request.kinds[i]);
    }
    sql += ")";
  }
  sql += " ORDER BY distance ASC LIMIT ?";
  params.emplace_back(static_cast<int64_t>(request.limit));
  return {std::move(sql), std::move(params)};
}

// Scope ids that travel as hex make the statement an OR of two lookups, whose
// order of rows with equal distances is the planner's: such searches stay in SQL.
bool has_hex_scope_ids(const VectorSearchRequest& request) {
  return std::ranges::any_of(request.scope_filters,
                             [](const MemoryScopeFilter& f) { return !travels_as_json_text(f.scope_id); });
}

std::optional<int64_t> pragma_value(Connection& c, std::string_view sql) {
  KeptStatement st(c, sql);
  if (st.error() || sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(st.get(), 0);
}

// A statement of a search's read transaction that returns no rows, kept.
bool run_kept(Connection& c, std::string_view sql) {
  KeptStatement st(c, sql);
  return !st.error() && sqlite3_step(st.get()) == SQLITE_DONE;
}

std::string_view column_view(sqlite3_stmt* st, int index) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
  return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, index))};
}

uint32_t big_endian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Whether the main file holds every page the database reads from it. With a
// rollback journal that is every page the database counts. In WAL mode the
// pages written since the last checkpoint are read from the -wal file, so
// the database may count more pages than the main file holds; there the
// file must hold the pages of the last checkpoint, whose count the main
// file's own header keeps (written with the checkpoint's first page, valid
// while the header's change counter and its version-valid-for number agree).
// The header is read with read() like every page (the file is never
// mapped): a file cut into its header reads as zeros and fails the test.
bool file_holds_its_pages(sqlite3_file* file, int64_t pages, int64_t page_size) {
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return false;
  if (size >= pages * page_size) return true;
  unsigned char header[100] = {};
  const int rc = file->pMethods->xRead(file, header, sizeof header, 0);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return false;
  const bool wal = header[18] == 2 && header[19] == 2;
  const uint32_t checkpointed = big_endian32(header + 28);
  if (!wal || checkpointed == 0 || big_endian32(header + 24) != big_endian32(header + 92)) return false;
  return size >= int64_t{checkpointed} * page_size;
}

// The database's state as a matrix records it; nothing when the matrices must
// not be used: the file is shorter than the pages the database reads from it
// (cut short under us, while its pages may still sit in SQLite's cache; the
// statement then reports what it finds), or cannot be asked. Caller holds c.m
// inside a transaction.
std::optional<SearchCache::Version> read_version(Connection& c) {
  SearchCache::Version v;
  auto data_version = pragma_value(c, kDataVersionSql);
  auto schema_version = pragma_value(c, kSchemaVersionSql);
  if (!data_version || !schema_version) return std::nullopt;
  v.data_version = *data_version;
  v.schema_version = *schema_version;
  v.handle = c.db;
  v.fork_generation = c.generation;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(c.db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file != nullptr &&
      file->pMethods != nullptr) {  // a private in-memory database has no file
    auto pages = pragma_value(c, kPageCountSql);
    auto page_size = pragma_value(c, kPageSizeSql);
    if (!pages || !page_size || !file_holds_its_pages(file, *pages, *page_size)) return std::nullopt;
  }
  return v;
}

// Whether the change log's table and triggers are in the schema as
// ensure_schema makes them (another program may have dropped or replaced
// them). Caller holds c.m and has its own handle.
bool change_log_in_place_locked(Connection& c) {
  for (const auto& object : kChangeLog) {
    KeptStatement st(c, kSchemaObjectSql);
    if (st.error()) return false;
    sqlite3_bind_text(st.get(), 1, object.name.data(), static_cast<int>(object.name.size()), SQLITE_STATIC);
    if (sqlite3_step(st.get()) != SQLITE_ROW || sqlite3_column_type(st.get(), 0) != SQLITE_TEXT ||
        column_view(st.get(), 0) != object.stored_sql()) {
      return false;
    }
  }
  return true;
}

bool change_log_in_place(Connection& c) {
  std::lock_guard lock(c.m);
  return !c.own_handle() && change_log_in_place_locked(c);
}

// Whether the change log can be trusted for the schema of `version`; checked
// again only when the schema changes. Caller holds c.m inside a transaction.
bool change_log_usable(Connection& c, const SearchCache::Version& version) {
  SearchCache& cache = c.cache;
  if (cache.log_schema_version != version.schema_version) {
    cache.log_usable = change_log_in_place_locked(c);
    cache.log_schema_version = version.schema_version;
  }
  return cache.log_usable;
}

// The change log's stamp of a tenant and deployment ("" when it has none);
// nothing when it cannot be read. Caller holds c.m inside a transaction.
std::optional<std::string> read_stamp(Connection& c, const SearchCache::Key& key) {
  KeptStatement st(c, kStampSql);
  if (st.error()) return std::nullopt;
  sqlite3_bind_text(st.get(), 1, key.first.data(), static_cast<int>(key.first.size()), SQLITE_STATIC);
  sqlite3_bind_text(st.get(), 2, key.second.data(), static_cast<int>(key.second.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::string();
  if (rc != SQLITE_ROW) return std::nullopt;
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st.get(), 0));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0)));
}

// Makes an entry describe no database: the next search finds it stale.
void forget_version(SearchCache::Entry& entry) { entry.version = SearchCache::Version{}; }

// Whether `entry` still describes the database of `now`: nothing committed
// since, or only commits that left its tenant's rows alone (the change log's
// stamp unchanged, the schema too). Brings the entry's version up to `now`
// when so. Caller holds c.m inside a transaction.
bool describes(Connection& c, const SearchCache::Key& key, SearchCache::Entry& entry,
               const SearchCache::Version& now) {
  if (entry.held == SearchCache::Held::Nothing) return false;
  if (entry.version == now) return true;
  const SearchCache::Version& then = entry.version;
  if (then.handle != now.handle || then.fork_generation != now.fork_generation ||
      then.schema_version != now.schema_version || !change_log_usable(c, now)) {
    return false;
  }
  auto stamp = read_stamp(c, key);
  if (!stamp || *stamp != entry.stamp) return false;
  entry.version = now;
  return true;
}

// The live rows of a tenant and deployment; nothing on failure. Caller holds
// c.m inside a transaction.
std::optional<std::size_t> count_rows(Connection& c, const SearchCache::Key& key) {
  Statement count;
  if (count.prepare(c.db, std::string(kCountSql), {key.first, key.second}) ||
      sqlite3_step(count.get()) != SQLITE_ROW) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(sqlite3_column_int64(count.get(), 0));
}

enum class Load { Loaded, Unusable, Failed };

// Reads the live rows of one tenant and deployment into `matrix` (room for
// `rows` of them made). Unusable: rows that only SQL ranks as SQL does
// (columns of other types, vectors of another size or without a finite,
// non-zero norm, statistics that may change the order in which SQL visits
// rows). Caller holds c.m inside a transaction.
Load fill_matrix(Connection& c, const SearchCache::Key& key, std::size_t rows, VectorMatrix& matrix) {
  // Statistics (from an ANALYZE run by another program) may lead the planner
  // to visit rows in another order than the index's; ties would then differ.
  Statement stats;
  if (stats.prepare(c.db, "SELECT 1 FROM sqlite_master WHERE name = 'sqlite_stat1'", {})) return Load::Failed;
  if (const int rc = sqlite3_step(stats.get()); rc == SQLITE_ROW) {
    return Load::Unusable;
  } else if (rc != SQLITE_DONE) {
    return Load::Failed;
  }
  Statement st;
  if (st.prepare(c.db, std::string(kMatrixSql), {key.first, key.second})) return Load::Failed;
  const std::size_t bytes = 4ull * matrix.dimension();
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = st.get();
    if (sqlite3_column_int(row, 5) == 0) continue;  // deleted
    for (int i = 1; i <= 3; ++i) {
      if (sqlite3_column_type(row, i) != SQLITE_TEXT) return Load::Unusable;
    }
    if (sqlite3_column_type(row, 4) != SQLITE_BLOB) return Load::Unusable;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(row, 4));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, 4));
    // A blob may end in libSQL's type byte (1: F32).
    if (!(size == bytes || (size == bytes + 1 && blob[bytes] == 1))) return Load::Unusable;
    if (!matrix.append(sqlite3_column_int64(row, 0), column_view(row, 1), column_view(row, 2), column_view(row, 3),
                       blob)) {
      return Load::Unusable;
    }
  }
  if (rc != SQLITE_DONE || matrix.rows() != rows) return Load::Failed;
  return Load::Loaded;
}

// The matrices of this store that would make room for `needed` more bytes
// within the bound, least recently used first, and whether their use,
// weighted by their size, is below `asked` searches of `needed` bytes;
// nothing when evicting them all would not make room (other stores hold the
// rest of the budget).
std::optional<std::vector<SearchCache::Key>> victims(const SearchCache& cache, const SearchCache::Key& key,
                                                     uint64_t needed, uint64_t asked) {
  const uint64_t used = CacheBudget::used();
  if (needed > cache.limit) return std::nullopt;
  const uint64_t free = used < cache.limit ? cache.limit - used : 0;
  if (needed <= free) return std::vector<SearchCache::Key>{};
  std::vector<std::pair<uint64_t, const SearchCache::Key*>> held;
  for (const auto& [k, e] : cache.entries) {
    if (e.matrix && k != key) held.emplace_back(e.last_used, &k);
  }
  std::sort(held.begin(), held.end());
  std::vector<SearchCache::Key> out;
  uint64_t freed = 0;
  // Weighted use, in searches times bytes (what a matrix saves a search
  // grows with its rows); 128-bit, as both factors may be large.
  unsigned __int128 theirs = 0;
  for (const auto& [used_at, k] : held) {
    const SearchCache::Entry& e = cache.entries.at(*k);
    out.push_back(*k);
    freed += e.matrix->charged();
    theirs += static_cast<unsigned __int128>(e.asked) * e.matrix->charged();
    if (free + freed >= needed) {
      if (static_cast<unsigned __int128>(asked) * needed <= theirs) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

// The matrix of `key` that describes the database as it is, read anew when
// stale; null when the search is to run in SQL. `searches`: how many of the
// batch ask for it.
//
// Reading the rows again costs more than one search in SQL (the same rows
// read, and the matrix filled and ranked besides). So a single search that
// finds the matrix stale runs in SQL, and the rows are read again only by a
// batch of several searches, or once the file has stayed as that search
// found it: with a write between every two searches, each one costs what it
// costs in SQL, and once writes pause the matrix serves again.
std::shared_ptr<const VectorMatrix> matrix_for(Connection& c, const SearchCache::Key& key,
                                               const SearchCache::Version& now, uint32_t dimension,
                                               std::size_t searches) {
  using Held = SearchCache::Held;
  SearchCache& cache = c.cache;
  SearchCache::Entry& entry = cache.entries[key];
  entry.asked += searches;
  entry.last_used = ++cache.use_clock;
  if (describes(c, key, entry, now)) {
    if (entry.held == Held::Matrix || entry.held == Held::InSql) return entry.matrix;
    // No room: not counted again until it may fit (never, past the bound).
    if (!victims(cache, key, entry.needed, entry.asked)) return nullptr;
  }
  std::shared_ptr<VectorMatrix> stale;  // read again into its pages when they are enough
  if (entry.held == Held::Matrix) {
    // The state of the tenant's rows: with the change log, commits for other
    // tenants (which move data_version) leave it as it is.
    auto stamp = read_stamp(c, key);
    SearchCache::Version rows_version = now;
    if (change_log_usable(c, now)) rows_version.data_version = -1;
    const auto state = std::make_pair(rows_version, stamp.value_or(std::string()));
    if (searches < 2 && entry.stale_at != state) {
      entry.stale_at = state;
      return nullptr;
    }
    stale = std::move(entry.matrix);
  }
  entry.held = Held::Nothing;
  entry.matrix.reset();
  entry.stale_at.reset();
  // The stamp first: a commit between it and the rows (none can come inside
  // this transaction) would only make the entry look stale.
  auto stamp = read_stamp(c, key);
  auto rows = count_rows(c, key);
  if (!stamp || !rows) return nullptr;
  const uint64_t needed = VectorMatrix::charge(*rows, dimension);
  auto remember = [&](Held held, std::shared_ptr<VectorMatrix> matrix) {
    entry.held = held;
    entry.matrix = std::move(matrix);
    entry.version = now;
    entry.stamp = *stamp;
    entry.needed = needed;
    return entry.matrix;
  };
  if (*rows == 0) return remember(Held::InSql, nullptr);  // SQL finds nothing at once
  std::shared_ptr<VectorMatrix> matrix;
  try {
    if (stale && stale->reuse(*rows, dimension)) {
      matrix = std::move(stale);
    } else {
      stale.reset();  // its bytes go back before the new matrix is charged
      matrix = VectorMatrix::reserve(*rows, dimension, cache.limit);
      if (!matrix) {
        auto evict = victims(cache, key, needed, entry.asked);
        if (!evict || evict->empty()) return remember(Held::NoRoom, nullptr);
        for (const auto& k : *evict) {
          SearchCache::Entry& victim = cache.entries.at(k);
          victim.matrix.reset();
          victim.held = Held::Nothing;
          ++cache.stats.evictions;
        }
        matrix = VectorMatrix::reserve(*rows, dimension, cache.limit);
        if (!matrix) return remember(Held::NoRoom, nullptr);
      }
    }
  } catch (const std::bad_alloc&) {
    return remember(Held::NoRoom, nullptr);
  }
  ++cache.stats.loads;
  switch (fill_matrix(c, key, *rows, *matrix)) {
    case Load::Loaded: return remember(Held::Matrix, std::move(matrix));
    case Load::Unusable: return remember(Held::InSql, nullptr);
    case Load::Failed: return nullptr;
  }
  return nullptr;
}

// Halves the search counts every kAgingSearches searches, so that what was
// asked for long ago weighs less than what is asked for now, and forgets
// the entries that hold no matrix and were not asked for lately.
void age(SearchCache& cache, std::size_t searches) {
  cache.searches += searches;
  if (cache.searches < kAgingSearches) return;
  cache.searches = 0;
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    SearchCache::Entry& e = it->second;
    e.asked /= 2;
    it = e.asked == 0 && !e.matrix ? cache.entries.erase(it) : std::next(it);
  }
}

// The rows of a search's scope filters and kinds: ranges of the matrix's
// groups, ascending.
std::vector<std::pair<uint32_t, uint32_t>> matching_rows(const VectorMatrix& matrix,
                                                         const VectorSearchRequest& request) {
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& f : request.scope_filters) pairs.emplace(scope_text(f.scope), f.scope_id);
  const std::set<std::string_view> kinds(request.kinds.begin(), request.kinds.end());
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const auto& g : matrix.groups()) {
    if (!pairs.contains({g.scope, g.scope_id})) continue;
    if (!kinds.empty() && !kinds.contains(g.kind)) continue;
    if (!ranges.empty() && ranges.back().second == g.begin) {
      ranges.back().second = g.end;
    } else {
      ranges.emplace_back(g.begin, g.end);
    }
  }
  return ranges;
}

using SearchResult = Result<std::vector<MemorySearchResult>>;

// The records of a ranking, read as a search statement reads its rows: a row
// below min_score is skipped unread. Nothing when a winner is no longer a
// live row of the tenant (a write no trigger saw, see kChangeLog): the
// matrix is stale and the search runs in SQL. Caller holds c.m.
std::optional<SearchResult> fetch_hits(Connection& c, const VectorSearchRequest& request, const VectorMatrix& matrix,
                                       const std::vector<VectorMatrix::Hit>& hits) {
  std::vector<MemorySearchResult> out;
  std::optional<KeptStatement> st;
  for (const auto& hit : hits) {
    const float score = score_of(hit.distance);
    if (request.min_score && score < *request.min_score) continue;
    if (!st) {
      st.emplace(c, kFetchSql);
      if (auto e = st->error()) return fail(provider_error(fmt::format("search libSQL memory: {}", *e)));
    }
    sqlite3_reset(st->get());
    sqlite3_bind_int64(st->get(), 1, matrix.rowid(hit.row));
    sqlite3_bind_text(st->get(), 2, request.tenant_id.data(), static_cast<int>(request.tenant_id.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(st->get(), 3, request.deployment_id.data(), static_cast<int>(request.deployment_id.size()),
                      SQLITE_STATIC);
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return fail(provider_error(fmt::format("read libSQL memory row: {}", sqlite3_errmsg(c.db))));
    auto record = read_record(st->get());
    if (!record) return fail(record.error());
    out.push_back(MemorySearchResult{std::move(*record), hit.distance, score});
  }
  return out;
}

// Answers a batch of searches in one read transaction: those whose tenant and
// deployment have a matrix are ranked in memory together (the matrix read
// once for all of them), the others run their statement.
std::vector<SearchResult> serve_searches(Connection& c, uint32_t dimension,
                                         const std::vector<std::shared_ptr<const VectorSearchRequest>>& batch) {
  std::lock_guard lock(c.m);
  std::vector<std::optional<SearchResult>> results(batch.size());
  if (auto e = c.own_handle()) return std::vector<SearchResult>(batch.size(), fail(provider_error(std::move(*e))));
  const bool in_transaction = c.cache.limit > 0 && sqlite3_get_autocommit(c.db) != 0 && run_kept(c, kBeginSql);
  if (in_transaction) {
    try {
      if (auto version = read_version(c)) {
        std::map<SearchCache::Key, std::vector<std::size_t>> by_key;
        for (std::size_t i = 0; i < batch.size(); ++i) {
          if (!has_hex_scope_ids(*batch[i])) by_key[{batch[i]->tenant_id, batch[i]->deployment_id}].push_back(i);
        }
        for (const auto& [key, members] : by_key) {
          auto matrix = matrix_for(c, key, *version, dimension, members.size());
          if (!matrix) continue;
          std::vector<VectorMatrix::Query> queries(members.size());
          for (std::size_t j = 0; j < members.size(); ++j) {
            const auto& request = *batch[members[j]];
            const float* q = request.query_embedding.data();
            queries[j].vector = q;
            queries[j].norm = cosine_sums(q, q, request.query_embedding.size()).a_norm;
            queries[j].ranges = matching_rows(*matrix, request);
            queries[j].limit = request.limit;
          }
          auto ranked = matrix->rank(queries);
          for (std::size_t j = 0; j < members.size(); ++j) {
            if (!ranked[j]) continue;
            auto fetched = fetch_hits(c, *batch[members[j]], *matrix, *ranked[j]);
            if (!fetched) {
              forget_version(c.cache.entries.at(key));
              continue;
            }
            results[members[j]] = std::move(*fetched);
            ++c.cache.stats.in_memory;
          }
        }
        age(c.cache, batch.size());
      }
    } catch (const std::bad_alloc&) {
      // What is not answered yet runs in SQL.
    }
  }
  std::vector<SearchResult> out;
  out.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!results[i]) {
      auto [sql, params] = search_statement(*batch[i]);
      results[i] = run_search_locked(c, sql, params, batch[i]->min_score);
      ++c.cache.stats.in_sql;
    }
    out.push_back(std::move(*results[i]));
  }
  if (in_transaction && !run_kept(c, kCommitSql)) (void)run_kept(c, kRollbackSql);
  return out;
}

// Runs a write of this connection that changes rows of one tenant and
// deployment only (its statement ends in RETURNING rowid, so it returns the
// rows it changed: a delete's, or an upsert's one row, whose vector is
// `saved`) and takes it into their matrix: when the matrix described the
// database just before the write, the returned rows are marked dead and the
// saved row added. Otherwise, or when the matrix has no room left, the entry
// no longer describes the database. The checks and the write run in one
// transaction, so that no other program's commit comes between them.
SqlResult execute_write(Connection& c, const SearchCache::Key& key, const std::string& sql,
                        const std::vector<Param>& params, const MemoryVectorRecord* saved) {
  std::lock_guard lock(c.m);
  if (auto e = c.own_handle()) return std::unexpected(std::move(*e));
  auto it = c.cache.entries.find(key);
  if (it == c.cache.entries.end() || it->second.held == SearchCache::Held::Nothing) {
    return execute_locked(c, sql, params);
  }
  SearchCache::Entry& entry = it->second;
  if (!run_kept(c, kBeginImmediateSql)) {
    // The write lock did not come within the busy time-out: the statement
    // would fail the same way.
    forget_version(entry);
    return std::unexpected(std::string(sqlite3_errmsg(c.db)));
  }
  auto version = read_version(c);
  const bool current = version && describes(c, key, entry, *version);
  std::vector<int64_t> rowids;
  auto changed = execute_locked(c, sql, params, &rowids);
  std::optional<std::string> stamp = changed && *changed > 0 ? read_stamp(c, key) : std::optional<std::string>();
  if (!changed || !run_kept(c, kCommitSql)) {
    (void)run_kept(c, kRollbackSql);
    if (!changed) return changed;
    return std::unexpected(std::string(sqlite3_errmsg(c.db)));
  }
  if (*changed == 0) return changed;  // nothing changed
  bool folded = current && stamp && entry.held == SearchCache::Held::Matrix;
  if (folded) {
    VectorMatrix& matrix = *entry.matrix;
    for (const int64_t rowid : rowids) {
      // A saved row may be new, or a deleted one revived: it need not be there.
      if (!matrix.remove(rowid) && saved == nullptr) folded = false;
    }
    if (folded && saved != nullptr) {
      const MemoryRecord& r = saved->record;
      folded = rowids.size() == 1 && matrix.add(rowids[0], scope_text(r.scope), r.scope_id, r.kind, saved->embedding.data());
    }
  }
  if (folded) {
    entry.stamp = std::move(*stamp);
    ++c.cache.stats.folded;
  } else {
    forget_version(entry);
  }
  return changed;
}

}  // namespace

std::string vector_literal(const std::vector<float>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += numfmt::display_f32(v[i]);
  }
  out += ']';
  return out;
}

std::string create_table_sql(uint32_t dimension) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS memory_items (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, deployment_id TEXT NOT "
      "NULL, scope TEXT NOT NULL, scope_id TEXT NOT NULL, kind TEXT NOT NULL, content TEXT NOT NULL, metadata TEXT "
      "NOT NULL, embedding_model TEXT NOT NULL, embedding_dim INTEGER NOT NULL, source_session_id TEXT, "
      "source_run_id TEXT, source_event_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at "
      "TEXT, embedding F32_BLOB({}) NOT NULL)",
      dimension);
}

LibSqlMemoryProvider::LibSqlMemoryProvider(std::string db_path, uint32_t dimension,
                                           std::shared_ptr<Connection> connection)
    : db_path_(std::move(db_path)), dimension_(dimension), connection_(std::move(connection)) {}

LibSqlMemoryProvider::~LibSqlMemoryProvider() = default;

LibSqlMemoryProvider::SearchStats LibSqlMemoryProvider::search_stats() const {
  std::lock_guard lock(connection_->m);
  SearchStats stats = connection_->cache.stats;
  stats.tracked = connection_->cache.entries.size();
  for (const auto& [key, entry] : connection_->cache.entries) stats.held += entry.matrix ? 1 : 0;
  return stats;
}

rt::Task<Result<std::shared_ptr<LibSqlMemoryProvider>>> LibSqlMemoryProvider::create(std::string db_path,
                                                                                    uint32_t dimension,
                                                                                    uint64_t search_cache_bytes) {
  if (dimension == 0) co_return fail(provider_error("embedding_dim must be greater than zero"));
  if (db_path.find('\0') != std::string::npos) {
    co_return fail(provider_error("build libSQL memory database: the path contains a NUL byte"));
  }
  auto open = [path = db_path, search_cache_bytes]() -> Result<std::shared_ptr<Connection>> {
    // A new database file is created 0600 here, before SQLite would create it
    // 0644: it holds every tenant's memories. SQLite gives its journal and
    // WAL files the database file's mode. An existing file keeps its mode.
    if (path != ":memory:") {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);  // any failure (it exists, no access) is SQLite's to report
    }
    auto c = std::make_shared<Connection>(path);
    c->cache.limit = search_cache_bytes;
    if (auto e = open_handle(path, &c->db)) return fail(provider_error(std::move(*e)));
    return c;
  };
  auto connection = co_await rt::spawn_blocking(std::move(open));
  if (!connection) co_return fail(connection.error());
  auto store = std::make_shared<LibSqlMemoryProvider>(std::move(db_path), dimension, std::move(*connection));
  auto schema = store->ensure_schema();
  if (auto ok = co_await std::move(schema); !ok) co_return fail(ok.error());
  co_return store;
}

rt::Task<Status> LibSqlMemoryProvider::ensure_schema() {
  auto guard = co_await mutex_->lock();
  auto create = [c = connection_, table = create_table_sql(dimension_), dimension = dimension_]() -> Status {
    // Takes effect only while the file is still empty; an existing database
    // keeps the page size it was made with.
    if (auto r = execute(*c, page_size_pragma(dimension), {}); !r) {
      return fail(provider_error(fmt::format("create memory_items table: {}", r.error())));
    }
    if (auto r = execute(*c, table, {}); !r) {
      return fail(provider_error(fmt::format("create memory_items table: {}", r.error())));
    }
    // The page size is fixed now (the table made a new file take it), so the
    // cache's page count is worked out again from its size in KiB.
    if (auto r = execute(*c, std::string(kCacheSizePragma), {}); !r) {
      return fail(provider_error(fmt::format("set memory cache size: {}", r.error())));
    }
    if (auto r = execute(*c, std::string(kIndexSql), {}); !r) {
      return fail(provider_error(fmt::format("create memory scope index: {}", r.error())));
    }
    // Without the change log (a database this connection may not change the
    // schema of) every commit of another program makes the matrices stale,
    // as they are anyway for commits to their own rows.
    if (!change_log_in_place(*c)) {
      (void)execute(*c, "BEGIN IMMEDIATE", {});
      bool made = true;
      for (const auto& object : kChangeLog) made = made && execute(*c, object.create_sql(), {}).has_value();
      (void)execute(*c, made ? "COMMIT" : "ROLLBACK", {});
    }
    return {};
  };
  if (auto ok = co_await rt::spawn_blocking(std::move(create)); !ok) co_return ok;
  // An existing table keeps the vector size it was created with, whatever the
  // embedder of this run gives.
  auto declared = [c = connection_]() { return declared_dimension(*c); };
  table_dimension_ = co_await rt::spawn_blocking(std::move(declared));
  co_return Status{};
}

Status LibSqlMemoryProvider::check_table_dimension(std::string_view what, std::size_t size) const {
  if (!table_dimension_ || *table_dimension_ == size) return {};
  return fail(provider_error(fmt::format(
      "{} dimension mismatch: the embedding model gives vectors of {} components but the memory_items table of "
      "this database holds vectors of {}; set OPENAI_EMBEDDING_MODEL to the model the database was made with, or "
      "KAVRO_MEMORY_DB_PATH to another database",
      what, size, *table_dimension_)));
}

rt::Task<Status> LibSqlMemoryProvider::health_check() {
  auto guard = co_await mutex_->lock();
  auto probe = [c = connection_]() -> Status {
    if (auto r = execute(*c, "SELECT 1", {}); !r) {
      return fail(provider_error(fmt::format("libSQL memory health check failed: {}", r.error())));
    }
    return {};
  };
  co_return co_await rt::spawn_blocking(std::move(probe));
}

rt::Task<Status> LibSqlMemoryProvider::upsert_memory(MemoryVectorRecord item) {
  if (item.embedding.size() != dimension_) {
    co_return fail(provider_error(
        fmt::format("embedding dimension mismatch: got {}, expected {}", item.embedding.size(), dimension_)));
  }
  if (auto ok = check_table_dimension("embedding", item.embedding.size()); !ok) co_return fail(ok.error());
  if (auto defect = vector_defect("embedding", item.embedding)) co_return fail(provider_error(std::move(*defect)));
  MemoryRecord& r = item.record;
  std::vector<Param> params = {
      r.id,
      r.tenant_id,
      r.deployment_id,
      std::string(scope_text(r.scope)),
      r.scope_id,
      r.kind,
      r.content,
      r.metadata,
      r.embedding_model,
      static_cast<int64_t>(r.embedding_dim),
      opt_text(r.source_session_id),
      opt_text(r.source_run_id),
      opt_text(r.source_event_id),
      r.created_at,
      r.updated_at,
      vector_literal(item.embedding),
  };
  auto guard = co_await mutex_->lock();
  auto run = [c = connection_, params = std::move(params), item = std::move(item)]() -> Status {
    const SearchCache::Key key(item.record.tenant_id, item.record.deployment_id);
    auto changed = execute_write(*c, key, std::string(kUpsertSql), params, &item);
    if (!changed) return fail(provider_error(fmt::format("upsert libSQL memory: {}", changed.error())));
    if (*changed == 0) {
      return fail(provider_error("upsert libSQL memory: the memory id belongs to another tenant or deployment"));
    }
    return {};
  };
  co_return co_await rt::spawn_blocking(std::move(run));
}

rt::Task<Result<std::vector<MemorySearchResult>>> LibSqlMemoryProvider::search_memory(VectorSearchRequest request) {
  if (request.query_embedding.size() != dimension_) {
    co_return fail(provider_error(fmt::format("query embedding dimension mismatch: got {}, expected {}",
                                              request.query_embedding.size(), dimension_)));
  }
  if (request.scope_filters.empty() || request.limit == 0) co_return std::vector<MemorySearchResult>{};
  if (auto ok = check_table_dimension("query embedding", request.query_embedding.size()); !ok) {
    co_return fail(ok.error());
  }
  if (auto defect = vector_defect("query embedding", request.query_embedding)) {
    co_return fail(provider_error(std::move(*defect)));
  }
  // Searches that arrive while the store is busy wait together; the first
  // of them to get the store answers them all in one pass.
  auto slot = std::make_shared<PendingSearch>();
  slot->request = std::make_shared<const VectorSearchRequest>(std::move(request));
  {
    std::lock_guard lock(pending_->m);
    pending_->waiting.push_back(slot);
  }
  auto guard = co_await mutex_->lock();
  if (slot->result) co_return std::move(*slot->result);
  std::vector<std::shared_ptr<PendingSearch>> batch;
  {
    std::lock_guard lock(pending_->m);
    batch.swap(pending_->waiting);
  }
  // A slot taken by a search that was abandoned before it answered is no
  // longer waiting: its own task serves it.
  if (std::ranges::find(batch, slot) == batch.end()) batch.push_back(slot);
  std::vector<std::shared_ptr<const VectorSearchRequest>> requests;
  requests.reserve(batch.size());
  for (const auto& s : batch) requests.push_back(s->request);
  auto run = [c = connection_, requests = std::move(requests), dimension = dimension_] {
    return serve_searches(*c, dimension, requests);
  };
  auto results = co_await rt::spawn_blocking(std::move(run));
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
  co_return std::move(*slot->result);
}

rt::Task<Result<uint64_t>> LibSqlMemoryProvider::delete_memory(DeleteMemoryRequest request) {
  std::string sql =
      "UPDATE memory_items SET deleted_at = datetime('now') WHERE deleted_at IS NULL AND tenant_id = ? AND "
      "deployment_id = ?";
  std::vector<Param> params = {request.tenant_id, request.deployment_id};
  if (request.memory_id) {
    sql += " AND id = ?";
    params.emplace_back(std::move(*request.memory_id));
  }
  if (request.scope_filter) {
    sql += " AND scope = ? AND scope_id = ?";
    params.emplace_back(std::string(scope_text(request.scope_filter->scope)));
    params.emplace_back(std::move(request.scope_filter->scope_id));
  }
  if (request.source_run_id) {
    sql += " AND source_run_id = ?";
    params.emplace_back(std::move(*request.source_run_id));
  }
  sql += " RETURNING rowid";
  auto guard = co_await mutex_->lock();
  auto run = [c = connection_, sql = std::move(sql), params = std::move(params),
              key = SearchCache::Key(request.tenant_id, request.deployment_id)]() -> Result<uint64_t> {
    auto changed = execute_write(*c, key, sql, params, nullptr);
    if (!changed) return fail(provider_error(fmt::format("delete libSQL memory: {}", changed.error())));
    return static_cast<uint64_t>(*changed);
  };
  co_return co_await rt::spawn_blocking(std::move(run));
}

}  // namespace kavro::memory_service::providers::libsql
