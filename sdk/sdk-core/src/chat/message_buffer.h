// StreamingMessageBuffer collects streamed chat text and, on each flush, hands
// out the text so far with its open markdown closed ("healed") so that a
// post-then-edit reply renders cleanly mid-stream. It does no I/O and no
// scheduling: the caller pushes tokens, asks should_flush, and sends what
// flush returns. Invariant: last_sent_ is the raw buffer (never the healed
// text) at the last flush that returned something, so an unchanged buffer
// flushes nothing. One owner at a time; no locking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::chat {

class StreamingMessageBuffer {
 public:
  explicit StreamingMessageBuffer(uint64_t flush_interval_ms);

  void push(std::string_view token) { buffer_.append(token); }
  // Advisory: whether flush_interval_ms have passed since the last flush that
  // returned something.
  bool should_flush() const;
  // The healed text, or nothing when the buffer has not changed since the last
  // flush that returned something.
  std::optional<std::string> flush();
  // The whole raw text; empties the buffer, keeps last_sent and last_flush.
  std::string finalize();
  // Length in UTF-8 bytes.
  std::size_t len() const { return buffer_.size(); }
  bool is_empty() const { return buffer_.empty(); }
  uint64_t flush_interval_ms() const { return flush_interval_ms_; }

  // Non-overlapping occurrences of `marker` written twice in a row, left to
  // right: "***" holds one, "****" two.
  static std::size_t count_double_markers(std::string_view text, char marker);

 private:
  static std::string heal(std::string text);

  std::string buffer_;
  std::string last_sent_;
  std::chrono::steady_clock::time_point last_flush_;
  uint64_t flush_interval_ms_;
};

}  // namespace kavro::chat
