// StreamCall: one streaming platform call (bidirectional on the wire; a
// client-streaming method is the same call with one response message), driven
// from runtime tasks. Each read and write completes on the client's completion
// queue thread (client/completion_queue.h); the awaiting task resumes on its
// own executor, so no runtime thread waits.
//
// Use:
//   auto call = StreamCall::start(channel, "/pkg.Service/Method", {{"key", "value"}});
//   a writer task holding the writer lease: write() one message at a time,
//     then writes_done();
//   a reader task holding the reader lease: read() one message at a time
//     until nullopt, then it drops its lease and awaits finished().
//
// Invariants:
// - At most one read and one write are outstanding at gRPC; buffers in
//   flight belong to the call, so abandoning an await never frees memory
//   gRPC still uses.
// - Reads run ahead of the reader by up to kReadAhead messages: the next read
//   starts from the completion of the previous one, on the queue's thread, so
//   a reader that keeps up finds messages waiting and a burst costs one wake-up.
//   Reading that paused on a full inbox resumes once the reader has taken half
//   of it (kResumeReading), so a reader working through a long burst restarts
//   the chain once per half inbox rather than once per message (each restart
//   wakes the queue's thread).
// - With defer_idle_reads, a read that would wait on a quiet stream (the
//   waiting reader took the message, which had itself been waited for) starts
//   at the call's next write instead, or after the limit: gRPC writes a window
//   update the moment a read starts on an empty stream, and sent right behind
//   a write it reaches the peer with it rather than waking the peer on its own.
//   The read after one the limit started is never deferred: a peer sending
//   what no write answers (a burst of cancels) is read at once, not one
//   message per limit.
// - Writes are queued: write() hands the message over and returns at once
//   unless kWriteQueue messages already wait; each completion starts the next
//   write on the queue's thread. Messages are written in the order handed over.
//   A failed write fails every later write() (and writes_done()).
// - The call's status is asked for when it starts; the call is finished for
//   its owner (finished() returns) once the status is in, both leases are
//   released and no operation is left at gRPC, so reads and writes are only
//   ever started on a live call. A reader that saw the end of the responses
//   makes the writer stop (aborts its task) before it awaits finished().
// - The object stays alive until then.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "client/completion_queue.h"
#include "runtime/runtime.h"

namespace kavro::client {

class StreamCall final : public std::enable_shared_from_this<StreamCall> {
 public:
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  // Starts the call. The metadata values must already be valid header values.
  static std::shared_ptr<StreamCall> start(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                                           const Metadata& metadata);

  static constexpr std::size_t kReadAhead = 16;
  static constexpr std::size_t kResumeReading = kReadAhead / 2;
  static constexpr std::size_t kWriteQueue = 16;
  // How long reads start at once after a late one found its message waiting.
  static constexpr std::chrono::milliseconds kDeferPause{20};

  // The next response message; nullopt once the responses have ended (by the
  // server, an error or cancellation).
  rt::Task<std::optional<grpc::ByteBuffer>> read();
  // Queues one request message for writing; false when the call can no
  // longer take it (a write failed, or the writer was released).
  rt::Task<bool> write(grpc::ByteBuffer message);
  // Ends the request side once the queued messages are written; false when
  // they could not all be written.
  rt::Task<bool> writes_done();
  // The writer (reader) stops; once both have, the call may finish. Each is
  // released once, by its lease.
  void release_writer();
  void release_reader();
  // The call's final status. Awaited by one task.
  rt::Task<grpc::Status> finished();
  // Called (on the queue's thread, briefly) each time one request message
  // has been written: flow control took it. Set before the first write.
  void observe_writes(std::function<void()> observer) { write_observer_ = std::move(observer); }
  // From now on, while `allowed()` (asked on the queue's thread) says so, a
  // read that would wait on a quiet stream starts at the next write or
  // writes_done, or `limit` after the message it follows. Messages meanwhile
  // wait in gRPC's buffer: the reader sees them that much later. Set before
  // the first read. `answers_only`: the peer sends nothing unasked while a
  // deferred read waits but the answer to the write that starts it (a worker
  // taking one dispatch at a time gets the next dispatch for its reply), so
  // an answer found with that write's completion is no sign of a backlog.
  void defer_idle_reads(std::chrono::microseconds limit, std::function<bool()> allowed, bool answers_only = false) {
    defer_limit_ = limit;
    defer_allowed_ = std::move(allowed);
    answers_only_ = answers_only;
  }
  // Cancels the call (thread-safe, any time).
  void cancel() { context_.TryCancel(); }
  // True once the server's response headers arrived (known for certain after finished()).
  bool got_headers() const;


 private:
  // One tag per kind of operation (at most one of each is at gRPC at a time);
  // its completion runs the matching member on the queue's thread.
  struct Op final : CompletionTag {
    StreamCall* call = nullptr;
    void (StreamCall::*on_complete)(bool) = nullptr;
    void complete(bool ok) override { (call->*on_complete)(ok); }
  };

