// Private to the transports: the state a stream transport shares with its
// reader task. `pending` maps a request id to the one-shot its answer goes
// to: the answer, or the reason it cannot be had (an answer that came but
// cannot be read, or is past the size limit). Once the link has ended
// (stream over, transport closed, server given up) no entry is added and
// every waiting request has been woken with ConnectionClosed, or with the
// reason the link ended.
//
// Waiting requests also list their answer deadline under their id, so that
// the server's progress notifications for them can push it back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <unordered_map>

#include "http/client.h"
#include "mcp/error.h"
#include "mcp/types.h"
#include "runtime/runtime.h"

namespace kavro::mcp::detail {

using PendingAnswers = rt::PendingReplies<uint64_t, McpResult<JsonRpcResponse>>;

// A request's answer wait and its total bound: each progress report
// restarts the wait, unless the restarted wait would reach past the total
// bound (counted from the request's start); from then on the wait runs out
// and `capped` says why. No timer of its own: the one wait is all a request
// arms.
struct AnswerWait {
  AnswerWait(std::chrono::milliseconds wait, std::chrono::milliseconds total)
      : deadline(wait), limit(rt::Clock::now() + total) {}
  AnswerWait(const AnswerWait&) = delete;
  AnswerWait& operator=(const AnswerWait&) = delete;

  void progress() {
    if (rt::Clock::now() + deadline.span() > limit) {
      capped.store(true, std::memory_order_relaxed);
      return;
    }
    deadline.restart();
  }
  bool at_limit() const { return capped.load(std::memory_order_relaxed); }

  rt::Deadline deadline;
  const rt::Clock::time_point limit;
  std::atomic<bool> capped{false};
};

struct Link {
  std::atomic<bool> connected{true};
  PendingAnswers pending;
  // Set when the server says its tool list changed (TransportOptions).
  std::shared_ptr<std::atomic<bool>> tools_changed = std::make_shared<std::atomic<bool>>(false);

  // Registers `id`; nullopt once the link has ended. The entry goes with the
  // returned waiter.
  std::optional<PendingAnswers::Waiter> add(uint64_t id) { return pending.add(id); }
  // Hands an answer with a numeric id to its waiting request; others are dropped.
  void deliver(JsonRpcResponse answer);
  // Fails the request waiting under `id`, if any, with `why`.
  void fail(uint64_t id, McpError why);
  // Disconnected for good; wakes every waiting request.
  void end();
  // The same, every waiting request failing with `why`, which later
  // requests are refused with too. The first reason given stays.
  void end_with(const McpError& why);
  // What a request is refused with once the link has ended.
  McpError closed_error() const;

  // A waiting request's deadline listed under its id while the returned
  // guard lives; `deadline` outlives the guard.
  class Watch {
   public:
    Watch(Link& link, uint64_t id) : link_(&link), id_(id) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    Link* link_;
    uint64_t id_;
  };
  [[nodiscard]] Watch watch(uint64_t id, AnswerWait& wait);
  // A progress notification for request `id`: its deadline starts again.
  void progress(uint64_t id);

 private:
  mutable std::mutex m_;  // guards reason_ and deadlines_
  std::optional<McpError> reason_;
  std::unordered_map<uint64_t, AnswerWait*> deadlines_;
};

// The reason for an answer line or event that did not read: fails the
// request whose id it shows (the reader's words, prefixed), so the call ends
// now instead of running into its time-out and being sent again.
void fail_unreadable(Link& link, std::string_view text, const std::string& reader_error);
// The same for a message that read but is no answer the client can take.
void fail_unreadable(Link& link, const json::Value& message, const std::string& reader_error);

// Calls a request off at the server when the client gives it up: `send`
// (which must not wait) runs once, from now(), or from the destructor when
// the request's coroutine unwinds because its caller was cancelled, unless
// the request settled first (an answer came, or the link ended) or it was
// never armed (the handshake is never called off).
template <class Send>
class CallOff {
 public:
  CallOff(bool armed, Send send) : send_(std::move(send)), armed_(armed) {}
  CallOff(const CallOff&) = delete;
  CallOff& operator=(const CallOff&) = delete;
  ~CallOff() {
    try {
      now("the client stopped waiting");
    } catch (...) {  // best effort: an unwinding request must not end the process
    }
  }
  void settled() { armed_ = false; }
  void now(std::string_view reason) {
    if (std::exchange(armed_, false)) send_(reason);
  }

 private:
  Send send_;
  bool armed_;
};

// Asks for progress reports on `message` under `token` (its id):
// "params"."_meta"."progressToken".
void ask_progress(JsonRpcRequest& message, uint64_t token);

// Our answers to the server's own messages on HTTP, and our call-offs,
// POSTed by kAnswerConnections worker tasks, each POST bounded by
// kAnswerPostTimeout; at most kMaxWaitingAnswers answers wait their turn.
// Call-offs are not counted there: there is at most one per request the
// caller made, and a burst of cancelled calls must neither lose call-offs
// nor crowd out the answer to the server's next ping. Thread-safe; shared by
// a transport and its reader. The workers end once the poster is gone and
// the queue drained.
class AnswerPoster {
 public:
  struct Outgoing {
    http::HttpRequest request;
    bool answer = true;  // counted against kMaxWaitingAnswers while it waits
  };

  explicit AnswerPoster(http::HttpClient client);
  ~AnswerPoster();
  AnswerPoster(const AnswerPoster&) = delete;
  AnswerPoster& operator=(const AnswerPoster&) = delete;
  // False when kMaxWaitingAnswers are already waiting: the server does not
  // take our answers, and is to be given up.
  bool post(http::HttpRequest answer);
  // A "notifications/cancelled" for a request the client gave up.
  void call_off(http::HttpRequest notice);

 private:
  std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<rt::Sender<Outgoing>> queue_;
};

}  // namespace kavro::mcp::detail
