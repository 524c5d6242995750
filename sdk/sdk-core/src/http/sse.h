// The one server-sent-event splitter. Every SSE peer (the model providers'
// streams, and clients to come) reads its body through it.
//
// It is fed network pieces exactly as they arrive: a character or an event may
// be split anywhere, events may end in "\n\n" or "\r\n\r\n" (mixed within one
// body), and the last event may lack its closing blank line. What a peer
// controls is bounded: an unfinished line or event over kMaxEventBytes fails
// the stream, as do bytes that are not UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// Splits a body into events across arbitrary piece boundaries.
class SseSplitter {
 public:
  // Events completed by this piece. Fails on bytes that are not UTF-8 and on
  // an event that grows past kMaxEventBytes.
  Result<std::vector<RawSseEvent>> ingest(std::string_view piece);
  // At the end of the body: the event left without its closing blank line.
  Result<std::optional<RawSseEvent>> finish();

 private:
  void take_line(std::string_view line, std::vector<RawSseEvent>& out);
  std::string pending_bytes_;  // an incomplete UTF-8 sequence from the last piece
  std::string line_;           // the unfinished line
  RawSseEvent current_;
  bool current_started_ = false;
  std::size_t current_bytes_ = 0;
};

// The splitter for peers that only read data: yields each event's data lines
// joined by "\n"; events without data are skipped.
class SseDecoder {
 public:
  Result<std::vector<std::string>> ingest(std::string_view piece);
  Result<std::optional<std::string>> finish();
  static std::optional<std::string> data_of(const RawSseEvent& e);

 private:
  SseSplitter splitter_;
};

}  // namespace kavro::http
