#include "journal/live_budget.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::journal {
namespace {

using namespace std::chrono_literals;

// An engine `latency` away (its answer comes that long after it read a
// window's last event) reading `per_second` events a second, of all its
// streams together (each in turn) or of each stream on its own; one
// answering in batches sends its answers together at its whole seconds,
// which turn `batch_phase` after the delivery's. The delivery
// is played in rounds: the lanes' windows are cut from what waits, as the
// budget allows, and written at once; the next round starts once all are
// answered. A lane whose window took all that waited gathers for 100 ms
// before its half-close (what came meanwhile is in `waiting` already).
struct Engine {
  double per_second = 1e6;
  bool per_stream = false;
  std::vector<rt::Clock::duration> latencies{1ms};  // taken in turn
  std::size_t turn = 0;
  std::optional<rt::Clock::duration> batch_phase;
};

struct Played {
  rt::Clock::duration took{};   // the round
  rt::Clock::duration tail{};   // the longest half-close to answer
  std::size_t sent = 0;         // events answered
};

struct Delivery {
  static constexpr rt::Clock::time_point kStart = rt::Clock::time_point{} + 1h;
  LiveBudget budget{4096, 4 << 20, 4, 1500ms};
  rt::Clock::time_point now = kStart;

  // `waiting`: each lane's run's events ready now.
  Played round(Engine& e, const std::vector<std::size_t>& waiting, std::size_t event_bytes = 100) {
    struct W {
      LiveBudget::Window w;
      double read = 0;  // seconds of reading once written
    };
    std::vector<W> ws;
    std::size_t room = budget.events();
    for (std::size_t want : waiting) {
      const std::size_t n = std::min({want, budget.window_events(), room});
      if (n == 0) continue;
      room -= n;
      const bool cut = n < want || room == 0;
      W x{{.first_at = now, .closed_at = cut ? now : now + 100ms, .events = n, .bytes = n * event_bytes, .cut = cut}};
      ws.push_back(x);
    }
    std::size_t in_flight = 0;
    for (const W& x : ws) in_flight += x.w.events;
    for (W& x : ws) x.w.in_flight = in_flight;
    // Reading: each stream on its own, or all in turn (processor sharing).
    std::vector<double> done(ws.size());
    if (e.per_stream) {
      for (std::size_t i = 0; i < ws.size(); ++i) done[i] = static_cast<double>(ws[i].w.events) / e.per_second;
    } else {
      std::vector<std::size_t> order(ws.size());
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&](auto a, auto b) { return ws[a].w.events < ws[b].w.events; });
      double t = 0;
      std::size_t read = 0;
      for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t n = ws[order[k]].w.events;
        t += static_cast<double>((n - read) * (order.size() - k)) / e.per_second;
        read = n;
        done[order[k]] = t;
      }
    }
    struct A {
      rt::Clock::time_point at;
      std::size_t i;
    };
    std::vector<A> answers;
    for (std::size_t i = 0; i < ws.size(); ++i) {
      const auto read_by = now + std::chrono::duration_cast<rt::Clock::duration>(std::chrono::duration<double>(done[i]));
      const auto lat = e.latencies[e.turn++ % e.latencies.size()];
      auto at = std::max(read_by, ws[i].w.closed_at) + lat;
      if (e.batch_phase) {
        const auto since = at - (kStart + *e.batch_phase);
        at += (1s - since % 1s) % 1s;
      }
      answers.push_back({at, i});
    }
    std::sort(answers.begin(), answers.end(), [](const A& a, const A& b) { return a.at < b.at; });
    Played p;
    for (const A& a : answers) {
      budget.answered(ws[a.i].w, a.at);
      p.tail = std::max(p.tail, a.at - ws[a.i].w.closed_at);
      p.sent += ws[a.i].w.events;
    }
    const auto end = answers.empty() ? now + 100ms : answers.back().at;
    p.took = end - now;
    now = end;
    return p;
  }
};

