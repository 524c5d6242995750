// The memory store's vectors held in memory for searching: one VectorMatrix
// per tenant and deployment, the vectors of its live rows back to back in one
// float32 block, beside each row's squared norm, rowid and its group (scope,
// scope id, kind). A search ranks rows here and reads only its winners' other
// columns from the database, which stays the store of record: libsql.cc
// builds a matrix from the table, folds the store's own writes into it and
// decides when one is stale.
//
// Equal distances come out in the order in which the database visits rows:
// the scope index's order (scope, scope id, kind, then rowid, texts compared
// bytewise). Rows read from the table come in that order; rows the store
// wrote since are appended after them and marked where the index would put
// them, and rows it deleted are marked dead and skipped. Distances are
// computed with the SQL function's arithmetic (cosine.h), so scores are the
// same, bit for bit, with or without the matrix.
//
// Where the CPU converts half precision in vector registers, each row is
// also kept as halves (cosine.h): a search over many rows first scans those,
// half the bytes, and takes the exact sums only for the rows that may rank
// among its nearest within the halves' margin; the answers are the same.
//
// Every per-row array lives in one PageBlock (page_block.h), so that a
// dropped matrix gives its pages back to the system. Bytes held by all
// matrices of the process are counted against a bound (CacheBudget); a
// matrix that would pass it is not built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory_service/providers/page_block.h"

namespace kavro::memory_service::providers::libsql {

// The bytes that all vector matrices of the process hold.
class CacheBudget {
 public:
  // Counts `bytes` when the total stays within `limit`; false otherwise.
  static bool take(uint64_t bytes, uint64_t limit);
  static void give(uint64_t bytes);
  static uint64_t used();
};

class VectorMatrix {
 public:
  struct Group {
    std::string scope, scope_id, kind;
    uint32_t begin = 0, end = 0;  // its rows
  };

  // Bytes a matrix with room for `rows` rows of `dimension` components is
  // charged: its block as held, and room for the groups' texts.
  static uint64_t charge(std::size_t rows, uint32_t dimension);

  // An empty matrix with room for `rows` rows and some more (a tenant that
  // grows is read again into the same pages, and the store's own saves are
  // appended), charged to the budget up front; nullptr when the budget
  // (`limit` bytes in all) has no room for it. Throws std::bad_alloc when the
  // system has no pages.
  static std::unique_ptr<VectorMatrix> reserve(std::size_t rows, uint32_t dimension, uint64_t limit);
  // Empties the matrix for `rows` rows of `dimension` components, keeping its
  // pages (filling pages already in place costs no page faults); false when
  // they are too few.
  bool reuse(std::size_t rows, uint32_t dimension);
  ~VectorMatrix();
  VectorMatrix(const VectorMatrix&) = delete;
  VectorMatrix& operator=(const VectorMatrix&) = delete;

  // Appends a row read from the table (rows come in index order). `data` is
  // n little-endian float32 components, possibly unaligned. False when the
  // row cannot be ranked here the way the database ranks it (a component
  // that is not finite, a squared norm of zero or infinity, a row out of
  // order, no room): the caller then leaves the search of this tenant and
  // deployment to the database.
  bool append(int64_t rowid, std::string_view scope, std::string_view scope_id, std::string_view kind,
              const void* data);
  // A row the store itself wrote since the rows were read: placed after
  // them, ranked where the index puts it. False as for append().
  bool add(int64_t rowid, std::string_view scope, std::string_view scope_id, std::string_view kind,
           const float* data);
  // Marks the live row `rowid` dead (deleted, or replaced by an add()).
  // False when the matrix holds no live row of that rowid.
  bool remove(int64_t rowid);

  std::size_t rows() const { return count_; }  // dead ones included
  std::size_t dead_rows() const { return dead_count_; }
  std::size_t capacity() const { return capacity_; }
  uint32_t dimension() const { return dimension_; }
  uint64_t charged() const { return charged_; }
  int64_t rowid(std::size_t row) const { return rowids_[row]; }
  const std::vector<Group>& groups() const { return groups_; }

  // One query of a batch: its vector, the vector's squared norm as the
  // distance function sums it, the rows it may match (ascending, disjoint
  // [begin, end) ranges) and how many nearest rows it wants.
  struct Query {
    const float* vector = nullptr;
    float norm = 0;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    uint32_t limit = 0;
  };
  struct Hit {
    float distance = 0;
    uint32_t row = 0;
  };
  // What a ranking did, for tests: exact distances taken, entries the half
  // precision first look kept or looked at again, parts the rows were split into.
  struct RankStats {
    uint64_t exact = 0;
    uint64_t candidate_steps = 0;
    std::size_t parts = 0;
  };

  // For each query, its nearest live rows: ascending distance, equal
  // distances in index order, at most `limit`. nullopt for a query that
  // meets a distance the database would give as NULL (not a number). The
  // rows are read once for all queries; a batch that is large, or a search
  // while cores are idle, is split over the runtime's blocking pool.
  std::vector<std::optional<std::vector<Hit>>> rank(const std::vector<Query>& queries,
                                                    RankStats* stats = nullptr) const;

  // Whether row `a` comes before row `b` in the index's order.
  bool before(uint32_t a, uint32_t b) const;

  // Tests: rankings take `idle` cores as idle, whatever the machine says
  // (nothing: ask the machine again).
  static void assume_idle_cores(std::optional<std::size_t> idle);

 private:
  VectorMatrix(std::size_t rows, uint32_t dimension, uint64_t charged);
  bool put(int64_t rowid, std::string_view scope, std::string_view scope_id, std::string_view kind, const void* data,
           bool in_order);
  bool hit_less(const Hit& a, const Hit& b) const {
    return a.distance < b.distance || (a.distance == b.distance && before(a.row, b.row));
  }

  const float* row_data(std::size_t row) const { return vectors_ + row * dimension_; }
  const uint16_t* half_data(std::size_t row) const { return halves_ + row * dimension_; }

  uint32_t dimension_;
  std::size_t capacity_;  // rows
  uint64_t charged_;
  PageBlock block_;
  // The block's arrays, `capacity_` entries each.
  float* vectors_ = nullptr;     // dimension_ floats a row
  uint16_t* halves_ = nullptr;   // dimension_ halves a row, when half_dots_available()
  // 2^-k / sqrt(norm), which turns the row's half dot product into its
  // share of a distance (k: to_halves' scale).
  double* half_weights_ = nullptr;
  float* norms_ = nullptr;
  int64_t* rowids_ = nullptr;
  uint32_t* group_of_ = nullptr;  // index into groups_
  uint8_t* dead_ = nullptr;
  std::size_t count_ = 0, dead_count_ = 0;
  std::size_t ordered_ = 0;  // rows read from the table, in index order; the rest were added
  float least_norm_ = 0, greatest_norm_ = 0;
  std::vector<Group> groups_;
};

}  // namespace kavro::memory_service::providers::libsql
