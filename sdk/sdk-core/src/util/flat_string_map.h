// FlatStringMap: a map from string to string kept as one vector sorted by key
// (byte order), with the part of std::map's interface its users need.
//
// Made for the small metadata maps that travel with every journal event: a
// copy is one allocation for the table instead of one per entry, and lookups
// in a handful of entries are a short binary search. Same semantics as
// std::map<std::string, std::string>: keys unique and iterated in byte order;
// emplace and try_emplace leave an existing entry alone; operator[] and
// insert_or_assign overwrite; a range of pairs keeps the first of repeated
// keys. Unlike std::map, inserting or erasing invalidates every iterator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro {

class FlatStringMap {
 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  FlatStringMap() = default;
  FlatStringMap(std::initializer_list<value_type> entries) : FlatStringMap(entries.begin(), entries.end()) {}
  template <class It>
  FlatStringMap(It first, It last) {
    for (; first != last; ++first) entries_.emplace_back(first->first, first->second);
    // Stable, so the first of repeated keys is the one kept.
    std::stable_sort(entries_.begin(), entries_.end(), key_less);
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const value_type& a, const value_type& b) { return a.first == b.first; }),
                   entries_.end());
  }
  // From the std::map form other layers use (already sorted and unique).
  FlatStringMap(const std::map<std::string, std::string>& m) : entries_(m.begin(), m.end()) {}  // NOLINT

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }
  size_type size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

  iterator find(std::string_view key) {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  const std::string& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatStringMap::at");
    return it->second;
  }

  std::string& operator[](std::string_view key) { return try_emplace(key).first->second; }

  template <class... V>
  std::pair<iterator, bool> try_emplace(std::string_view key, V&&... value) {
    auto it = lower_bound(key);
    if (it != entries_.end() && it->first == key) return {it, false};
    it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<V>(value)...));
    return {it, true};
  }
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    return try_emplace(std::string_view(key), std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type entry) {
    auto it = lower_bound(entry.first);
    if (it != entries_.end() && it->first == entry.first) return {it, false};
    return {entries_.insert(it, std::move(entry)), true};
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value) {
    auto [it, added] = try_emplace(key);
    it->second = std::forward<V>(value);
    return {it, added};
  }

  iterator erase(const_iterator it) { return entries_.erase(it); }
  size_type erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }

  friend bool operator==(const FlatStringMap&, const FlatStringMap&) = default;

 private:
  static bool key_less(const value_type& a, const value_type& b) { return a.first < b.first; }
  iterator lower_bound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }
  const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }

  std::vector<value_type> entries_;
};

}  // namespace kavro