// A slow reader, whatever the number of runs and however it shares its
// reading among streams, gets windows it reads well within the 1.5 s bound
// (a short one cut by what the others left counts for its events only),
// yet enough to keep it reading.
TEST(LiveBudgetTest, SlowReaderGetsWindowsItReadsWellWithinTheBound) {
  struct Case {
    double per_second;
    bool per_stream;
    std::vector<std::size_t> waiting;
  };
  for (const Case& c : {Case{300, false, {2000, 2000, 2000, 2000}}, Case{300, false, {2000, 3, 2, 4}},
                        Case{300, false, {2000}}, Case{300, true, {2000, 2000, 2000, 2000}},
                        Case{500, true, {3000}}, Case{300, true, {2000, 3, 2, 4}}}) {
    SCOPED_TRACE(testing::Message() << c.per_second << (c.per_stream ? " per stream, " : " in all, ")
                                    << c.waiting.size() << " runs, the second waiting " << c.waiting.back());
    Delivery d;
    Engine e{.per_second = c.per_second, .per_stream = c.per_stream};
    double sent = 0, took = 0;
    for (int r = 0; r < 40; ++r) {
      const Played p = d.round(e, c.waiting);
      EXPECT_LT(p.tail, 1200ms) << "round " << r;
      if (r >= 20) {
        EXPECT_LT(p.tail, 1000ms) << "round " << r;
        sent += static_cast<double>(p.sent);
        took += std::chrono::duration<double>(p.took).count();
      }
    }
    // Reading at a good share of its pace: the windows are not starved (the
    // rounds here wait for their slowest window, the lanes do not).
    const double streams = c.per_stream ? static_cast<double>(std::count_if(c.waiting.begin(), c.waiting.end(),
                                                                             [](auto n) { return n > 100; }))
                                        : 1.0;
    EXPECT_GT(sent / took, 0.4 * c.per_second * streams);
    EXPECT_GE(d.budget.window_events(), 16u);
  }
}

// An engine 1.0-1.2 s away that reads fast keeps up with a run streaming 100
// deltas a second on one lane: its latency is not taken for slow reading, so
// the windows cover the round trip (about 120 deltas) and what waits stays
// bounded.
TEST(LiveBudgetTest, FarEngineGetsWindowsCoveringItsRoundTrip) {
  Delivery d;
  Engine e{.per_second = 20000, .latencies = {1000ms, 1150ms, 1050ms, 1200ms, 1100ms, 1020ms}};
  double waiting = 0;
  double most = 0;
  for (int r = 0; r < 60; ++r) {
    const std::size_t want = static_cast<std::size_t>(waiting) + 1;
    const Played p = d.round(e, {want});
    EXPECT_LT(p.tail, 1500ms);
    waiting = std::max(0.0, waiting - static_cast<double>(p.sent)) + 100 * std::chrono::duration<double>(p.took).count();
    if (r > 10) most = std::max(most, waiting);
  }
  EXPECT_LT(most, 400);
  EXPECT_GE(d.budget.window_events(), 150u);
  EXPECT_GE(d.budget.events(), 150u);
  EXPECT_GE(d.budget.latency(), 1000ms);
}

// Against a fast engine with plenty waiting, the budget grows by rounds until
// it reaches its top (fourfold at most, as the engine reads each window by
// its half-close); windows the producer left short (not cut) are no evidence
// and leave it where it is.
TEST(LiveBudgetTest, GrowsByRoundsAndOnlyWhenCut) {
  {
    Delivery d;
    Engine e{.per_second = 5e6};
    std::size_t before = d.budget.events();
    for (int r = 0; r < 20; ++r) {
      d.round(e, {100000, 100000, 100000, 100000});
      EXPECT_LE(d.budget.events(), 4 * before) << r;
      EXPECT_GE(d.budget.events(), before) << r;
      before = d.budget.events();
    }
    EXPECT_EQ(d.budget.events(), 4u * 4096u);
    EXPECT_EQ(d.budget.window_events(), 4096u);
  }
  {
    Delivery d;
    Engine e{.per_second = 5e6};
    for (int r = 0; r < 20; ++r) d.round(e, {3, 2, 4});
    EXPECT_EQ(d.budget.events(), 256u);
    EXPECT_EQ(d.budget.window_events(), 256u);
  }
}

