// The JSON-text call options (response format, tools, tool choice, hosted
// tools) parsed into the request's types, with their error texts.
#include "lm/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "json/json.h"
#include "util/utf8.h"

namespace kavro::lm {

namespace {

bool blank(const std::optional<std::string>& text) { return !text || utf8::trim(*text).empty(); }

// Line and column (both from 1) of the last character of each element of a
// top-level JSON array, so that a record error names where its element ends,
// as the reader's own messages do. Only called on text that already parsed.
std::vector<std::pair<std::size_t, std::size_t>> element_ends(std::string_view text) {
  // One forward pass: depth counts open brackets, and last is the position of the newest character
  // belonging to an element. For ["a", 1] the comma stores column 4, the closing quote, and the
  // final bracket stores column 7, the digit, giving {1,4} and {1,7}.
  std::vector<std::pair<std::size_t, std::size_t>> ends;
  std::size_t line = 1, col = 0, depth = 0;
  bool in_string = false, escaped = false, has_element = false;
  std::pair<std::size_t, std::size_t> last{1, 1};
  for (char c : text) {
    if (c == '\n') {
      // Column 0 means that no character of the new line has been seen yet; its first one becomes
      // column 1.
      ++line;
      // UTF-8 continuation bytes have the top bits 10 and are not counted, so a two-byte letter
      // advances the column once.
      col = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++col;  // characters, not bytes
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      last = {line, col};
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (depth == 0) {
      if (c == '[') depth = 1;
      continue;
    }
    // Only a comma or bracket at depth 1 ends an element; deeper ones belong to a nested value.
    // has_element keeps an empty array from storing an end.
    if (depth == 1 && (c == ',' || c == ']')) {
      if (has_element) ends.push_back(last);
      has_element = false;
      if (c == ']') depth = 0;
      continue;
    }
    // An opening quote or bracket also counts as element text, so control falls through to the
    // update of last.
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    has_element = true;
    last = {line, col};
  }
  return ends;
}

std::string expected_text(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::type_name(v), expected);
}

// One ToolSpec element; the message has no position yet. OpenAI's own shape,
// {"type": "function", "function": {...}}, is the same record one level down.
std::expected<ToolDefinition, std::string> read_tool(const json::Value& element) {
  // Stays null unless type is exactly "function" and function is an object. In any other case the
  // element itself is read as the flat record.
  const json::Value* wrapped = nullptr;
  if (element.is_object()) {
    auto type = element.find("type");
    auto function = element.find("function");
    if (type != element.end() && *type == "function" && function != element.end() && function->is_object()) {
      wrapped = &*function;
    }
  }
  const json::Value& v = wrapped != nullptr ? *wrapped : element;
  ToolDefinition t;
  const json::Value* name = nullptr;
  const json::Value* description = nullptr;
  const json::Value* parameters = nullptr;
  const json::Value* strict = nullptr;
  if (v.is_object()) {
    // An absent key gives a null pointer, while a JSON null gives a pointer to a null value. For
    // the optional fields both mean not given; for name the first reads "missing field" and the
    // second "invalid type".
    auto find = [&](const char* key) -> const json::Value* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    name = find("name");
    description = find("description");
    parameters = find("parameters");
    strict = find("strict");
    if (name == nullptr) return std::unexpected("missing field `name`");
  } else if (v.is_array()) {
    // The positional form has no keys to tell fields apart, so all four places must be filled,
    // with null for an unused one: ["f", null, null, null].
    if (v.size() != 4) return std::unexpected(fmt::format("invalid length {}, expected struct ToolSpec with 4 elements", v.size()));
    name = &v[0];
    description = &v[1];
    parameters = &v[2];
    strict = &v[3];
  } else {
    return std::unexpected(expected_text(v, "struct ToolSpec"));
  }
  // name cannot be a null pointer here, since both branches above either set it or returned.
  if (!name->is_string()) return std::unexpected(expected_text(*name, "a string"));
  t.name = name->get<std::string>();
  if (description != nullptr && !description->is_null()) {
    if (!description->is_string()) return std::unexpected(expected_text(*description, "a string"));
    t.description = description->get<std::string>();
  }
  // Parameters of any JSON type other than null are passed on; their shape is not checked here.
  if (parameters != nullptr && !parameters->is_null()) t = std::move(t).with_parameters(*parameters);
  if (strict != nullptr && !strict->is_null()) {
    if (!strict->is_boolean()) return std::unexpected(expected_text(*strict, "a boolean"));
    t.strict = strict->get<bool>();
  }
  return t;
}

}  // namespace

OptionResult<std::optional<ResponseFormat>> parse_response_format(const std::optional<std::string>& format,
                                                                   const std::optional<std::string>& schema) {
  std::optional<JsonSchemaFormat> parsed;
  if (schema) {
    auto v = json::parse(*schema);
    if (!v) return std::unexpected(fmt::format("Failed to parse response_schema: {}", v.error().message()));
    // These defaults hold for a bare schema and for a wrapper that lacks name or strict, or gives
    // them with the wrong type.
    JsonSchemaFormat f{"response", json::Value(), true};
    // The key "schema" tells a wrapper such as {"name": "city", "schema": {...}} from a bare
    // schema, which is taken whole.
    if (v->is_object() && v->contains("schema")) {
      f.schema = (*v)["schema"];
      if (auto it = v->find("name"); it != v->end() && it->is_string()) f.name = it->get<std::string>();
      if (auto it = v->find("strict"); it != v->end() && it->is_boolean()) f.strict = it->get<bool>();
    } else {
      f.schema = std::move(*v);
    }
    parsed = std::move(f);
  }
  if (!format) {
    // A schema alone is enough to select structured output.
    if (parsed) return std::optional<ResponseFormat>(ResponseFormat::schema(std::move(*parsed)));
    return std::optional<ResponseFormat>();
  }
  // Case and outer white space do not matter: " JSON " is read as "json". The unsupported-format
  // message shows this cleaned word.
  const std::string word = utf8::to_lower(utf8::trim(*format));
  if (word.empty()) return std::optional<ResponseFormat>();
  if (word == "text" || word == "plain" || word == "default") {
    if (parsed) return std::unexpected(std::string("response_schema provided but response_format is text"));
    return std::optional<ResponseFormat>(ResponseFormat::text());
  }
  if (word == "json" || word == "json_object") {
    // With a schema, the plain JSON words mean the same as json_schema; without one they ask for
    // any JSON object.
    if (parsed) return std::optional<ResponseFormat>(ResponseFormat::schema(std::move(*parsed)));
    return std::optional<ResponseFormat>(ResponseFormat::json_object());
  }
  if (word == "json_schema" || word == "schema") {
    if (!parsed) return std::unexpected(std::string("response_schema is required when response_format='json_schema'"));
    return std::optional<ResponseFormat>(ResponseFormat::schema(std::move(*parsed)));
  }
  return std::unexpected(fmt::format("Unsupported response_format `{}`", word));
}

OptionResult<std::optional<std::vector<ToolDefinition>>> parse_tools_json(const std::optional<std::string>& text) {
  if (blank(text)) return std::optional<std::vector<ToolDefinition>>();
  auto fail_with = [](std::string e) { return std::unexpected(fmt::format("Failed to parse tools: {}", e)); };
  auto v = json::parse(*text);
  if (!v) return fail_with(v.error().message());
  // The position is fixed because the fault lies in the top-level value, not in an element.
  if (!v->is_array()) return fail_with(fmt::format("{} at line 1 column 1", expected_text(*v, "a sequence")));
  std::vector<ToolDefinition> tools;
  tools.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto t = read_tool((*v)[i]);
    if (!t) {
      auto ends = element_ends(*text);
      auto [line, col] = i < ends.size() ? ends[i] : std::pair<std::size_t, std::size_t>{1, 1};
      return fail_with(fmt::format("{} at line {} column {}", t.error(), line, col));
    }
    tools.push_back(std::move(*t));
  }
  // The array [] gives an empty list, which stays distinct from the nullopt of a blank text.
  return std::optional<std::vector<ToolDefinition>>(std::move(tools));
}

