// The one server-sent-event splitter. Every SSE peer (the model providers'
// streams, and clients to come) reads its body through it.
//
// It is fed network pieces exactly as they arrive: a character or an event may
// be split anywhere, lines may end in LF, CRLF or a lone CR (mixed within one
// body, a CRLF split between pieces still one line end), and the last event
// may lack its closing blank line. What a peer
// controls is bounded: an unfinished line or event over the splitter's limit
// (kMaxEventBytes unless given) fails the stream, as do bytes that are not
// UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.h"

namespace kavro::http {

inline constexpr std::size_t kMaxEventBytes = 16u << 20;

// One server-sent event as split from the body: its "event:" name (the last
// one, trimmed) and its "data:" values (leading white space removed).
struct RawSseEvent {
  std::string event;
  bool has_event = false;
  std::vector<std::string> data;
};

// One server-sent event as views: valid only during the call that hands it out.
struct SseEventView {
  std::string_view event;
  bool has_event = false;
  std::span<const std::string_view> data;
};

// Where an event that grows past the splitter's limit goes when its reader
// would rather skip it than give up the stream.
class OversizedEvents {
 public:
  virtual ~OversizedEvents() = default;
  // The event's data (its data values joined with "\n", leading blanks of
  // each value dropped), piece by piece as it streams by: none of it is kept.
  virtual void data(std::string_view piece) = 0;
  // The event ended (its blank line, or the end of the body).
  virtual void ended() = 0;
};

// Splits a body into events across arbitrary piece boundaries.
//
// Lines are found with memchr over each received piece and handed out as views
// into it; only what spans two pieces is copied (the unfinished line, and the
// data lines of an event that the piece leaves open). Each piece's bytes are
// checked as UTF-8 once. Buffers are kept from event to event.
class SseSplitter {
 public:
  explicit SseSplitter(std::size_t max_event_bytes = kMaxEventBytes) : max_event_bytes_(max_event_bytes) {}
  // True once an event grew past the limit (the failure ingest reported).
  bool too_large() const { return too_large_; }
  // From now on an event past the limit goes to `sink` as it arrives instead
  // of failing the stream, and the events after it are split as usual;
  // memory stays bounded by the limit. `sink` outlives the splitter's use.
  void skip_oversized(OversizedEvents* sink) { oversized_ = sink; }
  // Events completed by this piece. Fails on bytes that are not UTF-8 and on
  // an event that grows past kMaxEventBytes.
  Result<std::vector<RawSseEvent>> ingest(std::string_view piece);
  // The same events as views, each passed to on_event(const SseEventView&)
  // before the next is split; nothing is copied for events inside the piece.
  template <class F>
  Status ingest_views(std::string_view piece, F&& on_event) {
    return split(piece, &call_sink<F>, &on_event);
  }
  // At the end of the body: the event left without its closing blank line.
  Result<std::optional<RawSseEvent>> finish();
  template <class F>
  Status finish_views(F&& on_event) {
    return end(&call_sink<F>, &on_event);
  }

 private:
  using Sink = void (*)(void* ctx, const SseEventView& event);
  template <class F>
  static void call_sink(void* ctx, const SseEventView& event) {
    (*static_cast<std::remove_reference_t<F>*>(ctx))(event);
  }
  // A data line of the open event: a view into the current piece, or (once
  // the piece is gone) bytes at `off` in owned_.
  struct DataLine {
    const char* p;
    std::size_t n;
    std::size_t off;
    bool owned;
  };

  Status split(std::string_view piece, Sink sink, void* ctx);
  Status end(Sink sink, void* ctx);
  void take_line(std::string_view line, bool line_is_owned, Sink sink, void* ctx);
  void keep_open_event();
  void reset_event();
  // Skipping an oversized event: its data so far goes to oversized_, then
  // `text` from `pos` is read up to the event's end; returns where it ended
  // (text.size() when it goes on).
  void start_skipping();
  std::size_t skip(std::string_view text, std::size_t pos);
  void skipped_line_over();
  // Where the line break at `at` (a CR or an LF) ends. A CR that ends the
  // text leaves lf_pending_ set: the LF of its CRLF may open the next piece.
  std::size_t after_line_break(std::string_view text, std::size_t at);

  std::string pending_bytes_;  // an incomplete UTF-8 sequence from the last piece
  std::string joined_;         // pending_bytes_ and the piece, when a character spans them
  std::string line_;           // the unfinished line (bytes of earlier pieces)
  std::string event_;
  bool has_event_ = false;
  std::vector<DataLine> data_;
  std::string owned_;  // bytes of data lines that outlived their piece
  std::vector<std::string_view> views_;
  bool lf_pending_ = false;      // the last piece ended in a CR that ended a line
  bool at_stream_start_ = true;  // nothing of the stream seen yet (a leading BOM is skipped)
  bool current_started_ = false;
  std::size_t current_bytes_ = 0;
  std::size_t max_event_bytes_;
  bool too_large_ = false;

  // Where a line of the skipped event stands: Off when nothing is skipped.
  enum class Skip : uint8_t { Off, LineStart, DataBlanks, DataValue, OtherLine };
  OversizedEvents* oversized_ = nullptr;
  Skip skip_ = Skip::Off;
  std::string skip_prefix_;  // a line's first bytes, until they tell "data:" or not
  std::size_t skip_data_lines_ = 0;
};

// The Chat Completions event splitter: yields the data text of each event.
class SseDecoder {
 public:
  Result<std::vector<std::string>> ingest(std::string_view piece);
  Result<std::optional<std::string>> finish();
  static std::optional<std::string> data_of(const RawSseEvent& e);
  // The data text of each event completed by `piece`, as a view valid during
  // the call: on_data(std::string_view). Events without data are skipped.
  template <class F>
  Status ingest_views(std::string_view piece, F&& on_data) {
    return splitter_.ingest_views(piece, [&](const SseEventView& e) {
      // The usual event has one data line: its view is the data.
      if (e.data.size() == 1) {
        if (!e.data[0].empty()) on_data(e.data[0]);
      } else if (auto d = joined_data(e)) {
        on_data(*d);
      }
    });
  }

 private:
  std::optional<std::string_view> joined_data(const SseEventView& e);
  SseSplitter splitter_;
  std::string joined_;
};

}  // namespace kavro::http
