#include "eval/json_schema_check.h"

#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "eval/json_schema/references.h"
#include "eval/json_schema/schema.h"
#include "eval/json_schema/validate.h"
#include "runtime/fork.h"

namespace kavro::eval {
namespace {

// Compiled schemas (and the reasons schemas were refused) by the schema's
// canonical text: free values write their keys sorted, so equal schemas have
// equal texts. Bounded in entries and in bytes; the least recently used entry
// goes first, and a schema bigger than the byte bound is never kept.
class SchemaCache {
 public:
  static SchemaCache& shared() {
    static auto* cache = new SchemaCache;  // never destroyed: scorers may run during exit
    return *cache;
  }

  // A forked child never finds the lock held by a thread it did not inherit.
  SchemaCache() {
    rt::register_fork_hooks({[this] { m_.lock(); }, [this] { m_.unlock(); }, [this] { new (&m_) std::mutex(); }});
  }

  SchemaHandle get(const json::Value& schema) {
    // The key is written into a buffer each thread keeps, so a hit allocates nothing.
    thread_local std::string buffer;
    buffer.clear();
    json::write_to(buffer, schema);
    return get(std::string_view(buffer));
  }

  // The schema whose JSON text is `text`, the text being the key: texts
  // that differ only in spacing or member order are distinct entries.
  SchemaHandle get(std::string_view text) {
    {
      std::lock_guard g(m_);
      if (auto it = index_.find(text); it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->handle;
      }
    }
    std::string key(text);
    // Compiled outside the lock: a slow schema does not hold up other callers.
    SchemaHandle made = json_schema::compile(key);
    const std::size_t bytes = key.size() + (made ? (*made)->bytes : made.error().size()) + kEntryOverhead;
    if (bytes > kSchemaCacheBytes) return made;
    std::lock_guard g(m_);
    if (auto it = index_.find(key); it != index_.end()) return it->second->handle;
    order_.push_front(Entry{std::move(key), made, bytes});
    index_.emplace(order_.front().key, order_.begin());
    bytes_ += bytes;
    while (order_.size() > kSchemaCacheEntries || bytes_ > kSchemaCacheBytes) {
      bytes_ -= order_.back().bytes;
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    return made;
  }

  void clear() {
    std::lock_guard g(m_);
    index_.clear();
    order_.clear();
    bytes_ = 0;
  }

  std::pair<std::size_t, std::size_t> usage() {
    std::lock_guard g(m_);
    return {order_.size(), bytes_};
  }

 private:
  static constexpr std::size_t kEntryOverhead = 128;
  struct Entry {
    std::string key;
    SchemaHandle handle;
    std::size_t bytes;
  };
  std::mutex m_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views of order_'s keys
  std::size_t bytes_ = 0;
};

// Made while the library loads (see runtime/fork.h).
[[maybe_unused]] const bool schema_cache_made_at_load = (SchemaCache::shared(), true);

}  // namespace

SchemaHandle compile_json_schema(const json::Value& schema) { return SchemaCache::shared().get(schema); }

SchemaHandle compile_json_schema_text(std::string_view schema_text) {
  return SchemaCache::shared().get(schema_text);
}

std::pair<std::size_t, std::size_t> schema_cache_usage() { return SchemaCache::shared().usage(); }

void register_json_schema_document(std::string uri, std::string text) {
  json_schema::register_document(std::move(uri), std::move(text));
  SchemaCache::shared().clear();
}

std::expected<std::vector<std::string>, std::string> check_json_schema(const SchemaHandle& schema,
                                                                       json::Node instance) {
  if (!schema) return std::unexpected(schema.error());
  return json_schema::validate(**schema, instance);
}

std::expected<std::vector<std::string>, std::string> check_json_schema(const SchemaHandle& schema,
                                                                       const json::Value& instance) {
  if (!schema) return std::unexpected(schema.error());
  json::Document doc;
  std::string storage;
  if (!doc.assign(instance, storage)) {
    // Nested deeper than the reader takes: the reader names the fault.
    storage = json::write(instance);
    if (auto read = doc.read(storage); !read) return std::vector<std::string>{": " + read.error().message()};
  }
  return json_schema::validate(**schema, doc.root());
}

std::expected<std::vector<std::string>, std::string> check_json_schema(const json::Value& schema,
                                                                       const json::Value& instance) {
  return check_json_schema(compile_json_schema(schema), instance);
}

}  // namespace kavro::eval
