// StreamCall against an in-process gRPC server whose methods end calls in
// each way a platform can: echoing until the client half-closes, refusing
// without headers, streaming on after the client stopped reading; and the
// client cancelling. Every case checks that finished() returns and that the
// call frees itself afterwards.
#include "client/stream_call.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "client/byte_buffer.h"
#include "client/devplatform_process.h"

namespace kavro::client {
namespace {

using testing::run;

constexpr int kFlood = 1000;

// gRPC makes a reactor on one of its threads and runs its callbacks, one
// after another, on others, ordered by synchronisation ThreadSanitizer cannot
// see (the system's gRPC is not built with it). Said to it here, so that the
// peers' own state is judged like any other: made() after the making, and an
// InCallback at the top of every callback.
template <class R>
R* made(R* reactor) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(reactor);
#endif
  return reactor;
}
struct InCallback {
  explicit InCallback(void* reactor) : reactor(reactor) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(reactor);
#endif
  }
  ~InCallback() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(reactor);
#endif
  }
  void* reactor;
};

// Reads each message and writes it back `copies` times, each copy once the
// one before is written (past the first, messages the client did not write
// for); ends OK once the client half-closes.
class Echo final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Echo(int copies = 1) : copies_(copies) { StartRead(&buf_); }
  void OnReadDone(bool ok) override {
    InCallback in(this);
    if (!ok) return Finish(grpc::Status::OK);
    left_ = copies_;
    StartWrite(&buf_);
  }
  void OnWriteDone(bool ok) override {
    InCallback in(this);
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
    if (--left_ > 0) return StartWrite(&buf_);
    StartRead(&buf_);
  }
  void OnDone() override {
    { InCallback in(this); }
    delete this;
  }

 private:
  const int copies_;
  int left_ = 0;
  grpc::ByteBuffer buf_;
};

// Ends every call at once with an error and no headers (trailers only).
class Refuse final : public grpc::ServerGenericBidiReactor {
 public:
  Refuse() { Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused")); }
  void OnDone() override {
    { InCallback in(this); }
    delete this;
  }
};

// Sends headers, then kFlood messages whether or not anyone reads, then ends OK.
class Flood final : public grpc::ServerGenericBidiReactor {
 public:
  Flood() : msg_(to_byte_buffer("x")) { StartWrite(&msg_); }
  void OnWriteDone(bool ok) override {
    InCallback in(this);
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
    if (++sent_ == kFlood) return Finish(grpc::Status::OK);
    StartWrite(&msg_);
  }
  void OnDone() override {
    { InCallback in(this); }
    delete this;
  }

 private:
  grpc::ByteBuffer msg_;
  int sent_ = 0;
};

class Methods final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    if (ctx->method() == "/t.T/Echo") return made(new Echo());
    if (ctx->method() == "/t.T/Twice") return made(new Echo(2));
    if (ctx->method() == "/t.T/Flood") return made(new Flood());
    return made(new Refuse());
  }
};

class StreamCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&methods_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server_->Shutdown(); }

  Methods methods_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

struct Outcome {
  std::vector<std::string> read;
  grpc::Status status;
  bool got_headers = false;
  bool write_after_end = true;
  std::weak_ptr<StreamCall> call;
};

// Writes `n` messages, half-closes, reads everything, awaits the status.
rt::Task<Outcome> echo_round(std::shared_ptr<grpc::Channel> channel, int n) {
  auto call = StreamCall::start(channel, "/t.T/Echo", {});
  Outcome out;
  out.call = call;
  {
    WriterLease writer(call);
    ReaderLease reader(call);
    for (int i = 0; i < n; ++i) co_await writer->write(to_byte_buffer("m" + std::to_string(i)));
    co_await writer->writes_done();
    while (auto m = co_await reader->read()) out.read.push_back(from_byte_buffer(*m));
  }
  out.status = co_await call->finished();
  out.got_headers = call->got_headers();
  co_return out;
}

TEST_F(StreamCallTest, EchoedMessagesComeBackInOrderAndTheCallFreesItself) {
  // More than the read-ahead and the write queue hold, so both pause and resume.
  constexpr int n = 3 * static_cast<int>(StreamCall::kReadAhead + StreamCall::kWriteQueue);
  Outcome out = run(echo_round(channel_, n));
  ASSERT_EQ(out.read.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(out.read[i], "m" + std::to_string(i));
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_TRUE(out.got_headers);
  EXPECT_TRUE(out.call.expired());
}

TEST_F(StreamCallTest, ManyConcurrentCallsAllFinish) {
  std::vector<rt::JoinHandle<Outcome>> calls;
  for (int i = 0; i < 40; ++i) calls.push_back(rt::spawn(echo_round(channel_, 20)));
  for (auto& c : calls) {
    auto out = c.blocking_join();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->read.size(), 20u);
    EXPECT_TRUE(out->status.ok());
    EXPECT_TRUE(out->call.expired());
  }
}

