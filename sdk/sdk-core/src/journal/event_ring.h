// EventRing<T>: a growable double-ended ring of values in one contiguous
// buffer, so a queue that pushes at the back and pops at the front in steady
// state allocates nothing (std::deque would allocate a block every few large
// records). Not thread-safe; the owner locks.
//
// Invariant: slots outside [head, head + size) hold moved-from or default values.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kavro::journal {

template <class T>
class EventRing {
 public:
  void reserve(std::size_t n) {
    if (n > slots_.size()) regrow(n);
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(T&& v) {
    if (size_ == slots_.size()) regrow(grown());
    slots_[index(size_)] = std::move(v);
    ++size_;
  }
  void push_front(T&& v) {
    if (size_ == slots_.size()) regrow(grown());
    head_ = head_ == 0 ? slots_.size() - 1 : head_ - 1;
    slots_[head_] = std::move(v);
    ++size_;
  }
  // Precondition: not empty.
  T pop_front() {
    T v = std::move(slots_[head_]);
    head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
    --size_;
    return v;
  }
  T& at(std::size_t i) { return slots_[index(i)]; }

  // Keeps, in order, the values for which keep(v) is true, and hands every
  // other value, in order, to take(v). One pass, no allocation.
  template <class Keep, class Take>
  void partition(Keep keep, Take take) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      T& v = slots_[index(i)];
      if (keep(v)) {
        if (kept != i) slots_[index(kept)] = std::move(v);
        ++kept;
      } else {
        take(std::move(v));
      }
    }
    size_ = kept;
  }

 private:
  std::size_t index(std::size_t i) const {
    std::size_t j = head_ + i;
    return j >= slots_.size() ? j - slots_.size() : j;
  }
  std::size_t grown() const { return slots_.empty() ? 16 : slots_.size() * 2; }
  void regrow(std::size_t capacity) {
    std::vector<T> next(capacity);
    for (std::size_t i = 0; i < size_; ++i) next[i] = std::move(slots_[index(i)]);
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kavro::journal
