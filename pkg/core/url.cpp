/*
 * Takes URLs apart and handles query strings in form encoding. ParseQuery splits the raw text
 * first and decodes each piece afterwards, so an escaped & or = stays part of its key or value.
 * EncodeQuery goes the other way and escapes through QueryEscape.
 */
#include "pkg/core/url.hpp"

#include <optional>

#include "pkg/core/strings.hpp"

namespace zelvorant::core {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component; nullopt for a broken escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must be there: "%41" passes with i = 0 and size 3, "%4" does not.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string PrepareBaseURL(std::string_view base) {
  std::string out = TrimSpaceCopy(base);
  // Removes one slash at most, so "a//" becomes "a/".
  if (HasSuffix(out, "/")) out.pop_back();
  return out;
}

URLParts SplitURL(std::string_view url) {
  URLParts p;
  size_t cut = url.find_first_of("?#");
  p.front = std::string(url.substr(0, cut));
  if (cut == std::string_view::npos) return p;
  // Tells "a?" from "a", which otherwise give the same parts.
  p.cut = true;
  size_t hash = url.find('#', cut);
  // The query loses its ? but the fragment keeps its #. For "/a?x=1#f", cut is 2 and hash 6, so
  // three characters from index 3 give "x=1". A ? after the # belongs to the fragment.
  if (url[cut] == '?') p.query = std::string(url.substr(cut + 1, hash == std::string_view::npos ? hash : hash - cut - 1));
  if (hash != std::string_view::npos) p.fragment = std::string(url.substr(hash));
  return p;
}

QueryParams ParseQuery(std::string_view raw) {
  QueryParams params;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Broken pairs are dropped and the others kept. "a=1&a=%zz&b" gives a the value "1" and b an
    // empty one.
    if (!key || !value) continue;
    params[*key].push_back(*value);
  }
  return params;
}

std::string EncodeQuery(const QueryParams& params) {
  std::string query;
  for (const auto& [key, values] : params) {
    for (const auto& v : values) {
      // A pair adds at least "=", so an empty query means that none has been written yet.
      if (!query.empty()) query += '&';
      query += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return query;
}

}  // namespace zelvorant::core
