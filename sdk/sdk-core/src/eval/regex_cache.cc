// The bounded cache of compiled RE2 programs (regex_cache.h) and the
// process-wide instance the scorers share.
#include "eval/regex_cache.h"

#include <functional>
#include <new>

#include "runtime/fork.h"

namespace kavro::eval {

RegexCache::RegexCache(std::size_t capacity, std::size_t max_pattern_bytes)
    : capacity_(capacity), max_pattern_bytes_(max_pattern_bytes) {
  fork_hooks_ = rt::register_fork_hooks({[this] { mu_.lock(); }, [this] { mu_.unlock(); },
                                         [this] { new (&mu_) std::mutex(); }});
}

RegexCache::~RegexCache() { rt::unregister_fork_hooks(fork_hooks_); }

std::size_t RegexCache::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.pattern);
  for (std::uint64_t part : {static_cast<std::uint64_t>(k.max_mem), std::uint64_t{k.flags}}) {
    h ^= std::hash<std::uint64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::uint32_t RegexCache::flags_of(const RE2::Options& o) {
  std::uint32_t bits = o.encoding() == RE2::Options::EncodingLatin1 ? 1 : 0;
  int shift = 1;
  for (bool flag : {o.posix_syntax(), o.longest_match(), o.log_errors(), o.literal(), o.never_nl(),
                    o.dot_nl(), o.never_capture(), o.case_sensitive(), o.perl_classes(),
                    o.word_boundary(), o.one_line()}) {
    bits |= static_cast<std::uint32_t>(flag) << shift++;
  }
  return bits;
}

std::shared_ptr<const RE2> RegexCache::get(std::string_view pattern, const RE2::Options& options) {
  if (pattern.size() > max_pattern_bytes_ || capacity_ == 0) {
    return std::make_shared<const RE2>(pattern, options);
  }
  Key key{std::string(pattern), options.max_mem(), flags_of(options)};
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      recency_.splice(recency_.begin(), recency_, it->second.recency);
      return it->second.re;
    }
  }
  // Compiling under the lock would serialise every scorer thread behind the
  // slowest pattern; two threads may compile the same one, and the first to
  // insert wins so callers still share one object.
  auto compiled = std::make_shared<const RE2>(pattern, options);
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(std::move(key), Entry{compiled, {}});
  if (!inserted) {
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return it->second.re;
  }
  recency_.push_front(&it->first);
  it->second.recency = recency_.begin();
  if (entries_.size() > capacity_) {
    auto oldest = entries_.find(*recency_.back());
    recency_.pop_back();
    entries_.erase(oldest);
  }
  return compiled;
}

std::size_t RegexCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

RegexCache& RegexCache::shared() {
  // Never destroyed: scorers may run on threads that outlive static teardown.
  static RegexCache* cache = new RegexCache();
  return *cache;
}

namespace {
// Made while the library loads (see runtime/fork.h).
[[maybe_unused]] const bool shared_made_at_load = (RegexCache::shared(), true);
}  // namespace

}  // namespace kavro::eval
