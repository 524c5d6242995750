// The worker's built-in scorers: scorer components the worker answers by
// itself, reading the platform's scorer-input document
// {"output", "expected", "input", "config"} and running a deterministic
// scorer. Synchronous, no I/O, no shared state; never fails: bad input or
// configuration comes back as a result labelled "input_error",
// "config_error" or "error".
#pragma once

#include <optional>
#include <string_view>

#include "eval/types.h"

namespace kavro::eval::builtin_scorer {

// True exactly for "contains", "json_valid", "exact_match", "regex_match",
// "json_schema", "levenshtein" and "numeric_range".
bool can_execute_locally(std::string_view name);

// Nothing for a name can_execute_locally refuses (the input is then not read).
std::optional<ScorerResult> execute(std::string_view name, std::string_view input);

}  // namespace kavro::eval::builtin_scorer
