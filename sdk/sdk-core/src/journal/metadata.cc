// The journal's metadata rules (metadata.h): correlation and project ids
// taken from a free map, terminal event types, defaults merged in.
#include "journal/metadata.h"

namespace kavro::journal {

namespace {
// Finds, removes and adds the reserved keys of a metadata map. The two taking functions go through
// take(), which moves a value out and erases its entry, and they try the second key only if the
// first is absent. The adding functions leave a key that is already present as it is.
std::optional<std::string> take(Metadata& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  std::string v = std::move(it->second);
  m.erase(it);
  return v;
}
}  // namespace

bool is_terminal_event_type(std::string_view event_type) {
  return event_type == "run.completed" || event_type == "run.failed";
}

std::pair<std::string, std::string> take_correlation_ids(Metadata& metadata) {
  auto cid = take(metadata, "cid");
  // Absence decides, not emptiness: {"cid": "", "correlation_id": "x"} yields "" and leaves
  // "correlation_id" in the map.
  if (!cid) cid = take(metadata, "correlation_id");
  auto pcid = take(metadata, "pcid");
  if (!pcid) pcid = take(metadata, "parent_correlation_id");
  return {cid.value_or(""), pcid.value_or("")};
}

std::optional<std::string> canonical_project_id_from_metadata(const Metadata& metadata) {
  auto it = metadata.find("project_id");
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

Metadata with_project_metadata(Metadata metadata, std::string_view project_id) {
  if (!project_id.empty() && !metadata.contains("project_id")) metadata.emplace("project_id", project_id);
  return metadata;
}

std::optional<std::string> take_record_project(Metadata& metadata) {
  if (auto p = take(metadata, "project_id")) return p;
  return take(metadata, "tenant_id");
}

void merge_missing(Metadata& metadata, const Metadata& defaults) {
  // An entry present with an empty value counts as present and keeps it.
  for (const auto& [k, v] : defaults) metadata.try_emplace(k, v);
}

}  // namespace kavro::journal
