// EngineClient: journal writes straight to the engine over a fixed pool of
// platform channels. Each attempt takes the next channel of one rotation
// shared by every copy of the client, so writes (and the retries of one
// write) spread over the pool's connections.
//
// A write is retried when the engine reports a transient condition: status
// Cancelled, Unknown, DeadlineExceeded or Unavailable, or a status text that
// names a connection failure or a change of the engine cluster's leadership or
// quorum (is_retryable_engine_status). At most 20 attempts; after failed
// attempt n (from 0) the write pauses (n + 1) x 100 ms. The final error is
// SdkError::Connection code 0 with the last status's text.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "api/v1/engine.pb.h"
#include "error.h"
#include "runtime/runtime.h"

namespace kavro::client {

inline constexpr int kEngineMaxAttempts = 20;
inline constexpr std::size_t kEnginePoolSize = 8;

bool is_retryable_engine_status(const grpc::Status& status);

// The one place an engine Record is assembled: offset 0, data_type "json", no
// checksum, not compressed; nothing is validated.
api::v1::Record build_engine_record(std::string project_id, std::string run_id, std::string event_type,
                                    std::string data, int64_t timestamp_ns, std::string step_key,
                                    std::string correlation_id, std::string parent_event_id,
                                    std::map<std::string, std::string> metadata);

class EngineClient {
 public:
  // A client without channels; only connect() makes usable ones.
  EngineClient() = default;
  // Opens `pool_size` (at least 1) channels one after another; "http://" is
  // put in front of an endpoint without "://".
  static rt::Task<Result<EngineClient>> connect(std::string endpoint, std::size_t pool_size);

  rt::Task<Result<api::v1::AppendResponse>> append(api::v1::Record record) const;
  // The engine's written_count.
  rt::Task<Result<uint32_t>> append_batch(std::vector<api::v1::Record> records) const;

  std::size_t pool_size() const { return channels_.size(); }

 private:
  EngineClient(std::vector<std::shared_ptr<grpc::Channel>> channels)
      : channels_(std::move(channels)), counter_(std::make_shared<std::atomic<std::size_t>>(0)) {}
  static rt::Task<Result<api::v1::AppendResponse>> append_on(EngineClient self, api::v1::Record record);
  static rt::Task<Result<uint32_t>> append_batch_on(EngineClient self, std::vector<api::v1::Record> records);
  // The channel of the next attempt.
  const std::shared_ptr<grpc::Channel>& next_channel() const;

  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::shared_ptr<std::atomic<std::size_t>> counter_;
};

}  // namespace kavro::client
