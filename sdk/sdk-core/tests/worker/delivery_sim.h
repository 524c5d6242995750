// A deterministic simulation of the delivery of streamed deltas and replies.
//
// The real worker (its run loop, connections, dispatch pool, journal queue
// and flush task, LiveEvents with its lanes, budget, outage and coordinator
// route, the held replies, the stop, drain, reset and reconnect paths) runs
// on one thread on a virtual clock (rt::run_virtual) against simulated peers:
// a coordinator and an execution engine, each a small state machine whose
// behaviour, faults and their timing come from one seed. Producers are the
// worker's handlers: runs that queue deltas and reply.
//
// Every send and arrival is recorded (route, stream, position, virtual time),
// and the promises of the delivery are checked as arrivals come and at the
// end (see `kInvariants`). A seed replays bit for bit: the same seed, the
// same run, the same verdict.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kavro::worker::sim {

using Duration = std::chrono::nanoseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The invariants a run is checked against, by the name a violation carries.
inline constexpr const char* kInvariants[] = {
    "delivered-or-named",  // every delta reaches the engine or the coordinator, or is named (run and count)
    "no-copy-after-ack",   // a delta acknowledged by the engine, or confirmed by the coordinator (its clean end,
                           // or a heartbeat's answer the worker had), is never carried again
    "copies-keep-stamp",   // a copy keeps its original timestamp
    "order-per-route",     // per producer, each route sees its deltas in order
    "reply-after-deltas",  // a reply follows its run's deltas, or the bound passed and it is named
    "reply-once",          // every reply arrives once, again only after an unconfirmed end, or is named
    "held-bound",          // what the delivery holds stays within its bounds
    "engine-kept",         // an engine that answers within the bound is never given up
    "engine-given-up",     // a silent engine is given up within its bound
    "loop-responsive",     // cancels and the stop are acted on while the coordinator reads slowly
    "silence-detected",    // a coordinator that vanishes is left within the connection's liveness bound
    "worker-ends",         // after the stop the worker's run ends
    "named-while-a-route-took",  // no delta is dropped (named) after it waited past the bound in which a route that
                                 // was up and reading could have taken it
};

// One attempt of an invocation: a handler that queues deltas, then replies.
struct Attempt {
  std::string invocation;  // "r7", or a step "r7:s2"
  std::string lease;
  int attempt = 1;
  Duration dispatch_at{};  // from the start
  bool streaming = true;
  uint32_t deltas = 0;
  uint32_t delta_bytes_min = 100;
  uint32_t delta_bytes_max = 100;
  double per_second = 0;  // 0: all at once
  uint32_t reply_bytes = 16;
  uint32_t boundary = 0;  // checkpoints it queues first (written in batches, not streamed)
  Duration work_after{};  // after its deltas, before its reply
  std::optional<Duration> cancel_after;  // from its dispatch
};

inline constexpr double kUnlimited = std::numeric_limits<double>::infinity();

// From `at` (from the start) on, a peer reads this many messages a second
// (0: it stops reading; kUnlimited: as they come).
struct Rate {
  Duration at{};
  double per_second = kUnlimited;
};

struct EnginePlan {
  bool reachable = true;  // false: every connection refused
  std::vector<Rate> rate;  // empty: as they come
  bool per_stream = false;  // the rate is each stream's, not all streams' together
  Duration latency_min{};   // its answer after the half-close and the last read
  Duration latency_max{};
  bool batches = false;     // answers go out together at whole seconds
  Duration batch_phase{};   // those seconds counted from here (the engine's clock is not the worker's)
  double half = 0;          // per stream: answers with half of what it read
  double never = 0;         // never answers
  double error = 0;         // ends without an answer after reading all
  double reset = 0;         // ends without an answer part way
  double early = 0;         // answers part way, with what it read then (50 messages)
  double over_count = 0;    // answers with more than its stream carried (it read all)
  double unsuccessful = 0;  // answers success = false with what it read (and kept)
  double bytes_per_second = 0;  // its link's rate (0: no limit), each stream's
  std::vector<Duration> goaways;  // its connection ends every stream at once (no answers)
  struct Outage {
    Duration from{}, to{};
    bool black_hole = false;  // connections hang, streams are never read (else refused, ended)
  };
  std::vector<Outage> outages;
  uint64_t window_bytes = 4 << 20;  // what its transport holds unread
  Duration batch_latency{};         // a WriteJournalEventsBatch's answer
};

