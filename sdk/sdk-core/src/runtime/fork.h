// Fork: what a child process made by fork() inherits from its parent, and how
// each part of the core gets back on its feet there.
//
// fork() copies the whole address space but only the calling thread. In the
// child, every background thread of the parent (runtime threads, the blocking
// pool, the HTTP transfer thread, export threads, gRPC's own threads) is gone
// while its objects still say it runs, and a lock a vanished thread held stays
// held for ever. Fork-based process pools (multiprocessing's default on Linux,
// gunicorn, Celery prefork) fork after the parent has used the module, so
// every process-wide part handles it:
//   - A part whose threads can start again (the runtime, the HTTP transfer
//     thread, export threads) starts afresh in the child on its next use and
//     abandons the parent's work: that work and its descriptors (sockets,
//     pipes, the epoll instance, which parent and child share) belong to the
//     parent, and touching them from the child would steal its bytes or
//     unregister its descriptors. Abandoned objects are leaked, never
//     destroyed, because their destructors would do exactly that.
//   - A part that cannot (gRPC, once started in the parent: the system's
//     build of it has no fork handlers) fails in the child with a clear
//     error, never by hanging.
//   - Exit hooks and registries act only on what the process itself started
//     (MCP servers, health markers, sandbox temporary directories).
// A process-wide lock that the child needs is taken around the fork
// (pthread_atfork prepare/parent/child), so that the child never finds it held
// by a thread that no longer exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kavro::rt {

// How many fork()s separate this process from the one that first called
// this function: 0 there, 1 in its child, and so on. An object records it
// when it is made; a different value later means it was inherited from a
// parent process. A relaxed atomic load.
uint64_t fork_generation();

// An object's own locks, held around every fork() like the process-wide
// ones: `lock` in the parent before the fork, `unlock` in the parent after
// it, `renew` in the child, where only the forking thread exists and the locks
// are still held by it: it makes them anew (a condition variable must be made
// anew too, as a waiter that did not come along would keep a signal waiting
// for ever). The hooks run under one registry lock and must not fork, log or
// take other locks. Register once the object is whole; unregister before it
// is torn down.
struct ForkHooks {
  std::function<void()> lock, unlock, renew;
};
uint64_t register_fork_hooks(ForkHooks hooks);  // returns the key
void unregister_fork_hooks(uint64_t key);
// The same for a library's process-wide locks, which a thread may take while
// it holds one of the core's (a statement under a ForkMutex allocates under
// SQLite's memory lock): taken after every lock of register_fork_hooks and
// released before them, so a fork never waits for such a thread while
// holding what it waits for.
uint64_t register_library_fork_hooks(ForkHooks hooks);

// A process-wide object whose making registers fork hooks (here or with
// pthread_atfork) is made while the library loads, before any thread can
// fork, never first in a function-local static at first use: registering
// waits while another thread forks, so a fork that lands then leaves the
// child with the static's guard taken for ever by a thread that did not come
// along, and its first use there hangs. The accessor stays; a namespace-scope
// `const bool made_at_load = (accessor(), true);` beside it makes it early.

// Registers the runtime's fork handlers (done while the library loads). A
// part whose own pthread_atfork lock is held while it starts the runtime
// calls it before registering its own, so that a fork takes that lock before
// the runtime's start lock, in the order the part takes them.
void hook_runtime_fork();

// Leaks `parts` (moved from): for objects a forked child inherited that hold
// the parent's runtime tasks, locks or descriptors, whose destructors would
// act on them (abort a task through the parent's io_context, close a
// descriptor through its reactor).
template <class... T>
void abandon_inherited(T&&... parts) {
  ((void)new std::decay_t<T>(std::move(parts)), ...);
}

// `made` (made in this process) behind a shared_ptr whose last release
// destroys it only in this process: in a forked child it is abandoned. For
// objects whose destructor waits for a library's threads, which the child
// does not have (a gRPC channel shuts its subchannels' timers down and waits
// for gRPC's timer threads for ever), and that a child may still hold and
// drop (a cached client emptied after its call failed there).
template <class T>
std::shared_ptr<T> destroyed_only_where_made(std::shared_ptr<T> made) {
  T* raw = made.get();
  if (raw == nullptr) return made;
  return std::shared_ptr<T>(raw, [owner = std::move(made), generation = fork_generation()](T*) mutable {
    if (generation != fork_generation()) abandon_inherited(std::move(owner));
    owner.reset();
  });
}

// A third-party library's process-wide threads, which fork() does not copy:
// mark() when the library starts them; inherited() is then true in every
// process forked after that (children of children included), where those
// threads are missing, and false in the process that marked.
class StartedMark {
 public:
  void mark();
  bool marked() const;
  bool inherited() const;

 private:
  static constexpr uint64_t kNever = UINT64_MAX;
  std::atomic<uint64_t> generation_{kNever};
};

// gRPC keeps process-wide threads and an epoll instance of its own, and the
// system's build of it registers no fork handlers (its internal ones are not
// called; GRPC_ENABLE_FORK_SUPPORT changes nothing without them): once it has
// started in a process, a forked child cannot use it. Its threads are gone,
// so a call would never complete, and its descriptors are the parent's.
//
// Every part of the core that starts gRPC (a channel, the completion queue)
// calls note_grpc_started() first; grpc_fork_error() is then, in a process
// forked after that, the error text every gRPC use fails with, and nothing
// in the process that started it.
void note_grpc_started();
std::optional<std::string> grpc_fork_error();

// A thread of ours that waits in gRPC's poller for the rest of the process's
// life (the platform calls' completion queue) says so here once it runs.
// While one does, gRPC's I/O (a connection attempt completing, among the
// rest) is served without anyone else polling, so another thread waiting for
// a channel may sleep rather than wait inside gRPC, where it would take a
// share of every channel's I/O. False in a forked child, which has no such
// thread.
void note_grpc_poller_running();
bool grpc_poller_running();

}  // namespace kavro::rt
