// The tool registry's operations (tool.h): first registration wins, listing
// and clearing, each under the shared map's one mutex.
#include "adk/tool.h"

namespace kavro::adk::tool {

ToolRegistry::ToolRegistry() : inner_(std::make_shared<Inner>()) {}

Result<ToolHandle> ToolRegistry::register_tool(ToolDefinition definition) const {
  std::string name = definition.name;
  {
    std::lock_guard lk(inner_->m);
    inner_->tools.try_emplace(name, std::move(definition));
  }
  return ToolHandle{std::move(name), *this};
}

Result<std::vector<ToolDefinition>> ToolRegistry::list() const {
  std::lock_guard lk(inner_->m);
  std::vector<ToolDefinition> out;
  out.reserve(inner_->tools.size());
  for (const auto& [name, def] : inner_->tools) out.push_back(def);
  return out;
}

Status ToolRegistry::clear() const {
  std::lock_guard lk(inner_->m);
  inner_->tools.clear();
  return {};
}

}  // namespace kavro::adk::tool
