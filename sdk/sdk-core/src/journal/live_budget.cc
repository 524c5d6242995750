#include "journal/live_budget.h"

#include <algorithm>
#include <cmath>

namespace kavro::journal {

namespace {
// What the windows in flight may carry together, and one window, at first
// and at least.
constexpr std::size_t kStartEvents = 256;
constexpr std::size_t kStartBytes = 256 << 10;
constexpr std::size_t kFloorEvents = 16;
constexpr std::size_t kFloorBytes = 32 << 10;
// Older answers weigh e times less every this long: the rate follows an
// engine that slows within a window or two.
constexpr double kMemorySeconds = 0.5;
// A window whose answer came this much later than the latency after its
// half-close (or a quarter of the reading target or of the latency, if more:
// a far engine's round trip varies, and one answering in batches spreads its
// answers by their phase) was still being read then: it was read at the
// engine's pace, not the producer's.
constexpr std::chrono::milliseconds kStillReading{50};
// A window the producer left short whose answer came this much later than
// the latency after its half-close was not read as fast as it was written.
constexpr std::chrono::milliseconds kLagging{20};
// The last answers' loads tell the latency from the reading time per event
// once they differ by this share of their mean.
constexpr double kSizesApart = 0.25;
// This little in flight (in events and in bytes: a few large events may
// still cross a slow link for long) is read at once by any engine worth the
// name: the time to the answer of a window half-closed then is the latency.
constexpr std::size_t kLittleInFlight = 32;
constexpr std::size_t kLittleBytes = 32 << 10;
// An engine this far away is far: its rounds are long and few.
constexpr std::chrono::milliseconds kFarLatency{200};
// The latency taken into account is at most this share of the bound, so
// some reading time is always allowed.
constexpr double kMostLatency = 0.75;

double seconds(rt::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t clamped(double v, std::size_t lo, std::size_t hi) {
  if (!(v >= static_cast<double>(lo))) return lo;  // NaN too
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<std::size_t>(v);
}
}  // namespace

LiveBudget::LiveBudget(std::size_t window_events, std::size_t window_bytes, std::size_t depth,
                       std::chrono::milliseconds ack_bound)
    : max_window_events_(std::max<std::size_t>(window_events, 1)),
      max_window_bytes_(std::max<std::size_t>(window_bytes, 1)),
      max_events_(max_window_events_ * std::max<std::size_t>(depth, 1)),
      max_bytes_(max_window_bytes_ * std::max<std::size_t>(depth, 1)),
      events_(std::min(kStartEvents, max_events_)),
      bytes_(std::min(kStartBytes, max_bytes_)),
      window_events_(std::min(kStartEvents, max_window_events_)),
      window_bytes_(std::min(kStartBytes, max_window_bytes_)),
      floor_events_(std::min(kFloorEvents, window_events_)),
      floor_bytes_(std::min(kFloorBytes, window_bytes_)),
      bound_(ack_bound) {}

rt::Clock::duration LiveBudget::latency() const { return latency_; }

rt::Clock::duration LiveBudget::reading_target() const {
  const auto most = std::chrono::duration_cast<rt::Clock::duration>(bound_ * kMostLatency);
  return (bound_ - std::min(latency(), most)) / 2;
}

void LiveBudget::learn_latency() {
  // The last `n` tails, in any order: what is learnt from them does not
  // depend on it.
  const std::size_t n = tails_kept_;
  auto tail = [&](std::size_t i) -> const Tail& { return tails_[(tails_seen_ - 1 - i) % tails_.size()]; };
  double least = 0, sum_n = 0, sum_t = 0, small = 0, large = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = seconds(tail(i).took), e = static_cast<double>(tail(i).in_flight);
    least = i == 0 ? t : std::min(least, t);
    small = i == 0 ? e : std::min(small, e);
    large = i == 0 ? e : std::max(large, e);
    sum_n += e;
    sum_t += t;
  }
  const double mean_n = sum_n / static_cast<double>(n), mean_t = sum_t / static_cast<double>(n);
  double found = seconds(latency_);
  bool small_seen = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!tail(i).little) continue;
    const double t = seconds(tail(i).took);
    found = small_seen ? std::min(found, t) : t;
    small_seen = true;
  }
  if (n >= 2 && large - small >= kSizesApart * mean_n) {
    double cov = 0, var = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double dn = static_cast<double>(tail(i).in_flight) - mean_n;
      cov += dn * (seconds(tail(i).took) - mean_t);
      var += dn * dn;
    }
    const double line = mean_t - std::max(0.0, cov / var) * mean_n;
    found = small_seen ? std::min(found, line) : line;
  }
  latency_ = std::chrono::duration_cast<rt::Clock::duration>(
      std::chrono::duration<double>(std::clamp(found, 0.0, least)));
}

