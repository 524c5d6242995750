// Helpers the memory service's tests share: running a task to its end,
// temporary directories, and the records and searches of the store tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "memory_service/memory_service.h"
#include "runtime/runtime.h"

namespace kavro::memory_service {

namespace fs = std::filesystem;

template <class T>
T run(rt::Task<T> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("task failed");
  return std::move(*r);
}

// The directories temp_dir made, removed when the test program ends; only by
// the process that made them, so a forked child's exit leaves them alone.
struct MadeDirs {
  std::mutex mu;
  std::vector<fs::path> dirs;
  pid_t owner = ::getpid();
  ~MadeDirs() {
    if (::getpid() != owner) return;
    std::error_code ec;
    for (const fs::path& d : dirs) fs::remove_all(d, ec);
  }
};

inline fs::path temp_dir() {
  static MadeDirs made;
  static std::atomic<int> n{0};
  fs::path p = fs::temp_directory_path() / ("kavro-memory-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(p);
  fs::create_directories(p);
  std::lock_guard lock(made.mu);
  made.dirs.push_back(p);
  return p;
}

// A record of tenant `tenant`, deployment "d", kind "k".
inline MemoryVectorRecord item(std::string id, std::string tenant, std::vector<float> v, std::string content = "c",
                        MemoryScope scope = MemoryScope::User, std::string scope_id = "u") {
  MemoryVectorRecord r;
  r.record.id = std::move(id);
  r.record.tenant_id = std::move(tenant);
  r.record.deployment_id = "d";
  r.record.scope = scope;
  r.record.scope_id = std::move(scope_id);
  r.record.kind = "k";
  r.record.content = std::move(content);
  r.record.embedding_model = "m";
  r.record.embedding_dim = static_cast<uint32_t>(v.size());
  r.record.created_at = rfc3339_now();
  r.record.updated_at = r.record.created_at;
  r.embedding = std::move(v);
  return r;
}

// A search of tenant `tenant`, deployment "d", in the scope (user, "u").
inline VectorSearchRequest query(std::string tenant, std::vector<float> v, uint32_t limit = 10) {
  VectorSearchRequest q;
  q.tenant_id = std::move(tenant);
  q.deployment_id = "d";
  q.query_embedding = std::move(v);
  q.scope_filters = {{MemoryScope::User, "u"}};
  q.limit = limit;
  return q;
}

}  // namespace kavro::memory_service
