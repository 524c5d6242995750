// Random (version 4) UUIDs in their canonical text form, for identifiers the
// SDK mints itself: request ids, task ids, memory ids, tool-call ids.
#pragma once

#include <string>

namespace kavro::util {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case hex, y in 8..b. The bytes
// come from the kernel's CSPRNG (getrandom), so ids are not guessable.
std::string new_uuid_v4();

}  // namespace kavro::util
