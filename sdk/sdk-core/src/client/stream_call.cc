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
  auto once = rt::oneshot<std::optional<grpc::ByteBuffer>>();
  {
    std::lock_guard lk(m_);
    if (reader_released_) co_return std::nullopt;
    read_tx_.emplace(std::move(once.first));
  }
  StartRead(&read_buf_);
  auto r = co_await once.second.wait();
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

void StreamCall::OnReadDone(bool ok) {
  std::optional<rt::OneShotSender<std::optional<grpc::ByteBuffer>>> tx;
  std::optional<grpc::ByteBuffer> value;
  {
    std::lock_guard lk(m_);
    tx = std::move(read_tx_);
    read_tx_.reset();
    if (ok) value = std::move(read_buf_);
    read_buf_.Clear();
  }
  if (tx) tx->send(std::move(value));
}

rt::Task<bool> StreamCall::write(grpc::ByteBuffer message) {
  auto once = rt::oneshot<bool>();
  {
    std::lock_guard lk(m_);
    if (writer_released_) co_return false;
    write_buf_ = std::move(message);
    write_tx_.emplace(std::move(once.first));
    write_outstanding_ = true;
  }
  StartWrite(&write_buf_);
  auto ok = co_await once.second.wait();
  co_return ok.value_or(false);
}

rt::Task<bool> StreamCall::writes_done() {
  auto once = rt::oneshot<bool>();
  {
    std::lock_guard lk(m_);
    if (writer_released_) co_return false;
    write_tx_.emplace(std::move(once.first));
    write_outstanding_ = true;
  }
  StartWritesDone();
  auto ok = co_await once.second.wait();
  co_return ok.value_or(false);
}

void StreamCall::OnWriteDone(bool ok) { write_completed(ok); }
void StreamCall::OnWritesDoneDone(bool ok) { write_completed(ok); }

void StreamCall::write_completed(bool ok) {
  std::optional<rt::OneShotSender<bool>> tx;
  bool remove_hold = false;
  {
    std::lock_guard lk(m_);
    tx = std::move(write_tx_);
    write_tx_.reset();
    write_outstanding_ = false;
    write_buf_.Clear();
    if (writer_released_ && !hold_removed_) remove_hold = hold_removed_ = true;
  }
  if (tx) tx->send(ok);
  if (remove_hold) RemoveHold();  // may finish the call: nothing of ours is touched after it
}

void StreamCall::release_writer() {
  bool remove_hold = false;
  {
    std::lock_guard lk(m_);
    writer_released_ = true;
    if (!write_outstanding_ && !hold_removed_) remove_hold = hold_removed_ = true;
  }
  if (remove_hold) RemoveHold();
}

void StreamCall::release_reader() {
  {
    std::lock_guard lk(m_);
    if (reader_released_) return;
    reader_released_ = true;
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
