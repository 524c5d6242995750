#include "mcp/types.h"

#include <fmt/format.h>

namespace kavro::mcp {
namespace {

using json::Value;

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe_found(v), expected);
}

template <class T>
using R = ReadResult<T>;

// Reads the declared members of one object: wrong types fail at once (in
// declaration order), a missing required member is reported once every
// present member has been checked.
class Members {
 public:
  Members(const Value& obj) : obj_(obj) {}

  const Value* get(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
  }
  // Required: nullptr when missing (remembered).
  const Value* required(std::string_view key) {
    const Value* v = get(key);
    if (v == nullptr && !missing_) missing_ = std::string(key);
    return v;
  }
  // Optional: nullptr when absent or null.
  const Value* optional(std::string_view key) const {
    const Value* v = get(key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
  }
  std::optional<std::string> missing_error() const {
    if (!missing_) return std::nullopt;
    return fmt::format("missing field `{}`", *missing_);
  }

 private:
  const Value& obj_;
  std::optional<std::string> missing_;
};

R<std::string> as_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}
R<bool> as_bool(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
R<int32_t> as_i32(const Value& v) {
  if (v.is_number_integer()) {
    bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                                       : (v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX);
    if (fits) return static_cast<int32_t>(v.get<int64_t>());
    return std::unexpected(fmt::format("invalid value: {}, expected i32", json::describe_found(v)));
  }
  return std::unexpected(invalid_type(v, "i32"));
}

// A defaulted boolean member: false when absent; null is a type error.
R<bool> flag(Members& m, std::string_view key) {
  const Value* v = m.get(key);
  if (v == nullptr) return false;
  return as_bool(*v);
}

#define TRY_READ(var, expr)           \
  auto var##_r = (expr);              \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

R<std::optional<std::string>> opt_string(const Members& m, std::string_view key) {
  const Value* v = m.optional(key);
  if (v == nullptr) return std::optional<std::string>();
  TRY_READ(s, as_string(*v));
  return std::optional<std::string>(std::move(s));
}

R<JsonRpcId> read_id(const Value& v) {
  if (v.is_number_unsigned()) return JsonRpcId::number(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return JsonRpcId::number(static_cast<uint64_t>(v.get<int64_t>()));
  if (v.is_string()) return JsonRpcId::string(v.get<std::string>());
  if (v.is_null()) return JsonRpcId::null();
  return std::unexpected(std::string("data did not match any variant of untagged enum JsonRpcId"));
}

R<JsonRpcError> read_error(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct JsonRpcError"));
  Members m(v);
  JsonRpcError e;
  if (const Value* c = m.required("code")) {
    TRY_READ(code, as_i32(*c));
    e.code = code;
  }
  if (const Value* msg = m.required("message")) {
    TRY_READ(text, as_string(*msg));
    e.message = std::move(text);
  }
  if (const Value* d = m.optional("data")) e.data = *d;
  if (auto miss = m.missing_error()) return std::unexpected(std::move(*miss));
  return e;
}

// A struct member that must be an object (`expected` names the record).
template <class T, class F>
R<T> read_struct(const Value& v, std::string_view expected, F body) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, expected));
  Members m(v);
  T out;
  if (auto err = body(m, out)) return std::unexpected(std::move(*err));
  if (auto miss = m.missing_error()) return std::unexpected(std::move(*miss));
  return out;
}

using MaybeError = std::optional<std::string>;

R<ServerCapabilities> read_capabilities(const Value& v) {
  return read_struct<ServerCapabilities>(v, "struct ServerCapabilities", [](Members& m, ServerCapabilities& c) -> MaybeError {
    if (const Value* t = m.optional("tools")) {
      auto r = read_struct<ToolsCapability>(*t, "struct ToolsCapability", [](Members& mm, ToolsCapability& tc) -> MaybeError {
        auto f = flag(mm, "listChanged");
        if (!f) return f.error();
        tc.list_changed = *f;
        return std::nullopt;
      });
      if (!r) return r.error();
      c.tools = *r;
    }
    if (const Value* t = m.optional("resources")) {
      auto r = read_struct<ResourcesCapability>(*t, "struct ResourcesCapability", [](Members& mm, ResourcesCapability& rc) -> MaybeError {
        auto s = flag(mm, "subscribe");
        if (!s) return s.error();
        auto f = flag(mm, "listChanged");
        if (!f) return f.error();
        rc.subscribe = *s;
        rc.list_changed = *f;
        return std::nullopt;
      });
      if (!r) return r.error();
      c.resources = *r;
    }
    if (const Value* t = m.optional("prompts")) {
      auto r = read_struct<PromptsCapability>(*t, "struct PromptsCapability", [](Members& mm, PromptsCapability& pc) -> MaybeError {
        auto f = flag(mm, "listChanged");
        if (!f) return f.error();
        pc.list_changed = *f;
        return std::nullopt;
      });
      if (!r) return r.error();
      c.prompts = *r;
    }
    return std::nullopt;
  });
}