void LiveBudget::Measure::add(const Window& w, rt::Clock::time_point start, rt::Clock::time_point end,
                              rt::Clock::time_point now) {
  if (decayed_at != rt::Clock::time_point{}) {
    const double k = std::exp(-seconds(now - decayed_at) / kMemorySeconds);
    events *= k;
    bytes *= k;
    busy *= k;
    reading *= k;
  }
  decayed_at = now;
  reading += seconds(end - start);
  if (const rt::Clock::time_point from = std::max(start, busy_until); end > from) busy += seconds(end - from);
  busy_until = std::max(busy_until, end);
  this->events += static_cast<double>(w.events);
  this->bytes += static_cast<double>(w.bytes);
}

void LiveBudget::answered(const Window& w, rt::Clock::time_point now) {
  const rt::Clock::duration tail = std::max<rt::Clock::duration>(now - w.closed_at, {});
  const std::size_t load = std::max(w.in_flight, w.events);
  tails_[tails_seen_++ % tails_.size()] =
      Tail{load, w.events, load <= kLittleInFlight && std::max(w.in_flight_bytes, w.bytes) <= kLittleBytes, w.cut, tail};
  tails_kept_ = std::min(tails_kept_ + 1, tails_.size());
  if (doubt_.on && w.first_at >= doubt_.halved_at) {
    // The first answer of a window begun after the halving settles the
    // doubt: the tails before the one that grew were of another phase of the
    // engine and are forgotten, and the line through the tails since tells
    // the latency (the same time at half the load is latency, half the time
    // is reading).
    doubt_.on = false;
    tails_kept_ = std::min(tails_seen_ - doubt_.from, tails_.size());
  }
  // Answers of windows begun before the halving, the doubt still open: they
  // were sent as large as the one that grew and say nothing more.
  const bool before_halving = doubt_.on;
  learn_latency();
  const rt::Clock::duration latency = latency_;
  const double target = seconds(reading_target());
  const rt::Clock::duration behind = tail - latency;
  const rt::Clock::duration still = std::max<rt::Clock::duration>(
      {kStillReading, std::chrono::duration_cast<rt::Clock::duration>(std::chrono::duration<double>(target / 4)),
       latency / 4});
  const bool still_reading = behind > still;
  // A cut window whose time grew by more than the slack of a window still
  // being read, and by more than its load grew, against an earlier cut
  // window's: an engine that has slowed, or one whose latency was not what
  // the first answers showed (an engine answering in batches at another
  // phase than the worker's, whose first answers came early). Only the next
  // windows' time tells which, so they carry half of this one rather than
  // what the measure says: answered within the bound, half of it is read
  // within the bound even if its time scales with its size. Once, until the
  // budget is back where the doubt found it.
  bool outgrown = false;
  if (still_reading && w.cut && !before_halving && !doubt_.spent && tail <= bound_) {
    for (std::size_t i = 1; i < tails_kept_ && !outgrown; ++i) {
      const Tail& t = tails_[(tails_seen_ - 1 - i) % tails_.size()];
      const double grew = seconds(tail) / std::max(seconds(t.took), 1e-6);
      outgrown = t.cut && tail - t.took > still && grew * static_cast<double>(t.in_flight) > static_cast<double>(load) &&
                 grew * static_cast<double>(t.events) > static_cast<double>(w.events);
    }
  }

  // The window was read from its first write until the latency before its
  // answer.
  const rt::Clock::time_point start = w.first_at;
  const rt::Clock::time_point end = std::max(start + std::chrono::milliseconds(1), now - latency);
  all_.add(w, start, end, now);
  if (still_reading) slow_.add(w, start, end, now);
  auto wants = [&](const Measure& m) {
    return std::pair<Size, Size>{
        {clamped(m.events / m.busy * target, floor_events_, max_events_),
         clamped(m.bytes / m.busy * target, floor_bytes_, max_bytes_)},
        {clamped(m.events / m.reading * target, floor_events_, max_window_events_),
         clamped(m.bytes / m.reading * target, floor_bytes_, max_window_bytes_)}};
  };
  auto [want, want_window] = wants(all_);
  if (outgrown) {
    if (!cut_.on) cut_ = Cut{true, {events_, bytes_}, {window_events_, window_bytes_}, tail};
    cut_.tail = std::max(cut_.tail, tail);
    doubt_ = Doubt{true, true, now, tails_seen_ - 1, {events_, bytes_}};
    events_ = std::max(floor_events_, std::min(events_, load) / 2);
    bytes_ = std::max(floor_bytes_, std::min(bytes_, std::max(w.in_flight_bytes, w.bytes)) / 2);
    window_events_ = std::max(floor_events_, window_events_ / 2);
    window_bytes_ = std::max(floor_bytes_, window_bytes_ / 2);
  } else if (still_reading && !before_halving) {
    // Read at the engine's pace: what it reads is measured by such windows
    // alone (those the producer left short say only that it kept up), and
    // the budget is cut to it at once. One window grows by that measure too;
    // the shared room keeps that of every answer, which a per-stream
    // engine's lanes need.
    if (!cut_.on) cut_ = Cut{true, {events_, bytes_}, {window_events_, window_bytes_}, tail};
    cut_.tail = std::max(cut_.tail, tail);
    auto [cut, cut_window] = wants(slow_);
    events_ = std::min(events_, cut.events);
    bytes_ = std::min(bytes_, cut.bytes);
    window_events_ = std::min(window_events_, cut_window.events);
    window_bytes_ = std::min(window_bytes_, cut_window.bytes);
    want_window = cut_window;
  }
  const bool lagging = !w.cut && !before_halving && behind > kLagging;
  if (lagging && kept_up_) {
    // The producer left it short, yet the engine, which kept up so far, had
    // not read it all by the half-close: the engine has just become the
    // slower side, likely within this window, whose measure then still
    // holds some of its faster reading (or, with a short tail, none of its
    // slower). The next window carries at most half of this one, until one
    // the engine reads throughout measures it.
    window_events_ = std::min(window_events_, std::max(floor_events_, w.events / 2));
    window_bytes_ = std::min(window_bytes_, std::max(floor_bytes_, w.bytes / 2));
  }
  if (cut_.on && !still_reading && !lagging) {
    // The cuts were made before the latency was known: where it now explains
    // the tails that made them, the engine was far rather than slow, and the
    // sizes it had come back.
    if (cut_.tail - latency <= still) {
      events_ = std::max(events_, cut_.all.events);
      bytes_ = std::max(bytes_, cut_.all.bytes);
      window_events_ = std::max(window_events_, cut_.window.events);
      window_bytes_ = std::max(window_bytes_, cut_.window.bytes);
    }
    cut_.on = false;
    doubt_.on = false;
  }
  kept_up_ = !still_reading && !lagging;
  if (w.first_at >= round_start_) {
    round_start_ = now;
    round_base_ = {events_, bytes_};
    round_window_base_ = {window_events_, window_bytes_};
  }
  // The halving, and what was sent before it, grow nothing.
  const bool grows = w.cut && !outgrown && !before_halving;
  if (grows && seconds(behind) <= target) {
    // Read in time and cut: a little more than the measure shows may be
    // tried (another lane's share). An engine that reads each stream on its
    // own reads more with more lanes, which only trying shows; one that
    // reads them all at one rate takes a quarter of a window longer, within
    // the bound, and the measure takes it back.
    want.events = std::max(want.events, std::min(max_events_, events_ + window_events_ / 4));
    want.bytes = std::max(want.bytes, std::min(max_bytes_, bytes_ + window_bytes_ / 4));
  }
  if (grows) {
    // A far engine's rounds are its round trip: where that is most of a
    // window's time and the engine had read all of it by the half-close
    // (within the round trip's spread), it may grow fourfold in a round; any
    // other twofold (a window read at once may only have filled buffers on
    // the way).
    const std::size_t k = latency >= kFarLatency && behind <= latency / 4 && 2 * latency >= tail ? 4 : 2;
    events_ = std::max(events_, std::min(want.events, k * round_base_.events));
    bytes_ = std::max(bytes_, std::min(want.bytes, k * round_base_.bytes));
    window_events_ = std::max(window_events_, std::min(want_window.events, k * round_window_base_.events));
    window_bytes_ = std::max(window_bytes_, std::min(want_window.bytes, k * round_window_base_.bytes));
  }
  // One window never carries more than all of them together.
  window_events_ = std::min(window_events_, std::max(events_, floor_events_));
  window_bytes_ = std::min(window_bytes_, std::max(bytes_, floor_bytes_));
  // Another doubt may halve the windows once the budget is back where the
  // last one found it.
  if (doubt_.spent && !doubt_.on && events_ >= doubt_.before.events && bytes_ >= doubt_.before.bytes) {
    doubt_.spent = false;
  }
}

}  // namespace kavro::journal
