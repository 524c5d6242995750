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
  // Decoding to code points first lets each character be judged whole: a UTF-8 continuation byte
  // can lie in 0x80 to 0x9f, so a test byte by byte would take parts of ordinary letters for
  // control characters.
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

// The Python name of what the caller gave (the dict came from Python).
std::string_view python_type(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "None";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::string: return "str";
    case json::Value::value_t::array: return "list";
    case json::Value::value_t::object: return "dict";
    case json::Value::value_t::number_float: return "float";
    // Signed and unsigned integers are separate JSON value types and both land here, since Python
    // has one int for them.
    default: return "int";
  }
}

std::string refused(std::string_view what) { return fmt::format("Invalid server config: {}", what); }

// Member `key`, nullptr when absent or None.
const json::Value* member(const json::Value& obj, std::string_view key) { return json::find_present(obj, key); }

// An absent or None member succeeds with an empty optional, a string succeeds with its text, and
// anything else is refused. An empty string counts as given, because callers test the optional and
// not its content.
ReadResult<std::optional<std::string>> optional_string(const json::Value& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(refused(fmt::format("'{}' must be a str, not {}", key, python_type(*v))));
  return std::optional<std::string>(v->get<std::string>());
}

// A dict of strings ("env", "headers"); empty when absent.
ReadResult<StringMap> string_map(const json::Value& obj, std::string_view key) {
  StringMap out;
  const json::Value* v = member(obj, key);
  if (v == nullptr) return out;
  if (!v->is_object()) {
    return std::unexpected(refused(fmt::format("'{}' must be a dict of str, not {}", key, python_type(*v))));
  }
  // The first value that is not a string refuses the whole dict: {"PORT": 8080} under "env" gives
  // "'env' value of 'PORT' must be a str, not int".
  for (const auto& [k, value] : v->items()) {
    if (!value.is_string()) {
      return std::unexpected(
          refused(fmt::format("'{}' value of '{}' must be a str, not {}", key, k, python_type(value))));
    }
    out.emplace(k, value.get<std::string>());
  }
  return out;
}

// Members that only the other kind of server uses: given, they would be
// dropped unseen.
std::optional<std::string> foreign_member(const json::Value& obj, std::initializer_list<std::string_view> keys,
                                          std::string_view kind) {
  // Keys are tried in the order the caller lists them, so when several foreign members are given
  // only the first listed is named. One given as None passes.
  for (auto key : keys) {
    if (member(obj, key) != nullptr) return refused(fmt::format("'{}' is not used by a {} server", key, kind));
  }
  return std::nullopt;
}

// Expects v to be an object whose "command" the caller has already read.
ReadResult<ServerConfig> stdio_config(const json::Value& v, std::string command) {
  if (auto foreign = foreign_member(v, {"headers", "transport"}, "'command'")) return std::unexpected(*foreign);
  StdioConfig c;
  c.command = std::move(command);
  if (const json::Value* args = member(v, "args")) {
    if (!args->is_array()) {
      return std::unexpected(refused(fmt::format("'args' must be a list of str, not {}", python_type(*args))));
    }
    // The index in the refusal counts from 0: ["-y", 3] is refused at item 1.
    for (std::size_t i = 0; i < args->size(); ++i) {
      const json::Value& a = (*args)[i];
      if (!a.is_string()) {
        return std::unexpected(refused(fmt::format("'args' item {} must be a str, not {}", i, python_type(a))));
      }
      c.args.push_back(a.get<std::string>());
    }
  }
  KAVRO_TRY(c.env, string_map(v, "env"));
  KAVRO_TRY(c.cwd, optional_string(v, "cwd"));
  return ServerConfig(std::move(c));
}

}  // namespace

ReadResult<ServerConfig> server_config_from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("server config must be a dict");
  // Both members are read before either is acted on, so a wrong type is refused even beside a
  // usable member: {"command": "npx", "url": 5} fails on the type of 'url', not on both being
  // given.
  KAVRO_TRY(const auto command, optional_string(v, "command"));
  KAVRO_TRY(const auto url, optional_string(v, "url"));
  if (command && url) return std::unexpected(refused("'command' and 'url' both given; a server has one of them"));
  if (command) return stdio_config(v, *command);
  if (!url) return std::unexpected("Invalid server config: must have 'command' or 'url'");
  // "transport" is not in this list because a url server reads it just below, while stdio_config
  // refuses it.
  if (auto foreign = foreign_member(v, {"args", "env", "cwd"}, "'url'")) return std::unexpected(*foreign);
  KAVRO_TRY(const auto named, optional_string(v, "transport"));
  // The default applies only when the member is absent or None. The lower-cased name is also what
  // a refusal shows, so "WS" is reported as "ws".
  const std::string transport = named ? ascii::to_lower(*named) : "sse";
  // Read before the name is matched, so unusable headers are reported ahead of an unknown
  // transport.
  KAVRO_TRY(StringMap headers, string_map(v, "headers"));
  if (transport == "sse") {
    SseConfig c(*url);
    c.headers = std::move(headers);
    return ServerConfig(std::move(c));
  }
  if (transport == "streamable_http" || transport == "streamable-http" || transport == "http") {
    StreamableHttpConfig c(*url);
    c.headers = std::move(headers);
    return ServerConfig(std::move(c));
  }
  return std::unexpected("Unknown transport: " + quoted_transport(transport) +
                         " (expected 'sse' or 'streamable_http')");
}

}  // namespace kavro::mcp
