// EventRing<T>: a growable double-ended ring of values in one contiguous
// buffer, so a queue that pushes at the back and pops at the front in steady
// state allocates nothing (std::deque would allocate a block every few large
// records). Not thread-safe; the owner locks.
//
// Values are constructed in their slot (emplace_back/emplace_front) and moved
// out once (pop_front, drain_front_into), so an event costs one construction
// on the way in and one move on the way out.
//
// Invariant: exactly the slots [head, head + size) (modulo capacity) hold live
// values; every other slot is raw storage.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kavro::journal {

template <class T>
class EventRing {
 public:
  EventRing() = default;
  EventRing(const EventRing&) = delete;
  EventRing& operator=(const EventRing&) = delete;
  ~EventRing() {
    clear();
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
  }

  void reserve(std::size_t n) {
    if (n > capacity_) regrow(n);
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) regrow(grown());
    T* p = ::new (static_cast<void*>(slots_ + index(size_))) T(std::forward<Args>(args)...);
    ++size_;
    return *p;
  }
  void push_back(T&& v) { emplace_back(std::move(v)); }

  template <class... Args>
  T& emplace_front(Args&&... args) {
    if (size_ == capacity_) regrow(grown());
    const std::size_t at = head_ == 0 ? capacity_ - 1 : head_ - 1;
    T* p = ::new (static_cast<void*>(slots_ + at)) T(std::forward<Args>(args)...);
    head_ = at;
    ++size_;
    return *p;
  }
  void push_front(T&& v) { emplace_front(std::move(v)); }

  // Precondition: not empty.
  T pop_front() {
    T v = std::move(slots_[head_]);
    drop_front();
    return v;
  }
  // Moves up to `n` values from the front to the back of `out`, oldest first.
  void drain_front_into(std::size_t n, std::vector<T>& out) {
    for (; n > 0 && size_ > 0; --n) {
      out.push_back(std::move(slots_[head_]));
      drop_front();
    }
  }
  T& at(std::size_t i) { return slots_[index(i)]; }

  void clear() {
    while (size_ > 0) drop_front();
    head_ = 0;
  }

  // Keeps, in order, the values for which keep(v) is true, and hands every
  // other value, in order, to take(v). One pass, no allocation.
  template <class Keep, class Take>
  void partition(Keep keep, Take take) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      T* v = slots_ + index(i);
      if (keep(*v)) {
        if (kept == i) {
          ++kept;
          continue;
        }
        // Slot `kept` is raw here: its value was taken or moved down before.
        ::new (static_cast<void*>(slots_ + index(kept))) T(std::move(*v));
        ++kept;
      } else {
        take(std::move(*v));
      }
      v->~T();
    }
    size_ = kept;
  }

 private:
  std::size_t index(std::size_t i) const {
    std::size_t j = head_ + i;
    return j >= capacity_ ? j - capacity_ : j;
  }
  std::size_t grown() const { return capacity_ == 0 ? 16 : capacity_ * 2; }
  void drop_front() {
    slots_[head_].~T();
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    // An emptied ring starts again at the front of its buffer: the slots just
    // used are still in cache, while walking on would touch cold memory.
    if (--size_ == 0) head_ = 0;
  }
  void regrow(std::size_t capacity) {
    T* next = std::allocator<T>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slots_ + index(i);
      ::new (static_cast<void*>(next + i)) T(std::move(*from));
      from->~T();
    }
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = next;
    capacity_ = capacity;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kavro::journal
