#pragma once
// Duration texts such as "90m", "1h30m", "2.5h", "-1.5s": parsed and printed the way Go does.

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/core/error.hpp"

namespace zelvorant::core {

using Duration = std::chrono::nanoseconds;

// Units ns, us, µs (also μs), ms, s, m, h; fractions; an optional sign; a bare number only as "0".
// Errors read: time: invalid duration "<text>" (and "missing unit", "unknown unit" variants).
Result<Duration> ParseDuration(std::string_view text);

// "500ms", "1s", "1.5s", "2.25s", "1m30s", "1h30m0s", "0s".
std::string FormatDuration(Duration d);

}  // namespace zelvorant::core