R<McpTool> read_tool(const Value& v) {
  return read_struct<McpTool>(v, "struct McpTool", [](Members& m, McpTool& t) -> MaybeError {
    if (const Value* n = m.required("name")) {
      auto s = as_string(*n);
      if (!s) return s.error();
      t.name = std::move(*s);
    }
    auto d = opt_string(m, "description");
    if (!d) return d.error();
    t.description = std::move(*d);
    if (const Value* s = m.optional("inputSchema")) t.input_schema = *s;
    return std::nullopt;
  });
}

template <class T, class F>
R<std::vector<T>> read_list(const Value& v, F item) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = item(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

R<ToolContent> read_content(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum ToolContent"));
  Members m(v);
  const Value* type = m.get("type");
  if (type == nullptr) return std::unexpected(std::string("missing field `type`"));
  if (!type->is_string()) return std::unexpected(invalid_type(*type, "variant identifier"));
  const std::string& tag = type->get_ref<const std::string&>();
  if (tag == "text") {
    auto r = read_struct<TextContent>(v, "struct variant ToolContent::Text", [](Members& mm, TextContent& c) -> MaybeError {
      if (const Value* t = mm.required("text")) {
        auto s = as_string(*t);
        if (!s) return s.error();
        c.text = std::move(*s);
      }
      return std::nullopt;
    });
    if (!r) return std::unexpected(r.error());
    return ToolContent(std::move(*r));
  }
  if (tag == "image") {
    auto r = read_struct<ImageContent>(v, "struct variant ToolContent::Image", [](Members& mm, ImageContent& c) -> MaybeError {
      if (const Value* d = mm.required("data")) {
        auto s = as_string(*d);
        if (!s) return s.error();
        c.data = std::move(*s);
      }
      if (const Value* t = mm.required("mimeType")) {
        auto s = as_string(*t);
        if (!s) return s.error();
        c.mime_type = std::move(*s);
      }
      return std::nullopt;
    });
    if (!r) return std::unexpected(r.error());
    return ToolContent(std::move(*r));
  }
  if (tag == "resource") {
    auto r = read_struct<ResourceContent>(v, "struct variant ToolContent::Resource", [](Members& mm, ResourceContent& c) -> MaybeError {
      if (const Value* res = mm.required("resource")) {
        auto rr = read_struct<ResourceReference>(*res, "struct ResourceReference", [](Members& m3, ResourceReference& ref) -> MaybeError {
          if (const Value* u = m3.required("uri")) {
            auto s = as_string(*u);
            if (!s) return s.error();
            ref.uri = std::move(*s);
          }
          auto mt = opt_string(m3, "mimeType");
          if (!mt) return mt.error();
          ref.mime_type = std::move(*mt);
          auto tx = opt_string(m3, "text");
          if (!tx) return tx.error();
          ref.text = std::move(*tx);
          return std::nullopt;
        });
        if (!rr) return rr.error();
        c.resource = std::move(*rr);
      }
      return std::nullopt;
    });
    if (!r) return std::unexpected(r.error());
    return ToolContent(std::move(*r));
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `text`, `image`, `resource`", tag));
}

}  // namespace

// --- writing ---------------------------------------------------------------------

JsonRpcRequest JsonRpcRequest::create(std::string method, std::optional<json::Value> params, uint64_t id) {
  JsonRpcRequest r;
  r.method = std::move(method);
  r.params = std::move(params);
  r.id = JsonRpcId::number(id);
  return r;
}

JsonRpcRequest JsonRpcRequest::notification(std::string method, std::optional<json::Value> params) {
  JsonRpcRequest r;
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}

std::string JsonRpcRequest::serialize() const {
  std::string out = "{\"jsonrpc\":";
  out += json::write(Value(jsonrpc));
  out += ",\"method\":";
  out += json::write(Value(method));
  if (params) {
    out += ",\"params\":";
    out += json::write(*params);
  }
  if (const uint64_t* n = id.as_number()) {
    out += ",\"id\":";
    out += std::to_string(*n);
  } else if (const auto* s = std::get_if<std::string>(&id.value)) {
    out += ",\"id\":";
    out += json::write(Value(*s));
  }
  out += '}';
  return out;
}

json::Value InitializeParams::to_json() const {
  Value caps = Value::object();
  if (capabilities.roots) caps["roots"] = Value{{"listChanged", capabilities.roots->list_changed}};
  if (capabilities.sampling) caps["sampling"] = Value::object();
  return Value{{"protocolVersion", protocol_version},
               {"capabilities", std::move(caps)},
               {"clientInfo", Value{{"name", client_info.name}, {"version", client_info.version}}}};
}

json::Value CallToolParams::to_json() const {
  Value v = Value{{"name", name}};
  if (arguments) v["arguments"] = *arguments;
  return v;
}

std::string JsonRpcError::to_string() const { return fmt::format("JSON-RPC Error {}: {}", code, message); }

std::expected<json::Value, JsonRpcError> JsonRpcResponse::into_result() && {
  if (error) return std::unexpected(std::move(*error));
  if (result) return std::move(*result);
  return Value();
}

// --- reading ---------------------------------------------------------------------

ReadResult<JsonRpcResponse> read_response_value(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct JsonRpcResponse"));
  Members m(v);
  JsonRpcResponse r;
  if (const Value* j = m.required("jsonrpc")) {
    TRY_READ(s, as_string(*j));
    r.jsonrpc = std::move(s);
  }
  if (const Value* res = m.optional("result")) r.result = *res;
  if (const Value* e = m.optional("error")) {
    TRY_READ(err, read_error(*e));
    r.error = std::move(err);
  }
  if (const Value* id = m.required("id")) {
    TRY_READ(parsed, read_id(*id));
    r.id = std::move(parsed);
  }
  if (auto miss = m.missing_error()) return std::unexpected(std::move(*miss));
  return r;
}

ReadResult<JsonRpcResponse> read_response(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().message());
  return read_response_value(*v);
}

