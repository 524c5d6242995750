// The delivery simulation (delivery_sim.h): the simulated peers, the
// producers, the record of every send and arrival, and the invariants.
#include "worker/delivery_sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "client/execution_engine_client.h"
#include "journal/producers.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "support/log_recorder.h"
#include "telemetry/telemetry.h"
#include "worker/harness.h"
#include "worker/worker.h"

namespace kavro::worker::sim {

namespace {

using namespace std::chrono_literals;
using Time = rt::Clock::time_point;
using api::v1::EventStreamMessage;
using api::v1::RuntimeMessage;
using api::v1::ServiceMessage;

const Time kStart = Time(std::chrono::hours(1000));
constexpr const char* kDeltaType = "lm.stream.delta";

double since_start(Time t) { return std::chrono::duration<double>(t - kStart).count(); }

// One stream of choices per seed (the standard's engine: the same sequence
// everywhere).
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  uint64_t next() { return g_(); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
  bool chance(double p) { return unit() < p; }
  double log_between(double lo, double hi) { return lo * std::pow(hi / lo, unit()); }
  Duration ms(double lo, double hi) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(lo + (hi - lo) * unit()));
  }

 private:
  std::mt19937_64 g_;
};

// The simulation's choice among tasks readied together.
struct SeededOrder final : rt::ReadyOrder {
  Rng* rng;
  std::size_t pick(std::size_t n) override { return rng->below(n); }
};

// A doorbell: one ring is kept until someone waits.
struct Bell {
  std::pair<rt::Sender<rt::Unit>, rt::Receiver<rt::Unit>> ch = rt::channel<rt::Unit>(1);
  void ring() { (void)ch.first.try_send(rt::Unit{}); }
  rt::Task<void> wait() { (void)co_await ch.second.recv(); }
  rt::Task<void> wait_for(rt::Clock::duration d) { (void)co_await rt::timeout(d, ch.second.recv()); }
};

// What a stream's transport holds between the worker's queue and the peer:
// a message is written (taken by flow control) while the transport has room.
template <class Msg>
struct Pipe {
  explicit Pipe(rt::Receiver<Msg> r, uint64_t w) : rx(std::move(r)), window(w) {}
  rt::Receiver<Msg> rx;  // the worker's queue
  uint64_t window;
  std::deque<Msg> transport;
  uint64_t bytes = 0;
  uint64_t written = 0;
  bool half_closed = false;  // every sender gone and everything written
  bool ended = false;        // the call is over: what the writer still takes is lost, as mid-write
  Bell room, data;

  Msg take() {
    Msg m = std::move(transport.front());
    transport.pop_front();
    bytes -= std::min<uint64_t>(bytes, m.ByteSizeLong());
    room.ring();
    return m;
  }
};

template <class Msg, class OnWrite>
rt::Task<void> pipe_writer(std::shared_ptr<Pipe<Msg>> p, OnWrite on_write) {
  for (;;) {
    std::optional<Msg> m = co_await p->rx.recv();
    if (p->ended) co_return;
    if (!m) {
      p->half_closed = true;
      on_write(true);
      p->data.ring();
      co_return;
    }
    const uint64_t size = m->ByteSizeLong();
    while (!p->ended && !p->transport.empty() && p->bytes + size > p->window) co_await p->room.wait();
    if (p->ended) co_return;
    p->bytes += size;
    p->transport.push_back(std::move(*m));
    ++p->written;
    on_write(false);
    p->data.ring();
  }
}

double rate_at(const std::vector<Rate>& rates, Duration t) {
  double r = kUnlimited;
  for (const Rate& x : rates) {
    if (x.at <= t) r = x.per_second;
  }
  return r;
}

std::optional<Duration> next_rate_change(const std::vector<Rate>& rates, Duration t) {
  std::optional<Duration> next;
  for (const Rate& x : rates) {
    if (x.at > t && (!next || x.at < *next)) next = x.at;
  }
  return next;
}

Duration per(double rate) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / rate));
}

struct Sim;

// --- records -----------------------------------------------------------------------

struct Arrival {
  bool engine = false;
  int stream = 0;
  uint64_t position = 0;
  Time at{};
};

struct DeltaRec {
  uint32_t attempt = 0;
  uint32_t seq = 0;
  Time produced{};
  bool refused = false;
  std::vector<Arrival> arrivals;
  std::optional<Time> acked;   // the engine answered for it
  std::optional<Time> confirmed;  // the worker had the coordinator's confirmation of it
  std::vector<int> written_to;  // the coordinator streams that took it
};

struct AttemptRec {
  Attempt plan;
  std::string run_key;
  std::optional<Time> dispatched, started, ended, reply_produced, cancel_sent, cancel_delivered, cancel_acted;
  bool cancelled = false;  // its handler was dropped before it replied
  std::vector<uint64_t> deltas;  // ids, in order
  std::vector<Arrival> reply_arrivals;
  std::vector<Time> completions;  // pull mode: its job completed (CompleteJob)
  // Per route, the highest sequence seen first there.
  std::optional<uint32_t> last_first[2];
};

struct EngineStreamRec {
  std::vector<uint64_t> read;
  std::optional<uint64_t> answered;
  Time answered_at{};
  std::optional<Time> half_closed, last_write;
  // The worker ended it while the engine could still answer in time (not
  // half-closed, or within the answer bound of its half-close or last write):
  // what the engine read of it is no reason for a copy.
  bool given_up_early = false;
  std::optional<Time> silent_from;     // the engine stopped reading and answering it (a black hole)
  std::optional<Time> ended_by_worker;
  std::optional<Time> over_at;  // the call ended, by whomever
};

// The longest the worker waits for an engine's answer (LiveEventsLimits::ack_bound).
constexpr Duration kAnswerBound = milliseconds(1500);

struct CoordStreamRec {
  bool clean = false;  // ended by the coordinator after the worker's half-close
  bool ended = false;
  uint64_t position = 0;
  std::optional<Time> registered, half_closed, ended_at, vanished, heard_answer;
  // The worker has been handed the answer to the heartbeat the coordinator
  // read at this position: it confirms every message read before it.
  uint64_t confirmed_below = 0;
  bool confirms(uint64_t position) const { return clean || position < confirmed_below; }
  std::deque<std::pair<uint64_t, uint64_t>> unconfirmed;  // (position, delta) read, not confirmed yet
};

// --- the coordinator -----------------------------------------------------------------

struct CoordStream {
  int index = 0;
  std::shared_ptr<Pipe<ServiceMessage>> pipe;
  rt::Receiver<RuntimeMessage> inbound_end;  // a copy of the worker's inbound: closing it ends that side
  std::shared_ptr<rt::Progress> written = std::make_shared<rt::Progress>();
  std::shared_ptr<std::atomic<bool>> clean = std::make_shared<std::atomic<bool>>(false);
  struct Out {
    Time at;
    RuntimeMessage msg;
    uint64_t answers = 0;  // a heartbeat's answer: the position the coordinator read it at
  };
  std::deque<Out> to_worker;
  Bell to_worker_bell;
  bool ended = false;
  bool vanished = false;
  std::optional<Time> frozen_until;  // it reads and sends nothing before then
  rt::JoinHandle<void> writer, reader, sender;

  explicit CoordStream(rt::Receiver<RuntimeMessage> in) : inbound_end(std::move(in)) {}
};

// --- the engine ----------------------------------------------------------------------

struct EngineStream;

// --- the simulation --------------------------------------------------------------------

struct Sim {
  Sim(const Scenario& sc, RunOptions o) : scenario(sc), options(o), rng(sc.seed ^ 0x5eed5eed5eedull) {
    order.rng = &rng;
    for (std::size_t i = 0; i < sc.attempts.size(); ++i) {
      AttemptRec a;
      a.plan = sc.attempts[i];
      a.run_key = run_key_of(a.plan.invocation);
      attempts.push_back(std::move(a));
      by_invocation[{attempts.back().plan.invocation, attempts.back().plan.lease}] = static_cast<uint32_t>(i);
    }
  }

  const Scenario& scenario;
  RunOptions options;
  Rng rng;
  SeededOrder order;
  std::optional<Worker> worker;

  std::vector<AttemptRec> attempts;
  std::map<std::pair<std::string, std::string>, uint32_t> by_invocation;
  std::vector<DeltaRec> deltas{DeltaRec{}};  // by id; 0 unused
  std::deque<EngineStreamRec> engine_streams;  // deques: references stay valid as streams open
  std::deque<CoordStreamRec> coord_streams;
  std::vector<Violation> violations;
  std::set<std::string> said;  // violations reported once per key

  // Named in the log: per run key, the deltas; per invocation, replies and bounds.
  std::map<std::string, uint64_t> named_deltas;
  std::set<std::string> named_replies;
  std::set<std::string> bound_passed;
  uint64_t named_total = 0;
  bool outage_warned = false;
  bool engine_reached = false;  // an EventStream was opened
  std::optional<Time> last_drop_named;
  std::vector<Time> answers_at;  // every answer of the engine, in order
  std::optional<Time> stop_sent, drain_sent, worker_ended;
  std::optional<Time> replaced_sent;  // WORKER_REPLACED: the worker's stop begins there

  std::vector<std::shared_ptr<CoordStream>> streams;
  std::shared_ptr<CoordStream> current;
  std::deque<RuntimeMessage> undelivered;  // dispatches waiting for a registered stream
  std::deque<uint32_t> jobs;               // pull mode: attempts dispatched, not yet polled
  std::vector<std::shared_ptr<EngineStream>> engine;
  Time engine_next_read{};
  std::vector<std::string> trace;
  uint64_t max_held = 0, max_held_bytes = 0;

  // What the worker holds, by the simulation's own count: every delta of a
  // streaming run queued and not yet acknowledged by the engine, confirmed by
  // the coordinator (a clean end, or the answer to a heartbeat read after it)
  // or named as dropped.
  std::map<uint64_t, uint64_t> held_ids;  // id -> its payload's size
  uint64_t held_ids_bytes = 0;
  std::map<std::string, std::set<uint64_t>> held_by_run;
  uint64_t largest_delta = 0;
  void hold(uint64_t id, uint64_t bytes) {
    held_ids.emplace(id, bytes);
    held_ids_bytes += bytes;
    held_by_run[attempts[deltas[id].attempt].run_key].insert(id);
    largest_delta = std::max(largest_delta, bytes);
  }
  void release(uint64_t id) {
    auto it = held_ids.find(id);
    if (it == held_ids.end()) return;
    held_ids_bytes -= it->second;
    held_ids.erase(it);
    held_by_run[attempts[deltas[id].attempt].run_key].erase(id);
  }
  // `n` of the run's deltas were named as dropped: the oldest of those no
  // route has read, then any.
  void release_named(const std::string& run, uint64_t n) {
    auto& ids = held_by_run[run];
    std::vector<uint64_t> gone;
    for (int pass = 0; pass < 2 && gone.size() < n; ++pass) {
      for (uint64_t id : ids) {
        if (gone.size() >= n) break;
        if ((pass == 0) == deltas[id].arrivals.empty() && std::find(gone.begin(), gone.end(), id) == gone.end()) {
          gone.push_back(id);
        }
      }
    }
    for (uint64_t id : gone) release(id);
  }

  std::optional<Time> frozen;  // the end of the run, once it is over
  Time now() const { return frozen ? *frozen : rt::Clock::now(); }
  Duration elapsed() const { return now() - kStart; }

  void note(std::string line) {
    if (options.trace) trace.push_back(fmt::format("{:10.4f} {}", since_start(now()), line));
  }
  void violate(std::string invariant, std::string key, std::string detail) {
    if (!said.insert(invariant + "|" + key).second) return;
    note(fmt::format("VIOLATION {}: {}", invariant, detail));
    violations.push_back(Violation{std::move(invariant), fmt::format("at {:.4f}s: {}", since_start(now()), detail)});
  }

  bool engine_outage(bool* black_hole = nullptr) const {
    if (!scenario.engine.reachable) {
      if (black_hole) *black_hole = false;
      return true;
    }
    for (const auto& o : scenario.engine.outages) {
      if (elapsed() >= o.from && elapsed() < o.to) {
        if (black_hole) *black_hole = o.black_hole;
        return true;
      }
    }
    return false;
  }
  bool refusing_coordinator() const {
    for (const auto& r : scenario.coordinator.refusals) {
      if (elapsed() >= r.from && elapsed() < r.to) return true;
    }
    return false;
  }

