/*
 * Parses doubles the way from_chars does, on top of strtod_l. Infinity and NaN spellings are
 * matched by hand; for the rest decimalPrefix first measures how much text is a plain decimal
 * number, and only that part reaches strtod_l. The returned pointer always refers to the caller's
 * range, not to the copy.
 */
#include <cerrno>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <string>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include "pkg/core/sys.hpp"

namespace zelvorant::core {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// word must be lower-case letters, because setting bit 0x20 folds only letters properly.
bool startsWithFold(const char* p, const char* last, const char* word) {
  for (; *word; ++p, ++word) {
    if (p == last || (*p | 0x20) != *word) return false;
  }
  return true;
}

// Length of the longest prefix from_chars would read as a decimal number, or 0. strtod alone
// would also take hexadecimal forms, leading blanks and a '+' sign.
size_t decimalPrefix(const char* first, const char* last) {
  const char* p = first;
  if (p != last && *p == '-') ++p;
  const char* digits = p;
  while (p != last && isDigit(*p)) ++p;
  bool any = p != digits;
  if (p != last && *p == '.') {
    ++p;
    const char* frac = p;
    while (p != last && isDigit(*p)) ++p;
    any = any || p != frac;
  }
  // At least one digit is needed on either side of the point: "-.5" gives 3, "." gives 0.
  if (!any) return 0;
  if (p != last && (*p == 'e' || *p == 'E')) {
    const char* e = p + 1;
    if (e != last && (*e == '+' || *e == '-')) ++e;
    const char* exp = e;
    while (e != last && isDigit(*e)) ++e;
    // The exponent counts only when digits follow, so "1e+" stops after the 1.
    if (e != exp) p = e;
  }
  return static_cast<size_t>(p - first);
}

// Created once and kept for the life of the process. It makes the point the decimal separator
// whatever locale the program has set.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::from_chars_result FromCharsDouble(const char* first, const char* last, double& value) {
  const char* p = first;
  bool negative = p != last && *p == '-';
  if (negative) ++p;
  if (startsWithFold(p, last, "inf")) {
    const char* end = p + (startsWithFold(p, last, "infinity") ? 8 : 3);
    value = negative ? -HUGE_VAL : HUGE_VAL;
    return {end, std::errc()};
  }
  if (startsWithFold(p, last, "nan")) {
    const char* end = p + 3;
    // "nan(chars)" as from_chars reads it.
    if (end != last && *end == '(') {
      const char* q = end + 1;
      while (q != last && (isDigit(*q) || ((*q | 0x20) >= 'a' && (*q | 0x20) <= 'z') || *q == '_')) ++q;
      if (q != last && *q == ')') end = q + 1;
    }
    value = negative ? -std::strtod("nan", nullptr) : std::strtod("nan", nullptr);
    return {end, std::errc()};
  }
  size_t n = decimalPrefix(first, last);
  if (n == 0) return {first, std::errc::invalid_argument};
  // strtod_l needs a terminating zero, which the caller's range may not have.
  std::string text(first, n);
  char* end = nullptr;
  // strtod_l doesn't clear errno on success, so an old ERANGE would be mistaken for its own. 1e400
  // then reports out of range, while 1e-310 is returned as a value.
  errno = 0;
  double v = strtod_l(text.c_str(), &end, cLocale());
  // ERANGE also marks a subnormal result, which from_chars returns as a value.
  if (errno == ERANGE && (v == 0 || std::isinf(v))) return {first + n, std::errc::result_out_of_range};
  value = v;
  return {first + (end - text.c_str()), std::errc()};
}

}  // namespace zelvorant::core
