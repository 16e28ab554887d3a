#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/core/format.hpp"
#include "pkg/core/strings.hpp"
#include "pkg/envloader/envloader.hpp"

namespace zelvorant::envloader {

namespace {

constexpr char kBadKeyChar[] = "unexpected character %q in variable name near %q";
constexpr char kNoSeparator[] = "missing \"=\" after variable name near %q";
constexpr char kUnterminated[] = "unterminated quoted value %s";
constexpr std::string_view kExport = "export";

// White space inside a line; a lone carriage return counts as such.
bool isInlineSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool isSpace(char c) { return isInlineSpace(c) || c == '\n'; }
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isKeyChar(char c) { return isAlnum(c) || c == '_' || c == '.'; }
bool isRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

class Parser {
 public:
  explicit Parser(std::string_view text) {
    // Carriage-return line-feed pairs read as line feeds.
    text_.reserve(text.size());
    for (size_t k = 0; k < text.size(); ++k) {
      if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
      text_ += text[k];
    }
  }

  core::Result<Pairs> Run() {
    const std::string& s = text_;
    const size_t n = s.size();
    for (;;) {
      while (i_ < n && isSpace(s[i_])) ++i_;
      if (i_ == n) break;
      if (s[i_] == '#') {
        while (i_ < n && s[i_] != '\n') ++i_;
        continue;
      }
      if (std::string_view(s).substr(i_, kExport.size()) == kExport && i_ + kExport.size() < n &&
          isInlineSpace(s[i_ + kExport.size()])) {
        i_ += kExport.size();
        skipInlineSpace();
      }
      const size_t start = i_;
      while (i_ < n && isKeyChar(s[i_])) ++i_;
      std::string key = s.substr(start, i_ - start);
      skipInlineSpace();
      if (i_ == n) return core::Errorf(kNoSeparator, std::string_view(s).substr(start));
      if (s[i_] != '=' && s[i_] != ':') {
        char32_t r;
        size_t len = core::DecodeRune(s, i_, &r);
        return core::Errorf(kBadKeyChar, std::string_view(s).substr(i_, len == 0 ? 1 : len),
                            std::string_view(s).substr(start));
      }
      ++i_;
      skipInlineSpace();
      auto value = readValue();
      if (!value.ok()) return value.error();
      set(std::move(key), std::move(*value));
    }
    return std::move(out_);
  }

 private:
  void skipInlineSpace() {
    while (i_ < text_.size() && isInlineSpace(text_[i_])) ++i_;
  }

  core::Result<std::string> readValue() {
    const std::string& s = text_;
    const size_t n = s.size();
    if (i_ < n && (s[i_] == '\'' || s[i_] == '"')) {
      const char quote = s[i_];
      size_t k = i_ + 1;
      if (quote == '\'') {
        while (k < n && !(s[k] == '\'' && s[k - 1] != '\\')) ++k;
      } else {
        while (k < n && s[k] != '"') k += s[k] == '\\' ? 2 : 1;
      }
      if (k >= n) {
        size_t eol = s.find('\n', i_);
        return core::Errorf(kUnterminated, std::string_view(s).substr(i_, eol == std::string::npos ? n - i_ : eol - i_));
      }
      std::string_view raw = std::string_view(s).substr(i_ + 1, k - i_ - 1);
      i_ = k + 1;
      return quote == '\'' ? std::string(raw) : decode(raw, true);
    }
    size_t end = i_;
    while (end < n && s[end] != '\n' && s[end] != '\r') ++end;
    std::string_view line = std::string_view(s).substr(i_, end - i_);
    i_ = end;
    for (size_t j = 1; j < line.size(); ++j) {
      if (line[j] == '#' && isInlineSpace(line[j - 1])) {
        line = line.substr(0, j);
        break;
      }
    }
    while (!line.empty() && isInlineSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isInlineSpace(line.back())) line.remove_suffix(1);
    return decode(line, false);
  }

  // Replaces references and, inside double quotes, escapes. A backslash before "$" keeps the
  // dollar sign literal in both kinds of value.
  std::string decode(std::string_view v, bool doubleQuoted) const {
    std::string out;
    out.reserve(v.size());
    size_t j = 0;
    while (j < v.size()) {
      char c = v[j];
      if (c == '\\' && j + 1 < v.size() && (doubleQuoted || v[j + 1] == '$')) {
        char e = v[j + 1];
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        j += 2;
      } else if (c == '$') {
        j = expandAt(v, j, out);
      } else {
        out += c;
        ++j;
      }
    }
    return out;
  }

  // v[j] is "$": appends the referenced value (or the dollar sign when no reference follows) and
  // returns the position after what was consumed.
  size_t expandAt(std::string_view v, size_t j, std::string& out) const {
    const bool braced = j + 1 < v.size() && v[j + 1] == '{';
    size_t k = j + (braced ? 2 : 1);
    const size_t nameStart = k;
    while (k < v.size() && isRefChar(v[k])) ++k;
    const size_t nameLen = k - nameStart;
    if (nameLen == 0 || (braced && (k == v.size() || v[k] != '}'))) {
      out += '$';
      return j + 1;
    }
    out += lookup(v.substr(nameStart, nameLen));
    return braced ? k + 1 : k;
  }

  std::string lookup(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? std::string() : out_[it->second].second;
  }

  void set(std::string key, std::string value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      out_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, out_.size());
    out_.emplace_back(std::move(key), std::move(value));
  }

  std::string text_;
  size_t i_ = 0;
  Pairs out_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

core::Result<Pairs> ParseDotenv(std::string_view text) { return Parser(text).Run(); }

}  // namespace zelvorant::envloader
