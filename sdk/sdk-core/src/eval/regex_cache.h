// A bounded cache of compiled RE2 programs, keyed by pattern text and every
// RE2 option. Scorers are called with the same few patterns over and over;
// compiling one costs far more than searching a short output with it.
//
// Invariants: at most `capacity` entries, none with a pattern longer than
// `max_pattern_bytes` (longer ones are compiled and handed out, never kept).
// When full, the least recently used entry goes. Patterns that fail to
// compile are kept like the others: the RE2 object carries its error text, so
// a cached failure reads exactly as a fresh one. Values are immutable and
// shared: an evicted program stays alive while a caller still holds it.
// Thread-safe; compilation runs outside the lock. The lock is held around
// fork(), so a forked child never finds it taken by a thread it lacks.
//
// Memory: besides the pattern, each RE2 may grow its lazy DFA state up to its
// `max_mem` option (8 MiB by default) while searching, so the entry count,
// not the pattern size, is what bounds the cache's footprint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <re2/re2.h>

namespace kavro::eval {

class RegexCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 128;
  static constexpr std::size_t kDefaultMaxPatternBytes = 4096;

  explicit RegexCache(std::size_t capacity = kDefaultCapacity,
                      std::size_t max_pattern_bytes = kDefaultMaxPatternBytes);
  ~RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  // The compiled form of `pattern` under `options`; never null. Check ok()
  // before matching, as with a freshly built RE2.
  std::shared_ptr<const RE2> get(std::string_view pattern, const RE2::Options& options);

  std::size_t size() const;

  // The one cache the scorers share, created on first use.
  static RegexCache& shared();

 private:
  struct Key {
    std::string pattern;
    std::int64_t max_mem;
    std::uint32_t flags;  // the encoding and every boolean option
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    std::shared_ptr<const RE2> re;
    std::list<const Key*>::iterator recency;  // position in recency_
  };

  static std::uint32_t flags_of(const RE2::Options& options);

  const std::size_t capacity_;
  const std::size_t max_pattern_bytes_;
  mutable std::mutex mu_;
  std::uint64_t fork_hooks_ = 0;
  std::unordered_map<Key, Entry, KeyHash> entries_;  // guarded by mu_
  std::list<const Key*> recency_;  // most recent first; points at entries_' keys; guarded by mu_
};

}  // namespace kavro::eval
