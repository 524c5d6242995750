// The engine client: a pool of channels to the engine, the Append and
// AppendBatch writes with their retry rule, and the record builder.
#include "client/engine_client.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "client/call_status.h"
#include "client/channel.h"
#include "client/unary_call.h"
#include "log/log.h"
#include "runtime/backoff.h"
#include "util/redact.h"

namespace kavro::client {
namespace {

constexpr const char* kAppendMethod = "/api.v1.EngineService/Append";
constexpr const char* kAppendBatchMethod = "/api.v1.EngineService/AppendBatch";

// Texts of transient engine conditions, matched in lower case.
constexpr std::array<std::string_view, 18> kRetryableTexts = {
    "upstream connect error",
    "disconnect/reset before headers",
    "connection termination",
    "connection refused",
    "broken pipe",
    "h2 protocol error",
    "timeout expired",
    "no sequencer available",
    "this node is not the sequencer",
    "stale epoch",
    "future epoch",
    "epoch ahead",
    "not partition owner",
    "partition not writable",
    "quorum not reached",
    "no connected peers for quorum replication",
    "not connected for catch-up",
    "catch-up failed",
};

// Changes A to Z alone and leaves other bytes as they are, so the result doesn't depend on the
// process locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The wait before retry n of a write: 100 ms x n.
constexpr rt::Backoff kRetryWait{.base = std::chrono::milliseconds(100),
                                 .max = std::chrono::milliseconds(100) * kEngineMaxAttempts,
                                 .growth = rt::Backoff::Growth::Linear};

// One write under the retry rule. `label` is "Append" or "AppendBatch".
template <class Resp, class Req>
rt::Task<Result<Resp>> write_with_retry(const EngineClient& client, const char* label, const char* method,
                                        const Req& request,
                                        const std::shared_ptr<grpc::Channel>& (EngineClient::*next)() const) {
  // `attempt` counts from 0, so with a limit of 20 the failures of attempts 0 to 18 may be retried
  // and attempt 19 is the last. If each one fails with a retryable status, the pauses add up to
  // 100 ms x (1 + ... + 19) = 19 s, besides the time of the calls.
  for (int attempt = 0;; ++attempt) {
    // Taken inside the loop so that a retry moves on to the next channel of the rotation instead
    // of repeating on the one that just failed. The local shared_ptr keeps the channel alive
    // across the await.
    std::shared_ptr<grpc::Channel> channel = (client.*next)();
    // The request is passed as a const reference and not moved, because a later attempt must send
    // the same content again.
    auto response = co_await unary_call<Resp>(channel, method, request);
    if (response) co_return std::move(*response);
    const grpc::Status& status = response.error();
    // Both a status that isn't retryable and the failure of the last attempt fall through to the
    // error below, so the caller gets the text of the latest status and not of the first one.
    if (attempt + 1 < kEngineMaxAttempts && is_retryable_engine_status(status)) {
      log::emit(log::Level::Debug, kLogTarget,
                fmt::format("Engine {} hit retryable gRPC status: {}", label, status_text(status)),
                {{"attempt", std::to_string(attempt + 1)}, {"max", std::to_string(kEngineMaxAttempts)}});
      co_await rt::sleep_for(kRetryWait.base_delay(attempt + 1));
      continue;
    }
    std::string text = fmt::format("Engine {} failed: {}", label, status_text(status));
    log::debug(kLogTarget, "{}", text);
    co_return fail(SdkError::Connection(std::move(text), 0));
  }
}

}  // namespace

// Judges the status code first and looks at the message only when the code doesn't decide. An
// INTERNAL status with the message "Stale Epoch 4" is retried because of its text; a
// PERMISSION_DENIED one with no listed text is final.
bool is_retryable_engine_status(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNAVAILABLE:
      return true;
    default:
      break;
  }
  std::string message = ascii_lower(status.error_message());
  // A plain substring search, so a listed text may stand anywhere in the message. The message has
  // been lower-cased, so an entry of kRetryableTexts with a capital letter would not match.
  for (std::string_view text : kRetryableTexts) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

// The strings come by value and are moved into the record, so a caller that passes temporaries or
// moves its arguments avoids copying large event data.
api::v1::Record build_engine_record(std::string project_id, std::string run_id, std::string event_type,
                                    std::string data, int64_t timestamp_ns, std::string step_key,
                                    std::string correlation_id, std::string parent_event_id,
                                    std::map<std::string, std::string> metadata) {
  api::v1::Record record;
  record.set_offset(0);
  record.set_project_id(std::move(project_id));
  record.set_run_id(std::move(run_id));
  record.set_event_type(std::move(event_type));
  record.set_data(std::move(data));
  record.set_timestamp_ns(timestamp_ns);
  record.set_step_key(std::move(step_key));
  record.set_correlation_id(std::move(correlation_id));
  record.set_parent_event_id(std::move(parent_event_id));
  auto& md = *record.mutable_metadata();
  // Map keys are const and have to be copied; the values can be moved because `metadata` is this
  // function's own copy.
  for (auto& [k, v] : metadata) md[k] = std::move(v);
  record.set_data_type("json");
  record.set_data_compressed(false);
  return record;
}

rt::Task<Result<EngineClient>> EngineClient::connect(std::string endpoint, std::size_t pool_size) {
  log::debug(kLogTarget, "Connecting to Engine at {} (pool_size={})", redact::url(endpoint), pool_size);
  // An empty pool has to be refused here: next_channel takes the counter modulo the pool size,
  // which would be a division by zero.
  if (pool_size == 0) co_return fail(SdkError::Connection("Engine pool size must be at least 1", 0));
  std::string target = endpoint.find("://") != std::string::npos ? endpoint : "http://" + endpoint;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  channels.reserve(pool_size);
  for (std::size_t slot = 0; slot < pool_size; ++slot) {
    // The pool is all or nothing. A failure at a later slot returns from here, and the handles of
    // the channels opened before it are released with the vector.
    auto channel = co_await connect_platform_channel(target);
    if (!channel) {
      const ChannelError& err = channel.error();
      // A malformed endpoint gets its own message naming the endpoint, since the caller can
      // correct that. For other failures the endpoint and slot go to the debug log and the error
      // carries just the reason.
      if (err.kind == ChannelError::Kind::InvalidEndpoint) {
        co_return fail(SdkError::Connection(fmt::format("Invalid engine endpoint {}: {}", redact::url(endpoint), err.text), 0));
      }
      log::debug(kLogTarget, "Engine connection {} to {} failed: {}", slot, redact::url(endpoint), err.debug());
      co_return fail(SdkError::Connection(fmt::format("Engine connection failed: {}", err.text), 0));
    }
    channels.push_back(std::move(*channel));
  }
  log::debug(kLogTarget, "Engine client pool connected ({} connections)", pool_size);
  co_return EngineClient(std::move(channels));
}

// Needs a client made by connect(), as a default-constructed one has neither channels nor a
// counter. The reference points into this client's own vector and is valid while that vector
// lives.
const std::shared_ptr<grpc::Channel>& EngineClient::next_channel() const {
  // Relaxed order is enough: the atomic add gives concurrent writers different numbers, and no
  // other data is published through the counter. With 8 channels, numbers 7, 8 and 9 pick slots 7,
  // 0 and 1.
  std::size_t n = counter_->fetch_add(1, std::memory_order_relaxed);
  return channels_[n % channels_.size()];
}

// The writes run on a copy of the client (cheap: channel handles and the
// shared counter), so a write may outlive the object it was made through.
rt::Task<Result<api::v1::AppendResponse>> EngineClient::append(api::v1::Record record) const {
  return append_on(*this, std::move(record));
}

rt::Task<Result<uint32_t>> EngineClient::append_batch(std::vector<api::v1::Record> records) const {
  return append_batch_on(*this, std::move(records));
}

// `self` is a by-value parameter, so it lives in the coroutine frame together with `request`.
// write_with_retry holds references to both across its awaits.
rt::Task<Result<api::v1::AppendResponse>> EngineClient::append_on(EngineClient self, api::v1::Record record) {
  api::v1::AppendRequest request;
  *request.mutable_record() = std::move(record);
  // Awaited here rather than handed back as a task: returning would destroy `request` and `self`
  // while the retry loop still refers to them.
  co_return co_await write_with_retry<api::v1::AppendResponse>(self, "Append", kAppendMethod, request,
                                                               &EngineClient::next_channel);
}

rt::Task<Result<uint32_t>> EngineClient::append_batch_on(EngineClient self, std::vector<api::v1::Record> records) {
  api::v1::AppendBatchRequest request;
  // Records keep the order of the vector. An empty vector isn't special: a request without records
  // is sent.
  for (auto& r : records) *request.add_records() = std::move(r);
  auto response = co_await write_with_retry<api::v1::AppendBatchResponse>(self, "AppendBatch", kAppendBatchMethod,
                                                                          request, &EngineClient::next_channel);
  if (!response) co_return fail(std::move(response.error()));
  // This is the engine's own number; it isn't compared with the number of records sent, so a
  // caller that cares about a partial write must compare them.
  co_return static_cast<uint32_t>(response->written_count());
}

}  // namespace kavro::client