OptionResult<std::optional<ToolChoice>> parse_tool_choice_json(const std::optional<std::string>& text) {
  if (blank(text)) return std::optional<ToolChoice>();
  auto v = json::parse(*text);
  if (!v) {
    // The words as help() spells them (auto, none, required) and a bare
    // function name need no JSON quotes.
    const std::string_view word = utf8::trim(*text);
    // The word is not empty, because blank() has already returned for that case. Broken JSON such
    // as {"name" holds characters outside this set, so it keeps the parser's message instead of
    // passing for a function name.
    const bool bare = std::all_of(word.begin(), word.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
             c == '.' || c == ':';
    });
    if (!bare) return std::unexpected(fmt::format("Failed to parse tool_choice: {}", v.error().message()));
    // Wrapping the word as a JSON string lets it take the same branch as a quoted one.
    v = json::Value(std::string(word));
  }
  if (v->is_null()) return std::optional<ToolChoice>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s == "auto") return std::optional<ToolChoice>(ToolChoice::Auto());
    if (s == "none") return std::optional<ToolChoice>(ToolChoice::None());
    if (s == "required") return std::optional<ToolChoice>(ToolChoice::Required());
    // The match above is case-sensitive, so "Auto" ends up here as a function of that name.
    return std::optional<ToolChoice>(ToolChoice::Tool(s));
  }
  if (v->is_object()) {
    auto type = v->find("type");
    // Once type is "function", only the nested name counts; a name at the top level is not
    // consulted.
    if (type != v->end() && type->is_string() && type->get_ref<const std::string&>() == "function") {
      auto fn = v->find("function");
      if (fn != v->end() && fn->is_object()) {
        auto name = fn->find("name");
        if (name != fn->end() && name->is_string()) return std::optional<ToolChoice>(ToolChoice::Tool(name->get<std::string>()));
      }
      return std::unexpected(std::string("tool_choice.function.name must be provided"));
    }
    // Reached with type absent or set to something else, so {"name": "f"} selects f.
    auto name = v->find("name");
    if (name != v->end() && name->is_string()) return std::optional<ToolChoice>(ToolChoice::Tool(name->get<std::string>()));
    return std::unexpected(std::string("Unsupported tool_choice structure; expected string or function definition"));
  }
  return std::unexpected(std::string("tool_choice must be a string or object"));
}