  // --- arrivals ---------------------------------------------------------------------
  void arrived(uint64_t id, std::string_view data, bool at_engine, int stream, uint64_t position) {
    if (id == 0 || id >= deltas.size()) {
      violate("copies-keep-stamp", fmt::format("id{}", id), fmt::format("a delta with an unknown stamp {}", id));
      return;
    }
    DeltaRec& d = deltas[id];
    if (!data.starts_with(fmt::format("{}|", id))) {
      violate("copies-keep-stamp", fmt::format("{}", id), fmt::format("delta {} arrived with another stamp", id));
    }
    AttemptRec& a = attempts[d.attempt];
    const int route = at_engine ? 0 : 1;
    const bool first_here =
        std::none_of(d.arrivals.begin(), d.arrivals.end(), [&](const Arrival& x) { return x.engine == at_engine; });
    if (d.acked) {
      violate("no-copy-after-ack", fmt::format("{}", a.plan.invocation),
              fmt::format("delta {}#{} of {} acknowledged by the engine at {:.4f}s arrived again at the {} (stream {})",
                          a.plan.invocation, d.seq, a.plan.lease, since_start(*d.acked),
                          at_engine ? "engine" : "coordinator", stream));
    }
    if (first_here) {
      auto& last = a.last_first[route];
      if (last && d.seq < *last) {
        violate("order-per-route", fmt::format("{}/{}", a.plan.invocation, route),
                fmt::format("the {} saw delta #{} of {} ({}) first after #{}", at_engine ? "engine" : "coordinator",
                            d.seq, a.plan.invocation, a.plan.lease, *last));
      }
      if (!last || d.seq > *last) last = d.seq;
    }
    d.arrivals.push_back(Arrival{at_engine, stream, position, now()});
  }

  void engine_answered(int stream, uint64_t n) {
    answers_at.push_back(now());
    EngineStreamRec& rec = engine_streams[stream];
    rec.answered = n;
    rec.answered_at = now();
    note(fmt::format("engine stream {} answered {} of {}", stream, n, rec.read.size()));
    for (uint64_t i = 0; i < n && i < rec.read.size(); ++i) {
      DeltaRec& d = deltas[rec.read[i]];
      if (d.acked) {
        // Read twice on acknowledged streams: the first one's copy was sent for no reason.
        violate("no-copy-after-ack", fmt::format("{}", attempts[d.attempt].plan.invocation),
                fmt::format("delta {}#{} acknowledged twice by the engine", attempts[d.attempt].plan.invocation,
                            d.seq));
      }
      // Sent by the coordinator stream too, and that stream did not fail:
      // both routes carried it at once.
      for (int c : d.written_to) {
        if (coord_streams[c].ended && !coord_streams[c].clean) continue;
        violate("no-copy-after-ack", fmt::format("{}", attempts[d.attempt].plan.invocation),
                fmt::format("delta {}#{} acknowledged by the engine was also sent by coordinator stream {}",
                            attempts[d.attempt].plan.invocation, d.seq, c));
        break;
      }
      if (!d.acked) d.acked = now();
      release(rec.read[i]);
    }
  }

  void coordinator_wrote(int stream, const ServiceMessage& m) {
    if (!m.has_dispatch_component_response()) return;
    const auto& r = m.dispatch_component_response();
    if (r.event_type() != kDeltaType) return;
    const uint64_t id = static_cast<uint64_t>(r.source_timestamp_ns());
    if (id == 0 || id >= deltas.size()) return;
    DeltaRec& d = deltas[id];
    d.written_to.push_back(stream);
    if (d.acked) {
      violate("no-copy-after-ack", fmt::format("{}", attempts[d.attempt].plan.invocation),
              fmt::format("delta {}#{} acknowledged by the engine was sent by the coordinator stream",
                          attempts[d.attempt].plan.invocation, d.seq));
    }
  }

  // --- the log ----------------------------------------------------------------------
  void logged(const log::Event& e) {
    note(fmt::format("log {} {}", log::level_name(e.level), e.message));
    static const std::regex kFirstDrop(R"(^Dropped streamed events of run (\S+): )");
    static const std::regex kMoreDrops(R"(^Dropped (\d+) more streamed events of run (\S+): )");
    static const std::regex kPerRun(R"(streamed events[^(]*\(([^)]*)\))");
    static const std::regex kQueueOne(R"(^Journal queue full \(\d+\), dropped oldest event: type=\S+ run_id=(\S+))");
    static const std::regex kQueueMany(R"(^Journal queue full \(\d+\): dropped (\d+) oldest events of run_id=(\S+))");
    // A reply is named once it is lost; one let go while its stream may still
    // deliver it is not.
    static const std::regex kReply(R"(^Dropped the reply of invocation (\S+?):? )");
    static const std::regex kBound(R"(^Run (\S+): its streamed events were not all acknowledged within)");
    static const std::regex kJobLost(R"(^(?:Failed to connect for CompleteJob|CompleteJob failed): job_id=(\S+))");
    static const std::regex kJobBound(R"(^Job (\S+): the coordinator did not confirm its streamed events within)");
    std::smatch m;
    const std::string& t = e.message;
    auto add = [&](const std::string& who, uint64_t n) {
      last_drop_named = now();
      named_deltas[run_key_of(who)] += n;
      named_total += n;
      release_named(run_key_of(who), n);
    };
    const bool too_many = t.find("too many streamed events waiting") != std::string::npos;
    if (std::regex_search(t, m, kFirstDrop)) {
      if (too_many) drop_named(run_key_of(m[1].str()), true);
      add(m[1], 1);
    } else if (std::regex_search(t, m, kMoreDrops)) {
      if (too_many) drop_named(run_key_of(m[2].str()), false);
      add(m[2], std::stoull(m[1]));
    } else if (std::regex_search(t, m, kQueueOne)) {
      drop_named(run_key_of(m[1].str()), true);
      add(m[1], 1);
    } else if (std::regex_search(t, m, kQueueMany)) {
      drop_named(run_key_of(m[2].str()), true);
      add(m[2], std::stoull(m[1]));
    } else if (std::regex_search(t, m, kReply)) {
      named_replies.insert(m[1]);
    } else if (std::regex_search(t, m, kJobLost)) {
      named_replies.insert("job:" + m[1].str());
    } else if (std::regex_search(t, m, kBound) || std::regex_search(t, m, kJobBound)) {
      bound_passed.insert(m[1]);
    } else if (e.level == log::Level::Warn && std::regex_search(t, m, kPerRun)) {
      // "... streamed events ... (run=n, run=n)"
      static const std::regex kItem(R"(([^,\s=]+)=(\d+))");
      const std::string list = m[1];
      for (auto it = std::sregex_iterator(list.begin(), list.end(), kItem); it != std::sregex_iterator(); ++it) {
        add((*it)[1], std::stoull((*it)[2]));
      }
    }
    if (t.starts_with("The execution engine's EventStream is unavailable")) outage_warned = true;
  }

  rt::Task<void> run_scenario();
  rt::Task<void> dispatcher();
  rt::Task<void> fault(CoordinatorFault f);
  rt::Task<void> pause(HostPlan::Pause p);
  rt::Task<void> goaway(Duration at);
  // How long the worker's process was paused within [from, to]. Counted
  // from the pauses as they happened: one planned while another is on
  // begins only when that one ends, and a pause that began before `from`
  // still holds the worker after it.
  std::vector<std::pair<Time, Time>> paused;  // [began, ended]
  Duration paused_within(Time from, Time to) const {
    Duration d{};
    for (const auto& [began, ended] : paused) {
      if (ended > from && began < to) d += std::min(ended, to) - std::max(began, from);
    }
    return d;
  }
  rt::Task<void> monitor();
  bool left_on_an_ended_stream(const DeltaRec& d) const {
    return std::any_of(d.written_to.begin(), d.written_to.end(), [&](int c) { return coord_streams[c].ended; });
  }
  void check_end();

  // --- liveness: nothing named while a route could take it --------------------------
  // A drop the log named (a bound on what is held, or the journal queue):
  // when the line came, whether it was said as it happened (a run's first
  // drop, the queue's) or counted and said later, and when the oldest delta
  // of the run that no route had read was produced.
  struct NamedDrop {
    Time at{};
    std::string run;
    bool said_at_once = false;
    Time oldest{};
  };
  std::vector<NamedDrop> drops;
  void drop_named(const std::string& run, bool at_once) {
    const auto& ids = held_by_run[run];
    for (uint64_t id : ids) {
      if (!deltas[id].arrivals.empty()) continue;
      drops.push_back(NamedDrop{now(), run, at_once, deltas[id].produced});
      return;
    }
  }
  bool coordinator_takes_throughout(Time from, Time to) const;
  bool engine_away_since(Time t, Time* since) const;
  void check_liveness();

  // Coordinator side.
  std::shared_ptr<CoordStream> open_stream(rt::Receiver<ServiceMessage> out_rx, rt::Sender<RuntimeMessage> in_tx,
                                            rt::Receiver<RuntimeMessage> in_rx);
  void to_worker(const std::shared_ptr<CoordStream>& s, RuntimeMessage m, Duration delay = {}, uint64_t answers = 0);
  // `clean`: the call ends with an OK status; it confirms what was written
  // only when the coordinator read it all after the worker's half-close.
  void end_stream(const std::shared_ptr<CoordStream>& s, bool clean, std::string_view why);
  rt::Task<void> coord_reader(std::shared_ptr<CoordStream> s);
  rt::Task<void> coord_sender(std::shared_ptr<CoordStream> s, rt::Sender<RuntimeMessage> in);
  void coordinator_read(CoordStream& s, ServiceMessage m);

  // The producers.
  rt::Task<HandlerOutcome> produce(RuntimeMessage m);
};

// --- the engine's streams --------------------------------------------------------------

struct EngineStream final : journal::EventStreamWrites, std::enable_shared_from_this<EngineStream> {
  enum class Fate { Answers, Half, Never, Error, Reset, Early, BlackHole, Refused, OverCount, Unsuccessful };
  EngineStream(Sim& s, int i, rt::Receiver<EventStreamMessage> rx, Fate f, Duration l, uint64_t reset_after)
      : sim(s), index(i), pipe(std::make_shared<Pipe<EventStreamMessage>>(std::move(rx), s.scenario.engine.window_bytes)),
        fate(f), latency(l), reset_at(reset_after) {}

  Sim& sim;
  int index;
  std::shared_ptr<Pipe<EventStreamMessage>> pipe;
  Fate fate;
  Duration latency;
  uint64_t reset_at;
  std::optional<journal::EventStreamEnd> end_;  // what the delivery has been handed
  // The call's end as the worker's transport received it, not handed to the
  // delivery yet (a loaded worker), and when it came.
  std::optional<journal::EventStreamEnd> received_;
  Time received_at{};
  bool over_ = false;  // the engine's side is over (answered, failed or ended by the worker)
  Bell ended_bell;
  Time next_read{};
  rt::JoinHandle<void> writer, reader, handover;

  std::optional<journal::EventStreamEnd> ended() const override {
    // A look between two awaits may find the end handed over just then.
    if (!end_ && received_ && sim.rng.chance(sim.scenario.host.between)) {
      const_cast<EngineStream*>(this)->hand_over("at a look");
    }
    return end_;
  }
  void hand_over(std::string_view how) {
    if (end_ || !received_) return;
    end_ = received_;
    sim.note(fmt::format("engine stream {}: its end ({}) handed to the delivery {}, {:.4f}s after it came", index,
                         end_->received ? fmt::format("{} received", *end_->received) : std::string("no answer"), how,
                         std::chrono::duration<double>(sim.now() - received_at).count()));
    ended_bell.ring();
  }
  void end() override {
    if (!sim.engine_streams[index].ended_by_worker) sim.engine_streams[index].ended_by_worker = sim.now();
    if (end_) return;
    if (received_) {
      // Its end is in the worker's transport, not yet handed over: the
      // worker's own cancel comes first and what the engine said is lost to it.
      sim.note(fmt::format("engine stream {} ended by the worker while its end waited to be handed over", index));
      end_ = journal::EventStreamEnd{};
      ended_bell.ring();
      return;
    }
    EngineStreamRec& rec = sim.engine_streams[index];
    if (!rec.read.empty() && fate != Fate::BlackHole && fate != Fate::Never) {
      // The worker's own rule: the bound counts from the half-close or the
      // last write after it (a writer held back by a full transport sees
      // the half-close only once it has written all before it).
      const Time since = std::max(rec.half_closed.value_or(Time{}), rec.last_write.value_or(Time{}));
      rec.given_up_early = sim.now() - since < kAnswerBound - milliseconds(1);
    }
    {
      const EngineStreamRec& r = sim.engine_streams[index];
      sim.note(fmt::format("engine stream {} ended by the worker ({} read; half-closed {}, last written {})", index,
                           r.read.size(), r.half_closed ? fmt::format("{:.4f}", since_start(*r.half_closed)) : "no",
                           r.last_write ? fmt::format("{:.4f}", since_start(*r.last_write)) : "no"));
    }
    finish(journal::EventStreamEnd{}, true);
  }
  uint64_t written() const override { return pipe->written; }
  // As the real transport's fence: an end the transport already received is
  // waited for (up to the bound); one it has not received is not.
  rt::Task<void> catch_up(rt::Clock::duration bound) override {
    if (!end_ && received_) co_await wait_end(bound);
  }
  rt::Task<std::optional<journal::EventStreamEnd>> wait_end(rt::Clock::duration bound) override {
    auto self = shared_from_this();
    const Time deadline = rt::Clock::now() + bound;
    while (!self->end_) {
      const Time now = rt::Clock::now();
      if (now >= deadline) co_return std::nullopt;
      co_await self->ended_bell.wait_for(deadline - now);
    }
    self->ended_bell.ring();  // for the next waiter
    co_return self->end_;
  }
  // The call ends (the engine answered, failed, or the worker ended it);
  // the delivery is handed the end now, or as late as a loaded host makes it.
  void finish(journal::EventStreamEnd e, bool by_worker = false) {
    if (end_ || over_) return;
    over_ = true;
    sim.engine_streams[index].over_at = sim.now();
    const HostPlan& host = sim.scenario.host;
    if (by_worker || !host.loaded()) {
      end_ = e;
    } else {
      received_ = e;
      received_at = sim.now();
      const Duration late = host.handover_min + std::chrono::duration_cast<Duration>(
                                                    (host.handover_max - host.handover_min) * sim.rng.unit());
      auto self = shared_from_this();
      handover = rt::spawn([](std::shared_ptr<EngineStream> es, Duration d) -> rt::Task<void> {
        co_await rt::sleep_for(d);
        es->hand_over("late");
      }(self, late));
    }
    pipe->ended = true;
    pipe->rx.close();
    pipe->transport.clear();
    pipe->room.ring();
    pipe->data.ring();
    ended_bell.ring();
    if (writer) writer.abort();
    if (reader) reader.abort();
  }
  bool dead() const {
    if (fate == Fate::BlackHole) return true;
    bool hole = false;
    return sim.engine_outage(&hole) && hole;
  }
};

