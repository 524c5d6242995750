// LoopQueue: callbacks queued from any thread and run in batches on the loop's thread, woken through an eventfd the
// loop reads.
#include "binding/loop_queue.h"

#include <cxxabi.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>

#include "binding/asyncio.h"
#include "binding/convert.h"
#include "binding/ref.h"

namespace kavro::binding {

// Closed when both the queue and the loop's reader are gone: a descriptor
// still registered with the loop's selector must stay open.
struct LoopQueue::Wake {
  int fd = -1;
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The queue this thread is draining (inside run_pending or run_here): its
// jobs posted from here run in that drain and need no wake-up.
thread_local LoopQueue* t_draining = nullptr;

// What the loop's reader holds; it never keeps the queue alive, so a queue
// whose worker is gone frees itself while the loop runs on.
struct ReaderState {
  std::weak_ptr<LoopQueue> queue;
  std::shared_ptr<void> fd;  // keeps the eventfd open while registered
  int raw_fd = -1;
};

constexpr const char* kReaderCapsule = "kavro._core.LoopQueueReader";

ReaderState* reader_state(PyObject* capsule) {
  return static_cast<ReaderState*>(PyCapsule_GetPointer(capsule, kReaderCapsule));
}

void reader_free(PyObject* capsule) { delete reader_state(capsule); }

// The reader's argument, freed when the loop drops the reader's handle.
constexpr const char* kGoneCapsule = "kavro._core.LoopQueueGone";

struct GoneToken {
  std::shared_ptr<std::atomic<bool>> gone;
  std::weak_ptr<LoopQueue> queue;
};

void gone_free(PyObject* capsule) {
  auto* token = static_cast<GoneToken*>(PyCapsule_GetPointer(capsule, kGoneCapsule));
  if (token == nullptr) return;
  token->gone->store(true, std::memory_order_release);
  // With the GIL (the loop lets go of the handle): what waits is released now.
  if (auto q = token->queue.lock()) q->drop_pending();
  delete token;
}

PyObject* on_ready(PyObject* capsule, PyObject*) {
  ReaderState* st = reader_state(capsule);
  if (st == nullptr) return nullptr;
  if (st->raw_fd >= 0) {
    uint64_t n = 0;
    [[maybe_unused]] auto r = ::read(st->raw_fd, &n, sizeof n);  // clears the counter
  }
  if (auto q = st->queue.lock()) {
    q->run_pending();
    return none();
  }
  // The queue is gone (its worker let go of it, and its end woke us): the
  // reader leaves the loop, which closes the descriptor with the last
  // reference to it.
  if (st->raw_fd < 0) return none();
  static PyObject* running_loop = module_attr("asyncio", "get_running_loop").release();
  Ref loop = running_loop ? Ref::steal(PyObject_CallNoArgs(running_loop)) : Ref();
  Ref fd = Ref::steal(PyLong_FromLong(st->raw_fd));
  st->raw_fd = -1;
  Ref r = loop && fd ? Ref::steal(PyObject_CallMethod(loop.get(), "remove_reader", "O", fd.get())) : Ref();
  PyErr_Clear();
  // Off the selector now: closed here, not whenever the reader itself goes.
  if (r) st->fd.reset();
  return none();
}

PyMethodDef g_ready_def = {"_loop_queue_ready", on_ready, METH_VARARGS, nullptr};

}  // namespace

std::shared_ptr<LoopQueue> LoopQueue::create(PyObject* loop) {
  std::shared_ptr<LoopQueue> q(new LoopQueue());
  q->loop_ = SharedRef::borrow(loop);
  auto* st = new ReaderState{q, nullptr, -1};
  Ref has_reader = Ref::steal(PyObject_GetAttrString(loop, "add_reader"));
  PyErr_Clear();
  if (has_reader) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
      auto w = std::make_shared<Wake>();
      w->fd = fd;
      q->fd_ = w;
      st->fd = w;
      st->raw_fd = fd;
    }
  }
  Ref capsule = Ref::steal(PyCapsule_New(st, kReaderCapsule, reader_free));
  if (!capsule) {
    delete st;
    return nullptr;
  }
  Ref reader = Ref::steal(PyCFunction_New(&g_ready_def, capsule.get()));
  if (!reader) return nullptr;
  if (q->fd_) {
    // add_reader on the loop's own thread: the selector is not thread-safe.
    Ref add = Ref::steal(PyObject_GetAttrString(loop, "add_reader"));
    Ref fd = Ref::steal(PyLong_FromLong(q->fd_->fd));
    if (!add || !fd) return nullptr;
    auto* gone = new GoneToken{q->gone_, q};
    Ref token = Ref::steal(PyCapsule_New(gone, kGoneCapsule, gone_free));
    if (!token) {
      delete gone;
      return nullptr;
    }
    Ref r = Ref::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "OOOO", add.get(), fd.get(), reader.get(),
                                           token.get()));
    if (!r) return nullptr;
  }
  q->reader_ = SharedRef::steal(reader.release());
  return q;
}

