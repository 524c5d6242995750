// Attribute list editing (attributes.h).
#include "telemetry/attributes.h"

namespace kavro::telemetry {

void upsert(Attributes& list, KeyValue item) {
  for (auto& existing : list) {
    // Only the first match changes: a list that already repeats the key keeps its later entries as
    // they are.
    if (existing.key == item.key) {
      existing.value = std::move(item.value);
      return;
    }
  }
  list.push_back(std::move(item));
}

}  // namespace kavro::telemetry
