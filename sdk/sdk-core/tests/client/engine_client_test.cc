// EngineClient against the development platform: one connection per pool
// channel, the rotation, and the retry rule as the engine observes it
// (attempts, pauses between them, the channels they use).
#include "client/engine_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/devplatform_process.h"

namespace kavro::client {
namespace {

using testing::ClientLogScope;
using testing::DevPlatformProcess;
using testing::run;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records differ in their run id alone, which is how the tests recognise them in the engine's
// request log.
api::v1::Record record(const std::string& run_id) {
  return build_engine_record("p1", run_id, "step.started", "{}", 1, "", "c1", "", {});
}

// Seconds between consecutive engine calls, as the engine saw them.
std::vector<double> gaps(const json::Value& calls) {
  // n calls give n - 1 gaps; none or one give an empty list, since the loop starts at 1.
  std::vector<double> out;
  for (size_t i = 1; i < calls.size(); ++i) out.push_back(calls[i]["at"].get<double>() - calls[i - 1]["at"].get<double>());
  return out;
}

// The client starts out default-constructed and is replaced by the connected one in SetUp. The
// platform is declared first and so outlives it.
class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = run(EngineClient::connect(platform.address(), kEnginePoolSize));
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    client = std::move(*c);
  }
  // Makes the engine fail the next calls of one method, as many times as asked. Successive uses
  // add up: the retry test below queues four single failures and expects one write to meet all of
  // them.
  void fail_next(const std::string& method, const std::string& code, const std::string& details, int times) {
    platform.configure({{"engine", {{"fail", {{{"code", code}, {"details", details}, {"method", method}, {"times", times}}}}}}});
  }
  DevPlatformProcess platform;
  EngineClient client;
};

TEST_F(EngineClientTest, PoolOfEightIsEightConnectionsUsedInRotation) {
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(run(client.append(record("r" + std::to_string(i)))).has_value());
  // Counter at 7: the next write's first attempt uses channel 7, its retry channel 0.
  fail_next("Append", "UNAVAILABLE", "try again", 1);
  auto r = run(client.append(record("r7")));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto calls = platform.calls("engine", "Append");
  // Seven plain writes, the failed attempt and its retry make 9 calls.
  ASSERT_EQ(calls.size(), 9u);
  std::set<std::string> peers;
  for (int i = 0; i < 8; ++i) peers.insert(calls[i]["peer"].get<std::string>());
  EXPECT_EQ(peers.size(), 8u) << "each pool channel must be a connection of its own";
  // The retry is the ninth attempt, index 8, and 8 mod 8 brings it back to channel 0.
  EXPECT_EQ(calls[8]["peer"], calls[0]["peer"]);
  // The seven earlier writes took offsets 0 to 6. The failed attempt must not use one up, so this
  // write gets 7.
  EXPECT_EQ(r->offset(), 7);
}

TEST_F(EngineClientTest, RetryableStatusesAndTextsAreRetriedWithGrowingPauses) {
  ClientLogScope log;
  // The first two failures are retryable by their code, with no text at all. The other two have
  // codes that normally end a write and are retried for their text, which is matched regardless of
  // case.
  fail_next("Append", "UNAVAILABLE", "", 1);
  fail_next("Append", "UNKNOWN", "", 1);
  fail_next("Append", "INTERNAL", "node says STALE EPOCH", 1);
  fail_next("Append", "INVALID_ARGUMENT", "upstream: connection refused", 1);
  auto r = run(client.append(record("r")));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto calls = platform.calls("engine", "Append");
  ASSERT_EQ(calls.size(), 5u);
  auto g = gaps(calls);
  for (size_t n = 0; n < g.size(); ++n) {
    // With n from 0, the expected pauses are 0.1, 0.2, 0.3 and 0.4 s. The lower bound allows 10 ms
    // of clock error, the upper one a full second for a slow machine.
    EXPECT_GE(g[n], 0.1 * (n + 1) - 0.01) << "pause after attempt " << n;
    EXPECT_LT(g[n], 0.1 * (n + 1) + 1.0) << "pause after attempt " << n;
  }
  // Each attempt took the next channel.
  std::set<std::string> peers;
  for (const auto& c : calls) peers.insert(c["peer"].get<std::string>());
  EXPECT_EQ(peers.size(), 5u);
  auto retried = log->find(log::Level::Debug, "Engine Append hit retryable gRPC status: ");
  ASSERT_EQ(retried.size(), 4u);
  // The event carries two fields, the attempt that failed, counted from 1, and the limit of 20
  // attempts. The fourth failure is therefore logged as 4 of 20.
  ASSERT_EQ(retried[3].fields.size(), 2u);
  EXPECT_EQ(retried[3].fields[0].key, "attempt");
  EXPECT_EQ(retried[3].fields[0].value, "4");
  EXPECT_EQ(retried[3].fields[1].value, "20");
}

TEST_F(EngineClientTest, OtherStatusesEndTheWriteAtOnce) {
  ClientLogScope log;
  // The text comes close to "connection refused", but the word "was" breaks the match, and
  // INTERNAL alone is not retryable. One attempt is therefore all there may be.
  fail_next("AppendBatch", "INTERNAL", "the connection was refused", 1);
  auto r = run(client.append_batch({record("a"), record("b")}));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().to_string(), StartsWith("Connection error: Engine AppendBatch failed: "));
  EXPECT_THAT(r.error().message(), HasSubstr("the connection was refused"));
  EXPECT_EQ(r.error().code(), 0);
  EXPECT_FALSE(r.error().is_retryable());
  EXPECT_EQ(platform.calls("engine", "AppendBatch").size(), 1u);
  EXPECT_EQ(log->find(log::Level::Debug, "Engine AppendBatch failed: ").size(), 1u);
}