ReadResult<InitializeResult> read_initialize_result(const json::Value& v) {
  return read_struct<InitializeResult>(v, "struct InitializeResult", [](Members& m, InitializeResult& r) -> MaybeError {
    if (const Value* p = m.required("protocolVersion")) {
      auto s = as_string(*p);
      if (!s) return s.error();
      r.protocol_version = std::move(*s);
    }
    if (const Value* c = m.required("capabilities")) {
      auto caps = read_capabilities(*c);
      if (!caps) return caps.error();
      r.capabilities = std::move(*caps);
    }
    if (const Value* i = m.required("serverInfo")) {
      auto info = read_struct<ServerInfo>(*i, "struct ServerInfo", [](Members& mm, ServerInfo& si) -> MaybeError {
        if (const Value* n = mm.required("name")) {
          auto s = as_string(*n);
          if (!s) return s.error();
          si.name = std::move(*s);
        }
        if (const Value* ver = mm.required("version")) {
          auto s = as_string(*ver);
          if (!s) return s.error();
          si.version = std::move(*s);
        }
        return std::nullopt;
      });
      if (!info) return info.error();
      r.server_info = std::move(*info);
    }
    return std::nullopt;
  });
}

ReadResult<ListToolsResult> read_list_tools_result(const json::Value& v) {
  return read_struct<ListToolsResult>(v, "struct ListToolsResult", [](Members& m, ListToolsResult& r) -> MaybeError {
    if (const Value* t = m.required("tools")) {
      auto tools = read_list<McpTool>(*t, read_tool);
      if (!tools) return tools.error();
      r.tools = std::move(*tools);
    }
    auto cursor = opt_string(m, "nextCursor");
    if (!cursor) return cursor.error();
    r.next_cursor = std::move(*cursor);
    return std::nullopt;
  });
}

ReadResult<CallToolResult> read_call_tool_result(const json::Value& v) {
  return read_struct<CallToolResult>(v, "struct CallToolResult", [](Members& m, CallToolResult& r) -> MaybeError {
    if (const Value* c = m.required("content")) {
      auto items = read_list<ToolContent>(*c, read_content);
      if (!items) return items.error();
      r.content = std::move(*items);
    }
    auto f = flag(m, "isError");
    if (!f) return f.error();
    r.is_error = *f;
    return std::nullopt;
  });
}

SseConfig SseConfig::with_header(std::string name, std::string value) && {
  headers.insert_or_assign(std::move(name), std::move(value));
  return std::move(*this);
}

StreamableHttpConfig StreamableHttpConfig::with_header(std::string name, std::string value) && {
  headers.insert_or_assign(std::move(name), std::move(value));
  return std::move(*this);
}

}  // namespace kavro::mcp
#undef TRY_READ
