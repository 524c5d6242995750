#include "client/stream_call.h"

#include <grpcpp/generic/generic_stub.h>

namespace kavro::client {

std::shared_ptr<StreamCall> StreamCall::start(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                                              const Metadata& metadata) {
  std::shared_ptr<StreamCall> call(new StreamCall());
  auto [tx, rx] = rt::oneshot<grpc::Status>();
  call->done_tx_ = std::move(tx);
  call->done_rx_.emplace(std::move(rx));
  call->self_ = call;
  for (const auto& [k, v] : metadata) call->context_.AddMetadata(k, v);
  grpc::GenericStub stub(channel);
  stub.PrepareBidiStreamingCall(&call->context_, method, grpc::StubOptions(), call.get());
  call->AddMultipleHolds(2);  // the writer's and the reader's leases
  call->StartCall();
  return call;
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
    // Reading resumes when it had paused on a full inbox (or has not begun).
    if (!reading_ && !read_ended_) start = reading_ = true;
  }
  if (start) StartRead(&read_buf_);
  if (ready) co_return std::move(ready);
  auto r = co_await wait->wait();
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

void StreamCall::OnReadDone(bool ok) {
  std::optional<rt::OneShotSender<std::optional<grpc::ByteBuffer>>> tx;
  std::optional<grpc::ByteBuffer> value;
  bool again = false;
  {
    std::lock_guard lk(m_);
    reading_ = false;
    if (!ok) {
      read_ended_ = true;
      read_buf_.Clear();
      tx = std::move(read_tx_);
      read_tx_.reset();
    } else {
      grpc::ByteBuffer message = std::move(read_buf_);
      read_buf_.Clear();
      if (read_tx_) {
        tx = std::move(read_tx_);
        read_tx_.reset();
        value = std::move(message);
      } else {
        inbox_.push_back(std::move(message));
      }
      // The next read starts here, on gRPC's thread, while the reader has
      // room; a reader that gave up its lease wants nothing more.
      if (!reader_released_ && inbox_.size() < kReadAhead) again = reading_ = true;
    }
  }
  if (again) StartRead(&read_buf_);
  if (tx) tx->send(std::move(value));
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
    } else {
      outbox_.push_back(std::move(message));
      if (outbox_.size() >= kWriteQueue) {
        auto once = rt::oneshot<bool>();
        room_tx_.emplace(std::move(once.first));
        room.emplace(std::move(once.second));
      }
    }
  }
  if (start) StartWrite(&write_buf_);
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
    if (!writing_) start = writing_ = true;  // otherwise the last write's completion starts it
  }
  if (start) StartWritesDone();
  auto ok = co_await once.second.wait();
  co_return ok.value_or(false);
}

bool StreamCall::take_writer_hold_locked() {
  if (writer_released_ && !writing_ && !hold_removed_) return hold_removed_ = true;
  return false;
}

void StreamCall::OnWriteDone(bool ok) {
  std::optional<rt::OneShotSender<bool>> room;
  std::optional<rt::OneShotSender<bool>> done;
  bool next = false;
  bool finish = false;
  bool remove_hold = false;
  {
    std::lock_guard lk(m_);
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
      if (room_tx_ && outbox_.size() < kWriteQueue) {
        room = std::move(room_tx_);
        room_tx_.reset();
      }
    } else if (writes_done_asked_) {
      finish = true;
    } else {
      writing_ = false;
    }
    remove_hold = take_writer_hold_locked();
  }
  if (next) StartWrite(&write_buf_);
  if (finish) StartWritesDone();
  if (room) room->send(ok);
  if (done) done->send(false);
  if (remove_hold) RemoveHold();  // may finish the call: nothing of ours is touched after it
}

void StreamCall::OnWritesDoneDone(bool ok) {
  std::optional<rt::OneShotSender<bool>> done;
  bool remove_hold = false;
  {
    std::lock_guard lk(m_);
    writing_ = false;
    if (!ok) write_failed_ = true;
    done = std::move(writes_done_tx_);
    writes_done_tx_.reset();
    remove_hold = take_writer_hold_locked();
  }
  if (done) done->send(ok);
  if (remove_hold) RemoveHold();
}

void StreamCall::release_writer() {
  bool remove_hold = false;
  {
    std::lock_guard lk(m_);
    writer_released_ = true;
    // What was handed over is still written; the hold goes with the last write.
    remove_hold = take_writer_hold_locked();
  }
  if (remove_hold) RemoveHold();
}

void StreamCall::release_reader() {
  {
    std::lock_guard lk(m_);
    if (reader_released_) return;
    reader_released_ = true;
    inbox_.clear();
  }
  RemoveHold();
}

void StreamCall::OnReadInitialMetadataDone(bool ok) {
  std::lock_guard lk(m_);
  got_headers_ = ok;
}

bool StreamCall::got_headers() const {
  std::lock_guard lk(m_);
  return got_headers_;
}

void StreamCall::OnDone(const grpc::Status& status) {
  std::shared_ptr<StreamCall> keep;
  {
    std::lock_guard lk(m_);
    done_ = true;
    keep = std::move(self_);
  }
  done_tx_.send(status);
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
