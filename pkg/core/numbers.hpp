#pragma once
// Locale-independent number reading that exists on every platform we build for.

#include <charconv>

namespace zelvorant::core {

// Reads a double from [first, last) exactly as std::from_chars(first, last, value) with
// chars_format::general does: no leading white space or '+', decimal digits with an optional
// fraction and exponent, or "inf"/"infinity"/"nan"; the nearest double; result_out_of_range when
// the value overflows or underflows (value untouched), invalid_argument when nothing matches.
// Always in the C locale. (macOS's libc++ has from_chars for integers only.)
std::from_chars_result FromCharsDouble(const char* first, const char* last, double& value);

}  // namespace zelvorant::core
