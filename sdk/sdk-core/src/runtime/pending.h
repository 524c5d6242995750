// Pending replies: the table a request-and-reply stream keeps between a
// request going out and its reply coming back, request id -> the one-shot
// its waiter listens on. Part of the shared async runtime (runtime/core.h).
//
// Contract:
// - add() registers a waiter before its request is sent, so a reply that
//   comes at once finds it. One waiter per id: a second add() under the same
//   id replaces the first, whose wait() then ends with nullopt.
// - deliver() hands a reply to the waiter registered under its id and
//   removes the entry; a reply for no entry is the caller's to report.
// - close() ends the table for good: add() refuses from then on and every
//   waiter still registered wakes with nullopt (close_with: with a reply made
//   for it instead). The owner calls it when the stream ends, however it
//   ends, so no request ever waits on a stream that is gone.
// - A waiter that goes away without its reply (its caller stopped waiting,
//   was aborted, or gave up on a time-out) removes its own entry, unless it
//   was added with OnDrop::Keep: the entry then stays until the reply comes
//   and deliver() reports it as Departed, so the owner can say so.
//
// Copies share the table, and a Waiter keeps it alive: a request may outlive
// the object it was made through. The lock is held for one insert, one
// removal or one drain, never across a wait, and one-shots are completed or
// dropped outside it (waking a waiter runs code of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/core.h"
#include "runtime/fork_mutex.h"
#include "runtime/oneshot.h"

namespace kavro::rt {

template <class Key, class Reply, class Hash = std::hash<Key>>
class PendingReplies {
  struct Entry {
    uint64_t token = 0;  // tells a waiter from one that replaced it under the same id
    OneShotSender<Reply> tx{nullptr};
    bool kept = false;                // OnDrop::Keep: the entry outlives its waiter
    std::weak_ptr<void> listening;    // kept entries only: expired once the waiter is gone
  };
  struct State {
    // Held around fork: a child that inherits the table (a client made
    // before the fork) takes it although another thread held it then.
    mutable ForkMutex m;
    std::unordered_map<Key, Entry, Hash> entries;
    uint64_t next_token = 1;
    bool closed = false;
  };

 public:
  enum class OnDrop { Forget, Keep };
  enum class Delivery { Delivered, Departed, Unknown };

  // The receiving side of one registered request. Move-only.
  class Waiter {
   public:
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) = delete;
    Waiter(const Waiter&) = delete;
    ~Waiter() {
      if (!kept_) forget();
    }

    // The reply, or nullopt when the table was closed, another waiter took
    // over the id, or the entry was forgotten.
    Task<std::optional<Reply>> wait() { return rx_.wait(); }

    // Removes this waiter's entry now (a later reply finds none); an entry
    // that replaced it under the same id stays.
    void forget() {
      if (!s_) return;
      std::optional<Entry> mine;  // its sender is dropped outside the lock
      std::lock_guard lk(s_->m);
      auto it = s_->entries.find(key_);
      if (it == s_->entries.end() || it->second.token != token_) return;
      mine.emplace(std::move(it->second));
      s_->entries.erase(it);
    }

   private:
    friend class PendingReplies;
    Waiter(std::shared_ptr<State> s, Key key, uint64_t token, OneShotReceiver<Reply> rx,
           std::shared_ptr<void> listening, bool kept)
        : s_(std::move(s)), key_(std::move(key)), token_(token), rx_(std::move(rx)),
          listening_(std::move(listening)), kept_(kept) {}

    std::shared_ptr<State> s_;
    Key key_;
    uint64_t token_;
    OneShotReceiver<Reply> rx_;
    std::shared_ptr<void> listening_;
    bool kept_;
  };

  PendingReplies() : s_(std::make_shared<State>()) {}

  // Registers a waiter under `key`; nullopt once the table is closed.
  std::optional<Waiter> add(Key key, OnDrop on_drop = OnDrop::Forget) const {
    auto [tx, rx] = oneshot<Reply>();
    const bool kept = on_drop == OnDrop::Keep;
    std::shared_ptr<void> listening = kept ? std::make_shared<char>(0) : nullptr;
    std::optional<Entry> replaced;  // closes outside the lock, below
    uint64_t token = 0;
    {
      std::lock_guard lk(s_->m);
      if (s_->closed) return std::nullopt;
      token = s_->next_token++;
      auto [it, inserted] = s_->entries.try_emplace(key);
      if (!inserted) replaced.emplace(std::move(it->second));
      it->second = Entry{token, std::move(tx), kept, listening};
    }
    replaced.reset();
    return Waiter(s_, std::move(key), token, std::move(rx), std::move(listening), kept);
  }

  // Hands `reply` to the waiter under `key` and removes the entry.
  Delivery deliver(const Key& key, Reply reply) const {
    std::optional<Entry> entry;
    {
      std::lock_guard lk(s_->m);
      auto it = s_->entries.find(key);
      if (it == s_->entries.end()) return Delivery::Unknown;
      entry.emplace(std::move(it->second));
      s_->entries.erase(it);
    }
    if (entry->kept && entry->listening.expired()) return Delivery::Departed;
    entry->tx.send(std::move(reply));  // a waiter that left meanwhile drops it
    return Delivery::Delivered;
  }

  // Refuses new waiters and wakes every registered one with nullopt.
  void close() const { drain(); }

  // Refuses new waiters and sends each registered one `reply_for(key)`.
  template <class F>
  void close_with(F reply_for) const {
    for (auto& [key, entry] : drain()) entry.tx.send(reply_for(key));
  }

  bool closed() const {
    std::lock_guard lk(s_->m);
    return s_->closed;
  }
  // Entries registered now (kept entries of departed waiters included).
  std::size_t size() const {
    std::lock_guard lk(s_->m);
    return s_->entries.size();
  }

 private:
  std::vector<std::pair<Key, Entry>> drain() const {
    std::vector<std::pair<Key, Entry>> out;
    std::lock_guard lk(s_->m);
    s_->closed = true;
    out.reserve(s_->entries.size());
    for (auto& [key, entry] : s_->entries) out.emplace_back(key, std::move(entry));
    s_->entries.clear();
    return out;  // the senders close or send after the lock is released
  }

  std::shared_ptr<State> s_;
};

}  // namespace kavro::rt
