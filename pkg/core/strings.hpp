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
// Simple Unicode case folding comparison (Go's strings.EqualFold for the common alphabets).
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
bool Contains(std::string_view s, std::string_view sub);
std::vector<std::string> Split(std::string_view s, char sep);
// Reads one UTF-8 rune at s[i]; returns its length, or 0 for an invalid sequence.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r);
void AppendRune(std::string& out, char32_t r);
// The environment variable's value, or "" when unset.
std::string Getenv(const char* key);
// Percent-encoding of a query component (application/x-www-form-urlencoded, as Go's url.QueryEscape).
std::string QueryEscape(std::string_view s);

}  // namespace zelvorant::core
