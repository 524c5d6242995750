// StreamingMessageBuffer's flush rule and markdown healing (message_buffer.h):
// the marker counting that closes what a partial reply left open.
#include "chat/message_buffer.h"

#include <algorithm>

namespace kavro::chat {
namespace {

// Closes markdown left open in a partial reply, so that each flush hands out text that can be
// shown on its own. Flushing heals a copy of the raw buffer, and the two helpers below find and
// strip markers for that. Tokens keep accumulating in the raw text, so closers added for one flush
// never end up in the next.
constexpr std::string_view kFence = "```";

// The needle must not be empty: the search would then find the same position for ever.
std::size_t count_non_overlapping(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

std::string remove_all(std::string_view text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, start)) {
    out.append(text.substr(start, pos - start));
    start = pos + needle.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

StreamingMessageBuffer::StreamingMessageBuffer(uint64_t flush_interval_ms)
    : last_flush_(std::chrono::steady_clock::now()), flush_interval_ms_(flush_interval_ms) {}

bool StreamingMessageBuffer::should_flush() const {
  const auto elapsed = std::chrono::steady_clock::now() - last_flush_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative count would wrap to a huge unsigned number and look overdue, hence the clamp. An
  // interval of 0 is always due.
  return static_cast<uint64_t>(std::max<int64_t>(ms, 0)) >= flush_interval_ms_;
}

std::size_t StreamingMessageBuffer::count_double_markers(std::string_view text, char marker) {
  // The array has no terminating NUL, so the view needs its explicit length.
  const char pair[2] = {marker, marker};
  return count_non_overlapping(text, std::string_view(pair, 2));
}

std::string StreamingMessageBuffer::heal(std::string w) {
  // Inside an open code block nothing is markdown, so only the fence is closed.
  if (count_non_overlapping(w, kFence) % 2 == 1) {
    w.append("\n```");
    return w;
  }
  const std::string no_fences = remove_all(w, kFence);
  if (std::count(no_fences.begin(), no_fences.end(), '`') % 2 == 1) w.push_back('`');
  if (count_double_markers(w, '*') % 2 == 1) w.append("**");
  if (count_double_markers(w, '~') % 2 == 1) w.append("~~");
  // Runs after the bold closer is added: "***x" first becomes "***x**", which strips to "*x", and
  // the one star left over gives "***x***".
  const std::string no_bold = remove_all(w, "**");
  if (std::count(no_bold.begin(), no_bold.end(), '*') % 2 == 1) w.push_back('*');
  return w;
}

std::optional<std::string> StreamingMessageBuffer::flush() {
  if (buffer_ == last_sent_) return std::nullopt;
  last_flush_ = std::chrono::steady_clock::now();
  std::string healed = heal(buffer_);
  // Keeps the raw text, since healed text could differ from an unchanged buffer and be sent again.
  last_sent_ = buffer_;
  return healed;
}

std::string StreamingMessageBuffer::finalize() {
  std::string out;
  // Swapping with a fresh string leaves the buffer definitely empty, which a move alone does not
  // promise.
  out.swap(buffer_);
  return out;
}

}  // namespace kavro::chat
