// The memory service's records and checks, and MemoryService pairing a vector store with an embedder.
#include "memory_service/memory_service.h"

#include <cmath>
#include <ctime>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "json/write_sorted.h"
#include "memory_service/providers/cosine.h"
#include "util/utf8.h"
#include "util/uuid.h"

// Every task here is made in a statement of its own and then awaited by name:
// GCC 12 destroys a temporary argument written inside a co_await expression
// twice (the same trap as the lambdas in runtime/runtime.h).

namespace kavro::memory_service {

std::string_view scope_text(MemoryScope scope) {
  switch (scope) {
    case MemoryScope::Session: return "session";
    case MemoryScope::User: return "user";
    case MemoryScope::App: return "app";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer; it
  // reads as "session".
  return "session";
}

// The inverse of scope_text. The match is exact, so "User" or "user " gives nullopt rather than a
// nearest guess.
std::optional<MemoryScope> scope_from_text(std::string_view text) {
  if (text == "session") return MemoryScope::Session;
  if (text == "user") return MemoryScope::User;
  if (text == "app") return MemoryScope::App;
  return std::nullopt;
}

SdkError provider_error(std::string message) { return SdkError::StateManagement(std::move(message), 13); }

// The field comes first here but second in SdkError::InvalidArgument. Both are strings, so the
// compiler would not notice a swap.
SdkError invalid_argument(std::string field, std::string message) {
  return SdkError::InvalidArgument(std::move(message), std::move(field));
}

// Trimming serves the test only: " a " passes and the caller's value keeps its spaces.
Status validate_non_empty(std::string_view field, std::string_view value) {
  if (utf8::trim(value).empty()) return fail(invalid_argument(std::string(field), "must not be empty"));
  return {};
}

Status validate_embedding_dim(const std::vector<float>& vector, uint32_t expected) {
  if (vector.size() != expected) {
    return fail(invalid_argument("embedding", fmt::format("embedding dimension mismatch: got {}, expected {}",
                                                          vector.size(), expected)));
  }
  return {};
}

// Returns the first defect found, or nullopt for a usable vector. The zero test ignores the sign
// of zero, and an empty vector counts as a zero vector because no component sets the flag.
std::optional<std::string> vector_defect(std::string_view what, const std::vector<float>& vector) {
  bool nonzero = false;
  for (float x : vector) {
    if (!std::isfinite(x)) return fmt::format("{} has a non-finite component", what);
    if (x != 0.0f) nonzero = true;
  }
  if (!nonzero) return fmt::format("{} is a zero vector, which has no cosine distance", what);
  // Summed exactly as the store's distance sums it.
  const float squared = providers::libsql::cosine_sums(vector.data(), vector.data(), vector.size()).a_norm;
  // The distance divides by sqrt(|a|^2 * |b|^2) in 32-bit floats. With both
  // squared norms within 2^-63 .. 2^63 that product stays a normal, finite
  // float for any pair of accepted vectors; outside it, a tiny vector's norm
  // underflows to zero (distance -inf, ranked first for every query) and a
  // huge one's overflows (distance NaN, stored as NULL).
  constexpr float kMinSquared = 0x1p-63f, kMaxSquared = 0x1p63f;
  // For a one-component vector, 1e-10 squares to 1e-20, below 2^-63 (about 1.08e-19), and is
  // refused, while 1e-9 squares to 1e-18 and passes. Finite components whose squares overflow give
  // infinity, which the upper limit refuses.
  if (!(squared >= kMinSquared && squared <= kMaxSquared)) {
    return fmt::format("{} has a norm too small or too large for a cosine distance in 32-bit floats", what);
  }
  return std::nullopt;
}

// Parses the text and writes it again, so equal objects with differently ordered keys get the same
// text: {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
Result<std::string> read_metadata(std::string_view text) {
  static constexpr json::ReadOptions kReader{.max_depth = 1024, .last_wins = true, .drop_replaced = true};
  // One document per thread is reused between calls. Nothing in this function suspends, so no
  // other task on the thread can touch it between the read and the write.
  thread_local json::Document doc;
  if (auto ok = doc.read(text, kReader); !ok) return fail(ok.error());
  std::string out = json::write_sorted(doc.root());
  // Must follow write_sorted, which reads the tree held by doc. The limit is 1 MiB.
  if (doc.kept_bytes() > (std::size_t{1} << 20)) doc = json::Document();  // keeps no big buffers
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch gives secs 0 and frac -1, corrected to -1 and 999,999,999, that is
  // 23:59:59.999999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime shares a static one between threads.
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Takes the shortest group that loses nothing: 120,000,000 ns gives .120, 120,500,000 gives
    // .120500 and 1 gives .000000001.
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_now() { return rfc3339(std::chrono::system_clock::now()); }

namespace {

// The dimension is checked before the values. `what` changes only the message; the error's field
// is "embedding" for queries too.
Status check_vector(const lm::embedder::Embedder& embedder, const std::vector<float>& vector, std::string_view what) {
  auto dim = validate_embedding_dim(vector, static_cast<uint32_t>(embedder.dimension()));
  if (!dim) return dim;
  if (auto defect = vector_defect(what, vector)) return fail(invalid_argument("embedding", std::move(*defect)));
  return {};
}

// The first blank field, in the order given.
Status non_empty_fields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  // Stops at the first blank field, so the caller's order decides which one is reported when
  // several are blank.
  for (const auto& [field, value] : fields) {
    if (auto ok = validate_non_empty(field, value); !ok) return ok;
  }
  return {};
}

}  // namespace

// Checks the text fields, embeds the content, checks the vector, then stores. Any failure returns
// before the later steps, so the store never sees a rejected request. The record returned is the
// one built here, not one read back from the store.
rt::Task<Result<MemoryRecord>> MemoryService::save_memory(std::shared_ptr<const MemoryService> self,
                                                          SaveMemoryRequest request) {
  if (auto ok = non_empty_fields({{"tenant_id", request.tenant_id},
                                   {"deployment_id", request.deployment_id},
                                   {"scope_id", request.scope_id},
                                   {"content", request.content}});
      !ok) {
    co_return fail(ok.error());
  }
  // The content must still be in the request here; it is moved into the record only after the
  // embedding has finished.
  auto embed = self->embedder_->embed(request.content);
  auto vector = co_await std::move(embed);
  if (!vector) co_return fail(vector.error());
  if (auto ok = check_vector(*self->embedder_, *vector, "embedding"); !ok) co_return fail(ok.error());

  // Read once, so both timestamps of the record are identical.
  const std::string now = rfc3339_now();
  MemoryRecord record;
  record.id = request.memory_id ? std::move(*request.memory_id) : util::new_uuid_v4();
  record.tenant_id = std::move(request.tenant_id);
  record.deployment_id = std::move(request.deployment_id);
  record.scope = request.scope;
  record.scope_id = std::move(request.scope_id);
  // A blank kind becomes "custom"; any other is kept as given, surrounding spaces included.
  record.kind = utf8::trim(request.kind).empty() ? std::string("custom") : std::move(request.kind);
  record.content = std::move(request.content);
  record.metadata = std::move(request.metadata);
  record.embedding_model = self->embedder_->model_name();
  record.embedding_dim = static_cast<uint32_t>(self->embedder_->dimension());
  record.source_session_id = std::move(request.source_session_id);
  record.source_run_id = std::move(request.source_run_id);
  record.source_event_id = std::move(request.source_event_id);
  record.created_at = now;
  record.updated_at = now;

  // The record is copied because it is returned below; the vector is not needed again and is
  // moved.
  auto upsert = self->provider_->upsert_memory(MemoryVectorRecord{record, std::move(*vector)});
  auto stored = co_await std::move(upsert);
  if (!stored) co_return fail(stored.error());
  co_return record;
}

rt::Task<Result<std::vector<MemorySearchResult>>> MemoryService::search_memory(
    std::shared_ptr<const MemoryService> self, SearchMemoryRequest request) {
  if (auto ok = non_empty_fields(
          {{"tenant_id", request.tenant_id}, {"deployment_id", request.deployment_id}, {"query", request.query}});
      !ok) {
    co_return fail(ok.error());
  }
  // Without a filter the store would match nothing, so the caller gets an error instead of a
  // misleading empty result.
  if (request.scope_filters.empty()) {
    co_return fail(invalid_argument("scope_filters", "memory search requires at least one paired scope filter"));
  }
  // Placed after the checks and before the embedding: a malformed request still fails with limit
  // 0, but a valid one costs no embedder call.
  if (request.limit == 0) co_return std::vector<MemorySearchResult>{};
  auto embed = self->embedder_->embed(request.query);
  auto vector = co_await std::move(embed);
  if (!vector) co_return fail(vector.error());
  if (auto ok = check_vector(*self->embedder_, *vector, "query embedding"); !ok) co_return fail(ok.error());
  // Ranking, the kind filter, the limit and the minimum score are left to the store; only the
  // query text is replaced, by its vector.
  VectorSearchRequest v;
  v.tenant_id = std::move(request.tenant_id);
  v.deployment_id = std::move(request.deployment_id);
  v.query_embedding = std::move(*vector);
  v.scope_filters = std::move(request.scope_filters);
  v.kinds = std::move(request.kinds);
  v.limit = request.limit;
  v.min_score = request.min_score;
  auto search = self->provider_->search_memory(std::move(v));
  co_return co_await std::move(search);
}

// Needs no embedding, so the request goes to the store as it is and the store's count or error
// comes back unchanged.
rt::Task<Result<uint64_t>> MemoryService::delete_memory(std::shared_ptr<const MemoryService> self,
                                                        DeleteMemoryRequest request) {
  auto remove = self->provider_->delete_memory(std::move(request));
  co_return co_await std::move(remove);
}

}  // namespace kavro::memory_service
