// Guarded<T>: a value behind a blocking mutex that remembers a failed holder.
//
// A holder that leaves its critical section by an exception may have left the
// value half-changed; the cell is then marked broken for good, and every later
// lock() reports the break instead of handing out the value. Callers decide
// what a broken cell means for them (refuse, read as empty, read anyway).
//
// Invariant: `poisoned` only ever goes from false to true, under the mutex.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace kavro::rt {

// The text every broken-lock report carries.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Guarded* cell) : cell_(cell), lock_(cell->m_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&& o) noexcept = default;
    ~Lock() {
      // An exception that started after we took the lock is unwinding through us.
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) cell_->poisoned_ = true;
    }
    T& operator*() { return cell_->value_; }
    T* operator->() { return &cell_->value_; }

   private:
    Guarded* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // The value under the lock, or the broken-lock text.
  std::expected<Lock, std::string> lock() {
    Lock l(this);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
    return l;
  }
  // The value under the lock whether or not a holder failed (for callers that
  // read a broken cell all the same).
  Lock lock_anyway() { return Lock(this); }

  // Runs f(value) under the lock and returns what it returns, or the
  // broken-lock text without running it. A holder that throws breaks the cell
  // and the exception goes on. The hot path's choice: the break is noticed by
  // the unwinder, so a normal exit costs no exception bookkeeping at all
  // (Lock asks std::uncaught_exceptions() on the way in and out).
  template <class F>
  auto with(F&& f) -> std::expected<std::invoke_result_t<F&, T&>, std::string> {
    std::lock_guard g(m_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
        f(value_);
        return {};
      } else {
        return f(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Marks the cell broken, as a holder that failed would. For tests of the
  // callers' broken-lock paths.
  void poison() {
    std::lock_guard g(m_);
    poisoned_ = true;
  }

 private:
  std::mutex m_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace kavro::rt
