// valijson reports schema faults by exception only when this is set; without
// it a malformed schema from a caller would abort the process.
#define VALIJSON_USE_EXCEPTIONS 1

#include "eval/json_schema_check.h"

#include <exception>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace kavro::eval {
namespace {

valijson::SchemaParser::Version draft_of(const json::Value& schema) {
  if (schema.is_object()) {
    auto it = schema.find("$schema");
    if (it != schema.end() && it->is_string()) {
      const auto& uri = it->get_ref<const std::string&>();
      if (uri.find("draft-03") != std::string::npos) return valijson::SchemaParser::kDraft3;
      if (uri.find("draft-04") != std::string::npos) return valijson::SchemaParser::kDraft4;
    }
  }
  return valijson::SchemaParser::kDraft7;
}

void append_escaped(std::string& out, std::string_view token) {
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

// valijson's context is {"<root>", "[member]", "[index]", ...}.
std::string json_pointer(const std::vector<std::string>& context) {
  std::string out;
  for (std::size_t i = 1; i < context.size(); ++i) {
    std::string_view part = context[i];
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']') {
      part = part.substr(1, part.size() - 2);
    }
    out += '/';
    append_escaped(out, part);
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> check_json_schema(const json::Value& schema,
                                                                       const json::Value& instance) {
  try {
    valijson::Schema compiled;
    valijson::SchemaParser parser(draft_of(schema));
    valijson::adapters::NlohmannJsonAdapter schema_adapter(schema);
    // No fetch callbacks: a remote "$ref" makes the parser throw.
    parser.populateSchema(schema_adapter, compiled);

    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(instance);
    validator.validate(compiled, target, &results);

    std::vector<std::string> errors;
    valijson::ValidationResults::Error error;
    while (results.popError(error)) {
      errors.push_back(json_pointer(error.context) + ": " + error.description);
    }
    return errors;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unusable schema"));
  }
}

}  // namespace kavro::eval