OptionResult<std::vector<BuiltInTool>> parse_built_in_tools_json(const std::optional<std::string>& text) {
  if (blank(text)) return std::vector<BuiltInTool>();
  auto fail_with = [](std::string e) { return std::unexpected(fmt::format("Failed to parse built_in_tools: {}", e)); };
  auto v = json::parse(*text);
  if (!v) return fail_with(v.error().message());
  if (!v->is_array()) return fail_with(fmt::format("{} at line 1 column 1", expected_text(*v, "a sequence")));
  std::vector<BuiltInTool> tools;
  auto ends = element_ends(*text);
  // Every element is checked for type before a name is looked up, so ["nope", 3] reports the
  // number at column 10 and not the unknown name. The lookup loop can then take string references
  // without checking again.
  for (std::size_t i = 0; i < v->size(); ++i) {
    const auto& item = (*v)[i];
    if (!item.is_string()) {
      auto [line, col] = i < ends.size() ? ends[i] : std::pair<std::size_t, std::size_t>{1, 1};
      return fail_with(fmt::format("{} at line {} column {}", expected_text(item, "a string"), line, col));
    }
  }
  for (const auto& item : *v) {
    const auto& name = item.get_ref<const std::string&>();
    // Both spellings select the same tool. Repeats are kept, so listing both adds WebSearch twice.
    if (name == "web_search" || name == "web_search_preview") tools.push_back(BuiltInTool::WebSearch);
    else if (name == "code_interpreter") tools.push_back(BuiltInTool::CodeInterpreter);
    else if (name == "file_search") tools.push_back(BuiltInTool::FileSearch);
    else if (name == "web_fetch") tools.push_back(BuiltInTool::WebFetch);
    else return std::unexpected(fmt::format("Unknown built_in_tool: {}", name));
  }
  return tools;
}

}  // namespace kavro::lm
