// The server-sent-event splitter: lines and events cut from network pieces as they arrive, UTF-8 checked across piece
// boundaries.
#include "http/sse.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.h"

namespace kavro::http {

namespace {

RawSseEvent owned_event(const SseEventView& v) {
  RawSseEvent e;
  e.event = std::string(v.event);
  e.has_event = v.has_event;
  e.data.reserve(v.data.size());
  for (std::string_view d : v.data) e.data.emplace_back(d);
  return e;
}

// Buffers larger than this are given back once the event or line that grew
// them is done.
constexpr std::size_t kKeptBufferBytes = std::size_t{1} << 20;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::size_t find_byte(std::string_view text, char c, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const void* hit = std::memchr(text.data() + from, c, text.size() - from);
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// The first CR or LF at or after `from`, or npos. The CR is looked for only
// up to the LF, so a caller going line by line reads each byte about twice.
std::size_t find_line_break(std::string_view text, std::size_t from) {
  const std::size_t nl = find_byte(text, '\n', from);
  const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
  const void* cr = from < end ? std::memchr(text.data() + from, '\r', end - from) : nullptr;
  return cr == nullptr ? nl : static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
}

}  // namespace

std::size_t SseSplitter::after_line_break(std::string_view text, std::size_t at) {
  std::size_t next = at + 1;
  if (text[at] == '\r') {
    if (next < text.size()) {
      if (text[next] == '\n') ++next;
    } else {
      lf_pending_ = true;
    }
  }
  return next;
}

Result<std::vector<RawSseEvent>> SseSplitter::ingest(std::string_view piece) {
  std::vector<RawSseEvent> out;
  auto st = ingest_views(piece, [&](const SseEventView& e) { out.push_back(owned_event(e)); });
  if (!st) return fail(st.error());
  return out;
}

Result<std::optional<RawSseEvent>> SseSplitter::finish() {
  std::optional<RawSseEvent> out;
  auto st = finish_views([&](const SseEventView& e) { out = owned_event(e); });
  if (!st) return fail(st.error());
  return out;
}

Status SseSplitter::split(std::string_view piece, Sink sink, void* ctx) {
  std::string_view bytes = piece;
  const std::size_t carried = pending_bytes_.size();
  if (carried != 0) {
    // A character split between pieces (rare): this piece is read from a
    // joined copy, whose views keep_open_event() copies before returning.
    joined_.assign(pending_bytes_);
    joined_.append(piece);
    bytes = joined_;
  }
  // One pass over the new bytes only (and the at most three carried ones):
  // what came before was checked when it arrived. An unfinished character at
  // the end waits for the rest of its bytes; anything else malformed fails.
  const std::size_t complete = utf8::valid_prefix_len(bytes);
  if (complete != bytes.size() && utf8::complete_prefix_len(bytes) != complete) {
    // The index counts within this piece. A character the previous piece
    // left unfinished and this one does not complete starts before it: 0.
    const std::size_t bad = complete > carried ? complete - carried : 0;
    return fail(SdkError::Other(fmt::format("invalid UTF-8 in SSE stream: invalid utf-8 sequence from index {}", bad)));
  }
  const std::string_view text = bytes.substr(0, complete);
  pending_bytes_.assign(bytes.substr(complete));

  std::size_t pos = 0;
  if (lf_pending_ && !text.empty()) {
    // The last piece ended in a CR that ended a line: an LF opening this
    // piece is the rest of that CRLF.
    lf_pending_ = false;
    if (text.front() == '\n') pos = 1;
  }
  if (skip_ != Skip::Off) pos = skip(text, pos);
  if (at_stream_start_ && !text.empty()) {
    // One byte-order mark may open the stream; it is not part of the first
    // line. A mark split across pieces waits in pending_bytes_ until whole.
    at_stream_start_ = false;
    if (text.starts_with(kByteOrderMark)) pos = kByteOrderMark.size();
  }
  // A line ends at LF, CRLF or a lone CR. The next LF and the next CR are
  // each found once with memchr and kept until the scan passes them, so a
  // body without CRs pays one extra memchr per piece.
  std::size_t nl = find_byte(text, '\n', pos);
  std::size_t cr = find_byte(text, '\r', pos);
  while (pos < text.size()) {
    if (nl < pos) nl = find_byte(text, '\n', pos);
    if (cr < pos) cr = find_byte(text, '\r', pos);
    const std::size_t stop = std::min(nl, cr);
    if (stop == std::string_view::npos) {
      line_.append(text.substr(pos));
      break;
    }
    const std::size_t next = after_line_break(text, stop);
    const std::string_view line = text.substr(pos, stop - pos);
    if (line_.empty()) {
      // The usual event, one data line and its blank line both in this piece,
      // goes out at once: nothing to keep between the two lines.
      if (!current_started_ && line.starts_with("data:") && next < text.size() &&
          (text[next] == '\n' || text[next] == '\r')) {
        const std::string_view value = utf8::trim_fast(line.substr(5), true, false);
        sink(ctx, SseEventView{{}, false, std::span<const std::string_view>(&value, 1)});
        pos = after_line_break(text, next);
        continue;
      }
      take_line(line, false, sink, ctx);
    } else {
      // The one line that spans pieces: joined in line_.
      line_.append(line);
      take_line(line_, true, sink, ctx);
      line_.clear();
      if (line_.capacity() > kKeptBufferBytes) line_.shrink_to_fit();
    }
    pos = next;
  }
  keep_open_event();
  if (skip_ == Skip::Off && line_.size() + current_bytes_ > max_event_bytes_) {
    if (oversized_ != nullptr) {
      start_skipping();
      return {};
    }
    too_large_ = true;
    return fail(SdkError::Other(fmt::format("SSE event exceeds {} bytes", max_event_bytes_)));
  }
  return {};
}

void SseSplitter::reset_event() {
  event_.clear();
  has_event_ = false;
  data_.clear();
  owned_.clear();
  // One large event must not hold its size for the stream's life.
  if (owned_.capacity() > kKeptBufferBytes) owned_.shrink_to_fit();
  current_started_ = false;
  current_bytes_ = 0;
}

void SseSplitter::start_skipping() {
  // Every data line of the open event is owned by now (keep_open_event).
  skip_data_lines_ = 0;
  for (const auto& d : data_) {
    if (skip_data_lines_++ > 0) oversized_->data("\n");
    oversized_->data(std::string_view(owned_.data() + d.off, d.n));
  }
  reset_event();
  skip_ = Skip::LineStart;
  skip_prefix_.clear();
  // The unfinished line holds no line feed: it cannot end the event here.
  const std::string rest = std::exchange(line_, {});
  skip(rest, 0);
}

void SseSplitter::skipped_line_over() {
  // A line shorter than "data:" carries no data.
  if (skip_prefix_.empty()) {
    oversized_->ended();
    skip_ = Skip::Off;
    reset_event();
  }
  skip_prefix_.clear();
}

std::size_t SseSplitter::skip(std::string_view text, std::size_t pos) {
  while (pos < text.size() && skip_ != Skip::Off) {
    switch (skip_) {
      case Skip::LineStart: {
        const char c = text[pos];
        if (c == '\n' || c == '\r') {
          pos = after_line_break(text, pos);
          skipped_line_over();
          break;
        }
        ++pos;
        skip_prefix_ += c;
        if (skip_prefix_.size() < 5) break;
        if (skip_prefix_ == "data:") {
          if (skip_data_lines_++ > 0) oversized_->data("\n");
          skip_ = Skip::DataBlanks;
        } else {
          skip_ = Skip::OtherLine;
        }
        skip_prefix_.clear();
        break;
      }
      case Skip::DataBlanks:
        if (text[pos] == ' ' || text[pos] == '\t') {
          ++pos;
        } else {
          skip_ = Skip::DataValue;
        }
        break;
      case Skip::DataValue:
      case Skip::OtherLine: {
        const std::size_t hit = find_line_break(text, pos);
        const std::size_t stop = std::min(hit, text.size());
        if (skip_ == Skip::DataValue && stop > pos) oversized_->data(text.substr(pos, stop - pos));
        pos = stop;
        if (hit != std::string_view::npos) {
          pos = after_line_break(text, hit);
          skip_ = Skip::LineStart;
        }
        break;
      }
      case Skip::Off:
        break;
    }
  }
  return pos;
}

// The open event's data lines that still point into the piece are copied
// before the piece goes away.
void SseSplitter::keep_open_event() {
  for (auto& d : data_) {
    if (d.owned) continue;
    d.off = owned_.size();
    owned_.append(d.p, d.n);
    d.owned = true;
  }
}

void SseSplitter::take_line(std::string_view line, bool line_is_owned, Sink sink, void* ctx) {
  if (line.empty()) {
    if (current_started_) {
      views_.clear();
      for (const auto& d : data_) views_.emplace_back(d.owned ? owned_.data() + d.off : d.p, d.n);
      sink(ctx, SseEventView{event_, has_event_, views_});
    }
    reset_event();
    return;
  }
  current_started_ = true;
  current_bytes_ += line.size();
  if (line.starts_with("event:")) {
    event_.assign(utf8::trim(line.substr(6)));
    has_event_ = true;
  } else if (line.starts_with("data:")) {
    // Leading Unicode white space only; trailing white space is payload.
    const std::string_view value = utf8::trim_fast(line.substr(5), true, false);
    if (line_is_owned) {
      // line_ is reused for the next line: keep the bytes now.
      data_.push_back({nullptr, value.size(), owned_.size(), true});
      owned_.append(value);
    } else {
      data_.push_back({value.data(), value.size(), 0, false});
    }
  }
}

Status SseSplitter::end(Sink sink, void* ctx) {
  if (!pending_bytes_.empty()) {
    return fail(SdkError::Other("invalid UTF-8 in SSE stream: incomplete utf-8 byte sequence at end of stream"));
  }
  if (skip_ != Skip::Off) {
    // The body ended inside the skipped event: that ends it.
    oversized_->ended();
    skip_ = Skip::Off;
    skip_prefix_.clear();
    reset_event();
    return {};
  }
  if (!line_.empty()) {
    take_line(line_, true, sink, ctx);
    line_.clear();
  }
  take_line("", false, sink, ctx);
  return {};
}

std::optional<std::string> SseDecoder::data_of(const RawSseEvent& e) {
  std::string data;
  for (const auto& d : e.data) {
    if (!data.empty()) data += '\n';
    data += d;
  }
  if (data.empty()) return std::nullopt;
  return data;
}

std::optional<std::string_view> SseDecoder::joined_data(const SseEventView& e) {
  // The usual event has one data line: its view is the data.
  if (e.data.size() == 1) {
    if (e.data[0].empty()) return std::nullopt;
    return e.data[0];
  }
  joined_.clear();
  for (std::string_view d : e.data) {
    if (!joined_.empty()) joined_ += '\n';
    joined_ += d;
  }
  if (joined_.empty()) return std::nullopt;
  return std::string_view(joined_);
}

Result<std::vector<std::string>> SseDecoder::ingest(std::string_view piece) {
  std::vector<std::string> out;
  auto st = ingest_views(piece, [&](std::string_view d) { out.emplace_back(d); });
  if (!st) return fail(st.error());
  return out;
}

Result<std::optional<std::string>> SseDecoder::finish() {
  std::optional<std::string> out;
  auto st = splitter_.finish_views([&](const SseEventView& e) {
    if (auto d = joined_data(e)) out = std::string(*d);
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace kavro::http