rt::Task<void> engine_reader(std::shared_ptr<EngineStream> es) {
  Sim& s = es->sim;
  const EnginePlan& plan = s.scenario.engine;
  for (;;) {
    if (es->over_) co_return;
    if (bool hole = false; s.engine_outage(&hole) && !hole) {
      // The engine went down: its streams end without an answer.
      es->finish(journal::EventStreamEnd{});
      co_return;
    }
    if (es->dead()) {
      // Nothing read, nothing answered, never again (a stream into a black hole).
      es->fate = EngineStream::Fate::BlackHole;
      if (auto& rec = s.engine_streams[es->index]; !rec.silent_from) rec.silent_from = s.now();
      co_await rt::sleep_for(std::chrono::hours(24));
      continue;
    }
    const double rate = rate_at(plan.rate, s.elapsed());
    if (rate <= 0) {
      auto next = next_rate_change(plan.rate, s.elapsed());
      co_await rt::sleep_for(next ? *next - s.elapsed() : std::chrono::hours(1));
      continue;
    }
    if (es->pipe->transport.empty()) {
      if (!es->pipe->half_closed) {
        co_await es->pipe->data.wait_for(50ms);
        continue;
      }
      break;  // half-closed and read to the end
    }
    if (rate != kUnlimited) {
      // One read at a time at the engine's pace: its own, or its share of all streams'.
      Time& next = plan.per_stream ? es->next_read : s.engine_next_read;
      const Time slot = std::max(s.now(), next);
      next = slot + per(rate);
      if (slot > s.now()) co_await rt::sleep_until(slot);
      if (es->over_ || es->pipe->transport.empty()) continue;
    }
    EventStreamMessage m = es->pipe->take();
    if (plan.bytes_per_second > 0) {
      // Its link carries so many bytes a second: the next message comes after this one's time.
      co_await rt::sleep_for(per(plan.bytes_per_second / static_cast<double>(std::max<std::size_t>(m.ByteSizeLong(), 1))));
      if (es->over_) co_return;
    }
    EngineStreamRec& rec = s.engine_streams[es->index];
    const uint64_t id = m.source_timestamp_ns();
    rec.read.push_back(id);
    s.arrived(id, m.event_data(), true, es->index, rec.read.size());
    if (es->fate == EngineStream::Fate::Reset && rec.read.size() >= es->reset_at) {
      s.note(fmt::format("engine stream {} resets after reading {}", es->index, rec.read.size()));
      es->finish(journal::EventStreamEnd{});
      co_return;
    }
    if (es->fate == EngineStream::Fate::Early && rec.read.size() >= es->reset_at) {
      const uint64_t n = rec.read.size();
      if (!es->pipe->half_closed) s.note(fmt::format("engine stream {} answers before the half-close", es->index));
      s.engine_answered(es->index, n);
      es->finish(journal::EventStreamEnd{n});
      co_return;
    }
  }
  EngineStreamRec& rec = s.engine_streams[es->index];
  switch (es->fate) {
    case EngineStream::Fate::Never:
      co_return;  // open until the worker ends it
    case EngineStream::Fate::Error:
    case EngineStream::Fate::Reset:
    case EngineStream::Fate::Refused:
      es->finish(journal::EventStreamEnd{});
      co_return;
    default:
      break;
  }
  Duration wait = es->latency;
  if (plan.batches) {
    // Answers leave together on the next whole second (of the engine's
    // clock, `batch_phase` off the simulation's) after the latency.
    const auto at = s.elapsed() + wait;
    wait += seconds(1) - (at + seconds(1) - plan.batch_phase % seconds(1)) % seconds(1);
  }
  co_await rt::sleep_for(wait);
  if (es->over_) co_return;
  if (bool hole = false; s.engine_outage(&hole) && !hole) {
    es->finish(journal::EventStreamEnd{});
    co_return;
  }
  if (es->dead()) {
    // Read to the end, its answer swallowed: as silent as one never read.
    if (!rec.silent_from) rec.silent_from = s.now();
    co_return;
  }
  const uint64_t n = es->fate == EngineStream::Fate::Half ? rec.read.size() / 2 : rec.read.size();
  s.engine_answered(es->index, n);
  // The answer goes through the client's own reading of it.
  api::v1::EventStreamAck ack;
  ack.set_success(es->fate != EngineStream::Fate::Unsuccessful);
  ack.set_events_received(static_cast<int64_t>(n + (es->fate == EngineStream::Fate::OverCount ? s.rng.between(1, 500) : 0)));
  es->finish(journal::EventStreamEnd{client::received_of(ack)});
}

class SimEe final : public journal::ExecutionEngineJournal {
 public:
  explicit SimEe(Sim& s) : s_(s) {}
  rt::Task<Result<api::v1::WriteJournalEventsBatchResponse>> write_journal_events_batch(
      api::v1::WriteJournalEventsBatchRequest request) override {
    Sim& s = s_;
    co_await rt::sleep_for(s.scenario.engine.batch_latency + s.rng.ms(1, 20));
    if (bool hole = false; s.engine_outage(&hole)) {
      // A call into a black hole waits out its deadline.
      if (hole) co_await rt::sleep_for(10s);
      co_return fail(SdkError::GrpcStatus(hole ? 4 : 14, hole ? "status: DeadlineExceeded" : "status: Unavailable"));
    }
    api::v1::WriteJournalEventsBatchResponse r;
    r.set_written_count(request.events_size());
    co_return r;
  }
  rt::Task<Result<api::v1::WriteCheckpointResponse>> write_checkpoint(api::v1::WriteCheckpointRequest) override {
    api::v1::WriteCheckpointResponse r;
    r.set_success(true);
    co_return r;
  }

 private:
  Sim& s_;
};

class SimCoordinatorClient final : public CoordinatorClient {
 public:
  explicit SimCoordinatorClient(Sim& s) : s_(s) {}
  rt::Task<Result<WorkerStream>> create_worker_stream_with_registration(std::string,
                                                                       api::v1::RegisterService) override {
    Sim& s = s_;
    co_await rt::sleep_for(s.rng.ms(1, 15));
    if (s.refusing_coordinator()) co_return fail(SdkError::Connection("gRPC stream failed: status: Unavailable"));
    auto out = rt::channel<ServiceMessage>(1000);
    auto in = rt::channel<RuntimeMessage>(1000);
    WorkerStream stream(out.first, in.second);
    stream.unsent.emplace(out.second);
    auto cs = s.open_stream(std::move(out.second), std::move(in.first), in.second);
    std::weak_ptr<CoordStream> weak = cs;
    Sim* sim = &s;
    stream.cancel = [sim, weak] {
      if (auto c = weak.lock()) sim->end_stream(c, false, "cancelled by the worker");
    };
    stream.written = cs->written;
    stream.ended_cleanly = cs->clean;
    co_return stream;
  }
  rt::Task<Result<api::v1::PollJobsResponse>> poll_jobs(api::v1::PollJobsRequest request) override {
    Sim& s = s_;
    co_await rt::sleep_for(s.rng.ms(1, 10));
    if (s.refusing_coordinator()) co_return fail(SdkError::Connection("gRPC call failed: status: Unavailable"));
    api::v1::PollJobsResponse r;
    while (!s.jobs.empty() && r.jobs_size() < request.max_jobs()) {
      const uint32_t k = s.jobs.front();
      s.jobs.pop_front();
      const Attempt& a = s.attempts[k].plan;
      auto* job = r.add_jobs();
      job->set_job_id(a.invocation);
      job->set_run_id(a.invocation);
      job->set_component_name("greet");
      job->set_component_type(1);
      job->set_input_data(std::to_string(k));
      job->set_attempt(a.attempt);
      (*job->mutable_metadata())["lease_id"] = a.lease;
      if (a.streaming) (*job->mutable_metadata())["stream_mode"] = "full";
    }
    if (r.jobs_size() > 0) s.note(fmt::format("{} jobs polled", r.jobs_size()));
    co_return r;
  }
  rt::Task<Result<api::v1::CompleteJobResponse>> complete_job(api::v1::CompleteJobRequest request) override {
    Sim& s = s_;
    co_await rt::sleep_for(s.rng.ms(1, 10));
    const std::string& out = request.output_data();
    if (out.starts_with("reply:")) {
      const uint32_t k = static_cast<uint32_t>(std::stoul(out.substr(6)));
      if (k < s.attempts.size()) {
        s.attempts[k].completions.push_back(s.now());
        s.note(fmt::format("job {} ({}) completed", s.attempts[k].plan.invocation, s.attempts[k].plan.lease));
      }
    }
    api::v1::CompleteJobResponse r;
    r.set_acknowledged(true);
    co_return r;
  }

 private:
  Sim& s_;
};

class SimPlatform final : public WorkerPlatform, public journal::JournalBackend,
                          public std::enable_shared_from_this<SimPlatform> {
 public:
  explicit SimPlatform(Sim& s) : s_(s) {}
  rt::Task<Result<std::shared_ptr<CoordinatorClient>>> connect_coordinator(std::string) override {
    Sim& s = s_;
    co_await rt::sleep_for(s.rng.ms(0, 5));
    if (s.refusing_coordinator()) co_return fail(SdkError::GrpcTransport("connection refused"));
    co_return std::shared_ptr<CoordinatorClient>(std::make_shared<SimCoordinatorClient>(s));
  }
  journal::EventStreamSender create_ee_event_stream(std::shared_ptr<journal::ExecutionEngineJournal>,
                                                    std::string) override {
    Sim& s = s_;
    const EnginePlan& plan = s.scenario.engine;
    auto [tx, rx] = rt::channel<EventStreamMessage>(client::kEventStreamQueueCapacity);
    const int index = static_cast<int>(s.engine_streams.size());
    s.engine_streams.emplace_back();
    using Fate = EngineStream::Fate;
    Fate fate = Fate::Answers;
    bool hole = false;
    uint64_t reset_after = 0;
    if (s.engine_outage(&hole)) {
      fate = hole ? Fate::BlackHole : Fate::Refused;
    } else {
      const double u = s.rng.unit();
      if (u < plan.half) {
        fate = Fate::Half;
      } else if (u < plan.half + plan.never) {
        fate = Fate::Never;
      } else if (u < plan.half + plan.never + plan.error) {
        fate = Fate::Error;
      } else if (u < plan.half + plan.never + plan.error + plan.reset) {
        fate = Fate::Reset;
        reset_after = s.rng.between(0, 300);
      } else if (u < plan.half + plan.never + plan.error + plan.reset + plan.early) {
        fate = Fate::Early;
        reset_after = 50;
      } else if (u < plan.half + plan.never + plan.error + plan.reset + plan.early + plan.over_count) {
        fate = Fate::OverCount;
      } else if (u < plan.half + plan.never + plan.error + plan.reset + plan.early + plan.over_count +
                         plan.unsuccessful) {
        fate = Fate::Unsuccessful;
      }
    }
    const Duration latency =
        plan.latency_min + std::chrono::duration_cast<Duration>((plan.latency_max - plan.latency_min) * s.rng.unit());
    auto es = std::make_shared<EngineStream>(s, index, std::move(rx), fate, latency, reset_after);
    if (fate != Fate::Refused) s.engine_reached = true;
    s.engine.push_back(es);
    s.note(fmt::format("engine stream {} opened ({})", index, static_cast<int>(fate)));
    Sim* sim = &s;
    auto on_write = [sim, index](bool closed) {
      EngineStreamRec& rec = sim->engine_streams[index];
      (closed ? rec.half_closed : rec.last_write) = sim->now();
    };
    es->writer = rt::spawn(pipe_writer(es->pipe, on_write));
    if (fate == Fate::BlackHole) s.engine_streams[index].silent_from = s.now();
    if (fate == Fate::Refused) {
      es->finish(journal::EventStreamEnd{});
    } else {
      es->reader = rt::spawn(engine_reader(es));
    }
    return journal::EventStreamSender(std::move(tx), es);
  }
  std::shared_ptr<journal::JournalBackend> journal_backend() override { return shared_from_this(); }

  rt::Task<Result<std::shared_ptr<journal::EngineJournal>>> connect_engine(std::string) override {
    co_return fail(SdkError::Connection("no engine URL in the simulation"));
  }
  rt::Task<std::expected<std::shared_ptr<journal::ExecutionEngineJournal>, journal::EeConnectError>>
  connect_execution_engine(std::string) override {
    Sim& s = s_;
    co_await rt::sleep_for(s.rng.ms(1, 10));
    bool hole = false;
    if (s.engine_outage(&hole)) {
      if (hole) {
        // A connection into a black hole waits out its time-out.
        const Time until = s.now() + 10s;
        while (s.now() < until && s.engine_outage()) co_await rt::sleep_for(50ms);
        if (s.engine_outage()) co_return std::unexpected(journal::EeConnectError{false, "deadline exceeded"});
      } else {
        co_return std::unexpected(journal::EeConnectError{false, "connection refused"});
      }
    }
    co_return std::shared_ptr<journal::ExecutionEngineJournal>(std::make_shared<SimEe>(s));
  }

 private:
  Sim& s_;
};

