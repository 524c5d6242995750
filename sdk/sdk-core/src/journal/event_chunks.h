// EventChunks<T>: a double-ended queue of values kept in chunks, each a
// std::vector<T> of at most `chunk_size` values. Not thread-safe; the owner
// locks.
//
// Built for a queue that pushes at the back and drains a batch at a time from
// the front: a value is constructed in its chunk once, and a drain that wants
// at least a whole chunk receives that chunk's vector itself, so its values
// are never moved or destroyed by the queue (std::deque would allocate a block
// every record or two and move each value out one by one). With the chunk
// size equal to the drain size, a value costs one construction and a chunk's
// buffer is the batch the caller gets.
//
// Invariant: the live values are chunks_[0][head_ ..] followed by every later
// chunk whole; no chunk holds more than chunk_size_ values and only the first
// may hold dead slots (chunks_[0][0 .. head_): moved-from values, which
// emplace_front reuses and which go with their chunk).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace kavro::journal {

template <class T>
class EventChunks {
 public:
  explicit EventChunks(std::size_t chunk_size) : chunk_size_(std::max<std::size_t>(chunk_size, 1)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (chunks_.empty() || chunks_.back().size() == chunk_size_) {
      chunks_.emplace_back().reserve(chunk_size_);
    }
    T& v = chunks_.back().emplace_back(std::forward<Args>(args)...);
    ++size_;
    return v;
  }

  // Needs T default-constructible and move-assignable: a value put back at
  // the front takes a dead slot, and when there is none a new first chunk of
  // dead slots is made (re-queueing puts back a batch, one value at a time).
  template <class... Args>
  T& emplace_front(Args&&... args) {
    if (head_ == 0) {
      chunks_.emplace_front(chunk_size_);
      head_ = chunk_size_;
    }
    T& v = chunks_.front()[--head_];
    v = T(std::forward<Args>(args)...);
    ++size_;
    return v;
  }

  // Precondition: not empty.
  T pop_front() {
    T v = std::move(chunks_.front()[head_]);
    drop_front();
    return v;
  }

  // Up to `n` values from the front, oldest first.
  std::vector<T> take_front(std::size_t n) {
    n = std::min(n, size_);
    std::vector<T> out;
    if (n == 0) return out;
    if (head_ == 0 && chunks_.front().size() <= n) {
      out = std::move(chunks_.front());
      chunks_.pop_front();
      size_ -= out.size();
      n -= out.size();
      if (n == 0) return out;
    }
    out.reserve(out.size() + n);
    for (; n > 0; --n) {
      out.push_back(std::move(chunks_.front()[head_]));
      drop_front();
    }
    return out;
  }

  // Keeps, in order, the values for which keep(v) is true, and hands every
  // other value, in order, to take(v). One pass; kept values move down into
  // the slots freed before them, so nothing is allocated.
  template <class Keep, class Take>
  void partition(Keep keep, Take take) {
    std::size_t wc = 0, wi = head_;  // where the next kept value goes
    std::size_t kept = 0;
    for (std::size_t rc = 0; rc < chunks_.size(); ++rc) {
      auto& chunk = chunks_[rc];
      for (std::size_t ri = rc == 0 ? head_ : 0; ri < chunk.size(); ++ri) {
        T& v = chunk[ri];
        if (!keep(v)) {
          take(std::move(v));
          continue;
        }
        if (wi == chunks_[wc].size()) {
          ++wc;
          wi = 0;
        }
        if (wc != rc || wi != ri) chunks_[wc][wi] = std::move(v);
        ++wi;
        ++kept;
      }
    }
    size_ = kept;
    if (kept == 0) {
      chunks_.clear();
      head_ = 0;
      return;
    }
    chunks_[wc].erase(chunks_[wc].begin() + static_cast<std::ptrdiff_t>(wi), chunks_[wc].end());
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(wc) + 1, chunks_.end());
  }

 private:
  void drop_front() {
    --size_;
    if (++head_ == chunks_.front().size()) {
      chunks_.pop_front();
      head_ = 0;
    }
  }

  std::deque<std::vector<T>> chunks_;
  std::size_t chunk_size_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kavro::journal
