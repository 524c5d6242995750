// The one refill loop of the streaming providers: a ChunkSource that reads an
// HTTP body piece by piece and hands each piece to a provider's decoder. Also
// what the decoders share: how event data is read (parse_event), the bound on
// what a stream keeps for its completed chunk (KeptBytes), and what to say of
// a body that may be no event stream at all (StreamBodyStart, body_excerpt).
//
// A Decoder provides
//   std::vector<Result<StreamChunk>> feed(std::string_view piece);  // items of one piece
//   std::vector<Result<StreamChunk>> finish();                      // items at the end of the body
//   bool finished() const;                                          // the stream is over
//   SdkError transport_error(const HttpError& e) const;             // a broken body (optional:
//                                                                   // "error reading streaming chunk: ...")
//   std::vector<Result<StreamChunk>> broken();                      // items of a body that broke (optional:
//                                                                   // none, the transport error stands)
// A decoder whose answer may be whole before the body ends (the end marker
// came, only extras may follow) gives it from broken(), so a cut or a silence
// after the marker costs nothing.
// An error item is the last item of a stream: a decoder that yields one
// reports finished(). When the stream is over the response is dropped at
// once, which releases its transfer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error.h"
#include "http/body.h"
#include "json/json.h"
#include "lm/core/interface.h"
#include "lm/core/telemetry.h"
#include "runtime/runtime.h"
#include "util/utf8.h"

namespace kavro::lm {

// How a stream's event data is read. A writer that slices UTF-16 text into
// events may cut a surrogate pair between two of them: each half, a lone \u
// escape, reads as U+FFFD instead of failing the stream.
inline constexpr json::ReadOptions kEventReadOptions{.lone_surrogates = true};
inline Result<json::Value> parse_event(std::string_view data) { return json::parse(data, kEventReadOptions); }

// Whether the data of a body's last event, whose closing blank line never
// came, reads whole ("[DONE]" or one JSON value): the service still meant
// such an event, while data cut short is where the body broke.
inline bool last_event_reads_whole(std::string_view data) {
  const std::string_view trimmed = utf8::trim(data);
  return trimmed == "[DONE]" || parse_event(trimmed).has_value();
}

// The most a stream keeps for its completed chunk (the answer's text and its
// tool calls' arguments): as much as a whole answer body may hold, so a
// service that never ends its answer cannot grow the process without bound.
inline constexpr std::size_t kMaxKeptBytes = http::HttpResponse::kMaxBodyBytes;

// What a stream has kept so far, against its limit.
class KeptBytes {
 public:
  explicit KeptBytes(std::size_t limit = kMaxKeptBytes) : limit_(limit) {}
  // Counts `n` more bytes; false once they pass the limit.
  bool add(std::size_t n) {
    kept_ += n;
    return kept_ <= limit_;
  }
  // The error that ends a stream past the limit.
  SdkError error() const {
    return SdkError::Other(fmt::format(
        "streamed answer exceeds {} bytes, the most a model answer may hold (its text and tool-call arguments)",
        limit_));
  }

 private:
  std::size_t kept_ = 0;
  std::size_t limit_;
};

// The first `max` bytes of a body, cut to whole characters, line breaks and
// tabs as blanks, trimmed: what came, fit for one line of an error text.
inline std::string body_excerpt(std::string_view body, std::size_t max = 160) {
  std::string_view kept = body.substr(0, max);
  std::string out(kept.substr(0, utf8::complete_prefix_len(kept)));
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  return std::string(utf8::trim(out));
}

// A body's start as an error text may show it. With content capture off
// (KAVRO_LLM_CAPTURE_CONTENT) the text may hold a completion, and error texts
// reach span statuses, logs and exceptions: only its kind and size are told.
inline std::string answer_excerpt(std::string_view body, std::size_t max = 160) {
  if (should_capture_content()) return body_excerpt(body, max);
  const std::string_view start = utf8::trim(utf8::skip_bom(body));
  std::string_view kind = "text";
  if (start.empty()) {
    kind = "blank text";
  } else if (start.front() == '{') {
    kind = "a JSON object";
  } else if (start.front() == '[') {
    kind = "a JSON array";
  } else if (start.front() == '<') {
    kind = "markup";
  }
  return fmt::format("<{} of {} bytes, not shown: KAVRO_LLM_CAPTURE_CONTENT is off>", kind, body.size());
}

// "content-type X", or "no content-type" when the answer named none.
inline std::string content_type_phrase(std::string_view content_type) {
  return content_type.empty() ? std::string("no content-type") : fmt::format("content-type {}", content_type);
}

// The start of a 2xx body answered to a stream request, kept until its first
// event. A service that fails before it streams may still answer with a
// success status and one document instead of events: a JSON error
// ({"error": {...}}) or an HTML page. A body that begins with "{" is kept
// whole, up to kMaxDocumentBytes, so the error it holds can be read; any other
// only its first kHeadBytes, to name what came. Once an event has arrived
// nothing is kept, and a stream pays one flag test per piece.
class StreamBodyStart {
 public:
  static constexpr std::size_t kHeadBytes = 160;
  static constexpr std::size_t kMaxDocumentBytes = std::size_t{1} << 20;

