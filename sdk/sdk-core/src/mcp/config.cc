// Reads a caller's server description (the dict of `add_server`, as JSON)
// into a ServerConfig and picks the transport; owns the refusal texts.
#include "mcp/config.h"

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/utf8.h"

namespace kavro::mcp {
namespace {

// The transport name as the refusal shows it: quoted, with the escapes of a
// debug print (\u{7f} for other control characters).
std::string quoted_transport(std::string_view text) {
  std::string out = "\"";
  for (char32_t cp : utf8::to_u32(text)) {
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out += utf8::from_u32(std::u32string_view(&cp, 1));
        }
    }
  }
  return out + '"';
}

StringMap string_members(const json::Value& obj, const char* key) {
  StringMap out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

StdioConfig stdio_config(const json::Value& v, std::string command) {
  StdioConfig c;
  c.command = std::move(command);
  if (auto args = v.find("args"); args != v.end() && args->is_array()) {
    for (const auto& a : *args) {
      if (a.is_string()) c.args.push_back(a.get<std::string>());
    }
  }
  c.env = string_members(v, "env");
  if (auto cwd = v.find("cwd"); cwd != v.end() && cwd->is_string()) c.cwd = cwd->get<std::string>();
  return c;
}

}  // namespace

ReadResult<ServerConfig> server_config_from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("server config must be a dict");
  if (auto command = v.find("command"); command != v.end() && command->is_string()) {
    return ServerConfig(stdio_config(v, command->get<std::string>()));
  }
  auto url = v.find("url");
  if (url == v.end() || !url->is_string()) {
    return std::unexpected("Invalid server config: must have 'command' or 'url'");
  }
  std::string transport = "sse";
  if (auto t = v.find("transport"); t != v.end() && t->is_string()) transport = ascii::to_lower(t->get<std::string>());
  StringMap headers = string_members(v, "headers");
  if (transport == "sse") {
    SseConfig c(url->get<std::string>());
    c.headers = std::move(headers);
    return ServerConfig(std::move(c));
  }
  if (transport == "streamable_http" || transport == "streamable-http" || transport == "http") {
    StreamableHttpConfig c(url->get<std::string>());
    c.headers = std::move(headers);
    return ServerConfig(std::move(c));
  }
  return std::unexpected("Unknown transport: " + quoted_transport(transport) +
                         " (expected 'sse' or 'streamable_http')");
}

}  // namespace kavro::mcp
