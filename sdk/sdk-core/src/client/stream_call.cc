// StreamCall's state machine (stream_call.h): headers, reads, writes and the
// final status, each completed on the completion queue's thread.
#include "client/stream_call.h"

#include <grpcpp/support/client_callback.h>

namespace kavro::client {
namespace {

// gRPC tells whether a call's response was trailers only (the server ended it
// without sending headers) through its reactor base; a reactor of no use
// beyond asking that.
struct TrailersOnly final : grpc::internal::ClientReactor {
  void OnDone(const grpc::Status&) override {}
  static bool of(grpc_call* call) { return TrailersOnly().InternalTrailersOnly(call); }
};

}  // namespace

std::shared_ptr<StreamCall> StreamCall::start(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                                              const Metadata& metadata) {
  std::shared_ptr<StreamCall> call(new StreamCall());
  StreamCall& c = *call;
  auto [tx, rx] = rt::oneshot<grpc::Status>();
  c.done_tx_ = std::move(tx);
  c.done_rx_.emplace(std::move(rx));
  c.self_ = call;
  auto bind = [&c](Op& op, void (StreamCall::*on_complete)(bool)) {
    op.call = &c;
    op.on_complete = on_complete;
  };
  bind(c.started_op_, &StreamCall::on_started);
  bind(c.headers_op_, &StreamCall::on_headers);
  bind(c.read_op_, &StreamCall::on_read);
  bind(c.write_op_, &StreamCall::on_message_written);
  bind(c.writes_done_op_, &StreamCall::on_writes_done);
  bind(c.status_op_, &StreamCall::on_status);
  for (const auto& [k, v] : metadata) c.context_.AddMetadata(k, v);
  grpc::GenericStub stub(channel);
  c.stream_ = stub.PrepareCall(&c.context_, method, completion_queue());
  {
    std::lock_guard lk(c.m_);
    c.pending_ = 3;
    // The start sends the request headers through the same operation slot
    // as writes: the first write waits for it, queued like any other.
    c.writing_ = true;
  }
  // Nothing else can touch the call before start() returns: no lock needed
  // around these three. The status is asked for at once; it arrives when the
  // call ends, whichever side ends it.
  c.stream_->StartCall(tag_for(&c.started_op_));
  c.stream_->ReadInitialMetadata(tag_for(&c.headers_op_));
  c.stream_->Finish(&c.status_, tag_for(&c.status_op_));
  return call;
}

std::shared_ptr<StreamCall> StreamCall::end_locked() {
  if (done_ || !status_in_ || pending_ > 0 || !reader_released_ || !writer_released_) return nullptr;
  done_ = true;
  return std::move(self_);
}

// The call is over for its owner: the status goes to finished() after the
// call's reference to itself is dropped, so a call nobody else holds is freed
// before finished() returns. The caller touches nothing of the call after it.
void StreamCall::deliver(std::shared_ptr<StreamCall> last) {
  rt::OneShotSender<grpc::Status> tx = std::move(last->done_tx_);
  grpc::Status status = last->status_;
  last.reset();
  tx.send(std::move(status));
}

// Each member below that may end the call calls deliver() last of all.

void StreamCall::on_headers(bool ok) {
  std::shared_ptr<StreamCall> last;
  {
    std::lock_guard lk(m_);
    --pending_;
    // A response of trailers only came without headers: the call was refused.
    got_headers_ = ok && !TrailersOnly::of(context_.c_call());
    last = end_locked();
  }
  if (last) deliver(std::move(last));
}

void StreamCall::on_status(bool /*ok: always true for the status*/) {
  std::shared_ptr<StreamCall> last;
  {
    std::lock_guard lk(m_);
    --pending_;
    status_in_ = true;
    last = end_locked();
  }
  if (last) deliver(std::move(last));
}

bool StreamCall::got_headers() const {
  std::lock_guard lk(m_);
  return started_ok_ && got_headers_;
}

rt::Task<std::optional<grpc::ByteBuffer>> StreamCall::read() {
  std::optional<rt::OneShotReceiver<std::optional<grpc::ByteBuffer>>> wait;
  std::optional<grpc::ByteBuffer> ready;
  bool start = false;
  {
    std::lock_guard lk(m_);
    if (reader_released_) co_return std::nullopt;
    if (!inbox_.empty()) {
      ready = std::move(inbox_.front());
      inbox_.pop_front();
    } else if (read_ended_) {
      co_return std::nullopt;
    } else {
      // A reader that stopped waiting (cancelled) left its sender behind: replaced.
      auto once = rt::oneshot<std::optional<grpc::ByteBuffer>>();
      read_tx_.emplace(std::move(once.first));
      wait.emplace(std::move(once.second));
    }
    // Reading resumes when it had paused on a full inbox that is now half
    // taken (or has not begun).
    if (!reading_ && !read_ended_ && inbox_.size() <= kResumeReading) {
      start = reading_ = true;
      read_batch_unknown_ = true;
      begin_op_locked();
    }
  }
  if (start) stream_->Read(&read_buf_, tag_for(&read_op_));
  if (ready) co_return std::move(ready);
  auto r = co_await wait->wait();
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

void StreamCall::on_read(bool ok) {
  std::shared_ptr<StreamCall> last;
  std::optional<rt::OneShotSender<std::optional<grpc::ByteBuffer>>> tx;
  std::optional<grpc::ByteBuffer> value;
  bool again = false;
  bool answered_write = false;
  {
    std::lock_guard lk(m_);
    --pending_;
    reading_ = false;
    if (!ok) {
      read_ended_ = true;
      read_buf_.Clear();
      tx = std::move(read_tx_);
      read_tx_.reset();
    } else {
      grpc::ByteBuffer message = std::move(read_buf_);
      read_buf_.Clear();
      // A read started late that found its message already there, and the
      // read after it too: the peer sends while a message is being handled,
      // and a read left for later only makes those wait. Reads start at once
      // for a while. From a peer that only answers (answers_only_), a read a
      // write started whose message came out with that write's completion
      // proves nothing: it is the answer to the write, come before this
      // thread woke for the write's completion, and the read after it may
      // wait for the next write as well. (From any other peer it may be a
      // backlog that deferring would read one message per write.)
      const bool buffered = !read_batch_unknown_ && completion_batch() == read_batch_;
      const ReadStart started = std::exchange(read_start_, ReadStart::AtOnce);
      const bool found_again = std::exchange(backlog_check_, false) && buffered;
      answered_write = started == ReadStart::ByWrite && buffered && answers_only_;
      if (!answered_write) {
        if (found_again) defer_paused_until_ = rt::Clock::now() + kDeferPause;
        if (started != ReadStart::AtOnce && buffered) backlog_check_ = true;
      }
      if (read_tx_) {
        tx = std::move(read_tx_);
        read_tx_.reset();
        value = std::move(message);
      } else if (!reader_released_) {
        inbox_.push_back(std::move(message));
      }
      // The next read starts here, on the queue's thread, while the reader
      // has room; a reader that gave up its lease wants nothing more.
      if (!reader_released_ && inbox_.size() < kReadAhead) {
        reading_ = true;
        begin_op_locked();
        // A read its timer started: no write came for the message before it
        // within the limit, so the peer is not answering writes one by one
        // (a burst of cancels, say) and what follows may be a backlog that
        // deferring would read one message per limit. The next read starts
        // at once; the deferral resumes with the next message waited for.
        if (tx && started != ReadStart::ByTimer && may_defer_read_locked(answered_write)) {
          // The latest it starts: a timer of this thread's, called off when
          // a write starts the read first.
          const uint64_t deferral = ++deferral_;
          read_timer_ = rt::call_on_driven_at(rt::Clock::now() + defer_limit_,
                                              [weak = weak_from_this(), deferral] {
                                                if (auto self = weak.lock()) self->on_read_timer(deferral);
                                              });
          read_deferred_ = static_cast<bool>(read_timer_);
        }
        if (!read_deferred_) {
          again = true;
          read_batch_ = completion_batch();
          read_batch_unknown_ = false;
        }
      }
    }
    last = end_locked();
  }
  if (again) stream_->Read(&read_buf_, tag_for(&read_op_));
  if (tx) tx->send(std::move(value));
  if (last) deliver(std::move(last));
}

bool StreamCall::may_defer_read_locked(bool answered_write) {
  if (defer_limit_.count() <= 0) return false;
  // The message came in the batch its read started in: gRPC had it buffered
  // already, and more may be waiting behind it (unless it only answered the
  // write that started the read, see on_read).
  if (read_batch_unknown_ || (completion_batch() == read_batch_ && !answered_write)) return false;
  if (defer_paused_until_ != rt::Clock::time_point() && rt::Clock::now() < defer_paused_until_) return false;
  return !defer_allowed_ || defer_allowed_();
}

bool StreamCall::take_deferred_read_locked(rt::DrivenCallKey& timer) {
  if (!read_deferred_) return false;
  read_deferred_ = false;
  read_start_ = ReadStart::ByWrite;
  read_batch_unknown_ = true;  // resolved by the completion of the write that starts it
  timer = std::exchange(read_timer_, rt::DrivenCallKey{});
  return true;
}

void StreamCall::start_deferred_read() {
  rt::DrivenCallKey timer;
  {
    std::lock_guard lk(m_);
    if (!take_deferred_read_locked(timer)) return;
  }
  stream_->Read(&read_buf_, tag_for(&read_op_));
  // Called off on the queue's thread or one it is lent to; anywhere else it
  // fires and finds the read started.
  rt::cancel_driven_call(timer);
}

// The timer of deferral number `deferral`, on the queue's thread.
void StreamCall::on_read_timer(uint64_t deferral) {
  bool start = false;
  {
    std::lock_guard lk(m_);
    if (read_deferred_ && deferral == deferral_) {
      read_deferred_ = false;
      read_timer_ = {};
      read_start_ = ReadStart::ByTimer;
      start = true;
      read_batch_ = completion_batch();
      read_batch_unknown_ = false;
    }
  }
  // The pending read keeps the call alive until it completes.
  if (start) stream_->Read(&read_buf_, tag_for(&read_op_));
}

rt::Task<bool> StreamCall::write(grpc::ByteBuffer message) {
  std::optional<rt::OneShotReceiver<bool>> room;
  bool start = false;
  {
    std::lock_guard lk(m_);
    if (writer_released_ || write_failed_ || writes_done_asked_) co_return false;
    if (!writing_) {
      write_buf_ = std::move(message);
      start = writing_ = true;
      begin_op_locked();
    } else {
      outbox_.push_back(std::move(message));
      if (outbox_.size() >= kWriteQueue) {
        auto once = rt::oneshot<bool>();
        room_tx_.emplace(std::move(once.first));
        room.emplace(std::move(once.second));
      }
    }
  }
  if (start) stream_->Write(write_buf_, tag_for(&write_op_));
  start_deferred_read();
  if (!room) co_return true;
  auto ok = co_await room->wait();
  co_return ok.value_or(false);
}

rt::Task<bool> StreamCall::writes_done() {
  auto once = rt::oneshot<bool>();
  bool start = false;
  {
    std::lock_guard lk(m_);
    if (writer_released_ || write_failed_ || writes_done_asked_) co_return false;
    writes_done_asked_ = true;
    writes_done_tx_.emplace(std::move(once.first));
    if (!writing_) {  // otherwise the last write's completion starts it
      start = writing_ = true;
      begin_op_locked();
    }
  }
  if (start) stream_->WritesDone(tag_for(&writes_done_op_));
  start_deferred_read();
  auto ok = co_await once.second.wait();
  co_return ok.value_or(false);
}

void StreamCall::on_started(bool ok) {
  {
    std::lock_guard lk(m_);
    started_ok_ = ok;
  }
  on_written(ok);
}

void StreamCall::on_message_written(bool ok) {
  if (ok && write_observer_) write_observer_();
  {
    // A read this write started began just before its completion came out.
    std::lock_guard lk(m_);
    if (read_batch_unknown_) {
      read_batch_ = completion_batch();
      read_batch_unknown_ = false;
    }
  }
  on_written(ok);
}

void StreamCall::on_written(bool ok) {
  std::shared_ptr<StreamCall> last;
  std::optional<rt::OneShotSender<bool>> room;
  std::optional<rt::OneShotSender<bool>> done;
  bool next = false;
  bool finish = false;
  {
    std::lock_guard lk(m_);
    --pending_;
    write_buf_.Clear();
    if (!ok) {
      // The call takes no more writes: what waits is dropped, every waiter told.
      write_failed_ = true;
      writing_ = false;
      outbox_.clear();
      room = std::move(room_tx_);
      room_tx_.reset();
      done = std::move(writes_done_tx_);
      writes_done_tx_.reset();
    } else if (!outbox_.empty()) {
      write_buf_ = std::move(outbox_.front());
      outbox_.pop_front();
      next = true;
      begin_op_locked();
      if (room_tx_ && outbox_.size() < kWriteQueue) {
        room = std::move(room_tx_);
        room_tx_.reset();
      }
    } else if (writes_done_asked_) {
      finish = true;
      begin_op_locked();
    } else {
      writing_ = false;
    }
    last = end_locked();
  }
  if (next) stream_->Write(write_buf_, tag_for(&write_op_));
  if (finish) stream_->WritesDone(tag_for(&writes_done_op_));
  if (room) room->send(ok);
  if (done) done->send(false);
  if (last) deliver(std::move(last));
}

void StreamCall::on_writes_done(bool ok) {
  std::shared_ptr<StreamCall> last;
  std::optional<rt::OneShotSender<bool>> done;
  {
    std::lock_guard lk(m_);
    --pending_;
    writing_ = false;
    if (!ok) write_failed_ = true;
    done = std::move(writes_done_tx_);
    writes_done_tx_.reset();
    last = end_locked();
  }
  if (done) done->send(ok);
  if (last) deliver(std::move(last));
}

void StreamCall::release_writer() {
  std::shared_ptr<StreamCall> last;
  {
    std::lock_guard lk(m_);
    if (writer_released_) return;
    // What was handed over is still written; the call waits for it.
    writer_released_ = true;
    last = end_locked();
  }
  if (last) deliver(std::move(last));
}

void StreamCall::release_reader() {
  std::shared_ptr<StreamCall> last;
  rt::DrivenCallKey timer;
  {
    std::lock_guard lk(m_);
    if (reader_released_) return;
    reader_released_ = true;
    inbox_.clear();
    // A read still deferred is never started.
    if (take_deferred_read_locked(timer)) {
      reading_ = false;
      --pending_;
    }
    last = end_locked();
  }
  rt::cancel_driven_call(timer);
  if (last) deliver(std::move(last));
}

rt::Task<grpc::Status> StreamCall::finished() {
  std::optional<rt::OneShotReceiver<grpc::Status>> rx;
  {
    std::lock_guard lk(m_);
    rx = std::move(done_rx_);
    done_rx_.reset();
  }
  if (!rx) co_return grpc::Status(grpc::StatusCode::INTERNAL, "call status already taken");
  auto status = co_await rx->wait();
  co_return status.value_or(grpc::Status(grpc::StatusCode::UNKNOWN, "call dropped"));
}

}  // namespace kavro::client
