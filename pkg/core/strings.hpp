#pragma once
// Small text helpers shared by every package.

#include <string>
#include <string_view>
#include <vector>

namespace zelvorant::core {

// Unicode white space as Go's strings.TrimSpace sees it (ASCII space set, NEL, NBSP and the Z* spaces).
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Full lower-casing of Latin, Greek and Cyrillic letters in UTF-8; other runes are kept.
std::string ToLowerUnicode(std::string_view s);
// Unicode simple case folding (CaseFolding.txt, statuses C and S) of one rune, and of a UTF-8 text
// rune by rune; bytes that are not UTF-8 are kept. Folding is idempotent and maps every letter of a
// case pair (or triple, as K, k and the Kelvin sign) to one representative.
char32_t SimpleFoldRune(char32_t r);
std::string FoldCase(std::string_view s);
// How much of an outside text (an answer body, a member of one) an error line quotes.
constexpr size_t kExcerptBytes = 200;
// The text trimmed of surrounding white space, on one line (control characters become spaces); when
// that is longer than max_bytes, its first bytes up to a rune boundary followed by "… (N bytes)", N
// being the trimmed length. Error texts quote outside answers only through this, so an answer never
// becomes a huge or multi-line log line.
std::string Excerpt(std::string_view text, size_t max_bytes = kExcerptBytes);
// The text with every control character (line breaks, tabs, DEL…) replaced by a space.
std::string OneLine(std::string_view text);
// Simple Unicode case folding comparison (Go's strings.EqualFold for the common alphabets).
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
bool Contains(std::string_view s, std::string_view sub);
std::vector<std::string> Split(std::string_view s, char sep);
// Reads one UTF-8 rune at s[i]; returns its length, or 0 for an invalid sequence.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r);
void AppendRune(std::string& out, char32_t r);
// s with every rune replaced by map(rune); bytes that are not UTF-8 are kept as they are.
std::string MapRunes(std::string_view s, char32_t (*map)(char32_t));
// The environment variable's value, or "" when unset.
std::string Getenv(const char* key);
// Percent-encoding of a query component (application/x-www-form-urlencoded, as Go's url.QueryEscape).
std::string QueryEscape(std::string_view s);

}  // namespace zelvorant::core
