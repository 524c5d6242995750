// Metadata rules shared by every journal writer: where correlation ids and
// project ids come from in a free metadata map, and terminal event types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "journal/journal_queue.h"

namespace kavro::journal {

// "run.completed" or "run.failed", byte for byte.
bool is_terminal_event_type(std::string_view event_type);

// Removes and returns (correlation id, parent correlation id): "cid" else
// "correlation_id", "pcid" else "parent_correlation_id"; empty when absent.
// Only the key that supplied a value is removed.
std::pair<std::string, std::string> take_correlation_ids(Metadata& metadata);

// The value under "project_id" (also when empty), else nothing.
std::optional<std::string> canonical_project_id_from_metadata(const Metadata& metadata);

// Adds "project_id" = project_id when the id is non-empty and the key absent.
Metadata with_project_metadata(Metadata metadata, std::string_view project_id);

// Removes and returns the project of a record: the value under "project_id"
// when that key exists, else the value under "tenant_id", else nothing. Only
// the first key found is removed.
std::optional<std::string> take_record_project(Metadata& metadata);

// Adds every entry of `defaults` whose key `metadata` lacks.
void merge_missing(Metadata& metadata, const Metadata& defaults);

}  // namespace kavro::journal