LoopQueue::~LoopQueue() {
  // Wakes the reader, which finds the queue gone and leaves the loop; no
  // Python from here, since the last holder may be any thread.
  if (fd_) {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(fd_->fd, &one, sizeof one);
  }
}

LoopQueue* LoopQueue::enter_drain() {
  LoopQueue* outer = t_draining;
  t_draining = this;
  return outer;
}

void LoopQueue::leave_drain(LoopQueue* outer) { t_draining = outer; }

void LoopQueue::post(Job job) {
  bool first = false;
  {
    std::lock_guard lk(m_);
    jobs_.push_back(std::move(job));
    if (t_draining == this) return;  // the drain this thread is in runs it
    first = !armed_;
    armed_ = true;
  }
  // The loop let go of the reader before (or while) this was queued.
  if (loop_gone()) {
    with_gil([this] { drop_pending(); });  // nests where this thread holds it already
    return;
  }
  if (first) wake();
}

void LoopQueue::drop_pending() {
  std::vector<Job> dropped;
  std::lock_guard lk(m_);
  dropped.swap(jobs_);
  armed_ = false;
  // Released after the lock: a job's captures may post again on the way out.
}

void LoopQueue::wake() {
  if (fd_) {
    uint64_t one = 1;
    if (::write(fd_->fd, &one, sizeof one) == sizeof one || errno == EAGAIN) return;
  }
  // No descriptor to signal: the loop is woken through its own thread-safe
  // entry, which needs the GIL (taken here if this thread lacks it).
  auto post_reader = [this] {
    Ref r = Ref::steal(PyObject_CallMethod(loop_.get(), "call_soon_threadsafe", "O", reader_.get()));
    if (r) return;
    PyErr_Clear();
    // Not a loop that takes work (closed, or not a loop at all): the jobs are
    // dropped unrun, here with the GIL, rather than left waiting forever.
    std::vector<Job> dropped;
    {
      std::lock_guard lk(m_);
      dropped.swap(jobs_);
      armed_ = false;
    }
  };
  with_gil(post_reader);
}

void LoopQueue::run_pending() {
  drain_released();
  LoopQueue* outer = enter_drain();
  struct Leave {
    LoopQueue* outer;
    ~Leave() { leave_drain(outer); }
  } leave{outer};
  bool rewake = false;
  for (int round = 0;; ++round) {
    std::vector<Job> batch;
    {
      std::lock_guard lk(m_);
      if (jobs_.empty()) break;
      if (round == kDrainRounds) {
        // Posted from here during the drain: left for the loop's next turn.
        rewake = !armed_;
        armed_ = true;
        break;
      }
      batch.swap(jobs_);
      armed_ = false;
    }
    for (auto& job : batch) {
      try {
        job();
      } catch (const abi::__forced_unwind&) {
        // The interpreter's exit ends a daemon loop thread that asks for the
        // GIL back by unwinding it: swallowed, the process aborts.
        throw;
      } catch (...) {
        PyErr_Clear();
      }
      if (PyErr_Occurred()) PyErr_Clear();
    }
    batch.clear();
    drain_released();
  }
  if (rewake) wake();
}

}  // namespace kavro::binding
