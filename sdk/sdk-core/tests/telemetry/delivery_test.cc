// What the exporters retry, what they read from a collector's retry advice,
// and how the batch worker counts and reports what it could not deliver.
// The same behaviour against a real collector is in
// tests/telemetry/test_otlp_delivery.py.
#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/duration.pb.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_recorder.h"
#include "telemetry/batch_worker.h"
#include "telemetry/log_bridge.h"
#include "telemetry/logs.h"
#include "telemetry/otlp.h"

namespace kavro::telemetry {
namespace {

using std::chrono::milliseconds;
using test_support::LogRecorder;

std::string varint(uint64_t n) {
  std::string out;
  do {
    char byte = static_cast<char>(n & 0x7F);
    n >>= 7;
    out.push_back(static_cast<char>(byte | (n ? 0x80 : 0)));
  } while (n);
  return out;
}

std::string bytes_field(uint32_t number, const std::string& payload) {
  return varint(number << 3 | 2) + varint(payload.size()) + payload;
}

// A google.rpc.Status (code 8) whose details are `details`, each an Any.
std::string status_details(std::initializer_list<google::protobuf::Any> details) {
  std::string out = varint(1 << 3) + varint(8) + bytes_field(2, "slow down");
  for (const auto& d : details) out += bytes_field(3, d.SerializeAsString());
  return out;
}

google::protobuf::Any retry_info(int64_t seconds, int32_t nanos, bool with_delay = true) {
  google::protobuf::Duration delay;
  delay.set_seconds(seconds);
  delay.set_nanos(nanos);
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/google.rpc.RetryInfo");
  any.set_value(with_delay ? bytes_field(1, delay.SerializeAsString()) : std::string());
  return any;
}

google::protobuf::Any other_detail() {
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/google.rpc.DebugInfo");
  any.set_value(bytes_field(1, std::string(3, '\x08')));
  return any;
}

TEST(OtlpRetry, RetryableCodes) {
  using C = grpc::StatusCode;
  struct Case {
    C code;
    bool with_delay, retryable;
  };
  const Case cases[] = {
      {C::CANCELLED, false, true},          {C::DEADLINE_EXCEEDED, false, true},
      {C::ABORTED, false, true},            {C::OUT_OF_RANGE, false, true},
      {C::UNAVAILABLE, false, true},        {C::DATA_LOSS, false, true},
      {C::RESOURCE_EXHAUSTED, true, true},  {C::RESOURCE_EXHAUSTED, false, false},
      {C::INVALID_ARGUMENT, true, false},   {C::UNAUTHENTICATED, false, false},
      {C::PERMISSION_DENIED, false, false}, {C::UNKNOWN, false, false},
      {C::INTERNAL, false, false},          {C::UNIMPLEMENTED, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_retryable_export_status(c.code, c.with_delay), c.retryable)
        << static_cast<int>(c.code) << " with delay " << c.with_delay;
  }
}

TEST(OtlpRetry, RetryDelayFromStatusDetails) {
  struct Case {
    const char* what;
    std::string details;
    std::optional<milliseconds> delay;
  };
  const Case cases[] = {
      {"none", "", std::nullopt},
      {"seconds and nanos", status_details({retry_info(2, 500'000'000)}), milliseconds(2500)},
      {"after another detail", status_details({other_detail(), retry_info(0, 300'000'000)}), milliseconds(300)},
      {"only other details", status_details({other_detail()}), std::nullopt},
      {"retry info without a delay", status_details({retry_info(0, 0, false)}), milliseconds(0)},
      {"negative", status_details({retry_info(-5, 0)}), milliseconds(0)},
      {"absurd", status_details({retry_info(int64_t{1} << 40, 0)}), milliseconds(3'600'000)},
      {"truncated", status_details({retry_info(2, 0)}).substr(0, 12), std::nullopt},
      {"not protobuf", std::string("\xff\xff\xff\xff\xff", 5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_delay_of(c.details), c.delay) << c.what;
}

BatchConfig quick_config() {
  BatchConfig cfg;
  cfg.max_queue_size = 4;
  cfg.max_export_batch_size = 2;
  cfg.schedule_delay = milliseconds(60000);
  return cfg;
}

// Failed exports and full-queue drops are counted apart, said in one line
// each with their counts rather than a line per item, and said again only
// for what is new.
TEST(BatchWorkerLoss, CountsAndReportsInBulk) {
  auto recorder = LogRecorder::install(std::string(kSdkTarget));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  BatchWorker<int> worker(quick_config(), "widgets", [&](std::vector<int>&& b, ExportLimit&) {
    gate.wait();
    return ExportOutcome{b.size(), "code 14: collector gone"};
  });
  for (int i = 0; i < 50; ++i) worker.push(i);
  release.set_value();
  ASSERT_TRUE(worker.force_flush(std::chrono::seconds(10)));
  EXPECT_EQ(worker.dropped() + worker.failed(), 50u);
  EXPECT_GE(worker.dropped(), 44u);  // the queue holds 4, the thread had taken at most 2
  auto dropped = recorder->find(log::Level::Warn, "Dropped ");
  auto failed = recorder->find(log::Level::Warn, "Failed to export ");
  ASSERT_EQ(dropped.size(), 1u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(dropped[0].message,
            fmt::format("Dropped {} widgets: the export queue was full (4 at most)", worker.dropped()));
  EXPECT_EQ(failed[0].message, fmt::format("Failed to export {} widgets: code 14: collector gone", worker.failed()));

  // A flush with nothing new to say adds no line; a new loss is said alone.
  ASSERT_TRUE(worker.force_flush(std::chrono::seconds(10)));
  worker.push(1);
  ASSERT_TRUE(worker.force_flush(std::chrono::seconds(10)));
  EXPECT_EQ(recorder->find(log::Level::Warn, "Dropped ").size(), 1u);
  failed = recorder->find(log::Level::Warn, "Failed to export ");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].message, "Failed to export 1 widgets: code 14: collector gone");
  log::remove_layer(recorder.get());
}

// A flush's exports are given a deadline a little inside the flush's own
// time-out (not the far longer export time-out), so an export that waits
// out its deadline still lets the flush end in time.
TEST(BatchWorkerLoss, FlushBoundsItsExportsDeadline) {
  BatchConfig cfg = quick_config();
  cfg.export_timeout = milliseconds(60000);
  std::atomic<int64_t> given_ms{-1};
  BatchWorker<int> worker(cfg, "widgets", [&](std::vector<int>&& b, ExportLimit& limit) {
    given_ms = std::chrono::duration_cast<milliseconds>(limit.deadline() - std::chrono::steady_clock::now()).count();
    return ExportOutcome{b.size(), "timed out"};
  });
  worker.push(1);
  EXPECT_TRUE(worker.force_flush(milliseconds(2000)));
  EXPECT_GT(given_ms.load(), 0);
  EXPECT_LE(given_ms.load(), 1800);  // the flush's 2 s less its reserve
  EXPECT_EQ(worker.failed(), 1u);
}

// An export that began on the schedule, with a time of its own far beyond
// the flush's, and waits for a collector that never comes: the flush stops
// it when its own time runs out, so the flush ends in time and counts the
// batch in flight and what was queued behind it as not delivered. Later
// exports are not stopped.
TEST(BatchWorkerLoss, FlushStopsAnExportThatBeganBeforeIt) {
  auto recorder = LogRecorder::install(std::string(kSdkTarget));
  BatchConfig cfg = quick_config();
  cfg.schedule_delay = milliseconds(20);
  cfg.export_timeout = milliseconds(600000);
  std::promise<void> began;
  std::atomic<int> calls{0};
  std::atomic<bool> stop_seen{false};
  BatchWorker<int> worker(cfg, "widgets", [&](std::vector<int>&& b, ExportLimit& limit) {
    if (calls++ == 0) {
      began.set_value();
      // Waits as the exporter waits for a connection.
      const bool stopped = !limit.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
      stop_seen = stopped && limit.stopped() && limit.deadline() <= std::chrono::steady_clock::now();
      return ExportOutcome{b.size(), "the collector could not be reached in time"};
    }
    return ExportOutcome{};
  });
  worker.push(1);
  worker.push(2);
  ASSERT_EQ(began.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  worker.push(3);  // queued behind the export in flight
  EXPECT_TRUE(worker.force_flush(milliseconds(1000)));
  EXPECT_TRUE(stop_seen.load());
  // The stopped batch, and 3 behind it: the flush's time was up, so it was
  // counted without an export being built for it. The cause named is the
  // stopped export's.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(worker.failed(), 3u);
  EXPECT_EQ(
      recorder->find(log::Level::Warn, "Failed to export 3 widgets: the collector could not be reached in time").size(),
      1u);

  worker.push(4);
  EXPECT_TRUE(worker.force_flush(std::chrono::seconds(10)));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(worker.failed(), 3u);
  log::remove_layer(recorder.get());
}

// A log exporter that says what it did in the log, as the OTLP one does,
// and keeps the bodies it was given.
class TalkativeLogExporter : public LogExporter {
 public:
  ExportOutcome export_logs(std::vector<LogRecord>&& batch, const Resource&, ExportLimit&) override {
    {
      std::lock_guard lock(mu_);
      ++calls_;
      for (auto& r : batch) bodies_.push_back(std::move(r.body));
    }
    log::debug(kOtlpTarget, "Exported {} log records over OTLP", batch.size());
    if (fail_) return ExportOutcome{batch.size(), "code 14: collector gone"};
    return {};
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::atomic<bool> fail_{false};

 private:
  mutable std::mutex mu_;
  int calls_ = 0;
  std::vector<std::string> bodies_;
};

// The log pipeline under a filter that takes everything, its own target's
// debug lines included: each export's line and each loss report would be a
// record for the next export, which with no schedule delay follows at once,
// without end. They stay out; a record logged meanwhile by anyone else,
// the pipeline's own target included, still goes.
TEST(LogPipeline, ItsOwnExportLinesNeverFeedIt) {
  auto exporter = std::make_shared<TalkativeLogExporter>();
  BatchConfig cfg;
  cfg.schedule_delay = milliseconds(0);  // every record exported as it comes
  auto provider = std::make_shared<LoggerProvider>(Resource{}, exporter, cfg);
  auto layer = std::make_shared<OtlpLogLayer>(log::Filter::parse("trace"), provider);
  log::add_layer(layer);
  auto settled = [&] {
    // Quiet for a while: a feedback loop would keep exporting meanwhile.
    int before = exporter->calls();
    std::this_thread::sleep_for(milliseconds(300));
    return before == exporter->calls();
  };

  log::info("app", "one");
  ASSERT_TRUE(provider->force_flush(std::chrono::seconds(10)));
  EXPECT_TRUE(settled());
  exporter->fail_ = true;
  log::debug(kOtlpTarget, "two, from the exporter's target but another thread");
  ASSERT_TRUE(provider->force_flush(std::chrono::seconds(10)));  // its loss is reported on the export thread
  EXPECT_TRUE(settled());
  log::remove_layer(layer.get());

  EXPECT_EQ(exporter->bodies(), (std::vector<std::string>{"one", "two, from the exporter's target but another thread"}));
  EXPECT_EQ(exporter->calls(), 2);
  EXPECT_EQ(provider->undelivered(), 1u);
}

// A peer's bytes in a logged message or field: the record carries text, so
// the collector does not refuse the request it travels in (and the batch
// with it) for a string that is no UTF-8.
TEST(LogBridge, RecordsCarryUtf8WhateverTheEventHeld) {
  log::Event e;
  e.level = log::Level::Warn;
  e.message = "HTTP 500: bad \xff byte";
  e.fields = {{"peer\xc3", "caf\xc3\xa9 \xed\xa0\x80"}, {"plain", "ok"}};
  LogRecord r = to_log_record(e);
  EXPECT_EQ(r.body, "HTTP 500: bad \uFFFD byte");
  ASSERT_EQ(r.attributes.size(), 2u);
  EXPECT_EQ(r.attributes[0].key, "peer\uFFFD");
  EXPECT_EQ(std::get<std::string>(r.attributes[0].value), "caf\u00e9 \uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(std::get<std::string>(r.attributes[1].value), "ok");
  auto request = to_otlp_logs(std::span<const LogRecord>(&r, 1), Resource{});
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(parsed.resource_logs(0).scope_logs(0).log_records(0).body().string_value(), r.body);
}

}  // namespace
}  // namespace kavro::telemetry
