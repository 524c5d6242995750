// The JSON-RPC and MCP records: writing requests, reading responses and
// results with the same field-by-field error texts a strict typed reader
// gives (the first wrong type, else the first missing field).
#include "mcp/types.h"

#include <limits>
#include <span>

#include <fmt/format.h>

#include "json/document.h"

namespace kavro::mcp {
namespace {

using json::Value;

// Renders the JSON toolkit's type error as plain text, the error form that every reader here
// returns.
std::string invalid_type(const Value& v, std::string_view expected) {
  return json::invalid_type(v, expected).message();
}

template <class T>
using R = ReadResult<T>;
using MaybeError = std::optional<std::string>;

// Reads the declared members of one object: wrong types fail at once (in
// declaration order), a missing required member is reported once every
// present member has been checked. Scalars go through the JSON toolkit's
// typed reader, so the texts are the toolkit's ("invalid type: integer `5`,
// expected a string").
class Members {
 public:
  // Holds a reference to the object and copies nothing, so the Value must outlive this reader.
  Members(const Value& obj) : obj_(obj) {}

  const Value* get(std::string_view key) const { return json::find(obj_, key); }
  // Required: nullptr when missing (remembered).
  const Value* required(std::string_view key) {
    // Looks up with get, not optional, so a null counts as present: a null under a required string
    // key reaches convert and gives a type error, not a missing field error.
    const Value* v = get(key);
    // Only the first missing key is kept, so the order in which a reader asks for its members
    // decides which name is reported.
    if (v == nullptr && !missing_) missing_ = std::string(key);
    return v;
  }
  // Optional: nullptr when absent or null.
  const Value* optional(std::string_view key) const { return json::find_present(obj_, key); }

  // A required scalar into `out` (left alone when missing).
  template <class T>
  MaybeError read(std::string_view key, T& out) {
    const Value* v = required(key);
    // A missing key is no error at this point; it is only remembered. Whoever reads through this
    // class must finish with missing_error, or the gap goes unnoticed and `out` keeps its initial
    // value.
    return v == nullptr ? std::nullopt : convert(*v, out);
  }
  // An optional scalar: absent or null leaves `out` empty.
  template <class T>
  MaybeError read(std::string_view key, std::optional<T>& out) {
    // Overload resolution picks this version whenever `out` is a std::optional, so the declared
    // type of a record's field decides whether its member is required.
    const Value* v = optional(key);
    if (v == nullptr) return std::nullopt;
    // Converted into a local first, so a wrong type leaves `out` as it was.
    T value{};
    if (auto err = convert(*v, value)) return err;
    out = std::move(value);
    return std::nullopt;
  }
  // A defaulted boolean: false when absent; null is a type error.
  MaybeError flag(std::string_view key, bool& out) const {
    // Uses get, so a null is passed on to convert and refused there; optional would have turned it
    // into false.
    const Value* v = get(key);
    out = false;
    return v == nullptr ? std::nullopt : convert(*v, out);
  }

  // To be called after all members have been read: a wrong type returns earlier and so outranks a
  // missing field, wherever either stands in the object.
  std::optional<std::string> missing_error() const {
    if (!missing_) return std::nullopt;
    return fmt::format("missing field `{}`", *missing_);
  }

 private:
  template <class T>
  static MaybeError convert(const Value& v, T& out) {
    auto r = json::as<T>(v);
    if (!r) return r.error().message();
    out = std::move(*r);
    return std::nullopt;
  }

