// libFuzzer target: whatever body a Slack webhook request carries, parsing it
// either yields one ChatEvent or a ParseError; it never crashes, hangs or reads
// out of bounds. An event that parses holds only valid UTF-8 texts, and a
// message's raw payload is compact JSON that reads back and writes out to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "chat/adapter.h"
#include "json/json.h"
#include "util/utf8.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "slack_event: %s\n", what);
  std::abort();
}

void check_text(std::string_view text) {
  if (!kavro::utf8::is_valid(text)) broken("event text is not valid UTF-8");
}

void check_user(const kavro::chat::ChatUser& u) {
  check_text(u.id);
  check_text(u.name);
}

void check_message(const kavro::chat::ChatMessage& m) {
  check_text(m.id);
  check_text(m.channel_id);
  check_text(m.content);
  if (m.thread_id) check_text(*m.thread_id);
  check_user(m.author);
  for (const auto& [k, v] : m.metadata) {
    check_text(k);
    check_text(v);
  }
  auto again = kavro::json::parse(m.raw_payload);
  if (!again) broken("raw payload does not read back");
  if (kavro::json::write(*again) != m.raw_payload) broken("raw payload is not written canonically");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto event = kavro::chat::parse_event(kavro::chat::Platform::Slack, body);
  if (!event) {
    (void)event.error().to_string();
    return 0;
  }
  check_text(kavro::chat::event_type(*event));
  std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, kavro::chat::MessageEvent> || std::is_same_v<E, kavro::chat::MentionEvent>) {
          check_message(e.message);
        } else if constexpr (std::is_same_v<E, kavro::chat::UrlVerificationEvent>) {
          check_text(e.challenge);
        } else if constexpr (std::is_same_v<E, kavro::chat::ReactionEvent>) {
          check_user(e.user);
          check_text(e.emoji);
          check_text(e.channel_id);
        } else {
          check_user(e.user);
          check_text(e.channel_id);
        }
      },
      *event);
  return 0;
}