rt::Task<Outcome> refused_round(std::shared_ptr<grpc::Channel> channel, std::string method) {
  auto call = StreamCall::start(channel, method, {});
  Outcome out;
  out.call = call;
  {
    WriterLease writer(call);
    ReaderLease reader(call);
    co_await writer->write(to_byte_buffer("hello"));
    while (auto m = co_await reader->read()) out.read.push_back(from_byte_buffer(*m));
    writer.reset();
  }
  out.status = co_await call->finished();
  out.got_headers = call->got_headers();
  co_return out;
}

TEST_F(StreamCallTest, CallsEndedWithoutHeadersAreToldApartFromStartedOnes) {
  struct Case {
    const char* name;
    bool unreachable;
    std::string method;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"trailers only", false, "/t.T/Refuse", grpc::StatusCode::UNAVAILABLE},
      {"nobody listening", true, "/t.T/Echo", grpc::StatusCode::UNAVAILABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = c.unreachable ? grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()) : channel_;
    Outcome out = run(refused_round(channel, c.method));
    EXPECT_TRUE(out.read.empty());
    EXPECT_EQ(out.status.error_code(), c.code) << out.status.error_message();
    EXPECT_FALSE(out.got_headers);
    EXPECT_TRUE(out.call.expired());
  }
}

rt::Task<Outcome> cancelled_round(std::shared_ptr<grpc::Channel> channel) {
  auto call = StreamCall::start(channel, "/t.T/Echo", {});
  Outcome out;
  out.call = call;
  {
    WriterLease writer(call);
    ReaderLease reader(call);
    co_await writer->write(to_byte_buffer("one"));
    auto first = co_await reader->read();
    if (first) out.read.push_back(from_byte_buffer(*first));
    // A read is outstanding at gRPC (the next one runs ahead) when the call goes.
    call->cancel();
    while (auto m = co_await reader->read()) out.read.push_back(from_byte_buffer(*m));
    // Bounded: the write queue fills or a write fails within a few rounds.
    for (int i = 0; i < 4 * static_cast<int>(StreamCall::kWriteQueue) && out.write_after_end; ++i) {
      out.write_after_end = co_await writer->write(to_byte_buffer("late"));
    }
  }
  out.status = co_await call->finished();
  co_return out;
}

TEST_F(StreamCallTest, CancelledCallFailsLaterWritesAndStillFinishes) {
  Outcome out = run(cancelled_round(channel_));
  EXPECT_EQ(out.read, std::vector<std::string>{"one"});
  EXPECT_FALSE(out.write_after_end);
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(out.call.expired());
}

rt::Task<Outcome> reader_gives_up(std::shared_ptr<grpc::Channel> channel) {
  auto call = StreamCall::start(channel, "/t.T/Flood", {});
  Outcome out;
  out.call = call;
  {
    WriterLease writer(call);
    ReaderLease reader(call);
    for (int i = 0; i < 3; ++i) {
      if (auto m = co_await reader->read()) out.read.push_back(from_byte_buffer(*m));
    }
    co_await writer->writes_done();
  }
  // Messages nobody will read keep the server's status from being delivered:
  // the owner ends such a call by cancelling it, with reads run ahead and
  // unread messages left behind.
  call->cancel();
  out.status = co_await call->finished();
  co_return out;
}

TEST_F(StreamCallTest, CallWhoseReaderLeftEarlyFinishesOnceCancelled) {
  Outcome out = run(reader_gives_up(channel_));
  EXPECT_EQ(out.read.size(), 3u);
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::CANCELLED) << out.status.error_message();
  EXPECT_TRUE(out.call.expired());
}

struct Deferred {
  std::vector<std::string> read;
  grpc::Status status;
  int asked = 0;  // how often a deferral was considered
  std::weak_ptr<StreamCall> call;
};