// An engine that slows from fast to 300 a second is followed at once: after
// the first slow answers a window is one it reads within the target, and
// the budget never goes below its floor however slow the engine gets.
TEST(LiveBudgetTest, ShrinksAtOnceToWhatASlowedEngineReadsAndKeepsItsFloor) {
  Delivery d;
  Engine e{.per_second = 5e6};
  for (int r = 0; r < 10; ++r) d.round(e, {100000});
  ASSERT_EQ(d.budget.window_events(), 4096u);
  e.per_second = 300;
  d.round(e, {100000});
  EXPECT_LE(d.budget.window_events(), 300u);  // 0.75 s of reading
  EXPECT_LE(d.budget.events(), 4096u);
  for (int r = 0; r < 3; ++r) d.round(e, {100000});
  EXPECT_LE(d.budget.events(), 300u);
  e.per_second = 2;
  for (int r = 0; r < 5; ++r) d.round(e, {100000, 100000});
  EXPECT_EQ(d.budget.events(), 16u);
  EXPECT_EQ(d.budget.window_events(), 16u);
  EXPECT_GE(d.budget.bytes(), 32u << 10);
}

// Four lanes' runs streaming 4,000 events a second in all, against engines
// whose answers take a time of their own (a round trip, the wait for a
// batch's turn) and engines that slow below that pace. A time that stays the
// same for windows of half or twice the load is latency: the windows grow to
// cover it, and the backlog left by the first rounds (the windows start
// small) is cleared within seconds, however the first answers' phase fell.
// A time that scales with the load is reading: the windows are cut to what
// the engine reads within the bound, and it is not taken for latency.
TEST(LiveBudgetTest, TellsAFixedTimePerWindowFromSlowReading) {
  struct Case {
    const char* name;
    Engine engine;
    double slows_to = 0;  // events a second from round 4 on (0: never)
  };
  const Case cases[] = {
      {"answering in batches at the delivery's phase", {.per_second = 1e5, .batch_phase = 0ms}},
      {"answering in batches at another phase", {.per_second = 1e5, .batch_phase = 600ms}},
      {"answering in batches just after the first half-closes", {.per_second = 1e5, .batch_phase = 150ms}},
      {"answering in batches 200 ms away", {.per_second = 1e5, .latencies = {200ms}, .batch_phase = 900ms}},
      {"1 s away", {.per_second = 1e5, .latencies = {1000ms, 1100ms, 1050ms}}},
      {"slowing to 1,000 a second", {.per_second = 1e5}, 1000},
      {"slowing to 300 a second", {.per_second = 1e5}, 300},
      {"answering in batches, slowing to 600 a second", {.per_second = 1e5, .batch_phase = 600ms}, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delivery d;
    Engine e = c.engine;
    const bool batches = e.batch_phase.has_value();
    double backlog = 400, most = 0;
    for (int r = 0; r < 20; ++r) {
      if (r == 4 && c.slows_to > 0) e.per_second = c.slows_to;
      const auto lane = static_cast<std::size_t>(backlog / 4) + 1;
      const Played p = d.round(e, {lane, lane, lane, lane});
      backlog = std::max(0.0, backlog - static_cast<double>(p.sent)) +
                4000 * std::chrono::duration<double>(p.took).count();
      most = std::max(most, backlog);
      if (c.slows_to == 0 && r >= 9) {
        EXPECT_LE(backlog, 8000) << "round " << r;
      }
      // The first slow round carries what the fast engine was given; after
      // it every window is read within the bound (a batch's turn beside).
      if (c.slows_to > 0 && r >= 5) {
        EXPECT_LT(p.tail, batches ? 2500ms : 1500ms) << "round " << r;
      }
    }
    if (c.slows_to == 0) {
      EXPECT_LT(most, 24000);
      EXPECT_GE(d.budget.latency(), 800ms);
    } else {
      EXPECT_LE(d.budget.events(), static_cast<std::size_t>(c.slows_to * 1.5));
      if (!batches) {
        EXPECT_LT(d.budget.latency(), 200ms);
      }
    }
  }
}

// One run streaming `produced` events a second on one lane, and an engine
// that reads fast until `slows_at`, then `slow` events a second (each event
// read once written and once the one before it is read). A window takes what
// waits, up to the budget's window (cut), else gathers for 100 ms (left
// short); the next one begins at its answer. Gives each window's half-close
// to answer time.
std::vector<rt::Clock::duration> slowed_mid_stream(double produced, rt::Clock::duration slows_at, double slow,
                                                   rt::Clock::duration lasting) {
  LiveBudget budget{4096, 4 << 20, 4, 1500ms};
  const auto start = rt::Clock::time_point{} + 1h;
  auto secs = [](rt::Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  auto at = [&](double s) {
    return start + std::chrono::duration_cast<rt::Clock::duration>(std::chrono::duration<double>(s));
  };
  const double slow_from = secs(slows_at), slow_until = slow_from + secs(lasting);
  double now = 0, read = 0;  // the engine's last read
  std::size_t next = 0;      // the next event to take (event i is produced at i / produced)
  std::vector<rt::Clock::duration> tails;
  while (now < slow_until + 1) {
    const std::size_t ready = static_cast<std::size_t>(now * produced) + 1;
    const double opened = std::max(now, static_cast<double>(next) / produced);
    std::size_t n = ready > next ? ready - next : 0;
    bool cut = n >= budget.window_events();
    double closed = opened;
    if (cut) {
      n = budget.window_events();
    } else {
      // Gathers for 100 ms, or until the window is full.
      const double full_at = static_cast<double>(next + budget.window_events() - 1) / produced;
      closed = std::min(opened + 0.1, full_at);
      cut = full_at <= opened + 0.1;
      n = static_cast<std::size_t>(closed * produced) + 1 - next;
    }
    for (std::size_t i = next; i < next + n; ++i) {
      const double written = std::max(opened, static_cast<double>(i) / produced);
      const double from = std::max(written, read);
      read = from + ((from >= slow_from && from < slow_until) ? 1 / slow : 1e-5);
    }
    const double answered = std::max(read, closed) + 0.001;
    budget.answered(LiveBudget::Window{.first_at = at(opened), .closed_at = at(closed), .events = n,
                                       .bytes = n * 300, .in_flight = n, .cut = cut},
                    at(answered));
    tails.push_back(at(answered) - at(closed));
    next += n;
    now = answered;
  }
  return tails;
}

// The engine slows below the producer's pace within a window the producer
// left short (read fast at first, so its measure overstates the engine): the
// windows after it are still read well within the 1.5 s bound, wherever in
// the window the engine slowed.
TEST(LiveBudgetTest, EngineSlowingWithinAShortWindowIsFollowedWithinTheBound) {
  for (double produced : {2000.0, 3000.0}) {
    for (int ms = 0; ms < 300; ms += 7) {
      SCOPED_TRACE(testing::Message() << produced << " a second, the engine slows at " << 1000 + ms << " ms");
      const auto tails = slowed_mid_stream(produced, 1000ms + std::chrono::milliseconds(ms), 300, 8s);
      ASSERT_GT(tails.size(), 10u);
      EXPECT_LT(*std::max_element(tails.begin(), tails.end()), 1200ms);
    }
  }
}

}  // namespace
}  // namespace kavro::journal