  StreamCall() = default;
  void on_started(bool ok);
  void on_headers(bool ok);
  void on_read(bool ok);
  void on_written(bool ok);
  void on_message_written(bool ok);
  void on_writes_done(bool ok);
  void on_status(bool ok);
  void on_read_timer(uint64_t deferral);
  // With m_ held, on the queue's thread: whether the read to start now may
  // wait for the next write (see defer_idle_reads); `answered_write`: the
  // message just read came out with the completion of the write that
  // started its deferred read.
  bool may_defer_read_locked(bool answered_write);
  // With m_ held: takes back a deferred read for the caller to start; true
  // when there was one (and its timer to call off in `timer`).
  bool take_deferred_read_locked(rt::DrivenCallKey& timer);
  // Starts the deferred read, if any: a write is on its way. Any thread.
  void start_deferred_read();
  // With m_ held: an operation is about to go to gRPC.
  void begin_op_locked() { ++pending_; }
  // With m_ held: one came back (or a lease went); the call's self-reference
  // when it is now finished for its owner, to be dropped after the status is sent.
  std::shared_ptr<StreamCall> end_locked();
  static void deliver(std::shared_ptr<StreamCall> last);

  grpc::ClientContext context_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
  Op started_op_, headers_op_, read_op_, write_op_, writes_done_op_, status_op_;
  grpc::Status status_;  // written by gRPC; read once status_in_
  mutable std::mutex m_;
  std::shared_ptr<StreamCall> self_;  // released when the call is done
  int pending_ = 0;       // operations at gRPC
  bool status_in_ = false;
  bool done_ = false;
  bool started_ok_ = false;
  bool got_headers_ = false;

  // Reading.
  bool reader_released_ = false;
  bool reading_ = false;    // a read is outstanding at gRPC
  bool read_ended_ = false;  // a read failed: no message follows
  grpc::ByteBuffer read_buf_;
  std::deque<grpc::ByteBuffer> inbox_;  // read, not yet taken
  std::optional<rt::OneShotSender<std::optional<grpc::ByteBuffer>>> read_tx_;  // a reader waiting
  // Deferring reads (defer_idle_reads). A deferred read counts as reading_
  // and as pending at gRPC from the moment it is decided; it is started by
  // the next write, by its timer, or taken back when the reader goes.
  std::chrono::microseconds defer_limit_{0};
  std::function<bool()> defer_allowed_;
  bool answers_only_ = false;
  bool read_deferred_ = false;
  uint64_t deferral_ = 0;          // numbers the deferrals, for their timers
  rt::DrivenCallKey read_timer_;   // the deferred read's latest start
  // The completion batch (completion_batch) in which the outstanding read
  // started, for telling a message that was waited for from one gRPC had
  // buffered already (its completion comes in the same batch). A read
  // started off the queue's thread (by a write) takes the batch of that
  // write's completion, which comes out of the queue just before it.
  uint64_t read_batch_ = 0;
  bool read_batch_unknown_ = false;
  // How the outstanding read started: at once, or late (deferred) by a write
  // or by its timer.
  enum class ReadStart { AtOnce, ByWrite, ByTimer };
  ReadStart read_start_ = ReadStart::AtOnce;
  bool backlog_check_ = false;  // a late read found its message there: is another?
  rt::Clock::time_point defer_paused_until_{};

  // Writing.
  bool writer_released_ = false;
  bool writing_ = false;        // the start, a write or the writes-done is outstanding at gRPC
  bool write_failed_ = false;
  std::function<void()> write_observer_;
  bool writes_done_asked_ = false;  // started once the queue is written
  grpc::ByteBuffer write_buf_;
  std::deque<grpc::ByteBuffer> outbox_;                   // waiting for the write in flight
  std::optional<rt::OneShotSender<bool>> room_tx_;        // a writer waiting for room
  std::optional<rt::OneShotSender<bool>> writes_done_tx_;  // the writes-done's outcome

  rt::OneShotSender<grpc::Status> done_tx_{nullptr};
  std::optional<rt::OneShotReceiver<grpc::Status>> done_rx_;
};

// The writer's or the reader's hold on a call, released when the holding task
// ends (also when it is aborted) or earlier with reset(). Move-only.
template <bool Writer>
class Lease {
 public:
  Lease() = default;
  explicit Lease(std::shared_ptr<StreamCall> call) : call_(std::move(call)) {}
  Lease(Lease&& o) noexcept : call_(std::move(o.call_)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      reset();
      call_ = std::move(o.call_);
    }
    return *this;
  }
  ~Lease() { reset(); }
  void reset() {
    if (auto c = std::move(call_)) {
      if constexpr (Writer) c->release_writer();
      else c->release_reader();
    }
  }
  StreamCall* operator->() const { return call_.get(); }
  const std::shared_ptr<StreamCall>& call() const { return call_; }

 private:
  std::shared_ptr<StreamCall> call_;
};
using WriterLease = Lease<true>;
using ReaderLease = Lease<false>;

}  // namespace kavro::client
