#pragma once
// Random (version 4) UUIDs and the UUID text forms accepted when reading.

#include <string>
#include <string_view>

namespace zelvorant::core {

// 36-character lower-case form with hyphens, from the system's random source.
std::string NewUUIDv4();

// Accepts the 36-character form (hyphens at 9, 14, 19, 24), the same in braces (38; the outer
// characters are not examined), "urn:uuid:" + 36 (prefix in any case), or 32 hex digits.
bool IsUUID(std::string_view text);

}  // namespace zelvorant::core