// --- the coordinator's streams --------------------------------------------------------------

std::shared_ptr<CoordStream> Sim::open_stream(rt::Receiver<ServiceMessage> out_rx, rt::Sender<RuntimeMessage> in_tx,
                                              rt::Receiver<RuntimeMessage> in_rx) {
  auto cs = std::make_shared<CoordStream>(std::move(in_rx));
  cs->index = static_cast<int>(streams.size());
  cs->pipe = std::make_shared<Pipe<ServiceMessage>>(std::move(out_rx), scenario.coordinator.window_bytes);
  streams.push_back(cs);
  coord_streams.emplace_back();
  coord_streams.back().registered = now();
  current = cs;
  note(fmt::format("coordinator stream {} registered", cs->index));
  Sim* self = this;
  auto on_write = [self, cs](bool closed) {
    if (closed) {
      self->coord_streams[cs->index].half_closed = self->now();
      self->note(fmt::format("coordinator stream {} half-closed by the worker", cs->index));
      cs->written->close();
      return;
    }
    cs->written->add();
    self->coordinator_wrote(cs->index, cs->pipe->transport.back());
  };
  cs->writer = rt::spawn(pipe_writer(cs->pipe, on_write));
  cs->reader = rt::spawn(coord_reader(cs));
  cs->sender = rt::spawn(coord_sender(cs, std::move(in_tx)));
  while (!undelivered.empty()) {
    to_worker(cs, std::move(undelivered.front()));
    undelivered.pop_front();
  }
  return cs;
}

void Sim::to_worker(const std::shared_ptr<CoordStream>& s, RuntimeMessage m, Duration delay, uint64_t answers) {
  s->to_worker.push_back(CoordStream::Out{now() + delay, std::move(m), answers});
  s->to_worker_bell.ring();
}

void Sim::end_stream(const std::shared_ptr<CoordStream>& s, bool clean, std::string_view why) {
  if (s->ended) return;
  s->ended = true;
  CoordStreamRec& rec = coord_streams[s->index];
  rec.ended = true;
  rec.clean = clean && s->pipe->half_closed && s->pipe->transport.empty();
  rec.ended_at = now();
  note(fmt::format("coordinator stream {} ends ({}), {} written unread lost", s->index, why, s->pipe->transport.size()));
  // As the client's transport tells it: an OK status counts as a clean end
  // only after the worker's half-close went out.
  if (clean && s->pipe->half_closed) s->clean->store(true);
  if (rec.clean) {
    for (const auto& [position, id] : rec.unconfirmed) {
      if (!deltas[id].confirmed) deltas[id].confirmed = now();
      release(id);
    }
    rec.unconfirmed.clear();
  }
  s->pipe->transport.clear();
  s->pipe->ended = true;
  s->pipe->rx.close();  // the worker's further sends fail; what the queue holds stays for it
  s->pipe->room.ring();
  s->written->close();
  s->inbound_end.close();  // the worker reads what it has, then the end
  // Dispatches it never delivered go to the next stream, as the platform would send them again.
  for (auto& out : s->to_worker) {
    if (out.msg.has_dispatch_component()) undelivered.push_back(std::move(out.msg));
  }
  s->to_worker.clear();
  s->writer.abort();
  s->reader.abort();
  s->sender.abort();
  if (current == s) current.reset();
}

rt::Task<void> Sim::coord_reader(std::shared_ptr<CoordStream> s) {
  const CoordinatorPlan& plan = scenario.coordinator;
  for (;;) {
    if (s->ended) co_return;
    if (s->vanished) {
      co_await rt::sleep_for(std::chrono::hours(24));
      continue;
    }
    if (s->frozen_until && now() < *s->frozen_until) {
      co_await rt::sleep_until(*s->frozen_until);
      continue;
    }
    const double rate = rate_at(plan.rate, elapsed());
    if (rate <= 0) {
      auto next = next_rate_change(plan.rate, elapsed());
      co_await rt::sleep_for(next ? *next - elapsed() : std::chrono::hours(1));
      continue;
    }
    if (s->pipe->transport.empty()) {
      if (s->pipe->half_closed) {
        // Everything read: the coordinator ends the call cleanly.
        co_await rt::sleep_for(plan.answer_latency);
        if (s->ended || s->vanished) continue;
        end_stream(s, true, "ended cleanly after the worker's half-close");
        co_return;
      }
      co_await s->pipe->data.wait();
      continue;
    }
    ServiceMessage m = s->pipe->take();
    if (plan.bytes_per_second > 0) {
      co_await rt::sleep_for(per(plan.bytes_per_second / static_cast<double>(std::max<std::size_t>(m.ByteSizeLong(), 1))));
      if (s->ended) co_return;
    }
    coordinator_read(*s, std::move(m));
    if (rate != kUnlimited) co_await rt::sleep_for(per(rate));
  }
}

rt::Task<void> Sim::coord_sender(std::shared_ptr<CoordStream> s, rt::Sender<RuntimeMessage> in) {
  for (;;) {
    if (s->ended) co_return;
    if (s->to_worker.empty() || s->vanished) {
      co_await s->to_worker_bell.wait();
      continue;
    }
    if (s->frozen_until && now() < *s->frozen_until) {
      co_await rt::sleep_until(*s->frozen_until);
      continue;
    }
    if (s->to_worker.front().at > now()) {
      co_await rt::sleep_until(s->to_worker.front().at);
      continue;
    }
    RuntimeMessage m = std::move(s->to_worker.front().msg);
    const uint64_t answers = s->to_worker.front().answers;
    s->to_worker.pop_front();
    const bool is_cancel = m.has_cancel_execution();
    const bool is_answer = m.has_health_response();
    std::string cancelled = is_cancel ? m.cancel_execution().invocation_id() : std::string();
    if (!co_await in.send(std::move(m))) co_return;
    if (is_answer) {
      CoordStreamRec& rec = coord_streams[s->index];
      rec.heard_answer = now();
      if (answers > rec.confirmed_below) {
        rec.confirmed_below = answers;
        while (!rec.unconfirmed.empty() && rec.unconfirmed.front().first < answers) {
          DeltaRec& d = deltas[rec.unconfirmed.front().second];
          if (!d.confirmed) d.confirmed = now();
          release(rec.unconfirmed.front().second);
          rec.unconfirmed.pop_front();
        }
        note(fmt::format("coordinator stream {}: the worker has the answer confirming what was read before {}",
                         s->index, answers));
      }
    }
    if (is_cancel) {
      for (AttemptRec& a : attempts) {
        if (a.plan.invocation == cancelled && a.cancel_sent && !a.cancel_delivered) a.cancel_delivered = now();
      }
    }
  }
}

void Sim::coordinator_read(CoordStream& s, ServiceMessage m) {
  CoordStreamRec& rec = coord_streams[s.index];
  const uint64_t position = ++rec.position;
  if (m.has_health_check()) {
    auto self = streams[s.index];
    // Now and then a heartbeat is answered twice.
    const int answers = rng.chance(scenario.coordinator.answer_twice) ? 2 : 1;
    for (int i = 0; i < answers; ++i) {
      RuntimeMessage answer;
      answer.mutable_health_response()->set_ack(true);
      to_worker(self, std::move(answer), scenario.coordinator.answer_latency + (i ? rng.ms(0, 200) : Duration{}),
                position);
    }
    return;
  }
  if (m.has_worker_shutdown()) {
    note(fmt::format("coordinator stream {} read the shutdown notice", s.index));
    return;
  }
  if (!m.has_dispatch_component_response()) return;
  const auto& r = m.dispatch_component_response();
  if (r.event_type() == kDeltaType) {
    const uint64_t id = static_cast<uint64_t>(r.source_timestamp_ns());
    arrived(id, r.output_data(), false, s.index, position);
    rec.unconfirmed.emplace_back(position, id);
    return;
  }
  auto it = by_invocation.find({r.invocation_id(), r.lease_id()});
  if (it == by_invocation.end()) {
    violate("reply-once", r.invocation_id(),
            fmt::format("a reply of {} under lease '{}' no attempt holds", r.invocation_id(), r.lease_id()));
    return;
  }
  AttemptRec& a = attempts[it->second];
  note(fmt::format("reply of {} ({}) read on stream {} at {}", a.plan.invocation, a.plan.lease, s.index, position));
  a.reply_arrivals.push_back(Arrival{false, s.index, position, now()});
}

// --- the producers -----------------------------------------------------------------------

rt::Task<HandlerOutcome> Sim::produce(RuntimeMessage m) {
  const auto& d = m.dispatch_component();
  const uint32_t k = static_cast<uint32_t>(std::stoul(d.input_data()));
  AttemptRec& a = attempts[k];
  const Attempt& plan = a.plan;
  a.started = now();
  note(fmt::format("{} ({}) starts", plan.invocation, plan.lease));
  struct Dropped {
    Sim* s;
    AttemptRec* a;
    bool done = false;
    ~Dropped() {
      if (done) return;
      a->cancelled = true;
      a->cancel_acted = s->now();
      s->note(fmt::format("{} ({}) dropped", a->plan.invocation, a->plan.lease));
    }
  } dropped{this, &a};
  journal::JournalEventQueue queue = worker->journal_queue();
  for (uint32_t i = 0; i < plan.boundary; ++i) {
    (void)journal::queue_checkpoint(queue, plan.invocation, "step.completed", "{}", i, {}, 0, "", "");
  }
  // Paced producers queue in bursts every 10 ms.
  const uint32_t burst = plan.per_second > 0 ? std::max<uint32_t>(1, static_cast<uint32_t>(plan.per_second / 100)) : 0;
  for (uint32_t i = 0; i < plan.deltas; ++i) {
    const uint64_t id = deltas.size();
    DeltaRec rec;
    rec.attempt = k;
    rec.seq = i;
    rec.produced = now();
    const uint64_t size = plan.delta_bytes_min == plan.delta_bytes_max
                              ? plan.delta_bytes_min
                              : static_cast<uint64_t>(rng.log_between(plan.delta_bytes_min, plan.delta_bytes_max));
    std::string data = fmt::format("{}|", id);
    if (data.size() < size) data.resize(size, '.');
    auto st = journal::queue_delta(queue, plan.invocation, kDeltaType, std::move(data), 0, i, {}, id, "", "",
                                   journal::RunStamp{d.is_streaming(), d.lease_id(), d.invocation_id()});
    rec.refused = !st;
    deltas.push_back(std::move(rec));
    a.deltas.push_back(id);
    if (st && d.is_streaming()) hold(id, size);
    if (burst > 0 && (i + 1) % burst == 0) co_await rt::sleep_for(10ms);
  }
  if (plan.work_after.count() > 0) co_await rt::sleep_for(plan.work_after);
  ServiceMessage reply;
  reply.set_worker_id("sim-worker");
  auto* r = reply.mutable_dispatch_component_response();
  r->set_invocation_id(plan.invocation);
  r->set_success(true);
  std::string out = fmt::format("reply:{}|", k);
  if (out.size() < plan.reply_bytes) out.resize(plan.reply_bytes, '.');
  r->set_output_data(std::move(out));
  r->set_event_type("run.completed");
  a.reply_produced = now();
  a.ended = now();
  dropped.done = true;
  note(fmt::format("{} ({}) replies after {} deltas", plan.invocation, plan.lease, plan.deltas));
  co_return std::optional<ServiceMessage>(std::move(reply));
}

