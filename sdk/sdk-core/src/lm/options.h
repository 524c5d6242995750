// The structured options of a model call as they arrive from a caller that
// speaks text: the response format (a format word plus a JSON schema text),
// function tools, the tool choice and the provider-hosted tools, each written
// as JSON text. Every parser is a pure function of its inputs; a failure is
// the caller-facing message text (the binding raises it as ValueError).
//
// A "blank" text is one that is empty once Unicode white space is trimmed at
// both ends; an option that is not given is std::nullopt.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/core/interface.h"

namespace kavro::lm {

template <class T>
using OptionResult = std::expected<T, std::string>;

// Format word ("text", "json", "json_schema", ...) and schema text. No result:
// the request keeps ResponseFormat::Text. The schema is parsed first, so a
// schema that is not JSON fails before the format word is looked at.
OptionResult<std::optional<ResponseFormat>> parse_response_format(const std::optional<std::string>& format,
                                                                   const std::optional<std::string>& schema);

// A JSON array of {name, description?, parameters?, strict?} objects, the
// same wrapped as OpenAI writes them ({"type": "function", "function":
// {...}}), or four-value arrays in that order. No result when not given or
// blank.
OptionResult<std::optional<std::vector<ToolDefinition>>> parse_tools_json(const std::optional<std::string>& text);

// "auto" / "none" / "required" / any other string (a function name), an
// object {"type": "function", "function": {"name": ...}} or {"name": ...};
// JSON null gives no result.
OptionResult<std::optional<ToolChoice>> parse_tool_choice_json(const std::optional<std::string>& text);

// A JSON array of hosted-tool names; empty when not given or blank.
OptionResult<std::vector<BuiltInTool>> parse_built_in_tools_json(const std::optional<std::string>& text);

}  // namespace kavro::lm
