// The memory store's vectors held in memory for searching: one VectorMatrix
// per tenant and deployment, the vectors of its live rows back to back in one
// float32 block, beside each row's squared norm, rowid and its group (scope,
// scope id, kind). A search ranks rows here and reads only its winners' other
// columns from the database, which stays the store of record: libsql.cc
// builds a matrix from the table and decides when one is stale.
//
// Rows are kept in the order of the scope index (scope, scope id, kind, then
// rowid, texts compared bytewise), the order in which the database visits
// them, so that equal distances come out in the database's order. Distances
// are computed with the SQL function's arithmetic (cosine.h), so scores are
// the same, bit for bit, with or without the matrix.
//
// Where the CPU converts half precision in vector registers, each row is
// also kept as halves (cosine.h): a search over many rows first scans those,
// half the bytes, and takes the exact sums only for the rows that may rank
// among its nearest within the halves' margin; the answers are the same.
//
// Bytes held by all matrices of the process are counted against a bound
// (CacheBudget); a matrix that would pass it is not built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  // Bytes a matrix of `rows` rows of `dimension` components is charged.
  static uint64_t charge(std::size_t rows, uint32_t dimension);

  // An empty matrix with room for `rows` rows and some more (a tenant that
  // grows is read again into the same pages), charged to the budget up front;
  // nullptr when the budget (`limit` bytes in all) has no room for it.
  static std::unique_ptr<VectorMatrix> reserve(std::size_t rows, uint32_t dimension, uint64_t limit);
  // Empties the matrix for `rows` rows of `dimension` components, keeping its
  // pages (filling pages already in place costs no page faults); false when
  // they are too few.
  bool reuse(std::size_t rows, uint32_t dimension);
  ~VectorMatrix();
  VectorMatrix(const VectorMatrix&) = delete;
  VectorMatrix& operator=(const VectorMatrix&) = delete;

  // Appends a row (rows come in index order). `data` is n little-endian
  // float32 components, possibly unaligned. False when the row cannot be
  // ranked here the way the database ranks it (a component that is not
  // finite, a squared norm of zero or infinity, a row out of order): the caller then leaves the
  // search of this tenant and deployment to the database.
  bool append(int64_t rowid, std::string_view scope, std::string_view scope_id, std::string_view kind,
              const void* data);

  std::size_t rows() const { return rowids_.size(); }
  uint32_t dimension() const { return dimension_; }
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

  // For each query, its nearest rows: ascending distance, equal distances in
  // row order, at most `limit`. nullopt for a query that meets a distance the
  // database would give as NULL (not a number). The rows are read once for
  // all queries; a large batch is split over the runtime's blocking pool.
  std::vector<std::optional<std::vector<Hit>>> rank(const std::vector<Query>& queries) const;

 private:
  VectorMatrix(std::size_t rows, uint32_t dimension, uint64_t charged);

  // The vectors. A large block has pages of its own, given back to the
  // system when the matrix goes: from malloc, a freed block of that size may
  // stay with the allocator's arena of the thread that freed it, so dropped
  // matrices would keep their memory past the bound.
  struct Block {
    void* data = nullptr;
    std::size_t bytes = 0;
    bool mapped = false;
    void allocate(std::size_t size);
    ~Block();
  };

  const float* row_data(std::size_t row) const { return static_cast<const float*>(vectors_.data) + row * dimension_; }
  const uint16_t* half_data(std::size_t row) const {
    return static_cast<const uint16_t*>(halves_.data) + row * dimension_;
  }

  uint32_t dimension_;
  std::size_t capacity_;  // rows
  uint64_t charged_;
  Block vectors_;  // rows() * dimension_ floats
  Block halves_;   // rows() * dimension_ halves, when half_dots_available()
  // Per row: 2^-k / sqrt(norm), which turns the row's half dot product into
  // its share of a distance (k: to_halves' scale).
  std::vector<double> half_weights_;
  float least_norm_ = 0, greatest_norm_ = 0;
  std::vector<float> norms_;
  std::vector<int64_t> rowids_;
  std::vector<Group> groups_;
};

}  // namespace kavro::memory_service::providers::libsql
