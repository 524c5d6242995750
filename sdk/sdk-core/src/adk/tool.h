// The local tool registry: tool definitions by name (description and the JSON
// schemas of input and output, as texts that are never parsed), kept inside
// the process. Nothing here is sent to the platform or stored.
//
// The first registration of a name wins; later ones change nothing. A
// ToolRegistry is a handle: copies share one map (behind one mutex, held for
// each whole operation), which lives until the last handle or ToolHandle goes.
// list() order follows the hash map and is not defined.
//
// Not to be confused with lm::ToolDefinition, a function tool offered to a
// language model; the two share only the name.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"

namespace kavro::adk::tool {

struct ToolDefinition {
  std::string name;  // any text, also empty
  std::optional<std::string> description;
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;

  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

class ToolRegistry;

// What a registration returns; holding it keeps the registry alive.
struct ToolHandle;

class ToolRegistry {
 public:
  // A handle to a new, empty registry.
  ToolRegistry();

  Result<ToolHandle> register_tool(ToolDefinition definition) const;
  Result<std::vector<ToolDefinition>> list() const;
  Status clear() const;

  // True when both handles name the same registry.
  bool same_registry(const ToolRegistry& other) const { return inner_ == other.inner_; }

 private:
  struct Inner {
    std::mutex m;
    std::unordered_map<std::string, ToolDefinition> tools;
  };
  std::shared_ptr<Inner> inner_;
};

struct ToolHandle {
  std::string name;
  ToolRegistry registry;
};

}  // namespace kavro::adk::tool