// --- the scenario's own tasks ------------------------------------------------------------------

rt::Task<HandlerOutcome> no_reply() { co_return std::optional<ServiceMessage>(); }

RuntimeMessage dispatch_of(const Attempt& a, uint32_t k) {
  RuntimeMessage m;
  m.set_message_type(static_cast<api::v1::RuntimeMessageType>(2));
  auto* d = m.mutable_dispatch_component();
  d->set_invocation_id(a.invocation);
  d->set_service_name("svc");
  d->set_component_name("greet");
  d->set_component_type(1);
  d->set_input_data(std::to_string(k));
  d->set_lease_id(a.lease);
  d->set_attempt(a.attempt);
  d->set_is_streaming(a.streaming);
  return m;
}

rt::Task<void> Sim::dispatcher() {
  std::vector<uint32_t> order_of(attempts.size());
  for (uint32_t i = 0; i < order_of.size(); ++i) order_of[i] = i;
  std::stable_sort(order_of.begin(), order_of.end(),
                   [&](uint32_t a, uint32_t b) { return attempts[a].plan.dispatch_at < attempts[b].plan.dispatch_at; });
  struct Cancel {
    Time at;
    uint32_t k;
  };
  std::vector<Cancel> cancels;
  for (uint32_t k : order_of) {
    const Attempt& plan = attempts[k].plan;
    if (plan.cancel_after) cancels.push_back(Cancel{kStart + plan.dispatch_at + *plan.cancel_after, k});
  }
  std::sort(cancels.begin(), cancels.end(), [](const Cancel& a, const Cancel& b) { return a.at < b.at; });
  std::size_t next_dispatch = 0, next_cancel = 0;
  while (next_dispatch < order_of.size() || next_cancel < cancels.size()) {
    const Time d_at = next_dispatch < order_of.size() ? kStart + attempts[order_of[next_dispatch]].plan.dispatch_at
                                                      : Time::max();
    const Time c_at = next_cancel < cancels.size() ? cancels[next_cancel].at : Time::max();
    co_await rt::sleep_until(std::min(d_at, c_at));
    if (d_at <= c_at) {
      const uint32_t k = order_of[next_dispatch++];
      attempts[k].dispatched = now();
      if (scenario.pull) {
        jobs.push_back(k);
        continue;
      }
      RuntimeMessage m = dispatch_of(attempts[k].plan, k);
      if (current) {
        to_worker(current, std::move(m));
      } else {
        undelivered.push_back(std::move(m));
      }
    } else {
      const uint32_t k = cancels[next_cancel++].k;
      AttemptRec& a = attempts[k];
      if (!current || a.ended || scenario.pull) continue;
      a.cancel_sent = now();
      RuntimeMessage m;
      m.set_message_type(api::v1::RUNTIME_MESSAGE_TYPE_CANCEL_EXECUTION);
      m.mutable_cancel_execution()->set_invocation_id(a.plan.invocation);
      note(fmt::format("cancel of {} sent", a.plan.invocation));
      to_worker(current, std::move(m));
    }
  }
}

rt::Task<void> Sim::fault(CoordinatorFault f) {
  using T = CoordinatorFault::Trigger;
  std::shared_ptr<CoordStream> target;
  for (;;) {
    std::optional<Time> from;
    switch (f.trigger) {
      case T::Start:
        from = kStart;
        break;
      case T::Stop:
        from = stop_sent;
        break;
      case T::Drain:
        from = drain_sent;
        break;
      case T::HalfClose:
        if (current && coord_streams[current->index].half_closed) from = coord_streams[current->index].half_closed;
        for (std::size_t i = 0; !from && i < coord_streams.size(); ++i) {
          if (coord_streams[i].half_closed && !coord_streams[i].ended) from = coord_streams[i].half_closed;
        }
        break;
      case T::Stream:
        if (f.stream < static_cast<int>(coord_streams.size())) from = coord_streams[f.stream].registered;
        break;
    }
    if (from && now() >= *from + f.delay) break;
    co_await rt::sleep_for(from ? std::max<Duration>(*from + f.delay - now(), 1ms) : Duration(5ms));
  }
  // The stream the fault strikes: the current one, or one winding down after its half-close.
  target = current;
  if (!target) {
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      if (!(*it)->ended) {
        target = *it;
        break;
      }
    }
  }
  if (!target || target->ended) co_return;
  using K = CoordinatorFault::Kind;
  switch (f.kind) {
    case K::Reset:
      end_stream(target, false, "reset by the coordinator");
      break;
    case K::Drain: {
      drain_sent = now();
      note(fmt::format("coordinator drains stream {}", target->index));
      RuntimeMessage m;
      m.set_message_type(api::v1::RUNTIME_MESSAGE_TYPE_COORDINATOR_DRAINING);
      to_worker(target, std::move(m));
      break;
    }
    case K::Replace: {
      note(fmt::format("coordinator replaces the worker on stream {}", target->index));
      if (!replaced_sent) replaced_sent = now();
      RuntimeMessage m;
      m.set_message_type(api::v1::RUNTIME_MESSAGE_TYPE_WORKER_REPLACED);
      to_worker(target, std::move(m));
      break;
    }
    case K::EndEarly:
      // Before the worker's half-close: after it, an OK end is the
      // coordinator's word that it read everything.
      if (!target->pipe->half_closed) end_stream(target, true, "ended OK by the coordinator while the worker writes");
      break;
    case K::Freeze:
      note(fmt::format("coordinator of stream {} freezes for {:.3f}s", target->index,
                       std::chrono::duration<double>(f.length).count()));
      target->frozen_until = now() + f.length;
      break;
    case K::Vanish:
      note(fmt::format("coordinator of stream {} vanishes", target->index));
      target->vanished = true;
      coord_streams[target->index].vanished = now();
      break;
  }
}

rt::Task<void> Sim::pause(HostPlan::Pause p) {
  co_await rt::sleep_until(kStart + p.at);
  note(fmt::format("the worker's process is paused for {:.3f}s", std::chrono::duration<double>(p.length).count()));
  paused.emplace_back(now(), now() + p.length);
  rt::virtual_pause(p.length);
}

rt::Task<void> Sim::goaway(Duration at) {
  co_await rt::sleep_until(kStart + at);
  note("the engine's connection ends every stream at once (GOAWAY)");
  for (auto& e : engine) e->finish(journal::EventStreamEnd{});
}

rt::Task<void> Sim::monitor() {
  auto live = worker->state().live;
  // What may be on streams beyond the bounds: four windows and the
  // coordinator stream's queue and transport.
  const uint64_t slack = 4 * 4096 + 1000 + 2000;
  const uint64_t slack_bytes = 4 * (4u << 20) + 2 * scenario.coordinator.window_bytes + (8u << 20);
  for (;;) {
    const uint64_t held = live->held(), bytes = live->held_bytes();
    max_held = std::max(max_held, held);
    max_held_bytes = std::max(max_held_bytes, bytes);
    if (held > live->held_cap() + slack) {
      violate("held-bound", "events", fmt::format("the delivery holds {} events, over {} and what streams take",
                                                  held, live->held_cap()));
    }
    if (bytes > live->held_bytes_cap() + slack_bytes) {
      violate("held-bound", "bytes", fmt::format("the delivery holds {} bytes, over {} and what streams take", bytes,
                                                 live->held_bytes_cap()));
    }
    // The same by the simulation's own count, whatever the delivery counts:
    // what it holds beyond the journal queue (its newest events) and not yet
    // read by a route, less what the transports hold, stays within the
    // bounds and what the streams may still take (the windows of an engine
    // that was reachable, the coordinator stream's queue).
    const uint64_t lanes = engine_reached ? 4 * live->limits().window_bytes : 0;
    const uint64_t own_slack_bytes = lanes + 1000 * (largest_delta + 200) + (256u << 10);
    const bool may_be_over = held_ids.size() > live->held_cap() + slack ||
                             held_ids_bytes > live->held_bytes_cap() + own_slack_bytes;
    // Drops after a run's first are named later, not as they happen (at the
    // delivery's next look a second on, which a quiet delivery makes a few
    // seconds, and a paused worker names nothing): the count waits until the
    // names have caught up.
    const bool names_due =
        last_drop_named && now() - *last_drop_named - paused_within(*last_drop_named, now()) < 5s;
    if (const uint64_t queued = worker->journal_queue().len(); may_be_over && !names_due && queued < 20000) {
      uint64_t n = 0, b = 0, skipped = 0;
      for (auto it = held_ids.rbegin(); it != held_ids.rend(); ++it) {
        if (!deltas[it->first].arrivals.empty()) continue;
        // Written to a coordinator stream that ended since: kept to go again
        // (the delivery's own count above has it) or let go with its payload,
        // to be named as lost once the connection's end is settled.
        if (left_on_an_ended_stream(deltas[it->first])) continue;
        if (skipped < queued) {
          ++skipped;
          continue;
        }
        ++n;
        b += it->second;
      }
      uint64_t in_transport = 0;
      for (const auto& e : engine) in_transport += e->over_ ? 0 : e->pipe->bytes;
      for (const auto& c : streams) in_transport += c->ended ? 0 : c->pipe->bytes;
      b -= std::min(b, in_transport);
      if (n > live->held_cap() + slack) {
        violate("held-bound", "own-count",
                fmt::format("the worker holds {} deltas no route has read, over {} and what streams take", n,
                            live->held_cap()));
      }
      if (b > live->held_bytes_cap() + own_slack_bytes) {
        violate("held-bound", "own-bytes",
                fmt::format("the worker holds {} bytes of deltas no route has read (by their sizes), over {} and "
                            "{} streams may take",
                            b, live->held_bytes_cap(), own_slack_bytes));
      }
    }
    co_await rt::sleep_for(10ms);
  }
}

// The log lines of the run, as they are written.
class SimLog final : public log::Layer {
 public:
  SimLog(Sim& s, std::thread::id t) : s_(s), thread_(t) {}
  bool enabled(log::Level level, std::string_view target) const override {
    return level <= max_level() && target.starts_with("kavro_sdk_core") && std::this_thread::get_id() == thread_;
  }
  // KAVRO_SIM_DEBUG: the worker's debug lines join a traced run's record.
  log::Level max_level() const override { return debug_ ? log::Level::Debug : log::Level::Info; }
  void on_event(const log::Event& e) override { s_.logged(e); }

 private:
  Sim& s_;
  std::thread::id thread_;
  const bool debug_ = std::getenv("KAVRO_SIM_DEBUG") != nullptr;
};

rt::Task<void> Sim::run_scenario() {
  auto platform = std::make_shared<SimPlatform>(*this);
  WorkerConfig config = WorkerConfig::create("svc", "1.0", "python");
  config.worker_id = "sim-worker";
  config.coordinator_endpoint = "http://coordinator.sim:1";
  config.ee_endpoint = "http://engine.sim:1";
  config.engine_url.reset();
  config.max_concurrency = scenario.concurrency;
  config.max_retries = 0;
  config.heartbeat_interval = std::chrono::duration_cast<milliseconds>(scenario.heartbeat);
  worker.emplace(Worker::create(config, {}, {}, platform));
  journal::LiveEventsLimits limits;
  limits.held_events = scenario.held_events;
  limits.held_bytes = scenario.held_bytes;
  worker->state().live = std::make_shared<journal::LiveEvents>(worker->state().journal_queue, limits);

  Sim* self = this;
  MessageHandler handler = [self](RuntimeMessage m, ResponseSender, DispatchCancelRef) -> rt::Task<HandlerOutcome> {
    if (!m.has_dispatch_component()) return no_reply();
    return self->produce(std::move(m));
  };
  auto [stop_tx, stop_rx] = rt::broadcast<rt::Unit>(1);
  (void)stop_rx;
  rt::JoinHandle<RunResult> run = rt::spawn(worker->run_until(std::move(handler), stop_tx));
  std::vector<rt::JoinHandle<void>> mine;
  mine.push_back(rt::spawn(dispatcher()));
  mine.push_back(rt::spawn(monitor()));
  for (const CoordinatorFault& f : scenario.coordinator.faults) mine.push_back(rt::spawn(fault(f)));
  for (const HostPlan::Pause& p : scenario.host.pauses) mine.push_back(rt::spawn(pause(p)));
  for (Duration at : scenario.engine.goaways) mine.push_back(rt::spawn(goaway(at)));

  // The stop signal, unless the worker ended before it (replaced).
  const Time stop_at = kStart + scenario.stop_at.value_or(std::chrono::hours(1));
  while (!run.is_finished() && now() < stop_at) {
    co_await rt::sleep_for(std::min<Duration>(stop_at - now(), 100ms));
  }
  if (!run.is_finished()) {
    stop_sent = now();
    note("the worker is told to stop");
    stop_tx.send(rt::Unit{});
  }
  // The longest a stop may take: every run's remaining work, then the
  // delivery's and the stream's bounds.
  Duration work{};
  for (const AttemptRec& a : attempts) {
    work = std::max(work, a.plan.work_after + (a.plan.per_second > 0 ? std::chrono::duration_cast<Duration>(
                                                                           std::chrono::duration<double>(
                                                                               a.plan.deltas / a.plan.per_second))
                                                                     : Duration{}));
  }
  const Duration bound = work + 10min;
  auto ended = co_await rt::timeout(bound, run.join());
  if (!ended) {
    violate("worker-ends", "run", fmt::format("the worker's run did not end within {}s of its stop",
                                              std::chrono::duration_cast<seconds>(bound).count()));
    run.abort();
  }
  worker_ended = now();
  note("the worker's run ended");
  for (auto& t : mine) t.abort();
  for (auto& s : streams) {
    if (!s->ended) end_stream(s, false, "the worker ended; the call is let go");
  }
  for (auto& e : engine) e->finish(journal::EventStreamEnd{});
  worker.reset();
}

