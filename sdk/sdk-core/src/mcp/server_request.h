// Requests the server sends to the client. A message from the server that
// carries both "method" and an "id" is the server's own request, not an
// answer to one of ours (its id comes from the server's counter and may equal
// one of ours), so every transport sorts each incoming message here first
// and sends the answer back the way it sends any other message.
//
// This client offers no capabilities: it answers "ping" with an empty result
// and every other method with JSON-RPC error -32601 "Method not found", so a
// server that waits for an answer is never left waiting. Notifications (no
// "id", or "id": null) get no answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace kavro::mcp {

inline constexpr int kMethodNotFound = -32601;

// The answer to `message` as compact JSON text (no line feed) when it is a
// request of the server; nullopt for anything else.
std::optional<std::string> answer_server_request(const json::Value& message);

// The token of a progress notification ("notifications/progress" whose
// "params"."progressToken" is a whole number: the client asks with its
// request ids); nullopt for any other message.
std::optional<uint64_t> progress_token(const json::Value& message);

// True for "notifications/tools/list_changed".
bool tools_list_changed(const json::Value& message);

// A line with neither "result" nor "error" nor "method": no message of the
// protocol at all (a log line that happens to carry an "id"), to be skipped.
bool is_noise(const json::Value& message);

// "notifications/cancelled" for our request `id`, as compact JSON text: the
// client gave the request up, and the server may stop working on it.
std::string cancelled_notification(uint64_t id, std::string_view reason);

}  // namespace kavro::mcp
