// The fork registry (fork.h): hooks run around fork(), the fork generation
// and StartedMark.
#include "runtime/fork.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>

namespace kavro::rt {

namespace {
// Raised only in a forked child's own copy of memory, so a parent keeps its number: 0 in the first
// process, 1 in its child, 2 in that child's child.
std::atomic<uint64_t> g_generation{0};
StartedMark g_grpc;
StartedMark g_grpc_poller;
struct ForkRegistry {
  std::mutex m;
  // One counter serves both maps, so a key is never in both; it starts at 1, so 0 is never handed
  // out.
  uint64_t next = 1;
  std::map<uint64_t, ForkHooks> hooks;
  std::map<uint64_t, ForkHooks> library_hooks;  // inner: taken after `hooks`
};

ForkRegistry& fork_registry() {
  // Never destroyed: an object may unregister during exit.
  static ForkRegistry* r = [] {
    auto* reg = new ForkRegistry();
    pthread_atfork(
        [] {
          ForkRegistry& g = fork_registry();
          // Held until the parent or child handler ends, so no hook can be added or removed
          // between its lock and its unlock or renew. A hook that registers or unregisters would
          // deadlock here.
          g.m.lock();
          // The map iterates by ascending key, which is registration order, so locks are taken
          // oldest first.
          for (auto& [key, h] : g.hooks) h.lock();
          for (auto& [key, h] : g.library_hooks) h.lock();
        },
        [] {
          ForkRegistry& g = fork_registry();
          for (auto& [key, h] : g.library_hooks) h.unlock();
          for (auto& [key, h] : g.hooks) h.unlock();
          g.m.unlock();
        },
        [] {
          ForkRegistry& g = fork_registry();
          for (auto& [key, h] : g.library_hooks) h.renew();
          for (auto& [key, h] : g.hooks) h.renew();
          // Last, once every renew has run. The copied mutex is still locked, so a new one is
          // built over it instead of unlocking it.
          new (&g.m) std::mutex();
        });
    return reg;
  }();
  return *r;
}

uint64_t add_hooks(std::map<uint64_t, ForkHooks> ForkRegistry::*kind, ForkHooks hooks) {
  ForkRegistry& g = fork_registry();
  std::lock_guard lk(g.m);
  const uint64_t key = g.next++;
  (g.*kind).emplace(key, std::move(hooks));
  return key;
}

}  // namespace

uint64_t register_fork_hooks(ForkHooks hooks) { return add_hooks(&ForkRegistry::hooks, std::move(hooks)); }

uint64_t register_library_fork_hooks(ForkHooks hooks) {
  return add_hooks(&ForkRegistry::library_hooks, std::move(hooks));
}

void unregister_fork_hooks(uint64_t key) {
  ForkRegistry& g = fork_registry();
  std::lock_guard lk(g.m);
  // The key is in at most one map, and erasing an absent key does nothing, so the caller need not
  // say which kind it registered.
  g.hooks.erase(key);
  g.library_hooks.erase(key);
}

uint64_t fork_generation() {
  // Registered before anyone can have recorded a generation, so every fork
  // after that is counted.
  static const bool hooked = [] {
    pthread_atfork(nullptr, nullptr, [] { g_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)hooked;
  return g_generation.load(std::memory_order_relaxed);
}

namespace {
// Both registrations made while the library loads (see fork.h).
[[maybe_unused]] const bool hooked_at_load = (fork_registry(), fork_generation(), true);
}  // namespace

void StartedMark::mark() {
  uint64_t expected = kNever;
  // Only the first mark sticks. Marked at generation 0, a child at generation 1 that marks again
  // still holds 0, so inherited() stays true there.
  generation_.compare_exchange_strong(expected, fork_generation(), std::memory_order_relaxed);
}

bool StartedMark::marked() const { return generation_.load(std::memory_order_relaxed) != kNever; }

bool StartedMark::inherited() const {
  const uint64_t started = generation_.load(std::memory_order_relaxed);
  return started != kNever && started != fork_generation();
}

void note_grpc_started() { g_grpc.mark(); }

void note_grpc_poller_running() { g_grpc_poller.mark(); }

bool grpc_poller_running() { return g_grpc_poller.marked() && !g_grpc_poller.inherited(); }

std::optional<std::string> grpc_fork_error() {
  if (!g_grpc.inherited()) return std::nullopt;
  return std::string(
      "gRPC cannot be used in a process forked after gRPC started in its parent (the system's gRPC has no fork "
      "support); start platform connections and OTLP export only in the child, or create child processes with "
      "the \"spawn\" or \"forkserver\" start method");
}

}  // namespace kavro::rt