// --- the end --------------------------------------------------------------------------------

void Sim::check_end() {
  // Every delta reaches a route, or is named.
  std::map<std::string, uint64_t> missing;
  std::map<std::string, std::vector<std::string>> examples;
  for (std::size_t id = 1; id < deltas.size(); ++id) {
    const DeltaRec& d = deltas[id];
    if (d.refused || !d.arrivals.empty()) continue;
    const AttemptRec& a = attempts[d.attempt];
    if (!a.plan.streaming) continue;  // nobody watches it live: not sent
    ++missing[a.run_key];
    if (examples[a.run_key].size() < 3) {
      examples[a.run_key].push_back(fmt::format("{}#{} ({})", a.plan.invocation, d.seq, a.plan.lease));
    }
  }
  for (const auto& [run, n] : missing) {
    const uint64_t named = named_deltas.contains(run) ? named_deltas.at(run) : 0;
    if (n > named) {
      violate("delivered-or-named", run,
              fmt::format("{} deltas of run {} neither arrived nor were named ({} named; e.g. {})", n, run, named,
                          fmt::join(examples[run], ", ")));
    }
  }

  // Copies only after a route failed to confirm them.
  for (std::size_t id = 1; id < deltas.size(); ++id) {
    const DeltaRec& d = deltas[id];
    if (d.arrivals.size() < 2) continue;
    for (std::size_t i = 0; i + 1 < d.arrivals.size(); ++i) {
      const Arrival& x = d.arrivals[i];
      bool confirmed, early = false;
      if (x.engine) {
        const EngineStreamRec& e = engine_streams[x.stream];
        confirmed = e.answered && x.position <= *e.answered;
        early = e.given_up_early;
      } else {
        confirmed = coord_streams[x.stream].confirms(x.position);
      }
      if (confirmed || early) {
        const AttemptRec& a = attempts[d.attempt];
        violate("no-copy-after-ack", a.plan.invocation,
                fmt::format("delta {}#{} arrived again after the {} {} (stream {})", a.plan.invocation, d.seq,
                            x.engine ? "engine" : "coordinator",
                            early ? "had read it on a stream the worker ended while an answer could still come"
                                  : "confirmed it",
                            x.stream));
        break;
      }
    }
  }

  for (AttemptRec& a : attempts) {
    // Every reply arrives once, again only after an unconfirmed end, or is named.
    if (a.reply_produced) {
      // A cancel that reached the worker before the reply went lets it go unsent.
      if (a.completions.size() > 1) {
        violate("reply-once", a.plan.invocation,
                fmt::format("the job of {} ({}) was completed {} times", a.plan.invocation, a.plan.lease,
                            a.completions.size()));
      }
      if (a.reply_arrivals.empty() && a.completions.empty() && !named_replies.contains(a.plan.invocation) &&
          !named_replies.contains("job:" + a.run_key) && !a.cancel_delivered) {
        violate("reply-once", a.plan.invocation,
                fmt::format("the reply of {} ({}) neither arrived nor was named", a.plan.invocation, a.plan.lease));
      }
      for (std::size_t i = 0; i + 1 < a.reply_arrivals.size(); ++i) {
        const Arrival& x = a.reply_arrivals[i];
        if (coord_streams[x.stream].confirms(x.position)) {
          violate("reply-once", a.plan.invocation,
                  fmt::format("the reply of {} ({}) arrived again after stream {} {}", a.plan.invocation,
                              a.plan.lease, x.stream,
                              coord_streams[x.stream].clean ? "ended cleanly"
                                                            : "confirmed it (a heartbeat's answer the worker had)"));
        }
      }
    }
    // A reply follows its run's deltas (acknowledged by the engine, or carried
    // before it by the coordinator), or the bound passed and it is named.
    if (!a.reply_arrivals.empty() && a.plan.streaming) {
      const Time reply = a.reply_arrivals.front().at;
      const uint64_t reply_pos = a.reply_arrivals.front().position;
      const int reply_stream = a.reply_arrivals.front().stream;
      if (!bound_passed.contains(a.plan.invocation) && !named_deltas.contains(a.run_key)) {
        uint32_t late = 0;
        std::optional<uint32_t> first_late;
        for (uint64_t id : a.deltas) {
          const DeltaRec& d = deltas[id];
          if (d.refused) continue;
          bool before = d.acked && *d.acked <= reply;
          for (const Arrival& x : d.arrivals) {
            if (!x.engine && (x.at < reply || (x.stream == reply_stream && x.position < reply_pos))) before = true;
          }
          if (!before) {
            ++late;
            if (!first_late) first_late = d.seq;
          }
        }
        if (late > 0) {
          violate("reply-after-deltas", a.plan.invocation,
                  fmt::format("the reply of {} ({}) arrived at {:.4f}s before {} of its {} deltas (first #{}) and "
                              "nothing named it",
                              a.plan.invocation, a.plan.lease, since_start(reply), late, a.deltas.size(),
                              *first_late));
        }
      }
    }
    // A pulled job completes (by a call of its own) after its run's deltas
    // were acknowledged by the engine or confirmed by the coordinator, or
    // the bound passed and it is named.
    if (!a.completions.empty() && a.plan.streaming && !bound_passed.contains(a.plan.invocation) &&
        !bound_passed.contains(a.run_key) && !named_deltas.contains(a.run_key)) {
      const Time done = a.completions.front();
      uint32_t late = 0;
      std::optional<uint32_t> first_late;
      for (uint64_t id : a.deltas) {
        const DeltaRec& d = deltas[id];
        if (d.refused || (d.acked && *d.acked <= done) || (d.confirmed && *d.confirmed <= done)) continue;
        ++late;
        if (!first_late) first_late = d.seq;
      }
      if (late > 0) {
        violate("reply-after-deltas", a.plan.invocation,
                fmt::format("the job of {} ({}) completed at {:.4f}s before {} of its {} deltas (first #{}) were "
                            "acknowledged or confirmed, and nothing named it",
                            a.plan.invocation, a.plan.lease, since_start(done), late, a.deltas.size(), *first_late));
      }
    }
    // Cancels are acted on at once, whatever the coordinator stream does.
    // A run whose cancel reached the worker is dropped within the bound, or
    // had already replied: one that finishes by itself later (a cancel
    // ignored while a drain or a stop winds down) broke it.
    if (a.cancel_delivered && a.started && *a.started <= *a.cancel_delivered &&
        !(a.ended && *a.ended <= *a.cancel_delivered)) {
      const Time acted = a.cancel_acted.value_or(a.ended.value_or(worker_ended.value_or(now())));
      if (acted - *a.cancel_delivered - paused_within(*a.cancel_delivered, acted) > 250ms) {
        violate("loop-responsive", a.plan.invocation,
                fmt::format("the cancel of {} reached the worker at {:.4f}s and was acted on {:.3f}s later",
                            a.plan.invocation, since_start(*a.cancel_delivered),
                            std::chrono::duration<double>(acted - *a.cancel_delivered).count()));
      }
    }
  }

  // A coordinator that vanished after it had answered is left within the liveness bound.
  const Duration liveness = scenario.heartbeat * 3 + 2s;
  for (std::size_t i = 0; i < coord_streams.size(); ++i) {
    const CoordStreamRec& c = coord_streams[i];
    if (!c.vanished || !c.heard_answer) continue;
    // Once the worker half-closes no heartbeat goes: its wait for the end
    // of the call has a bound of its own (10 s).
    Time deadline = *c.vanished + liveness;
    deadline += paused_within(*c.vanished, deadline + 60s);
    if (c.half_closed && *c.half_closed < deadline) deadline = std::max(deadline, *c.half_closed + 11s);
    // A stop that began meanwhile (told, or the worker replaced) waits for
    // the runs and their replies' flushes (2 s), then for the delivery (5 s)
    // and the stream (10 s), on bounds of its own.
    std::optional<Time> stop_began = stop_sent;
    if (replaced_sent && (!stop_began || *replaced_sent < *stop_began)) stop_began = replaced_sent;
    if (stop_began && *stop_began < deadline) {
      Time runs_done = *stop_began;
      for (const AttemptRec& a : attempts) {
        if (a.ended) runs_done = std::max(runs_done, *a.ended);
        if (a.cancel_acted) runs_done = std::max(runs_done, *a.cancel_acted);
      }
      deadline = std::max(deadline, runs_done + 18s);
    }
    const Time left = c.ended_at.value_or(now());
    if (left > deadline && (!worker_ended || deadline < *worker_ended)) {
      violate("silence-detected", fmt::format("{}", i),
              fmt::format("coordinator stream {} vanished at {:.3f}s and was left only at {:.3f}s", i,
                          since_start(*c.vanished), since_start(left)));
    }
  }

  // A silent engine is given up: a stream that carries a window (or asks,
  // half-closed at once) into a black hole is ended within the answer bound
  // of its last write or half-close, the time a probe takes to ask, and as
  // long as an engine that answered just before may be waited for.
  for (std::size_t i = 0; i < engine_streams.size(); ++i) {
    const EngineStreamRec& rec = engine_streams[i];
    if (!rec.silent_from || !rec.last_write) continue;  // it carries a window
    Time quiet = std::max({*rec.silent_from, rec.half_closed.value_or(Time{}), rec.last_write.value_or(Time{})});
    // The last answer before the quiet began keeps the engine alive for a bound.
    auto it = std::upper_bound(answers_at.begin(), answers_at.end(), quiet);
    if (it != answers_at.begin()) quiet = std::max(quiet, *std::prev(it) + kAnswerBound);
    Time due = quiet + 3 * kAnswerBound + 500ms;
    due += paused_within(quiet, due + 60s);
    const Time ended = std::min(rec.ended_by_worker.value_or(Time::max()),
                                rec.over_at.value_or(worker_ended.value_or(now())));
    if (ended > due && (!worker_ended || due < *worker_ended)) {
      violate("engine-given-up", fmt::format("{}", i),
              fmt::format("engine stream {} went silent at {:.4f}s (quiet since {:.4f}s) and was {} at {:.4f}s", i,
                          since_start(*rec.silent_from), since_start(quiet),
                          rec.ended_by_worker ? "given up only" : "still open", since_start(ended)));
    }
  }

  // An engine that answers within the bound is never given up.
  const EnginePlan& e = scenario.engine;
  bool healthy = e.reachable && e.outages.empty() && e.half == 0 && e.never == 0 && e.error == 0 && e.reset == 0 &&
                 e.early == 0 && e.goaways.empty() && e.bytes_per_second == 0;
  double slowest = kUnlimited;
  for (const Rate& r : e.rate) slowest = std::min(slowest, r.per_second);
  // Answers sent in batches wait up to a second more.
  const Duration latest = e.latency_max + (e.batches ? Duration(1s) : Duration{});
  // A paused worker finds its bounds passed at once: it may take its engine for gone.
  healthy = healthy && scenario.host.pauses.empty() && slowest >= 300 && ((latest <= 200ms) || (slowest >= 2000 && latest <= 1100ms));
  if (healthy && outage_warned) {
    violate("engine-kept", "outage",
            fmt::format("an engine reading {:.0f}/s or more, answering within {}ms, was given up", slowest,
                        std::chrono::duration_cast<milliseconds>(latest).count()));
  }
  // And kept busy: a near engine that reads far more than the runs produce
  // holds no reply until its bound passes. (A far one may while its windows
  // grow, a round trip a round; the fault cases of delivery_sim_test.cc hold
  // far and batching engines to their replies' bounds.)
  double produced_per_second = 0;
  for (const AttemptRec& a : attempts) {
    produced_per_second += a.plan.per_second > 0 ? a.plan.per_second : (a.plan.deltas > 0 ? kUnlimited : 0);
  }
  // (A burst, produced at once, may outrun any budget: only paced runs count.)
  if (healthy && latest <= 200ms && produced_per_second < kUnlimited && slowest >= 4 * produced_per_second &&
      !bound_passed.empty()) {
    violate("engine-kept", "throttled",
            fmt::format("the reply of {} waited out its bound behind an engine reading {:.0f}/s (the runs produce "
                        "{:.0f}/s) that answers within {}ms",
                        *bound_passed.begin(), slowest, produced_per_second,
                        std::chrono::duration_cast<milliseconds>(latest).count()));
  }
}