  const Value& obj_;
  std::optional<std::string> missing_;
};

R<JsonRpcId> read_id(const Value& v) {
  // Unsigned is tested first so that ids above the int64 maximum never go through the signed get
  // on the next line. That line takes non-negative values stored as signed; -1 and 1.5 match no
  // branch and end in the error.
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
  if (auto err = m.read("code", e.code)) return std::unexpected(std::move(*err));
  if (auto err = m.read("message", e.message)) return std::unexpected(std::move(*err));
  // `data` may be any JSON value and is copied unchecked; absent or null leaves e.data as
  // constructed.
  if (const Value* d = m.optional("data")) e.data = *d;
  if (auto miss = m.missing_error()) return std::unexpected(std::move(*miss));
  return e;
}

// A struct member that must be an object (`expected` names the record).
template <class T, class F>
R<T> read_struct(const Value& v, std::string_view expected, F body) {
  // Common frame of the record readers: check for an object, let `body` read the members, then
  // report the first missing one. `body` returns only type errors and errors from nested records,
  // so a nested record's missing field is reported before one of the outer record.
  if (!v.is_object()) return std::unexpected(invalid_type(v, expected));
  Members m(v);
  T out;
  if (auto err = body(m, out)) return std::unexpected(std::move(*err));
  if (auto miss = m.missing_error()) return std::unexpected(std::move(*miss));
  return out;
}

R<ServerCapabilities> read_capabilities(const Value& v) {
  return read_struct<ServerCapabilities>(v, "struct ServerCapabilities", [](Members& m, ServerCapabilities& c) -> MaybeError {
    // Presence itself carries meaning: `"tools":{}` records the capability with listChanged false,
    // while an absent or null `tools` leaves c.tools untouched. The same holds for resources and
    // prompts below.
    if (const Value* t = m.optional("tools")) {
      auto r = read_struct<ToolsCapability>(*t, "struct ToolsCapability", [](Members& mm, ToolsCapability& tc) -> MaybeError {
        return mm.flag("listChanged", tc.list_changed);
      });
      if (!r) return r.error();
      c.tools = *r;
    }
    if (const Value* t = m.optional("resources")) {
      auto r = read_struct<ResourcesCapability>(*t, "struct ResourcesCapability", [](Members& mm, ResourcesCapability& rc) -> MaybeError {
        if (auto err = mm.flag("subscribe", rc.subscribe)) return err;
        return mm.flag("listChanged", rc.list_changed);
      });
      if (!r) return r.error();
      c.resources = *r;
    }
    if (const Value* t = m.optional("prompts")) {
      auto r = read_struct<PromptsCapability>(*t, "struct PromptsCapability", [](Members& mm, PromptsCapability& pc) -> MaybeError {
        return mm.flag("listChanged", pc.list_changed);
      });
      if (!r) return r.error();
      c.prompts = *r;
    }
    return std::nullopt;
  });
}

R<McpTool> read_tool(const Value& v) {
  return read_struct<McpTool>(v, "struct McpTool", [](Members& m, McpTool& t) -> MaybeError {
    if (auto err = m.read("name", t.name)) return err;
    if (auto err = m.read("description", t.description)) return err;
    // The schema is copied as it came; its shape is not checked here.
    if (const Value* s = m.optional("inputSchema")) t.input_schema = *s;
    // Hints, not contract: anything but a plain true reads as "not said".
    if (const Value* a = m.optional("annotations"); a != nullptr && a->is_object()) {
      const Value* hint = json::find(*a, "idempotentHint");
      // The type test comes before get<bool>, so a hint such as the string "true" or the number 1
      // gives false and does not fail the tool.
      t.idempotent = hint != nullptr && hint->is_boolean() && hint->get<bool>();
    }
    return std::nullopt;
  });
}

template <class T, class F>
R<std::vector<T>> read_list(const Value& v, F item) {
  // Reads the elements in order and stops at the first that `item` refuses. Its error is passed on
  // unchanged, without an index, and the elements read so far are dropped.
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

// Chooses the record by the `type` member, then has read_struct read the same object again as that
// record. Members that a record does not ask for, `type` among them, are ignored.
R<ToolContent> read_content(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum ToolContent"));
  Members m(v);
  const Value* type = m.get("type");
  if (type == nullptr) return std::unexpected(std::string("missing field `type`"));
  if (!type->is_string()) return std::unexpected(invalid_type(*type, "variant identifier"));
  // A reference into `v`, not a copy; it stays valid because `v` outlives this call.
  const std::string& tag = type->get_ref<const std::string&>();
  if (tag == "text") {
    auto r = read_struct<TextContent>(v, "struct variant ToolContent::Text", [](Members& mm, TextContent& c) -> MaybeError {
      return mm.read("text", c.text);
    });
    if (!r) return std::unexpected(r.error());
    return ToolContent(std::move(*r));
  }
  if (tag == "image") {
    auto r = read_struct<ImageContent>(v, "struct variant ToolContent::Image", [](Members& mm, ImageContent& c) -> MaybeError {
      if (auto err = mm.read("data", c.data)) return err;
      return mm.read("mimeType", c.mime_type);
    });
    if (!r) return std::unexpected(r.error());
    return ToolContent(std::move(*r));
  }
  if (tag == "resource") {
    auto r = read_struct<ResourceContent>(v, "struct variant ToolContent::Resource", [](Members& mm, ResourceContent& c) -> MaybeError {
      // When `resource` is missing the block is skipped without an error, and the enclosing
      // read_struct reports the field once this body returns.
      if (const Value* res = mm.required("resource")) {
        auto rr = read_struct<ResourceReference>(*res, "struct ResourceReference", [](Members& m3, ResourceReference& ref) -> MaybeError {
          if (auto err = m3.read("uri", ref.uri)) return err;
          if (auto err = m3.read("mimeType", ref.mime_type)) return err;
          if (auto err = m3.read("text", ref.text)) return err;
          return m3.read("blob", ref.blob);
        });
        if (!rr) return rr.error();
        c.resource = std::move(*rr);
      }
      return std::nullopt;
    });
    if (!r) return std::unexpected(r.error());
    return ToolContent(std::move(*r));
  }
  if (tag == "audio") {
    auto r = read_struct<AudioContent>(v, "struct variant ToolContent::Audio", [](Members& mm, AudioContent& c) -> MaybeError {
      if (auto err = mm.read("data", c.data)) return err;
      return mm.read("mimeType", c.mime_type);
    });
    if (!r) return std::unexpected(r.error());
    return ToolContent(std::move(*r));
  }
  if (tag == "resource_link") {
    auto r = read_struct<ResourceLinkContent>(
        v, "struct variant ToolContent::ResourceLink", [](Members& mm, ResourceLinkContent& c) -> MaybeError {
          if (auto err = mm.read("uri", c.uri)) return err;
          if (auto err = mm.read("name", c.name)) return err;
          if (auto err = mm.read("title", c.title)) return err;
          if (auto err = mm.read("description", c.description)) return err;
          if (auto err = mm.read("mimeType", c.mime_type)) return err;
          return mm.read("size", c.size);
        });
    if (!r) return std::unexpected(r.error());
    return ToolContent(std::move(*r));
  }
  // The list in this text is written by hand, so a new branch above needs its tag added here too.
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`", tag));
}

// Inside a response text, free values (the result, an error's data,
// members nobody reads) keep the last value of a repeated key, as a peer's
// JSON library would; only the members the message record itself names may
// not repeat. The first such repeat in text order, in the reader's form.
std::optional<std::string> repeated_member(std::string_view text, const json::Node& obj,
                                           std::span<const std::string_view> known) {
  // `text` must be the very buffer that `obj` was parsed from, since positions are computed by
  // subtracting pointers into it. A value that is not an object has no members to repeat.
  if (!obj.is_object()) return std::nullopt;
  std::vector<bool> seen(known.size(), false);
  std::optional<std::string> out;
  // Declared outside the callback because `name` may point into it after an escaped key has been
  // decoded.
  std::string decoded;
  obj.for_each_member([&](const json::Node& key, const json::Node&) {
    // Once a repeat is found the remaining members are passed over, so a later repeat cannot
    // replace the first.
    if (out) return;
    std::string_view name = key.raw();
    if (key.has_escapes()) {
      decoded = key.str();
      name = decoded;
    }
    for (std::size_t k = 0; k < known.size(); ++k) {
      if (known[k] != name) continue;
      if (seen[k]) {
        // Up to the key's closing quote, as the strict reader reports it.
        const auto consumed = static_cast<std::size_t>(key.raw().data() - text.data()) + key.raw().size() + 1;
        out = json::fault_at(text, consumed, fmt::format("duplicate field `{}`", name)).message();
      }
      seen[k] = true;
    }
  });
  return out;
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

// Leaves the id as constructed, where create sets a number; serialize writes an id member only for
// a number or a string.
JsonRpcRequest JsonRpcRequest::notification(std::string method, std::optional<json::Value> params) {
  JsonRpcRequest r;
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}

// Builds the object by hand, which fixes the member order as jsonrpc, method, params, id. Strings
// and params go through json::write, which does the quoting and escaping.
std::string JsonRpcRequest::serialize() const {
  std::string out = "{\"jsonrpc\":";
  out += json::write(Value(jsonrpc));
  out += ",\"method\":";
  out += json::write(Value(method));
  if (params) {
    out += ",\"params\":";
    out += json::write(*params);
  }
  // An id that is neither a number nor a string gets no `id` member at all, not a null one. In
  // JSON-RPC that absence is what marks a notification.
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
  // A capability that is not set is left out entirely. Sampling has no settings here, so an empty
  // object announces it.
  Value caps = Value::object();
  if (capabilities.roots) caps["roots"] = Value{{"listChanged", capabilities.roots->list_changed}};
  if (capabilities.sampling) caps["sampling"] = Value::object();
  return Value{{"protocolVersion", protocol_version},
               {"capabilities", std::move(caps)},
               {"clientInfo", Value{{"name", client_info.name}, {"version", client_info.version}}}};
}

json::Value CallToolParams::to_json() const {
  Value v = Value{{"name", name}};
  // Without arguments the member is omitted, not sent as null.
  if (arguments) v["arguments"] = *arguments;
  return v;
}

std::string JsonRpcError::to_string() const { return fmt::format("JSON-RPC Error {}: {}", code, message); }

// Consumes the response: error and result are moved out, hence the && qualifier. An error wins
// when both are set. With neither, which includes `"result":null` because the reader treats null
// as absent, the caller gets a default Value.
std::expected<json::Value, JsonRpcError> JsonRpcResponse::into_result() && {
  if (error) return std::unexpected(std::move(*error));
  if (result) return std::move(*result);
  return Value();
}

// --- reading ---------------------------------------------------------------------

ReadResult<JsonRpcResponse> read_response_value(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct JsonRpcResponse"));
  // Whatever its value (a string, null, anything) and its id, a top-level
  // "method" makes the message the server's own: its "result" is no answer.
  if (json::find(v, "method") != nullptr) return std::unexpected(std::string(kNotAnAnswer));
  Members m(v);
  JsonRpcResponse r;
  if (auto err = m.read("jsonrpc", r.jsonrpc)) return std::unexpected(std::move(*err));
  // A result is never refused here, whatever its type; the read_*_result functions check its shape
  // later.
  if (const Value* res = m.optional("result")) r.result = *res;
  if (const Value* e = m.optional("error")) {
    KAVRO_TRY(r.error, read_error(*e));
  }
  // An explicit null is accepted as an id, since required counts it as present and read_id has a
  // case for it. The nested error has been read by then, so `{"jsonrpc":"2.0","error":{}}` reports
  // the missing `code`, not the missing `id`.
  if (const Value* id = m.required("id")) {
    KAVRO_TRY(r.id, read_id(*id));
  }
  if (auto miss = m.missing_error()) return std::unexpected(std::move(*miss));
  return r;
}

ReadResult<json::Value> read_message(std::string_view text) {
  // Read as Python's json module reads: servers write with it (NaN from
  // json.dumps) or with JSON.stringify (a lone surrogate where a string was
  // cut inside a character), and nest free values as deep as it allows.
  static constexpr json::ReadOptions kAsPythonReads{kMaxMessageDepth, /*last_wins=*/true, /*python_leniency=*/true};
  json::Document doc;
  // Parsing with last_wins lets repeated keys through everywhere, so the checks below have to
  // catch repeats of the record's own members.
  if (auto st = doc.read(text, kAsPythonReads); !st) {
    return std::unexpected(st.error().message());
  }
  const json::Node root = doc.root();
  static constexpr std::string_view kResponseMembers[] = {"jsonrpc", "result", "error", "id"};
  static constexpr std::string_view kErrorMembers[] = {"code", "message", "data"};
  if (auto dup = repeated_member(text, root, kResponseMembers)) return std::unexpected(std::move(*dup));
  // The check above has ruled out a second `error`, so this lookup cannot pick between two.
  // Repeats at the top level are therefore reported before repeats inside the error.
  if (auto e = root.find("error"); e && e->is_object()) {
    if (auto dup = repeated_member(text, *e, kErrorMembers)) return std::unexpected(std::move(*dup));
  }
  return root.to_value();
}

std::optional<uint64_t> shown_request_id(std::string_view text) {
  RequestIdScanner scanner;
  scanner.feed(text);
  return scanner.id();
}

// A top-level `method` cancels the id whether it came before or after it, so the answer can change
// from a number to nothing as more text is fed.
std::optional<uint64_t> RequestIdScanner::id() const {
  if (method_) return std::nullopt;
  return found_;
}

// A state machine that walks the top-level members without building a document. Its whole position
// lives in members, so a message may be cut into pieces at any byte and fed in order; text that
// ends early still shows an id already found.
void RequestIdScanner::feed(std::string_view piece) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t i = 0; i < piece.size() && !settled(); ++i) {
    const char c = piece[i];
    switch (state_) {
      case State::Start:
        if (!blank(c)) state_ = c == '{' ? State::BeforeKey : State::Failed;
        break;
      case State::BeforeKey:
        if (blank(c)) break;
        if (c == '}') {
          state_ = State::Done;
          break;
        }
        if (c != '"') {
          state_ = State::Failed;
          break;
        }
        key_.clear();
        state_ = State::Key;
        break;
      case State::Key:
      case State::KeyEscape:
        // In KeyEscape the character after a backslash is taken as it is, so an escaped quote does
        // not end the key.
        if (state_ == State::Key && c == '"') {
          state_ = State::AfterKey;
          break;
        }
        // Raw bytes, escapes included: an escaped spelling of "id" is not taken.
        if (key_.size() < 7) key_ += c;
        state_ = state_ == State::Key && c == '\\' ? State::KeyEscape : State::Key;
        break;
      case State::AfterKey:
        if (!blank(c)) state_ = c == ':' ? State::BeforeValue : State::Failed;
        break;
      case State::BeforeValue:
        if (blank(c)) break;
        // Whatever its value, a "method" makes the message the server's own.
        if (key_ == "method") method_ = true;
        // The first whole-number id stands; a later `id` is skipped like any other value.
        if (key_ == "id" && !found_) {
          number_ = 0;
          digits_ = 0;
          state_ = State::Number;
        } else {
          depth_ = 0;
          state_ = State::Value;
        }
        // At the start of a piece `i` is 0 and wraps around; the loop's ++i brings it back to 0,
        // which is well defined for an unsigned type.
        --i;  // this character starts the value
        break;
      case State::Number:
        if (c >= '0' && c <= '9') {
          const uint64_t digit = static_cast<uint64_t>(c - '0');
          // Tests before multiplying, so number_ cannot wrap. With number_ at 1844674407370955161,
          // a next digit of 5 gives exactly the uint64 maximum and passes; a 6 lowers the limit to
          // 1844674407370955160 and is refused.
          if (number_ > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            depth_ = 0;
            state_ = State::Value;  // no id of ours; the walk goes on past it
            break;
          }
          number_ = number_ * 10 + digit;
          // Counted separately because number_ is 0 both for the id 0 and for a value with no
          // digits, such as a string id.
          ++digits_;
          break;
        }
        depth_ = 0;
        // With no digits the value is something else and is skipped from its first character, so
        // an opening quote is still seen as the start of a string.
        state_ = digits_ == 0 ? State::Value : State::AfterNumber;
        --i;
        break;
      case State::AfterNumber:
        // Only a whole number counts (1.5 or 1e3 is no id of ours).
        if (blank(c)) break;
        if (c == ',' || c == '}') {
          // The id is taken only at the delimiter: `12` at the end of one piece may go on as `123`
          // in the next.
          found_ = number_;
          state_ = c == ',' ? State::BeforeKey : State::Done;
        } else {
          state_ = State::Value;
          --i;
        }
        break;
      case State::Value:
        if (c == '"') {
          state_ = State::String;
        } else if (c == '{' || c == '[') {
          // Braces and brackets share one counter, and which kind closes which is not checked.
          // Keys are read only after a comma at depth 0, so the id in `"params":{"id":9}` is never
          // looked at.
          ++depth_;
        } else if (c == '}' || c == ']') {
          if (depth_ > 0) {
            --depth_;
          } else {
            // At depth 0 a closing brace ends the message itself, while a bracket there has
            // nothing to close.
            state_ = c == '}' ? State::Done : State::Failed;
          }
        } else if (c == ',' && depth_ == 0) {
          state_ = State::BeforeKey;
        }
        break;
      case State::String: {
        // Strings make up most of a large message: jump to what matters.
        const std::size_t stop = piece.find_first_of("\"\\", i);
        if (stop == std::string_view::npos) {
          // No quote or backslash in the rest of this piece: the loop ends with the state still
          // String, and the next piece carries on inside the string.
          i = piece.size();
          break;
        }
        i = stop;
        state_ = piece[i] == '"' ? State::Value : State::StringEscape;
        break;
      }
      case State::StringEscape:
        state_ = State::String;
        break;
      case State::Done:
      case State::Failed:
        break;
    }
  }
}

// The same rule for an already parsed message: `method` is checked first and outranks the id.
// String, negative and fractional ids give nothing.
std::optional<uint64_t> shown_request_id(const json::Value& message) {
  if (json::find(message, "method") != nullptr) return std::nullopt;  // the server's own message
  const Value* id = json::find(message, "id");
  if (id == nullptr || !id->is_number_unsigned()) return std::nullopt;
  return id->get<uint64_t>();
}

// Syntax errors and repeated members come from read_message, so they are reported before any type
// error or missing field.
ReadResult<JsonRpcResponse> read_response(std::string_view text) {
  KAVRO_TRY(const json::Value value, read_message(text));
  return read_response_value(value);
}

ReadResult<InitializeResult> read_initialize_result(const json::Value& v) {
  return read_struct<InitializeResult>(v, "struct InitializeResult", [](Members& m, InitializeResult& r) -> MaybeError {
    if (auto err = m.read("protocolVersion", r.protocol_version)) return err;
    // Required members that are objects are fetched as pointers and read by their own reader; if
    // one is missing, the block is skipped and read_struct names the field at the end.
    if (const Value* c = m.required("capabilities")) {
      auto caps = read_capabilities(*c);
      if (!caps) return caps.error();
      r.capabilities = std::move(*caps);
    }
    if (const Value* i = m.required("serverInfo")) {
      auto info = read_struct<ServerInfo>(*i, "struct ServerInfo", [](Members& mm, ServerInfo& si) -> MaybeError {
        if (auto err = mm.read("name", si.name)) return err;
        return mm.read("version", si.version);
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
      // One malformed tool fails the whole list; no partial list is returned.
      auto tools = read_list<McpTool>(*t, read_tool);
      if (!tools) return tools.error();
      r.tools = std::move(*tools);
    }
    return m.read("nextCursor", r.next_cursor);
  });
}

ReadResult<CallToolResult> read_call_tool_result(const json::Value& v) {
  return read_struct<CallToolResult>(v, "struct CallToolResult", [](Members& m, CallToolResult& r) -> MaybeError {
    if (const Value* c = m.required("content")) {
      auto items = read_list<ToolContent>(*c, read_content);
      if (!items) return items.error();
      r.content = std::move(*items);
    }
    if (const Value* s = m.optional("structuredContent")) r.structured_content = *s;
    // Read last, so an error in the content outranks a wrong `isError`. When the member is absent
    // the call counts as successful.
    return m.flag("isError", r.is_error);
  });
}

// Callable only on an rvalue, so calls can be chained on a temporary and the config is moved
// along, not copied. Setting a name again replaces its earlier value.
SseConfig SseConfig::with_header(std::string name, std::string value) && {
  headers.insert_or_assign(std::move(name), std::move(value));
  return std::move(*this);
}

StreamableHttpConfig StreamableHttpConfig::with_header(std::string name, std::string value) && {
  headers.insert_or_assign(std::move(name), std::move(value));
  return std::move(*this);
}

}  // namespace kavro::mcp
