/*
 * Sorts parsed messages by the members they carry and writes the client's short replies as JSON
 * text. No state is shared and the message is left unchanged, but the stdio reader depends on the
 * order of its calls: noise, list change, server request, progress, and only then an answer to a
 * waiting call.
 */
#include "mcp/server_request.h"

namespace kavro::mcp {

std::optional<std::string> answer_server_request(const json::Value& message) {
  if (!message.is_object()) return std::nullopt;
  auto method = message.find("method");
  auto id = message.find("id");
  // A null id gets past this test and is refused by the type check that follows.
  if (method == message.end() || !method->is_string() || id == message.end()) return std::nullopt;
  // The id goes back exactly as it came; only strings and numbers name a request.
  if (!id->is_string() && !id->is_number()) return std::nullopt;
  json::Record answer;
  answer["jsonrpc"] = "2.0";
  answer["id"] = *id;
  if (method->get_ref<const std::string&>() == "ping") {
    answer["result"] = json::Record::object();
  } else {
    json::Record error;
    error["code"] = kMethodNotFound;
    error["message"] = "Method not found";
    answer["error"] = std::move(error);
  }
  return json::write(answer);
}

std::optional<uint64_t> progress_token(const json::Value& message) {
  const json::Value* method = json::find(message, "method");
  if (method == nullptr || !method->is_string() || method->get_ref<const std::string&>() != "notifications/progress") {
    return std::nullopt;
  }
  const json::Value* params = json::find(message, "params");
  const json::Value* token = params == nullptr ? nullptr : json::find(*params, "progressToken");
  // Request ids are unsigned counters, so a token of -1 or "7" matches none and is refused before
  // the conversion.
  if (token == nullptr || !token->is_number_unsigned()) return std::nullopt;
  return token->get<uint64_t>();
}

bool tools_list_changed(const json::Value& message) {
  const json::Value* method = json::find(message, "method");
  return method != nullptr && method->is_string() &&
         method->get_ref<const std::string&>() == "notifications/tools/list_changed";
}

bool is_noise(const json::Value& message) {
  // An array or bare number is not noise: the stdio reader goes on to parse it as an answer, so a
  // failure gets logged.
  if (!message.is_object()) return false;
  return json::find(message, "result") == nullptr && json::find(message, "error") == nullptr &&
         json::find(message, "method") == nullptr;
}

std::string cancelled_notification(uint64_t id, std::string_view reason) {
  json::Record params;
  params["requestId"] = id;
  params["reason"] = std::string(reason);
  // The note has no id of its own, so no answer is due.
  json::Record note;
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/cancelled";
  note["params"] = std::move(params);
  return json::write(note);
}

}  // namespace kavro::mcp