// With reads deferred, each message is answered twice: the first copy comes
// after a write (the read it ends waited), so the read for the second is
// deferred and no write of the client's follows to start it: its timer must.
// Then one write starts a deferred read at once. The reader leaves with a
// read deferred, and the call still ends and frees itself.
rt::Task<Deferred> deferred_round(std::shared_ptr<grpc::Channel> channel, bool allowed) {
  auto call = StreamCall::start(channel, "/t.T/Twice", {});
  Deferred out;
  out.call = call;
  auto asked = std::make_shared<std::atomic<int>>(0);
  call->defer_idle_reads(std::chrono::milliseconds(2), [asked, allowed] {
    asked->fetch_add(1);
    return allowed;
  });
  {
    WriterLease writer(call);
    ReaderLease reader(call);
    for (const char* m : {"a", "b"}) {
      co_await writer->write(to_byte_buffer(m));
      for (int copy = 0; copy < 2; ++copy) {
        if (auto got = co_await reader->read()) out.read.push_back(from_byte_buffer(*got));
      }
    }
    co_await writer->write(to_byte_buffer("c"));
    if (auto got = co_await reader->read()) out.read.push_back(from_byte_buffer(*got));
    co_await writer->writes_done();
  }
  call->cancel();  // "c"'s second copy is left unread
  out.status = co_await call->finished();
  out.asked = asked->load();
  co_return out;
}

TEST_F(StreamCallTest, DeferredReadsStartWithTheNextWriteOrTheirTimerAndLoseNothing) {
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "deferring" : "not allowed to defer");
    // Whether a read is up for deferring at all depends on the reader
    // waiting when its message comes, which a busy machine may not give in
    // one round: rounds until one was (each must lose nothing), 20 at most.
    int asked = 0;
    for (int round = 0; round < 20 && asked == 0; ++round) {
      // Bounded: a deferred read nothing starts would leave the reader waiting.
      std::optional<Deferred> done = run(rt::timeout(std::chrono::seconds(30), deferred_round(channel_, allowed)));
      ASSERT_TRUE(done) << "a deferred read never started";
      Deferred& out = *done;
      EXPECT_EQ(out.read, (std::vector<std::string>{"a", "a", "b", "b", "c"}));
      EXPECT_TRUE(out.call.expired());
      asked = out.asked;
    }
    EXPECT_GT(asked, 0);
  }
}

// From a peer that only answers, a read a write started (deferred) ends with
// the answer to that write, and when the queue's thread wakes late, that
// answer comes out in one batch with the write's completion. Such an answer
// is no backlog: the read after it is deferred again, not started at once
// (which makes gRPC send a window update of its own, one more packet and
// wake-up for the peer on every other message of a one-at-a-time exchange).
// Here the queue's thread is held while each write completes and its echo
// arrives.
rt::Task<int> ping_pong_on_a_late_queue(std::shared_ptr<grpc::Channel> channel, int rounds) {
  auto call = StreamCall::start(channel, "/t.T/Echo", {});
  auto asked = std::make_shared<std::atomic<int>>(0);
  call->defer_idle_reads(
      std::chrono::seconds(5),
      [asked] {
        asked->fetch_add(1);
        return true;
      },
      /*answers_only=*/true);
  {
    WriterLease writer(call);
    ReaderLease reader(call);
    for (int i = 0; i < rounds; ++i) {
      auto holding = std::make_shared<std::atomic<bool>>(false);
      rt::spawn_on(completion_executor(), [](std::shared_ptr<std::atomic<bool>> holding) -> rt::Task<void> {
        holding->store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        co_return;
      }(holding));
      for (int wait = 0; wait < 1000 && !holding->load(); ++wait) co_await rt::sleep_for(std::chrono::milliseconds(1));
      co_await writer->write(to_byte_buffer("m" + std::to_string(i)));
      auto got = co_await reader->read();
      if (!got || from_byte_buffer(*got) != "m" + std::to_string(i)) break;
    }
    co_await writer->writes_done();
  }
  call->cancel();
  co_await call->finished();
  co_return asked->load();
}

TEST_F(StreamCallTest, AnAnswerThatCameWithItsWritesCompletionLeavesTheNextReadDeferred) {
  constexpr int kRounds = 6;
  std::optional<int> asked = run(rt::timeout(std::chrono::seconds(60), ping_pong_on_a_late_queue(channel_, kRounds)));
  ASSERT_TRUE(asked) << "the exchange did not end";
  // Every read after an answer is weighed for deferring (the first answer's
  // read started before any was deferred: it may or may not be).
  EXPECT_GE(*asked, kRounds - 1);
}

// The system's Abseil keeps its debug lock-order checks: with them on, every
// gRPC lock costs a visit to a process-wide graph, and two locks ever taken
// in both orders abort the process. Once the queue runs they are off.
TEST(CompletionQueueTest, LockOrderChecksAreOffOnceTheQueueRuns) {
  ASSERT_NE(completion_queue(), nullptr);
  absl::Mutex a;
  absl::Mutex b;
  {
    absl::MutexLock la(&a);
    absl::MutexLock lb(&b);
  }
  {
    absl::MutexLock lb(&b);
    absl::MutexLock la(&a);
  }
}

}  // namespace
}  // namespace kavro::client
