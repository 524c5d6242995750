// LibSqlMemoryProvider: memory records with their vectors in one table,
// `memory_items`, of a local SQLite database file in libSQL's format (vectors
// as F32_BLOB(n) columns, see vector_sql.h), searched by cosine distance
// without a vector index, deleted softly by stamping `deleted_at`.
//
// One connection per store. Statements run on the blocking pool while the
// store's async mutex is held (FIFO, no runtime thread blocks); the
// connection's own mutex additionally keeps a statement whose awaiting task
// was aborted from overlapping the next one. A child forked while a thread of
// the parent holds any of these finds them free (runtime/lock.h,
// runtime/fork_mutex.h). Every value reaches SQL as a bound parameter (a
// search's scope filters as one JSON array); the only text
// spliced into statements is the vector size of the CREATE TABLE (a number),
// the count of the kinds' placeholders and fixed pieces chosen by the request.
//
// Searches rank the live rows of a tenant and deployment in memory
// (vector_cache.h) while those rows are unchanged since they were read (the
// store's own writes are taken into the matrix as they are made; another
// program's are seen through a change log that triggers keep in the
// database, one stamp per tenant and deployment), and run their statement in
// SQL otherwise; both give the same answer. Searches that wait for the store
// are answered together, in one pass over the rows.
//
// The file is read through SQLite's page cache, never memory-mapped: another
// program may truncate or rewrite it at any time, and that must end in an
// error, not in a signal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory_service/memory_service.h"
#include "runtime/fork_mutex.h"
#include "runtime/runtime.h"

namespace kavro::memory_service::providers::libsql {

struct Connection;

// "[0.5,-1,0.25]": each component in its shortest round-trip positional form.
std::string vector_literal(const std::vector<float>& v);
// The CREATE TABLE statement for vectors of `dimension` components.
std::string create_table_sql(uint32_t dimension);

// Bytes that the vector matrices of all stores of a process may hold by
// default (vector_cache.h): 1 GiB, about 170,000 vectors of 1,536 components.
inline constexpr uint64_t kDefaultSearchCacheBytes = 1ull << 30;

class LibSqlMemoryProvider final : public VectorMemoryProvider {
 public:
  // Opens (creating when missing) the database at `db_path` (":memory:" for a
  // private in-memory one) and creates the table and index when missing.
  // Searches rank in memory while the matrices of all stores of the process
  // fit in `search_cache_bytes` (0: every search runs in SQL).
  static rt::Task<Result<std::shared_ptr<LibSqlMemoryProvider>>> create(
      std::string db_path, uint32_t dimension, uint64_t search_cache_bytes = kDefaultSearchCacheBytes);

  LibSqlMemoryProvider(std::string db_path, uint32_t dimension, std::shared_ptr<Connection> connection);
  ~LibSqlMemoryProvider() override;

  std::string provider_name() const override { return "libsql"; }
  rt::Task<Status> health_check() override;
  rt::Task<Status> upsert_memory(MemoryVectorRecord record) override;
  rt::Task<Result<std::vector<MemorySearchResult>>> search_memory(VectorSearchRequest request) override;
  rt::Task<Result<uint64_t>> delete_memory(DeleteMemoryRequest request) override;

  const std::string& db_path() const { return db_path_; }
  uint32_t dimension() const { return dimension_; }

  // What the store's searches and writes did so far (tests and benchmarks
  // read it).
  struct SearchStats {
    uint64_t in_memory = 0;  // searches ranked in a matrix
    uint64_t in_sql = 0;     // searches run as a statement
    uint64_t loads = 0;      // matrices read from the table
    uint64_t evictions = 0;  // matrices dropped to make room for another
    uint64_t folded = 0;     // writes of this store taken into its matrix
    std::size_t tracked = 0;  // tenants and deployments the store keeps state for
    std::size_t held = 0;     // of them, those with a matrix
  };
  SearchStats search_stats() const;

 private:
  rt::Task<Status> ensure_schema();
  // Refuses a vector of another size than the existing table declares: one
  // stored row of another size would make every search of its tenant fail.
  Status check_table_dimension(std::string_view what, std::size_t size) const;

  std::string db_path_;
  uint32_t dimension_;
  std::optional<uint32_t> table_dimension_;  // the table's declared vector size, read once by ensure_schema
  // A search waiting for the store; answered by whichever waiting search
  // gets the store first.
  struct PendingSearch {
    std::shared_ptr<const VectorSearchRequest> request;
    std::optional<Result<std::vector<MemorySearchResult>>> result;  // set while holding mutex_
  };
  struct Pending {
    rt::ForkMutex m;  // a child forked while a search queues finds it free
    std::vector<std::shared_ptr<PendingSearch>> waiting;
  };

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<rt::AsyncMutex> mutex_ = std::make_shared<rt::AsyncMutex>();
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace kavro::memory_service::providers::libsql
