// The entity state manager against a scripted platform: a task that reads the
// outbound channel and answers each request through handle_response, the way
// the dispatch bridge does.
#include "worker_binding/entity_state.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "support/log_recorder.h"

namespace kavro::worker_binding {
namespace {

using namespace std::chrono_literals;
using api::v1::RuntimeServiceRequest;
using api::v1::RuntimeServiceResponse;
using api::v1::ServiceMessage;

// Drives a task to its end on the calling thread and takes off the layer that block_on adds. The
// task's own result stays wrapped, so a failed load still reaches the test as an error value to
// inspect.
template <class T>
rt::ValueOf<T> run(rt::Task<T> task) {
  auto r = rt::block_on(std::move(task));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Answers every request with `answer(request)`; counts the requests it saw.
struct Platform {
  // Returning nullopt leaves the request unanswered, which is how the tests provoke a time-out or
  // a late answer.
  std::function<std::optional<RuntimeServiceResponse>(const RuntimeServiceRequest&)> answer;
  // Atomic because tests read it without taking the mutex, while the server task increments it.
  std::atomic<int> requests{0};
  std::vector<ServiceMessage> seen;
  std::mutex m;

  // The loop owns the receiver and its own handle to the manager, but only borrows the Platform,
  // which must outlive it. It ends when recv() yields nothing.
  static rt::Task<void> serve(Platform* p, rt::Receiver<ServiceMessage> rx, EntityStateManager mgr) {
    for (;;) {
      auto msg = co_await rx.recv();
      if (!msg) co_return;
      {
        // The lock covers only the push, so it is not held across the co_await below. Recording
        // comes before answering, so a test can find the id of a request that never gets a reply.
        std::lock_guard lk(p->m);
        p->seen.push_back(*msg);
      }
      ++p->requests;
      auto reply = p->answer(msg->runtime_service_request());
      if (!reply) continue;
      // The manager matches a reply to its waiting caller by this id, so canned answers can leave
      // it unset and get it here.
      reply->set_request_id(msg->runtime_service_request().request_id());
      co_await mgr.handle_response(std::move(*reply));
    }
  }
};

// Tests move cache age by changing `now`, which the manager's clock lambda reads on each call. The
// 200 ms request time-out still runs in real time and does not depend on that value.
struct Fixture : ::testing::Test {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  EntityStateManager mgr{"tenant-1", 200ms, [this] { return now; }};
  Platform platform;
  rt::JoinHandle<void> server;

  // Gives the manager the sending end and starts the server on the receiving end. Set
  // platform.answer before calling this, since the server task calls it without locking.
  void connect() {
    auto [tx, rx] = rt::unbounded_channel<ServiceMessage>();
    run(mgr.set_request_sender(std::move(tx)));
    server = rt::spawn(Platform::serve(&platform, std::move(rx), mgr.clone_arc()));
  }
  ~Fixture() override { server.abort(); }
};

// Builds a successful load reply without a request id; whoever delivers it has to add one.
RuntimeServiceResponse loaded(bool found, std::string state, int64_t version) {
  RuntimeServiceResponse r;
  r.set_success(true);
  auto* l = r.mutable_entity_state_load();
  l->set_found(found);
  l->set_state_json(std::move(state));
  l->set_version(version);
  return r;
}

TEST_F(Fixture, NotConnectedBeforeAnySender) {
  auto r = run(mgr.load_from_platform("t", "k", "", ""));
  // The call must fail at once and register nothing, so no pending entry is left waiting for an
  // answer that cannot come.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Not connected to platform");
  EXPECT_EQ(run(mgr.pending_count()), 0u);
}

TEST_F(Fixture, ClosedChannelIsAPlatformError) {
  auto [tx, rx] = rt::unbounded_channel<ServiceMessage>();
  run(mgr.set_request_sender(std::move(tx)));
  // The sender is already installed, so the manager counts as connected and the failure comes from
  // the send itself. The pending count below shows that the failed send leaves no entry behind.
  rx.close();
  auto r = run(mgr.send_message("c", "m", "p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Platform error: Failed to send request: sending on a closed channel");
  EXPECT_EQ(run(mgr.pending_count()), 0u);
}

TEST_F(Fixture, RequestCarriesTenantAndFreshId) {
  platform.answer = [](const RuntimeServiceRequest&) { return loaded(true, "{}", 1); };
  connect();
  ASSERT_TRUE(run(mgr.load_from_platform("t", "k", "run", "r1")));
  // The server task also touches `seen`, so the lock is held for the rest of the test. The message
  // is surely there, because it was recorded before the reply that completed the load.
  std::lock_guard lk(platform.m);
  ASSERT_EQ(platform.seen.size(), 1u);
  const auto& msg = platform.seen[0];
  EXPECT_EQ(msg.worker_id(), "");
  EXPECT_EQ(msg.metadata().at("project_id"), "tenant-1");
  EXPECT_EQ(msg.runtime_service_request().request_id().size(), 36u);
  EXPECT_EQ(msg.runtime_service_request().entity_state_load().scope(), "run");
}

TEST_F(Fixture, CacheHitsWithinTtlAndReloadsAfter) {
  platform.answer = [](const RuntimeServiceRequest&) { return loaded(true, "v1", 4); };
  connect();
  auto first = run(mgr.get_cached_or_load("t", "k", "", ""));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, 4);
  now += kEntityCacheTtl;  // exactly 300 s old: still fresh
  ASSERT_TRUE(run(mgr.get_cached_or_load("t", "k", "", "")));
  EXPECT_EQ(platform.requests.load(), 1);
  // The entry is now 301 s old, one second past the limit. cache_stats counts it as expired but
  // still includes it in the total, so counting does not evict; the next lookup sends the second
  // request.
  now += 1s;
  auto stats = run(mgr.cache_stats());
  EXPECT_EQ(stats.total_entries, 1u);
  EXPECT_EQ(stats.expired_entries, 1u);
  ASSERT_TRUE(run(mgr.get_cached_or_load("t", "k", "", "")));
  EXPECT_EQ(platform.requests.load(), 2);
  // A clock set back makes the entry fresh again.
  now -= 1h;
  // The reload stamped the entry at the later time, so its age is now negative, minus one hour,
  // and must not count as expired.
  EXPECT_EQ(run(mgr.cache_stats()).expired_entries, 0u);
}

TEST_F(Fixture, SaveFillsCacheAndNotFoundCachesNothing) {
  platform.answer = [](const RuntimeServiceRequest& r) -> std::optional<RuntimeServiceResponse> {
    if (r.has_entity_state_save()) {
      RuntimeServiceResponse resp;
      resp.set_success(true);
      // The scripted platform raises the version by one, so a save expecting 6 yields 7.
      resp.mutable_entity_state_save()->set_new_version(r.entity_state_save().expected_version() + 1);
      return resp;
    }
    return loaded(false, "", 0);
  };
  connect();
  auto v = run(mgr.save_with_version_check("t", "k", "state", 6, "", ""));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  // The lookup is served from what the save stored: the request count stays at 1, the save itself.
  auto cached = run(mgr.get_cached_or_load("t", "k", "", ""));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->first, "state");
  EXPECT_EQ(platform.requests.load(), 1);
  // A missing entity is a successful result, not an error, but it adds no cache entry, so the
  // total stays at the one saved key.
  auto missing = run(mgr.get_cached_or_load("t", "other", "", ""));
  ASSERT_TRUE(missing);
  EXPECT_EQ(run(mgr.cache_stats()).total_entries, 1u);
  run(mgr.invalidate_cache("t", "k", "", ""));
  EXPECT_EQ(run(mgr.cache_stats()).total_entries, 0u);
}

TEST_F(Fixture, RefusalsAndWrongCases) {
  platform.answer = [](const RuntimeServiceRequest& r) -> std::optional<RuntimeServiceResponse> {
    RuntimeServiceResponse resp;
    if (r.has_entity_state_save()) {
      resp.set_success(false);
      resp.set_error_message("version conflict");
      return resp;
    }
    resp.set_success(true);  // no result case at all
    return resp;
  };
  connect();
  auto save = run(mgr.save_with_version_check("t", "k", "s", 1, "", ""));
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().to_string(), "Platform error: version conflict");
  // The reply says success but carries no load result. That has to surface as an error and not
  // pass for an entity that was not found.
  auto load = run(mgr.load_from_platform("t", "k", "", ""));
  EXPECT_EQ(load.error().to_string(), "Platform error: Unexpected response type for entity load");
  auto list = run(mgr.list_messages("c", -1));
  EXPECT_EQ(list.error().to_string(), "Platform error: Unexpected response type for message list");
  // Neither the refused save nor the malformed load may leave anything in the cache.
  EXPECT_EQ(run(mgr.cache_stats()).total_entries, 0u);
}

TEST_F(Fixture, UnansweredRequestTimesOutAndIsForgotten) {
  platform.answer = [](const RuntimeServiceRequest&) { return std::nullopt; };
  connect();
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(mgr.create_session("s", "c", "chat"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Operation timed out");
  // The limit is 200 ms; 10 ms of slack allows for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
  // Polls for up to about a second, so the test does not depend on the entry being removed before
  // the caller receives its error.
  for (int i = 0; i < 100 && run(mgr.pending_count()) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run(mgr.pending_count()), 0u);
}

// A late answer says whether its caller went away (the entry is kept until
// the answer comes) or gave up on the time-out (the entry is gone).
TEST_F(Fixture, LateAnswersTellACallerThatLeftFromOneThatTimedOut) {
  test_support::LogScope log{std::string(kEntityLogTarget)};
  platform.answer = [](const RuntimeServiceRequest&) { return std::nullopt; };
  connect();
  // Waits up to about a second for request number n, counted from 0, and returns its id. An empty
  // string means it never arrived.
  auto id_of_request = [this](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(platform.m);
        if (platform.seen.size() > n) return platform.seen[n].runtime_service_request().request_id();
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::string();
  };
  // Delivers an answer by hand, bypassing the server task, which stays silent in this test.
  auto late = [this](std::string id) {
    RuntimeServiceResponse r = loaded(true, "{}", 1);
    r.set_request_id(std::move(id));
    run(mgr.handle_response(std::move(r)));
  };

  auto left = rt::spawn(mgr.load_from_platform("t", "k", "", ""));
  const std::string left_id = id_of_request(0);
  ASSERT_FALSE(left_id.empty());
  // The abort comes only after the request was seen, so its pending entry exists. The join makes
  // sure the task is gone and its receiver dropped before the late answer is delivered.
  left.abort();
  left.blocking_join();
  EXPECT_EQ(run(mgr.pending_count()), 1u);
  late(left_id);
  EXPECT_EQ(log->count_prefix(log::Level::Warn, "EntityStateManager: Failed to deliver response for request " +
                                                    left_id + " (receiver dropped)"),
            1);
  EXPECT_EQ(run(mgr.pending_count()), 0u);

  ASSERT_FALSE(run(mgr.load_from_platform("t", "k", "", "")));  // times out
  // Index 1, because the aborted load was request 0.
  const std::string timed_out_id = id_of_request(1);
  late(timed_out_id);
  EXPECT_EQ(log->count_prefix(log::Level::Warn,
                              "EntityStateManager: Received response for unknown request: " + timed_out_id),
            1);
}

TEST_F(Fixture, MessagesAndSessions) {
  platform.answer = [](const RuntimeServiceRequest& r) -> std::optional<RuntimeServiceResponse> {
    RuntimeServiceResponse resp;
    resp.set_success(true);
    if (r.has_message_send()) resp.mutable_message_send()->set_message_id("m-1");
    if (r.has_message_list()) {
      resp.mutable_message_list()->add_messages("a");
      resp.mutable_message_list()->add_messages("b");
      resp.mutable_message_list()->set_has_more(true);
    }
    if (r.has_session_create()) resp.mutable_session_create()->set_session_id("server-side");
    return resp;
  };
  connect();
  EXPECT_EQ(*run(mgr.send_message("c", "t", "p")), "m-1");
  // Only the message texts come back; the has_more flag set above does not show in the result.
  EXPECT_EQ(*run(mgr.list_messages("c", 0)), (std::vector<std::string>{"a", "b"}));
  // The id in the reply wins over the id the caller proposed.
  EXPECT_EQ(*run(mgr.create_session("mine", "comp", "chat")), "server-side");
}

TEST(EntityStateManagerNoTenant, SendsNoProjectId) {
  EntityStateManager mgr("", 200ms);
  auto [tx, rx] = rt::unbounded_channel<ServiceMessage>();
  run(mgr.set_request_sender(std::move(tx)));
  // The receiver stays open in this scope, so the send succeeds and only the answer is lacking.
  // The message remains queued for try_recv below.
  auto r = run(mgr.load_from_platform("t", "k", "", ""));  // nobody answers
  EXPECT_EQ(r.error().to_string(), "Operation timed out");
  auto sent = rx.try_recv();
  // Two checks: that the receive worked, and that it yielded a message.
  ASSERT_TRUE(sent && *sent);
  EXPECT_TRUE((*sent)->metadata().empty());
}

}  // namespace
}  // namespace kavro::worker_binding
