// libFuzzer target for the server-sent-event splitter. The input is a body and
// a list of piece sizes; checked on every input:
// - the body fed in one piece and fed in the fuzzer's pieces give the same
//   events (name, data lines) and fail or succeed together;
// - a body that is valid UTF-8 always splits, one that is not always fails,
//   and the failure names the malformed character's index within the
//   failing piece;
// - the events match a plain reference splitter written here over the whole
//   body (lines end at "\n", "\r\n" or a lone "\r", "event:" trimmed, "data:"
//   with leading white space removed, a blank line ends a started event, the
//   unfinished last event still counts, one byte-order mark opening the
//   body is no part of its first line);
// - the Chat Completions decoder, fed the pieces, gives the data texts the
//   events hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/sse.h"
#include "util/utf8.h"

namespace {

namespace oc = kavro::http;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "sse_splitter: %s\n", what);
  std::abort();
}

struct Ev {
  std::string event;
  bool has_event = false;
  std::vector<std::string> data;
  bool operator==(const Ev&) const = default;
};

Ev of(const oc::RawSseEvent& e) { return {e.event, e.has_event, e.data}; }

std::optional<std::vector<Ev>> run(const std::vector<std::string_view>& pieces) {
  oc::SseSplitter s;
  std::vector<Ev> out;
  for (auto p : pieces) {
    auto r = s.ingest(p);
    if (!r) return std::nullopt;
    for (const auto& e : *r) out.push_back(of(e));
  }
  auto last = s.finish();
  if (!last) return std::nullopt;
  if (*last) out.push_back(of(**last));
  return out;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string left_trimmed(std::string_view v) {
  while (!v.empty() && ascii_space(v.front())) v.remove_prefix(1);
  if (!v.empty() && static_cast<unsigned char>(v.front()) >= 0x80) {
    std::string_view t = kavro::utf8::trim(v);
    v = t.empty() ? std::string_view() : v.substr(static_cast<std::size_t>(t.data() - v.data()));
  }
  return std::string(v);
}

std::vector<Ev> reference(std::string_view body) {
  std::vector<Ev> out;
  Ev cur;
  bool started = false;
  auto take = [&](std::string_view line) {
    if (line.empty()) {
      if (started) out.push_back(cur);
      cur = Ev{};
      started = false;
      return;
    }
    started = true;
    if (line.starts_with("event:")) {
      cur.event = std::string(kavro::utf8::trim(line.substr(6)));
      cur.has_event = true;
    } else if (line.starts_with("data:")) {
      cur.data.push_back(left_trimmed(line.substr(5)));
    }
  };
  std::size_t pos = body.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {
    const std::size_t brk = body.find_first_of("\r\n", pos);
    if (brk == std::string_view::npos) {
      if (pos < body.size()) take(body.substr(pos));
      break;
    }
    take(body.substr(pos, brk - pos));
    pos = brk + 1;
    if (body[brk] == '\r' && pos < body.size() && body[pos] == '\n') ++pos;
  }
  take("");
  return out;
}

std::optional<std::vector<std::string>> decoded(const std::vector<std::string_view>& pieces) {
  oc::SseDecoder d;
  std::vector<std::string> out;
  for (auto p : pieces) {
    auto r = d.ingest(p);
    if (!r) return std::nullopt;
    for (auto& s : *r) out.push_back(std::move(s));
  }
  auto last = d.finish();
  if (!last) return std::nullopt;
  if (*last) out.push_back(**last);
  return out;
}

// The piece that fails names an index inside itself; fed whole, the body's
// failure names where its first malformed character starts (unless the body
// merely ends inside a character, which only the end of the stream reports).
void check_failure_index(std::string_view body, const std::vector<std::string_view>& pieces) {
  constexpr std::string_view kPrefix = "invalid UTF-8 in SSE stream: invalid utf-8 sequence from index ";
  auto index_of = [&](const std::string& message) -> std::optional<std::size_t> {
    if (!message.starts_with(kPrefix)) return std::nullopt;
    return static_cast<std::size_t>(std::strtoull(message.c_str() + kPrefix.size(), nullptr, 10));
  };
  const std::size_t bad = kavro::utf8::valid_prefix_len(body);
  if (kavro::utf8::complete_prefix_len(body) != bad) {
    oc::SseSplitter s;
    auto r = s.ingest(body);
    if (r || index_of(r.error().message()) != bad) broken("one piece: wrong index of the malformed character");
  }
  oc::SseSplitter s;
  for (auto p : pieces) {
    auto r = s.ingest(p);
    if (r) continue;
    const auto at = index_of(r.error().message());
    if (!at || *at >= p.size()) broken("many pieces: index outside the failing piece");
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes up to a 0xFF give the piece sizes (each 1..64), the rest is the body.
  std::size_t k = 0;
  std::vector<std::size_t> sizes;
  while (k < size && k < 32 && data[k] != 0xFF) sizes.push_back(1 + data[k++] % 64);
  if (k < size) ++k;
  const std::string_view body(reinterpret_cast<const char*>(data) + k, size - k);

  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0, i = 0; pos < body.size(); ++i) {
    const std::size_t n = sizes.empty() ? body.size() : sizes[i % sizes.size()];
    pieces.push_back(body.substr(pos, n));
    pos += n;
  }
  const auto whole = run({body});
  const auto split = run(pieces);
  if (whole.has_value() != split.has_value()) broken("one piece and many pieces disagree on failure");
  if (whole.has_value() != kavro::utf8::is_valid(body)) broken("failure does not match invalid UTF-8");
  if (!whole) {
    check_failure_index(body, pieces);
    return 0;
  }
  if (*whole != *split) broken("events differ between one piece and many pieces");
  if (*whole != reference(body)) broken("events differ from the reference splitter");

  std::vector<std::string> datas;
  for (const auto& e : *whole) {
    if (auto d = oc::SseDecoder::data_of(oc::RawSseEvent{e.event, e.has_event, e.data})) datas.push_back(*d);
  }
  const auto texts = decoded(pieces);
  if (!texts || *texts != datas) broken("decoder data texts differ from the events' data");
  return 0;
}
