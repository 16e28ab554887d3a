// core::IsUUID against a plain restatement of the accepted forms: 36 characters with hyphens at
// 9, 14, 19, 24 and hex digits elsewhere; that form in any two outer characters (38);
// "urn:uuid:" in any case before it (45); 32 hex digits.

#include <cctype>

#include "pkg/core/uuid.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fz = zelvorant::fuzz;

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool hyphenForm(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphenAt = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenAt ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

bool expected(std::string_view s) {
  switch (s.size()) {
    case 36: return hyphenForm(s);
    case 38: return hyphenForm(s.substr(1, 36));
    case 45: {
      constexpr std::string_view kUrn = "urn:uuid:";
      for (size_t i = 0; i < kUrn.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != kUrn[i]) return false;
      }
      return hyphenForm(s.substr(kUrn.size()));
    }
    case 32:
      for (char c : s) {
        if (!isHex(c)) return false;
      }
      return true;
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fz::AsText(data, size);
  bool got = zelvorant::core::IsUUID(text);
  fz::Require(got == expected(text), got ? "IsUUID accepts a text of no UUID form" : "IsUUID rejects a UUID form");
  return 0;
}