// The engine refuses or swallows everything at `t`: since when (from the start, if never reachable).
bool Sim::engine_away_since(Time t, Time* since) const {
  if (!scenario.engine.reachable) {
    *since = kStart;
    return true;
  }
  for (const auto& o : scenario.engine.outages) {
    if (kStart + o.from <= t && t < kStart + o.to) {
      *since = kStart + o.from;
      return true;
    }
  }
  return false;
}

// One coordinator stream was up throughout [from, to], reading everything as
// it came (no read or byte limit, no stall), with nothing paused meanwhile.
bool Sim::coordinator_takes_throughout(Time from, Time to) const {
  const CoordinatorPlan& plan = scenario.coordinator;
  if (plan.bytes_per_second > 0) return false;
  if (rate_at(plan.rate, from - kStart) != kUnlimited) return false;
  for (const Rate& r : plan.rate) {
    if (kStart + r.at > from && kStart + r.at <= to && r.per_second != kUnlimited) return false;
  }
  for (const CoordinatorFault& f : plan.faults) {
    if (f.kind == CoordinatorFault::Kind::Freeze) return false;  // when it strikes depends on its trigger
  }
  if (paused_within(from, to) > Duration{}) return false;
  for (std::size_t i = 0; i < coord_streams.size(); ++i) {
    const CoordStreamRec& c = coord_streams[i];
    if (!c.registered || *c.registered > from) continue;
    if (c.ended_at && *c.ended_at < to) continue;
    if (c.vanished && *c.vanished < to) continue;
    if (c.half_closed && *c.half_closed < to) continue;
    return true;
  }
  return false;
}

// A delta is named as dropped only when no route could take it: one held
// past the bound in which an engine that reads far faster than the runs
// produce, or (the engine away) a coordinator stream that reads everything
// as it comes, would have taken it, broke the promise. The bound: as long
// as a silent engine may take to be given up, and, for drops counted and
// said later, as long as their naming may lag.
void Sim::check_liveness() {
  const Duration give_up = 3 * kAnswerBound + 500ms;
  const EnginePlan& e = scenario.engine;
  double slowest = kUnlimited, produced_per_second = 0;
  for (const Rate& r : e.rate) slowest = std::min(slowest, r.per_second);
  for (const AttemptRec& a : attempts) {
    produced_per_second += a.plan.per_second > 0 ? a.plan.per_second : (a.plan.deltas > 0 ? kUnlimited : 0);
  }
  const bool engine_takes_all = e.reachable && e.outages.empty() && e.goaways.empty() && e.half == 0 &&
                                e.never == 0 && e.error == 0 && e.reset == 0 && e.early == 0 && e.over_count == 0 &&
                                e.unsuccessful == 0 && e.bytes_per_second == 0 && !e.batches &&
                                e.latency_max <= 200ms && scenario.host.pauses.empty() &&
                                produced_per_second < kUnlimited && slowest >= 4 * produced_per_second;
  for (const NamedDrop& d : drops) {
    if (stop_sent && d.at >= *stop_sent) continue;  // a stop has bounds of its own
    // Counted drops are said at the delivery's next look a second on.
    const Time t = d.said_at_once ? d.at : d.at - 2s;
    std::string route;
    if (engine_takes_all && t - d.oldest >= give_up) {
      route = "the engine, reading far faster than the runs produce,";
    } else if (Time away{}; engine_away_since(t, &away)) {
      const Time from = std::max(d.oldest, away);
      if (t - from >= give_up && coordinator_takes_throughout(from, d.at)) route = "the coordinator stream";
    }
    if (route.empty()) continue;
    violate("named-while-a-route-took", d.run,
            fmt::format("deltas of run {} were named as dropped at {:.4f}s, the oldest produced at {:.4f}s, while {} "
                        "was up and reading",
                        d.run, since_start(d.at), since_start(d.oldest), route));
  }
}

std::string join_rates(const std::vector<Rate>& rates) {
  std::string out;
  for (const Rate& r : rates) {
    out += fmt::format("{}{:.1f}s:{}", out.empty() ? "" : ",", std::chrono::duration<double>(r.at).count(),
                       r.per_second == kUnlimited ? std::string("inf") : fmt::format("{:.0f}", r.per_second));
  }
  return out.empty() ? "inf" : out;
}

// Standard error carries the worker's progress lines; a run keeps them out
// of the test's output.
struct QuietStderr {
  int saved = -1;
  QuietStderr() {
    std::fflush(stderr);
    saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
  }
  ~QuietStderr() {
    if (saved < 0) return;
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
  }
};

}  // namespace

std::string Scenario::describe() const {
  uint64_t deltas = 0;
  for (const Attempt& a : attempts) deltas += a.deltas;
  std::string faults;
  for (const CoordinatorFault& f : coordinator.faults) {
    static const char* kinds[] = {"reset", "drain", "replace", "vanish", "end-early", "freeze"};
    static const char* triggers[] = {"start", "stop", "drain", "half-close", "stream"};
    faults += fmt::format(" {}@{}{}+{}ms", kinds[static_cast<int>(f.kind)], triggers[static_cast<int>(f.trigger)],
                          f.trigger == CoordinatorFault::Trigger::Stream ? fmt::format("#{}", f.stream) : "",
                          std::chrono::duration_cast<milliseconds>(f.delay).count());
    if (f.kind == CoordinatorFault::Kind::Freeze) {
      faults += fmt::format(":{}ms", std::chrono::duration_cast<milliseconds>(f.length).count());
    }
  }
  std::string outages;
  for (const auto& o : engine.outages) {
    outages += fmt::format(" {}:{:.1f}-{:.1f}s", o.black_hole ? "hole" : "down",
                           std::chrono::duration<double>(o.from).count(), std::chrono::duration<double>(o.to).count());
  }
  return fmt::format(
      "seed {} [{}]: {} attempts, {} deltas, concurrency {}, stop {}; engine {}{} rate {}{} latency {}-{}ms{} "
      "half/never/error/reset {:.2f}/{:.2f}/{:.2f}/{:.2f}{}; coordinator rate {} window {} KiB{}{}{}{}",
      seed, swarm, attempts.size(), deltas, concurrency,
      stop_at ? fmt::format("{:.2f}s", std::chrono::duration<double>(*stop_at).count()) : std::string("none"),
      engine.reachable ? "up" : "refusing", outages, join_rates(engine.rate), engine.per_stream ? " per stream" : "",
      std::chrono::duration_cast<milliseconds>(engine.latency_min).count(),
      std::chrono::duration_cast<milliseconds>(engine.latency_max).count(), !engine.batches ? std::string()
      : engine.batch_phase == Duration{}
          ? std::string(" batched")
          : fmt::format(" batched at +{}ms", std::chrono::duration_cast<milliseconds>(engine.batch_phase).count()),
      engine.half, engine.never, engine.error, engine.reset, "", join_rates(coordinator.rate),
      coordinator.window_bytes >> 10, faults,
      coordinator.refusals.empty() ? "" : fmt::format(" {} refusals", coordinator.refusals.size()),
      host.loaded() ? fmt::format("; answers handed over {}-{}ms late, {:.2f} between looks",
                                  std::chrono::duration_cast<milliseconds>(host.handover_min).count(),
                                  std::chrono::duration_cast<milliseconds>(host.handover_max).count(), host.between)
                    : "",
      host.pauses.empty() ? "" : fmt::format("; {} pauses", host.pauses.size()));
}

std::string Outcome::report(std::size_t max_violations) const {
  std::string out;
  for (std::size_t i = 0; i < violations.size() && i < max_violations; ++i) {
    out += fmt::format("  {}: {}\n", violations[i].invariant, violations[i].detail);
  }
  if (violations.size() > max_violations) out += fmt::format("  ... {} more\n", violations.size() - max_violations);
  return out;
}

Outcome run(const Scenario& scenario, RunOptions options) {
  // The worker sets telemetry up on its first run, console and export
  // layers included: set up once here and taken away, so that a run's lines
  // go to its own record only.
  static const bool telemetry_set_up = telemetry::init_telemetry("kavro-sim", "0").has_value();
  (void)telemetry_set_up;
  static const testing::TempDir health;
  log::clear_layers();
  Outcome out;
  out.seed = scenario.seed;
  Sim sim(scenario, options);
  test_support::ScopedEnv env{{"KAVRO_JOURNAL_QUEUE_SIZE", std::to_string(scenario.queue_size)},
                              {"KAVRO_JOURNAL_FLUSH_INTERVAL_MS", std::nullopt},
                              {"KAVRO_JOURNAL_BATCH_SIZE", std::nullopt},
                              {"KAVRO_WORKER_MODE", scenario.pull ? std::optional<std::string>("pull") : std::nullopt},
                              {"KAVRO_PROJECT_ID", scenario.pull ? std::optional<std::string>("sim") : std::nullopt},
                              {"KAVRO_POLL_INITIAL_BACKOFF_MS", "20"},
                              {"KAVRO_POLL_MAX_BACKOFF_MS", "200"},
                              {"KAVRO_DEPLOYMENT_ID", std::nullopt},
                              {"KAVRO_HEALTH_DIR", health.path.string()}};
  rt::seed_random(scenario.seed);
  auto layer = std::make_shared<SimLog>(sim, std::this_thread::get_id());
  log::add_layer(layer);
  rt::VirtualRunOutcome ended;
  {
    QuietStderr quiet;
    ended = rt::run_virtual(sim.run_scenario(), kStart, rt::VirtualRunLimits{.time = std::chrono::hours(6)},
                            scenario.shuffle ? &sim.order : nullptr);
  }
  log::remove_layer(layer.get());
  sim.frozen = ended.now;
  if (ended.end != rt::VirtualRunOutcome::End::Finished) {
    static const char* ends[] = {"finished", "stuck", "out of time", "out of steps"};
    sim.violate("worker-ends", "virtual", fmt::format("the simulation ended {}", ends[static_cast<int>(ended.end)]));
  }
  sim.check_end();
  sim.check_liveness();
  out.violations = std::move(sim.violations);
  out.virtual_seconds = since_start(ended.now);
  for (std::size_t id = 1; id < sim.deltas.size(); ++id) {
    const DeltaRec& d = sim.deltas[id];
    ++out.deltas;
    for (const Arrival& a : d.arrivals) (a.engine ? out.arrived_engine : out.arrived_coordinator)++;
  }
  out.named = sim.named_total;
  out.replies_at_bound = sim.bound_passed.size();
  for (const AttemptRec& a : sim.attempts) {
    out.replies += a.reply_arrivals.empty() && a.completions.empty() ? 0 : 1;
    if (a.plan.deltas > 0 || !a.reply_produced) continue;
    const Time at = a.reply_arrivals.empty() ? ended.now : a.reply_arrivals.front().at;
    out.slowest_plain_reply = std::max<Duration>(out.slowest_plain_reply, at - *a.reply_produced);
  }
  out.connections = sim.coord_streams.size();
  out.engine_streams = sim.engine_streams.size();
  if (options.trace) {
    out.trace = scenario.describe() + "\n";
    for (const std::string& line : sim.trace) out.trace += line + "\n";
  }
  return out;
}

// --- the swarm --------------------------------------------------------------------------------

// Knobs that show faults still open (each named where it is drawn): on with
// KAVRO_SIM_OPEN_FAULTS=1, for the one mending them.
const bool kOpenFaults = std::getenv("KAVRO_SIM_OPEN_FAULTS") != nullptr;

