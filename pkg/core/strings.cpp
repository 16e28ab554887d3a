/*
 * Text helpers that work on bytes where ASCII is enough and on UTF-8 runes elsewhere. DecodeRune
 * and AppendRune are the base: trimming decodes with the first, and MapRunes, which carries
 * lower-casing and EqualFold, uses both. A decoded length of 0 marks malformed UTF-8, which stops
 * trimming but is copied byte by byte when mapping.
 */
#include "pkg/core/strings.hpp"

#include <cstdlib>

namespace zelvorant::core {

// Needs i < s.size(), and leaves *r unset when it returns 0. The lead byte gives the length and
// the top bits, and each further byte adds six: E2 82 AC starts with 2, becomes 0x82, then 0x20AC,
// and returns 3.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  char32_t v;
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    v = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    v = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  // Rejects overlong forms, values above 0x10ffff and surrogates. C0 80 would decode to 0 in two
  // bytes, so it fails the n == 2 test.
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10ffff ||
      (v >= 0xd800 && v <= 0xdfff))
    return 0;
  *r = v;
  return n;
}

// The reverse of DecodeRune: 0x20AC becomes E2 82 AC. The value isn't checked, so surrogates would
// be written as three bytes.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

namespace {
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  // 0xd7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((r >= 0xc0 && r <= 0xde && r != 0xd7)) return r + 32;
  if (r >= 0x100 && r <= 0x17f) {
    if (r == 0x130) return 'i';
    if (r == 0x138 || r == 0x149 || r == 0x17f) return r;  // lower-case letters without a pair
    // In these two stretches the capitals are odd, in the rest of the block even: 0x139 becomes
    // 0x13a, while 0x100 becomes 0x101.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17e)) return (r % 2 == 1) ? r + 1 : r;
    if (r == 0x178) return 0xff;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3ab && r != 0x3a2) return r + 32;
  if (r >= 0x410 && r <= 0x42f) return r + 32;
  if (r >= 0x400 && r <= 0x40f) return r + 80;
  return r;
}
}  // namespace

// The result points into s, so s must outlive it.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, start, &r);
    if (n == 0 || !isSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Walk back to the start of the previous rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
    char32_t r;
    size_t n = DecodeRune(s, k, &r);
    // The rune must end exactly at end. With a space followed by a stray 0x80, the walk back lands
    // on the space, but its length 1 doesn't reach end, so trimming stops.
    if (n == 0 || k + n != end || !isSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string MapRunes(std::string_view s, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // Moving on by a single byte lets decoding pick up again at the next valid rune.
      out += s[i++];  // bytes that are not UTF-8 stay as they are
      continue;
    }
    AppendRune(out, map(r));
    i += n;
  }
  return out;
}

std::string ToLowerUnicode(std::string_view s) { return MapRunes(s, &lowerRune); }

std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Safe for UTF-8, as the bytes of longer runes are all 0x80 or above; the length stays the
    // same.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

std::string Excerpt(std::string_view text, size_t max_bytes) {
  // Kept in a named variable because t is a view into it.
  const std::string flat = OneLine(text);
  std::string_view t = TrimSpace(flat);
  if (t.size() <= max_bytes) return std::string(t);
  // t is longer than max_bytes here, so t[cut] exists. The limit covers the quoted part, not the
  // suffix: "ab€" has 5 bytes, and a limit of 3 backs up to 2 and gives "ab… (5 bytes)".
  size_t cut = max_bytes;
  // Back up to the first byte of a rune so the excerpt stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xc0) == 0x80) --cut;
  std::string out(t.substr(0, cut));
  out += "… (";
  out += std::to_string(t.size());
  out += " bytes)";
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return ToLowerUnicode(a) == ToLowerUnicode(b); }

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // Without the size test the subtraction would wrap around for a short s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find(sep, start);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, k - start));
    start = k + 1;
  }
}

std::string Getenv(const char* key) {
  const char* v = std::getenv(key);
  // Building a std::string from a null pointer is undefined, hence the test.
  return v ? std::string(v) : std::string();
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give a valid index into kHex: é (C3 A9) becomes %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zelvorant::core
