// The memory service's vocabulary: a memory record (a text saved for a tenant
// and deployment under a scope, with the embedding vector of the text), the
// requests that travel between the service and a vector store, the store
// interface, and MemoryService, which pairs a store with an embedder.
//
// Invariants the service keeps before it calls a store: tenant, deployment,
// scope id and content (or query) are not blank, and every vector has the
// embedder's dimension, is finite and is not the zero vector (a zero vector
// has no direction, so its cosine distance would be NULL in the database).
// Stores check the dimension and the zero vector again; every store failure is
// SdkError::StateManagement with kind 13 (provider_error).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/json.h"
#include "lm/providers/openai/embedder.h"
#include "runtime/runtime.h"

namespace kavro::memory_service {

enum class MemoryScope : uint8_t { Session = 0, User = 1, App = 2 };

// "session", "user", "app".
std::string_view scope_text(MemoryScope scope);
// Exactly one of the three words (case-sensitive), as the database holds them.
std::optional<MemoryScope> scope_from_text(std::string_view text);

struct MemoryScopeFilter {
  MemoryScope scope = MemoryScope::Session;
  std::string scope_id;
};

struct MemoryRecord {
  std::string id;
  std::string tenant_id;
  std::string deployment_id;
  MemoryScope scope = MemoryScope::Session;
  std::string scope_id;
  std::string kind;
  std::string content;
  std::string metadata = "{}";  // a JSON value as read_metadata writes it
  std::string embedding_model;
  uint32_t embedding_dim = 0;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_run_id;
  std::optional<std::string> source_event_id;
  std::string created_at;
  std::string updated_at;
};

struct MemoryVectorRecord {
  MemoryRecord record;
  std::vector<float> embedding;
};

struct MemorySearchResult {
  MemoryRecord record;
  float distance = 0;  // cosine distance, 0 (same direction) to 2 (opposite)
  float score = 0;     // 1 - distance, clamped to 0..1
};

struct VectorSearchRequest {
  std::string tenant_id;
  std::string deployment_id;
  std::vector<float> query_embedding;
  std::vector<MemoryScopeFilter> scope_filters;  // any one pair matches; empty matches nothing
  std::vector<std::string> kinds;                // empty: every kind
  uint32_t limit = 0;                            // 0: no results
  std::optional<float> min_score;
};

// Selects live records of the tenant and deployment that satisfy every
// selection present; with none present, all of them.
struct DeleteMemoryRequest {
  std::string tenant_id;
  std::string deployment_id;
  std::optional<std::string> memory_id;
  std::optional<MemoryScopeFilter> scope_filter;
  std::optional<std::string> source_run_id;
};

struct SaveMemoryRequest {
  std::string tenant_id;
  std::string deployment_id;
  MemoryScope scope = MemoryScope::Session;
  std::string scope_id;
  std::string content;
  std::string kind = "custom";
  std::string metadata = "{}";  // a JSON value as read_metadata writes it
  std::optional<std::string> memory_id;  // absent: a new UUID v4
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_run_id;
  std::optional<std::string> source_event_id;
};

struct SearchMemoryRequest {
  std::string tenant_id;
  std::string deployment_id;
  std::string query;
  std::vector<MemoryScopeFilter> scope_filters;
  std::vector<std::string> kinds;
  uint32_t limit = 0;  // 0: the configured top-k
  std::optional<float> min_score;  // absent: the configured minimum
};

// A vector store. Shared by every caller and used from any runtime thread at
// once; implementations serialise what must be serialised.
class VectorMemoryProvider {
 public:
  virtual ~VectorMemoryProvider() = default;
  virtual std::string provider_name() const = 0;
  virtual rt::Task<Status> health_check() = 0;
  // Inserts, or replaces the record with the same id, tenant and deployment
  // (keeping its created_at and making it live again). An id that another
  // tenant or deployment holds is an error and changes nothing.
  virtual rt::Task<Status> upsert_memory(MemoryVectorRecord record) = 0;
  // Nearest first.
  virtual rt::Task<Result<std::vector<MemorySearchResult>>> search_memory(VectorSearchRequest request) = 0;
  // The number of records marked deleted.
  virtual rt::Task<Result<uint64_t>> delete_memory(DeleteMemoryRequest request) = 0;
};

// SdkError::StateManagement, kind 13.
SdkError provider_error(std::string message);
// SdkError::InvalidArgument carrying the field name (not shown in the text).
SdkError invalid_argument(std::string field, std::string message);
// "must not be empty" when `value` is blank (Unicode white space only).
Status validate_non_empty(std::string_view field, std::string_view value);
// "embedding dimension mismatch: got {}, expected {}" for the field "embedding".
Status validate_embedding_dim(const std::vector<float>& vector, uint32_t expected);
// A vector whose cosine distance to any other accepted vector is a finite
// number: every component finite, at least one of them non-zero, and its
// squared norm (in 32-bit floats) between 2^-63 and 2^63. The message names
// what is wrong, prefixed by `what` ("embedding", "query embedding").
std::optional<std::string> vector_defect(std::string_view what, const std::vector<float>& vector);

// A store paired with the embedder that makes its vectors.
class MemoryService {
 public:
  MemoryService(std::shared_ptr<VectorMemoryProvider> provider, std::shared_ptr<lm::embedder::Embedder> embedder)
      : provider_(std::move(provider)), embedder_(std::move(embedder)) {}

  const std::shared_ptr<VectorMemoryProvider>& provider() const { return provider_; }
  const std::shared_ptr<lm::embedder::Embedder>& embedder() const { return embedder_; }

  // The operations hold `self` for their whole run.
  static rt::Task<Result<MemoryRecord>> save_memory(std::shared_ptr<const MemoryService> self,
                                                    SaveMemoryRequest request);
  static rt::Task<Result<std::vector<MemorySearchResult>>> search_memory(std::shared_ptr<const MemoryService> self,
                                                                         SearchMemoryRequest request);
  static rt::Task<Result<uint64_t>> delete_memory(std::shared_ptr<const MemoryService> self,
                                                  DeleteMemoryRequest request);

 private:
  std::shared_ptr<VectorMemoryProvider> provider_;
  std::shared_ptr<lm::embedder::Embedder> embedder_;
};

// The current UTC time as RFC 3339 with a "+00:00" offset and 0, 3, 6 or 9
// fraction digits, as many as the clock's value needs.
// Reads memory metadata, from a caller or from a stored row, as Python's json
// module reads it (a name given twice: the last counts; nesting up to 1,024
// levels) and gives its compact text, object keys in ascending byte order,
// every integer with all its digits. A number beyond a double's range is
// refused, with the reader's error text.
Result<std::string> read_metadata(std::string_view text);

std::string rfc3339_now();
std::string rfc3339(std::chrono::system_clock::time_point time);

}  // namespace kavro::memory_service
