// LiveBudget: what the EventStream windows in flight may carry, together
// and one window, learnt from how fast the execution engine reads them.
//
// Each answer tells how long its window took: from its first event written
// to the answer. That time is the engine's reading plus a fixed latency (its
// round trip, its own delay before answering). The latency is what is left of
// the time from a half-close to its answer once the part that grows with the
// engine's load is taken away; the load is what was in flight at the
// half-close, every lane's windows together (the engine reads them all). Of
// the last answers: the least time of a window half-closed with little in
// flight (32 events and 32 KiB or fewer, read at once by any engine worth
// the name), or where less, where the line through their (load, time) points meets no
// load, once their loads differ enough to tell it from the slope; else what
// was found before (none at first: all of it is taken for reading). Never
// more than the least time seen. The rest of a window's time is reading.
//
// The engine reads every lane's stream, so its rate is measured across all
// lanes together: the events answered over the time at least one window was
// being read (the union of the windows' reading times), the older answers
// counting less as time goes on. One window may carry what one stream was
// seen to read (the events over the windows' own reading times, summed): an
// engine that reads each stream at a set rate gives each window its own, one
// that reads all streams at one rate gives each lane its share.
//
// The budget is what the engine reads within the reading time it is allowed:
// half of what the answer bound leaves beside the latency. So a far engine
// gets windows that cover its round trip (its latency is not taken for slow
// reading) and a slow one gets windows it reads well within the bound,
// however many lanes there are. A window was still being read after its
// half-close when its answer came later than the latency by more than a
// quarter of the reading time allowed or of the latency (a far engine's
// round trip varies, and one answering in batches spreads its answers by
// their phase). The budget shrinks at once when a window the
// engine was still reading after its half-close shows it reads less (such
// windows alone are the measure then: those the producer left short only show
// the engine kept up). A window the producer left short whose answer still
// came late (the engine had not read it all by the half-close), after answers
// that kept up, shows the engine has just become the slower side, likely
// within that window, whose measure then overstates it: the next window
// carries at most half of it. A cut window whose time grew more than its
// load did, against an earlier cut window's, and within the bound, may be an
// engine that slowed or one whose latency the first answers understated (one
// answering in batches at another phase): the next windows carry half of it,
// once, and their time settles it. The tails before the one that grew are
// forgotten: windows of half the load taking as long make that time the
// latency, windows taking half as long show reading, which is cut by the
// measure from then on. Cuts made before the latency was known are
// taken back once the latency learnt explains the times that made them (the
// engine was far, not slow). It grows at most twofold per round (until a
// window begun after the round's start is answered; fourfold for a far
// engine, 200 ms or more away, that had read the window by its half-close
// and whose round trip is most of the window's time), and only when a window
// was cut by what the budget allowed and the measure shows the engine reads
// more: a window the producer left short, or one the shared room cut to a few
// events, says nothing of what the engine could take beyond its own rate
// (beyond the measure, a window read in time may add a quarter of a window:
// whether another stream is read beside shows only by trying); one window
// grows by what the windows read at the engine's pace show, once the answered
// one was such a window. It never goes below a floor (16 events, 32 KiB). One
// delivery owns it (not thread-safe).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "runtime/runtime.h"

namespace kavro::journal {

class LiveBudget {
 public:
  // One answered window.
  struct Window {
    rt::Clock::time_point first_at;   // its first event written
    rt::Clock::time_point closed_at;  // half-closed
    std::size_t events = 0;           // the engine received (the answer's count)
    std::size_t bytes = 0;            // their size on the stream
    std::size_t in_flight = 0;        // events of every window unanswered at its half-close, its own included
    std::size_t in_flight_bytes = 0;  // and their size
    bool cut = false;                 // cut by a bound (the budget's, a window's, a full queue), not left short
  };

  // `window_events`, `window_bytes`: the most one window carries; `depth`:
  // windows in flight at most; `ack_bound`: the longest wait for an answer.
  LiveBudget(std::size_t window_events, std::size_t window_bytes, std::size_t depth,
             std::chrono::milliseconds ack_bound);

  // What the windows in flight may carry together.
  std::size_t events() const { return events_; }
  std::size_t bytes() const { return bytes_; }
  // What one window may carry.
  std::size_t window_events() const { return window_events_; }
  std::size_t window_bytes() const { return window_bytes_; }

  // The window `w` was answered at `now`.
  void answered(const Window& w, rt::Clock::time_point now);

  // What it has learnt: the engine's latency, and how long a window's events
  // may take to be read.
  rt::Clock::duration latency() const;
  rt::Clock::duration reading_target() const;

 private:
  void learn_latency();
  struct Size {
    std::size_t events, bytes;
  };
  std::size_t max_window_events_, max_window_bytes_;
  std::size_t max_events_, max_bytes_;
  std::size_t events_, bytes_;
  std::size_t window_events_, window_bytes_;
  std::size_t floor_events_, floor_bytes_;
  rt::Clock::duration bound_;
  // The last answers' windows: what was in flight at their half-closes,
  // and their half-close to answer times.
  struct Tail {
    std::size_t in_flight;
    std::size_t events;  // its own
    bool little;         // little enough in flight to be read at once
    bool cut;            // cut by a bound: read only after its half-close
    rt::Clock::duration took;
  };
  std::array<Tail, 16> tails_{};
  std::size_t tails_seen_ = 0;
  std::size_t tails_kept_ = 0;  // the last ones learnt from
  rt::Clock::duration latency_{};
  // Events and bytes answered, the union of the windows' reading times and
  // their sum (seconds), each weighing less as time goes on.
  struct Measure {
    double events = 0, bytes = 0, busy = 0, reading = 0;
    rt::Clock::time_point decayed_at{}, busy_until{};
    void add(const Window& w, rt::Clock::time_point start, rt::Clock::time_point end, rt::Clock::time_point now);
  };
  Measure all_;   // every answer
  Measure slow_;  // the answers of windows the engine was still reading after their half-close
  // The round: it starts at an answer and ends at the answer of a window
  // begun after it; growth within it is bounded by its start's values.
  rt::Clock::time_point round_start_{};
  Size round_base_{}, round_window_base_{};
  // The last answer showed the engine reading as fast as its window was
  // written.
  bool kept_up_ = true;
  // The sizes before a run of cuts, and the longest tail that made them.
  struct Cut {
    bool on = false;
    Size all{}, window{};
    rt::Clock::duration tail{};
  };
  Cut cut_{};
  // A cut window's time grew beyond its load's: the next windows were halved
  // at `halved_at`; `from` counts the tails before the one that grew. Spent
  // until the budget is back to what it was before (`before`).
  struct Doubt {
    bool on = false, spent = false;
    rt::Clock::time_point halved_at{};
    std::size_t from = 0;
    Size before{};
  };
  Doubt doubt_{};
};

}  // namespace kavro::journal