Scenario swarm(uint64_t seed, double scale) {
  Rng r(seed);
  Scenario s;
  s.seed = seed;
  std::vector<std::string> knobs;
  // Which families of faults this seed turns on.
  const bool slow_engine = r.chance(0.5);
  const bool far_engine = r.chance(0.35);
  const bool engine_faults = r.chance(0.4);
  const bool engine_outages = r.chance(0.35);
  const bool slow_coordinator = r.chance(0.45);
  const bool coordinator_faults = r.chance(0.5);
  const bool cancels = r.chance(0.3);
  const bool attempts = r.chance(0.25);
  const bool steps = r.chance(0.25);
  const bool big = r.chance(0.1);
  if (slow_engine) knobs.push_back("slow-engine");
  if (far_engine) knobs.push_back("far-engine");
  if (engine_faults) knobs.push_back("engine-faults");
  if (engine_outages) knobs.push_back("engine-outages");
  if (slow_coordinator) knobs.push_back("slow-coordinator");
  if (coordinator_faults) knobs.push_back("coordinator-faults");
  if (cancels) knobs.push_back("cancels");
  if (attempts) knobs.push_back("attempts");
  if (steps) knobs.push_back("steps");
  if (big) knobs.push_back("big");

  s.shuffle = r.chance(0.7);
  s.concurrency = static_cast<uint32_t>(r.chance(0.3) ? r.between(1, 4) : r.between(8, 200));
  s.heartbeat = r.ms(500, 5000);
  s.queue_size = r.chance(0.2) ? r.between(500, 5000) : 100000;
  if (r.chance(0.15)) {
    s.held_events = r.between(200, 5000);
    s.held_bytes = r.between(256 << 10, 8 << 20);
    knobs.push_back("small-bounds");
  }

  // The work: runs dispatched over a few seconds.
  const uint32_t runs = static_cast<uint32_t>(std::max(1.0, std::round(r.log_between(1, 60) * std::min(1.0, scale * 2))));
  const double spread = r.log_between(0.01, 6);
  for (uint32_t i = 0; i < runs; ++i) {
    Attempt a;
    a.invocation = fmt::format("r{}", i);
    a.lease = fmt::format("L{}", i);
    a.dispatch_at = r.ms(0, spread * 1000);
    a.streaming = !r.chance(0.08);
    a.deltas = r.chance(0.15) ? 0 : static_cast<uint32_t>(r.log_between(1, 3000 * scale + 2));
    if (big && r.chance(0.3)) {
      a.delta_bytes_min = 100;
      a.delta_bytes_max = static_cast<uint32_t>(r.log_between(1000, 1 << 20));
      a.deltas = std::min<uint32_t>(a.deltas, 40);
    } else {
      a.delta_bytes_min = static_cast<uint32_t>(r.between(20, 200));
      a.delta_bytes_max = a.delta_bytes_min + static_cast<uint32_t>(r.below(2000));
    }
    a.per_second = r.chance(0.4) ? 0 : r.log_between(50, 5000);
    a.reply_bytes = big && r.chance(0.3) ? static_cast<uint32_t>(r.log_between(100, 1 << 20))
                                         : static_cast<uint32_t>(r.between(8, 200));
    a.work_after = r.chance(0.5) ? Duration{} : r.ms(0, 2000);
    if (r.chance(0.2)) a.boundary = static_cast<uint32_t>(r.between(1, 3));
    if (cancels && r.chance(0.3)) a.cancel_after = r.ms(0, 3000);
    s.attempts.push_back(a);
    if (steps && r.chance(0.5)) {
      // A second step of the run, later or beside the first.
      Attempt b = a;
      b.invocation = a.invocation + ":s2";
      b.dispatch_at = a.dispatch_at + r.ms(0, 2000);
      b.deltas = static_cast<uint32_t>(r.log_between(1, 2000 * scale + 2));
      b.cancel_after.reset();
      s.attempts.push_back(b);
    }
    if (attempts && r.chance(0.4)) {
      // Another attempt of the same invocation under a new lease.
      Attempt b = a;
      b.lease = a.lease + "b";
      b.attempt = 2;
      b.dispatch_at = a.dispatch_at + r.ms(50, 3000);
      b.cancel_after.reset();
      s.attempts.push_back(b);
    }
  }
  Duration last{};
  for (const Attempt& a : s.attempts) last = std::max(last, a.dispatch_at);

  // The engine.
  EnginePlan& e = s.engine;
  e.reachable = !(engine_outages && r.chance(0.15));
  e.window_bytes = static_cast<uint64_t>(r.log_between(64 << 10, 8 << 20));
  e.per_stream = r.chance(0.3);
  if (slow_engine) {
    e.rate.push_back(Rate{Duration{}, r.chance(0.5) ? kUnlimited : r.log_between(300, 100000)});
    const int changes = static_cast<int>(r.between(1, 4));
    for (int i = 0; i < changes; ++i) {
      e.rate.push_back(Rate{r.ms(0, (spread + 4) * 1000), r.log_between(300, 100000)});
    }
    std::sort(e.rate.begin(), e.rate.end(), [](const Rate& a, const Rate& b) { return a.at < b.at; });
  }
  if (far_engine) {
    e.latency_min = r.ms(0, 1000);
    e.latency_max = e.latency_min + r.ms(0, 400);
    e.batches = r.chance(0.3);
  } else {
    e.latency_max = r.ms(0, 20);
  }
  if (r.chance(0.2)) e.batch_latency = r.ms(0, 12000);
  if (engine_faults) {
    e.half = r.chance(0.5) ? r.unit() * 0.2 : 0;
    e.never = r.chance(0.5) ? r.unit() * 0.1 : 0;
    e.error = r.chance(0.5) ? r.unit() * 0.2 : 0;
    e.reset = r.chance(0.5) ? r.unit() * 0.2 : 0;
    e.early = r.chance(0.3) ? r.unit() * 0.15 : 0;
  }
  if (engine_outages) {
    const int n = static_cast<int>(r.between(1, 3));
    for (int i = 0; i < n; ++i) {
      const Duration from = r.ms(0, (spread + 3) * 1000);
      e.outages.push_back(EnginePlan::Outage{from, from + r.ms(200, 8000), r.chance(0.4)});
    }
  }

  // The coordinator.
  CoordinatorPlan& c = s.coordinator;
  c.window_bytes = static_cast<uint64_t>(r.log_between(64 << 10, 4 << 20));
  c.answer_latency = r.ms(0, 30);
  if (slow_coordinator) {
    c.rate.push_back(Rate{Duration{}, r.chance(0.3) ? kUnlimited : r.log_between(100, 20000)});
    const int changes = static_cast<int>(r.between(0, 3));
    for (int i = 0; i < changes; ++i) {
      // Now and then it stops reading for a while.
      const Duration at = r.ms(0, (spread + 4) * 1000);
      const bool stop = r.chance(0.4);
      c.rate.push_back(Rate{at, stop ? 0 : r.log_between(100, 20000)});
      if (stop) c.rate.push_back(Rate{at + r.ms(100, 4000), r.log_between(100, 20000)});
    }
    std::sort(c.rate.begin(), c.rate.end(), [](const Rate& a, const Rate& b) { return a.at < b.at; });
  }
  s.stop_at = last + r.ms(0, 6000);
  if (coordinator_faults) {
    using K = CoordinatorFault::Kind;
    using T = CoordinatorFault::Trigger;
    const int n = static_cast<int>(r.between(1, 4));
    for (int i = 0; i < n; ++i) {
      CoordinatorFault f;
      const double u = r.unit();
      f.kind = u < 0.55 ? K::Reset : u < 0.8 ? K::Drain : u < 0.9 ? K::Vanish : K::Replace;
      const double t = r.unit();
      f.trigger = t < 0.4 ? T::Start : t < 0.6 ? T::Stop : t < 0.75 ? T::Drain : t < 0.9 ? T::HalfClose : T::Stream;
      if (f.kind == K::Drain && f.trigger == T::Drain) f.trigger = T::Start;
      f.delay = f.trigger == T::Start ? r.ms(0, (spread + 5) * 1000) : r.ms(0, 2500);
      f.stream = static_cast<int>(r.between(1, 3));
      c.faults.push_back(f);
    }
    if (r.chance(0.3)) {
      const Duration from = r.ms(0, (spread + 3) * 1000);
      c.refusals.push_back(CoordinatorPlan::Refusal{from, from + r.ms(100, 6000)});
    }
  }
  // Drawn after the rest, so that the knobs above keep their seeds' draws.
  if (engine_faults) {
    if (r.chance(0.4)) e.over_count = r.unit() * 0.15;
    if (r.chance(0.4)) e.unsuccessful = r.unit() * 0.15;
  }
  if (engine_outages && r.chance(0.4)) {
    const int n = static_cast<int>(r.between(1, 2));
    for (int i = 0; i < n; ++i) e.goaways.push_back(r.ms(0, (spread + 4) * 1000));
    knobs.push_back("goaway");
  }
  if (r.chance(0.12)) {
    e.bytes_per_second = r.log_between(50e3, 4e6);
    knobs.push_back("byte-limited-engine");
  }
  if (slow_coordinator && r.chance(0.3)) {
    c.bytes_per_second = r.log_between(50e3, 4e6);
    knobs.push_back("byte-limited-coordinator");
  }
  // A heartbeat answered twice: the second answer is taken for the next
  // heartbeat's, confirming what the coordinator has not read yet, which a
  // reset then loses unnamed. Open: the answers carry nothing that ties them
  // to their heartbeat. Its cases set it themselves; the swarm leaves it off.
  if (r.chance(0.2) && kOpenFaults) {
    c.answer_twice = r.unit() * 0.5;
    knobs.push_back("answers-twice");
  }
  if (coordinator_faults && r.chance(0.25)) {
    using T = CoordinatorFault::Trigger;
    const double t = r.unit();
    CoordinatorFault f;
    f.kind = CoordinatorFault::Kind::EndEarly;
    f.trigger = t < 0.5 ? T::Start : t < 0.75 ? T::Stop : T::Drain;
    f.delay = f.trigger == T::Start ? r.ms(0, (spread + 5) * 1000) : r.ms(0, 2500);
    c.faults.push_back(f);
  }
  if (s.held_events > 0 && r.chance(0.6)) {
    // Pressure on the held bounds: a flood of deltas while neither route
    // takes them (the engine away, the coordinator slow), often with a reset.
    Attempt flood;
    flood.invocation = "flood";
    flood.lease = "L-flood";
    flood.dispatch_at = r.ms(0, spread * 1000);
    flood.deltas = static_cast<uint32_t>(std::min<uint64_t>(2 * s.held_events + 500, 12000));
    flood.delta_bytes_min = static_cast<uint32_t>(r.between(300, 1500));
    flood.delta_bytes_max = flood.delta_bytes_min + static_cast<uint32_t>(r.below(1500));
    flood.per_second = r.chance(0.5) ? 0 : r.log_between(2000, 20000);
    s.attempts.push_back(flood);
    if (r.chance(0.5)) e.reachable = false;
    c.rate = {Rate{Duration{}, r.log_between(50, 1000)}};
    if (r.chance(0.6)) {
      c.faults.push_back(CoordinatorFault{CoordinatorFault::Kind::Reset, CoordinatorFault::Trigger::Start,
                                          flood.dispatch_at + r.ms(200, 4000)});
    }
    knobs.push_back("pressure");
  }
  if (cancels && r.chance(0.4)) {
    // A run still working when the stop (or a drain) comes, cancelled while
    // the worker winds down.
    Attempt late;
    late.invocation = "late";
    late.lease = "L-late";
    late.dispatch_at = r.ms(0, spread * 1000);
    late.deltas = static_cast<uint32_t>(r.between(0, 50));
    late.work_after = r.ms(3000, 9000);
    const Duration to_stop = *s.stop_at - late.dispatch_at;
    late.cancel_after = to_stop + r.ms(0, 2000);
    s.attempts.push_back(late);
    if (r.chance(0.5)) {
      c.faults.push_back(CoordinatorFault{CoordinatorFault::Kind::Drain, CoordinatorFault::Trigger::Start,
                                          std::max<Duration>(to_stop + late.dispatch_at - r.ms(0, 2000), Duration{})});
    }
    knobs.push_back("cancel-while-finishing");
  }

  // Pull mode: the worker polls for its jobs and completes each by a call of
  // its own, beside the coordinator stream that carries its run's deltas.
  if (r.chance(0.12)) {
    s.pull = true;
    knobs.push_back("pull");
  }

  // The worker's own machine.
  if (r.chance(0.3)) {
    HostPlan& h = s.host;
    // Within a few milliseconds, mostly at one of the delivery's looks. (An
    // answer handed over as late as a busy machine makes it, 50-600 ms, is
    // the open fault of the engine's answer judged on the worker's own
    // backlog: its cases set HostPlan themselves.)
    h.handover_max = r.ms(1, 5);
    h.handover_min = r.chance(0.5) ? Duration{} : h.handover_max / 2;
    h.between = r.chance(0.8) ? r.unit() : 0;
    knobs.push_back("loaded-worker");
  }
  if (r.chance(0.12)) {
    const int n = static_cast<int>(r.between(1, 3));
    for (int i = 0; i < n; ++i) s.host.pauses.push_back(HostPlan::Pause{r.ms(0, (spread + 4) * 1000), r.ms(100, 4000)});
    knobs.push_back("paused-worker");
  }
  // A coordinator that stalls about as long as the worker waits before it
  // takes it for gone, then goes on: it comes back just before the worker
  // gives up, or while the worker winds that connection down.
  if (r.chance(0.15)) {
    CoordinatorFault f;
    f.kind = CoordinatorFault::Kind::Freeze;
    f.delay = r.ms(0, (spread + 5) * 1000);
    f.length = std::max<Duration>(2 * s.heartbeat + r.ms(-500, 3000), milliseconds(50));
    c.faults.push_back(f);
    knobs.push_back("frozen-coordinator");
  }
  s.swarm = knobs.empty() ? "calm" : fmt::format("{}", fmt::join(knobs, " "));
  return s;
}

}  // namespace kavro::worker::sim
