/*
 * Converts between duration text and a signed nanosecond count. Parsing reads one number-and-unit
 * pair per loop pass, scales it to nanoseconds and adds it to an unsigned total; the sign is
 * applied only at the end. Formatting also works on an unsigned magnitude and builds its text from
 * right to left, smallest unit first. Unsigned arithmetic lets both directions handle -2^63, whose
 * magnitude does not fit in int64_t.
 */
#include "pkg/core/duration.hpp"

#include <cstdint>

#include "pkg/core/format.hpp"

namespace zelvorant::core {

namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

Error invalid(std::string_view orig) { return Error::New("time: invalid duration " + Quote(orig)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" also pass without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(orig);
  constexpr uint64_t kMax = 1ULL << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(orig);
    uint64_t v = 0;
    size_t pl = s.size();
    bool overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // The flag stays set because v may wrap on later digits and look small again.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[0] - '0');
      if (v > kMax) overflow = true;
      s.remove_prefix(1);
    }
    if (overflow) return invalid(orig);
    bool pre = pl != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // scale grows only with f, so f / scale stays the right fraction when digits are dropped.
        if (f <= (kMax - 1) / 10) {  // digits beyond precision are dropped, as Go does
          f = f * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
      }
      post = pl2 != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid(orig);
    // The unit runs up to the next digit or point, which is how "1h30m" splits into two pairs.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const auto& k : kUnits)
      if (k.name == u) unit = k.ns;
    if (unit == 0) return Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    // Dividing first keeps the multiplication below from wrapping.
    if (v > kMax / unit) return invalid(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so this adds 5 * 360000000000 ns, half an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid(orig);
    }
    total += v;
    if (total > kMax) return invalid(orig);
  }
  // total may be exactly 2^63 here, which only the negative side can hold.
  if (neg) return Duration(static_cast<int64_t>(0ULL - total));
  if (total > kMax - 1) return invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

namespace {
// Writes v/10^prec with trailing fraction zeros dropped; returns the integer part.
uint64_t fmtFrac(std::string& out, uint64_t v, int prec) {
  // Digits arrive lowest first: 1500 with prec 3 yields 0, 0, 5, so out gains ".5" and 1 is
  // returned.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + frac + out;
  return v;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating avoids signed overflow for the smallest int64_t.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    uint64_t ip = fmtFrac(out, u, prec);
    out = std::to_string(ip) + out;
  } else {
    out = "s";
    uint64_t ip = fmtFrac(out, u, 9);
    // 5400 seconds gives "0s", then 90 minutes gives "30m", then "1h": "1h30m0s".
    out = std::to_string(ip % 60) + out;
    ip /= 60;
    if (ip > 0) {
      out = std::to_string(ip % 60) + "m" + out;
      ip /= 60;
      if (ip > 0) out = std::to_string(ip) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace zelvorant::core
