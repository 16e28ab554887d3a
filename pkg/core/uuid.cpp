/*
 * Makes a UUID by filling 16 bytes from the random source, stamping the version and variant bits
 * and writing them as hex; recognises one by choosing the accepted form from the text's length
 * alone and then checking its characters.
 */
#include "pkg/core/uuid.hpp"

#include <random>

#include "pkg/core/strings.hpp"

namespace zelvorant::core {

std::string NewUUIDv4() {
  static thread_local std::random_device rd;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    // Four draws fill the 16 bytes, each giving its low 32 bits, lowest byte first.
    unsigned v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // The stamped bits overwrite random ones: a byte 0xff becomes 0x4f here and 0xbf in b[8], so the
  // 13th hex digit is 4 and the 17th is 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

namespace {
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isHyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}
}  // namespace

bool IsUUID(std::string_view s) {
  // Each case fixes the size first, so the substr offsets below stay in range; 45 is the
  // 9-character prefix plus 36.
  switch (s.size()) {
    case 36:
      return isHyphenated(s);
    case 38:
      return isHyphenated(s.substr(1, 36));
    case 45:
      return ToLowerASCII(s.substr(0, 9)) == "urn:uuid:" && isHyphenated(s.substr(9));
    case 32:
      for (char c : s)
        if (!isHex(c)) return false;
      return true;
    default:
      return false;
  }
}

}  // namespace zelvorant::core