TEST_F(EngineClientTest, AppendBatchReturnsWrittenCountAlsoForNoRecords) {
  auto none = run(client.append_batch({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  auto two = run(client.append_batch({record("a"), record("b")}));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, 2u);
  auto calls = platform.calls("engine", "AppendBatch");
  // The empty batch was sent to the engine too, so the two-record batch is calls[1].
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["request"]["records"][1]["run_id"], "b");
  EXPECT_EQ(calls[1]["request"]["records"][1]["data_type"], "json");
}

// The pauses add up to 0.1 + 0.2 + ... + 1.9 = 19 s, so this test takes at least about that long.
TEST_F(EngineClientTest, TwentyAttemptsAtMostWithPausesOfOneHundredToNineteenHundredMs) {
  // 25 failures exceed the 20 attempts, so the write cannot succeed before the client gives up.
  fail_next("AppendBatch", "UNAVAILABLE", "down", 25);
  auto r = run(client.append_batch({record("a")}));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("Engine AppendBatch failed: "));
  auto calls = platform.calls("engine", "AppendBatch");
  ASSERT_EQ(calls.size(), 20u);
  auto g = gaps(calls);
  // No pause follows the last attempt that could be measured, so 20 calls leave 19 gaps, the
  // longest 1.9 s.
  ASSERT_EQ(g.size(), 19u);
  for (size_t n = 0; n < g.size(); ++n) EXPECT_GE(g[n], 0.1 * (n + 1) - 0.01) << "pause after attempt " << n;
}

TEST(EngineConnect, EndpointsAndFailures) {
  ClientLogScope log;
  auto bad = run(EngineClient::connect("bad host:1", 8));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Connection error: Invalid engine endpoint bad host:1: invalid uri character");

  // Nothing listens on a port that was bound and never listened on: refused at once.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets the kernel choose, and getsockname below tells which port it
  // was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto start = std::chrono::steady_clock::now();
  auto refused = run(EngineClient::connect(endpoint, 8));
  auto took = std::chrono::steady_clock::now() - start;
  // Closed after the attempt, so that no other process could take over the port and start
  // listening meanwhile.
  close(fd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), StartsWith("Connection error: Engine connection failed: "));
  EXPECT_LT(took, std::chrono::seconds(5)) << "a refused connection must not wait for the connect time-out";
  // The pool's channels are numbered from 0 in the log, and the first one's failure must be logged
  // once.
  auto failed = log->find(log::Level::Debug, "Engine connection 0 to " + endpoint + " failed: ");
  EXPECT_EQ(failed.size(), 1u);

  // Without "://" the endpoint is taken as http.
  DevPlatformProcess platform;
  auto ok = run(EngineClient::connect(platform.address().substr(std::string("http://").size()), 2));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->pool_size(), 2u);
  EXPECT_EQ(log->find(log::Level::Debug, "Engine client pool connected (2 connections)").size(), 1u);
}

TEST(EngineRetryTest, StatusTable) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    bool retryable;
  };
  // The first four codes are retryable whatever the text, even an empty one. For the others the
  // text decides: the same code appears with both outcomes, and upper and lower case make no
  // difference.
  const std::vector<Case> cases = {
      {grpc::StatusCode::UNAVAILABLE, "anything", true},
      {grpc::StatusCode::CANCELLED, "", true},
      {grpc::StatusCode::UNKNOWN, "", true},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "", true},
      {grpc::StatusCode::INVALID_ARGUMENT, "bad field", false},
      {grpc::StatusCode::INVALID_ARGUMENT, "upstream connect error or disconnect", true},
      {grpc::StatusCode::INTERNAL, "Stale Epoch 7", true},
      {grpc::StatusCode::INTERNAL, "QUORUM NOT REACHED", true},
      {grpc::StatusCode::INTERNAL, "catch-up failed for shard", true},
      {grpc::StatusCode::INTERNAL, "connection was refused", false},
      {grpc::StatusCode::FAILED_PRECONDITION, "this node is not the sequencer", true},
      {grpc::StatusCode::PERMISSION_DENIED, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_retryable_engine_status(grpc::Status(c.code, c.message)), c.retryable)
        << static_cast<int>(c.code) << " " << c.message;
  }
}

// The offset of 0, the "json" data type, the empty checksum and the uncompressed flag are not
// passed in by name; the other checks confirm that the arguments land in their own fields, with
// distinct values so that a swap would show.
TEST(EngineRecord, BuiltWithFixedFields) {
  auto r = build_engine_record("p", "run", "run.completed", "{\"a\":1}", 123, "", "cid", "pcid", {{"k", "v"}});
  EXPECT_EQ(r.offset(), 0);
  EXPECT_EQ(r.project_id(), "p");
  EXPECT_EQ(r.run_id(), "run");
  EXPECT_EQ(r.event_type(), "run.completed");
  EXPECT_EQ(r.data(), "{\"a\":1}");
  EXPECT_EQ(r.timestamp_ns(), 123);
  EXPECT_EQ(r.correlation_id(), "cid");
  EXPECT_EQ(r.parent_event_id(), "pcid");
  EXPECT_EQ(r.metadata().at("k"), "v");
  EXPECT_EQ(r.data_type(), "json");
  EXPECT_TRUE(r.data_checksum().empty());
  EXPECT_FALSE(r.data_compressed());
}

}  // namespace
}  // namespace kavro::client
