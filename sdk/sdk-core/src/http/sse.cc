#include "http/sse.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace kavro::http {

Result<std::vector<RawSseEvent>> SseSplitter::ingest(std::string_view piece) {
  std::string joined;
  std::string_view bytes = piece;
  if (!pending_bytes_.empty()) {
    joined = pending_bytes_ + std::string(piece);
    pending_bytes_.clear();
    bytes = joined;
  }
  // A character split between pieces waits for the rest of its bytes.
  const std::size_t complete = utf8::complete_prefix_len(bytes);
  std::string_view text = bytes.substr(0, complete);
  std::string_view rest = bytes.substr(complete);
  if (!utf8::is_valid(text) || rest.size() > 3) {
    std::size_t bad = 0;
    while (bad < text.size() && utf8::is_valid(text.substr(0, bad + 1))) ++bad;
    return fail(SdkError::Other(fmt::format("invalid UTF-8 in SSE stream: invalid utf-8 sequence from index {}", bad)));
  }
  pending_bytes_.assign(rest);
  std::vector<RawSseEvent> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      line_.append(text.substr(pos));
      pos = text.size();
      break;
    }
    line_.append(text.substr(pos, nl - pos));
    pos = nl + 1;
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    take_line(line, out);
  }
  if (line_.size() + current_bytes_ > kMaxEventBytes) {
    return fail(SdkError::Other(fmt::format("SSE event exceeds {} bytes", kMaxEventBytes)));
  }
  return out;
}

void SseSplitter::take_line(std::string_view line, std::vector<RawSseEvent>& out) {
  if (line.empty()) {
    if (current_started_) out.push_back(std::move(current_));
    current_ = RawSseEvent{};
    current_started_ = false;
    current_bytes_ = 0;
    return;
  }
  current_started_ = true;
  current_bytes_ += line.size();
  if (line.starts_with("event:")) {
    current_.event = std::string(utf8::trim(line.substr(6)));
    current_.has_event = true;
  } else if (line.starts_with("data:")) {
    // Leading Unicode white space only; trailing white space is payload.
    current_.data.emplace_back(utf8::trim_fast(line.substr(5), true, false));
  }
}

Result<std::optional<RawSseEvent>> SseSplitter::finish() {
  if (!pending_bytes_.empty()) {
    return fail(SdkError::Other("invalid UTF-8 in SSE stream: incomplete utf-8 byte sequence at end of stream"));
  }
  std::vector<RawSseEvent> out;
  if (!line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    take_line(line, out);
  }
  take_line("", out);
  if (out.empty()) return std::optional<RawSseEvent>();
  return std::optional<RawSseEvent>(std::move(out.front()));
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

Result<std::vector<std::string>> SseDecoder::ingest(std::string_view piece) {
  auto events = splitter_.ingest(piece);
  if (!events) return fail(events.error());
  std::vector<std::string> out;
  for (const auto& e : *events) {
    if (auto d = data_of(e)) out.push_back(std::move(*d));
  }
  return out;
}

Result<std::optional<std::string>> SseDecoder::finish() {
  auto e = splitter_.finish();
  if (!e) return fail(e.error());
  if (!*e) return std::optional<std::string>();
  return data_of(**e);
}

}  // namespace kavro::http