// When a coordinator fault strikes: `delay` after the trigger.
struct CoordinatorFault {
  // EndEarly: the call ends with an OK status while the worker still writes
  // (before its half-close), whatever it has not read yet. Freeze: it reads
  // and sends nothing for `length` (a stalled process, a partition that
  // heals), then goes on where it stopped, the call still up.
  enum class Kind { Reset, Drain, Replace, Vanish, EndEarly, Freeze };
  enum class Trigger {
    Start,      // the start of the run
    Stop,       // the worker's stop signal
    Drain,      // the drain notice
    HalfClose,  // the worker's half-close of the stream then current
    Stream,     // stream number `stream` registered
  };
  Kind kind = Kind::Reset;
  Trigger trigger = Trigger::Start;
  Duration delay{};
  int stream = 0;
  Duration length{};  // Freeze
};

struct CoordinatorPlan {
  std::vector<Rate> rate;  // messages read a second; empty: as they come
  uint64_t window_bytes = 1 << 20;
  Duration answer_latency{};
  double answer_twice = 0;  // per heartbeat, the chance it is answered twice
  double bytes_per_second = 0;  // its link's rate (0: no limit)
  std::vector<CoordinatorFault> faults;
  struct Refusal {
    Duration from{}, to{};
  };
  std::vector<Refusal> refusals;  // connections refused meanwhile (the reconnect delay grows)
};

// The worker's own machine, as a peer: a loaded process hands over what its
// transport received late, and between any two of the delivery's looks; a
// paused one finds every timer due at once.
struct HostPlan {
  // An engine's end (its answer, or the call's failure) is handed to the
  // delivery this long after the transport received it.
  Duration handover_min{};
  Duration handover_max{};
  // Meanwhile, each look of the delivery at the call (ended()) finds it
  // handed over with this chance: it comes between two looks, not only
  // while the delivery waits.
  double between = 0;
  struct Pause {
    Duration at{};      // from the start
    Duration length{};  // the clock moves on by this at once
  };
  std::vector<Pause> pauses;

  bool loaded() const { return handover_max.count() > 0 || between > 0; }
};

struct Scenario {
  uint64_t seed = 0;
  std::vector<Attempt> attempts;
  EnginePlan engine;
  CoordinatorPlan coordinator;
  HostPlan host;
  std::optional<Duration> stop_at;  // the graceful stop (shutdown signal), from the start
  uint32_t concurrency = 100;
  Duration heartbeat = seconds(5);
  uint64_t queue_size = 100000;  // the journal queue
  uint64_t held_events = 0;      // the delivery's held bounds; 0: its defaults
  uint64_t held_bytes = 0;
  bool pull = false;     // the worker polls for its jobs and completes them by a call of their own
  bool shuffle = true;  // tasks readied together run in the seed's order, not FIFO
  std::string swarm;    // the knobs the swarm chose, for the report

  std::string describe() const;
};

// The knobs of seed `seed`: which faults are on, how often, and the work.
// `scale` < 1 makes every run's work smaller (the CI seeds).
Scenario swarm(uint64_t seed, double scale = 1.0);

struct Violation {
  std::string invariant;
  std::string detail;
};

struct Outcome {
  uint64_t seed = 0;
  std::vector<Violation> violations;
  // What the run did.
  uint64_t deltas = 0, arrived_engine = 0, arrived_coordinator = 0, named = 0;
  uint64_t replies = 0, connections = 0, engine_streams = 0;
  uint64_t replies_at_bound = 0;  // replies that went, named, when their deltas' bound passed
  // The longest a reply of an attempt that streamed nothing took from its
  // handler's return to its first arrival (one that never arrived: to the end).
  Duration slowest_plain_reply{};
  double virtual_seconds = 0;
  std::string trace;  // with `trace`: the run's record, event by event

  bool ok() const { return violations.empty(); }
  std::string report(std::size_t max_violations = 5) const;
};

struct RunOptions {
  bool trace = false;
};

Outcome run(const Scenario& scenario, RunOptions options = {});

}  // namespace kavro::worker::sim