  // Each piece of the body, before it is decoded.
  void record(std::string_view piece) {
    if (seen_) return;
    const std::size_t limit = document() ? kMaxDocumentBytes : kHeadBytes;
    if (text_.size() < limit) text_.append(piece.substr(0, limit - text_.size()));
    if (text_.size() > kHeadBytes && !document()) text_.resize(kHeadBytes);
  }
  // An event arrived: the body is an event stream.
  void saw_event() {
    if (seen_) return;
    seen_ = true;
    std::string().swap(text_);
  }
  bool saw_event_yet() const { return seen_; }

  // A body that held no event and reads whole as one JSON object with an
  // "error" member: that object. Nothing otherwise.
  std::optional<json::Value> error_document() const {
    if (seen_) return std::nullopt;
    auto v = json::parse(text());
    if (!v || !v->is_object() || json::find_present(*v, "error") == nullptr) return std::nullopt;
    return std::move(*v);
  }
  // The body's text as kept (the whole of an error document).
  std::string_view text() const { return utf8::trim(utf8::skip_bom(text_)); }

  // Whether the body's first line reads as server-sent events: a comment or
  // one of the four fields. Anything else (an HTML page, a JSON document) is a
  // body the service did not mean as a stream.
  bool starts_like_events() const {
    std::string_view rest = text_;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() == ':') return true;
    std::string_view line = rest.substr(0, rest.find_first_of("\r\n"));
    std::string_view field = line.substr(0, line.find(':'));
    return field == "data" || field == "event" || field == "id" || field == "retry";
  }

  // The body's start as answer_excerpt gives it.
  std::string head() const { return answer_excerpt(text_); }

  // The failure of a body that ended without one event and that does not
  // read as events at all (a proxy's page, the whole JSON answer of a
  // server that ignored "stream": true): what came, and its content type.
  std::optional<SdkError> not_a_stream(std::string_view label, std::string_view content_type) const {
    if (seen_ || starts_like_events()) return std::nullopt;
    return SdkError::Other(fmt::format("failed to parse {} stream event: the answer is not an event stream ({}): {}",
                                       label, content_type_phrase(content_type), head()));
  }

 private:
  // Still possibly one JSON document: no character but blanks before a "{".
  bool document() const {
    for (char c : utf8::skip_bom(text_)) {
      if (c == '{') return true;
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
  }

  std::string text_;
  bool seen_ = false;
};

template <class Decoder>
class BodyChunkSource final : public ChunkSource {
 public:
  BodyChunkSource(http::HttpResponse response, Decoder decoder)
      : response_(std::move(response)), decoder_(std::move(decoder)) {}

  rt::Task<std::optional<Result<StreamChunk>>> next() override {
    while (pos_ >= queue_.size()) {
      if (done_) co_return std::nullopt;
      queue_.clear();
      pos_ = 0;
      auto piece = co_await response_.next_piece();
      if (!piece) {
        if constexpr (requires { decoder_.broken(); }) queue_ = decoder_.broken();
        if (queue_.empty()) queue_.push_back(fail(transport_error(piece.error())));
        end();
      } else if (!*piece) {
        queue_ = decoder_.finish();
        end();
      } else {
        queue_ = decoder_.feed(**piece);
        if (decoder_.finished()) end();
      }
    }
    co_return std::move(queue_[pos_++]);
  }

 private:
  SdkError transport_error(const http::HttpError& e) const {
    if constexpr (requires { decoder_.transport_error(e); }) {
      return decoder_.transport_error(e);
    } else {
      return SdkError::Other("error reading streaming chunk: " + e.text);
    }
  }
  void end() {
    done_ = true;
    response_ = http::HttpResponse();
  }

  http::HttpResponse response_;
  Decoder decoder_;
  std::vector<Result<StreamChunk>> queue_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace kavro::lm
