#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/core/files.hpp"
#include "pkg/core/format.hpp"
#include "pkg/core/strings.hpp"
#include "pkg/envloader/envloader.hpp"

namespace zelvorant::envloader {

namespace {

constexpr char kBadKeyChar[] = "unexpected character %q in variable name near %q";
constexpr char kNoSeparator[] = "missing \"=\" after variable name near %q";
constexpr char kUnterminated[] = "unterminated quoted value %s";
constexpr char kEmptyKey[] = "empty variable name near %q";
constexpr char kNulValue[] = "NUL byte in the value of %s";
// The same faults as above for a skipped line, without the text around them: a .env file holds
// secrets, and the line is reported in the log.
constexpr char kReasonBadKeyChar[] = "unexpected character %q in variable name";
constexpr char kReasonNoSeparator[] = "missing \"=\" after variable name";
constexpr char kReasonUnterminated[] = "unterminated quoted value";
constexpr char kReasonEmptyKey[] = "empty variable name";
constexpr char kReasonNulValue[] = "NUL byte in value";
constexpr char kSkippedLine[] = "%s: line %d skipped: %s";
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

  // strict: the first statement that cannot be a variable fails the whole text. Otherwise such a
  // statement is skipped (with the rest of its line) and recorded in skipped.
  core::Result<Pairs> Run(bool strict, std::vector<SkippedLine>* skipped) {
    const std::string& s = text_;
    const size_t n = s.size();
    for (;;) {
      while (i_ < n && isSpace(s[i_])) ++i_;
      if (i_ == n) break;
      if (s[i_] == '#') {
        while (i_ < n && s[i_] != '\n') ++i_;
        continue;
      }
      const size_t statement = i_;
      if (std::string_view(s).substr(i_, kExport.size()) == kExport && i_ + kExport.size() < n &&
          isInlineSpace(s[i_ + kExport.size()])) {
        i_ += kExport.size();
        skipInlineSpace();
      }
      const size_t start = i_;
      while (i_ < n && isKeyChar(s[i_])) ++i_;
      std::string key = s.substr(start, i_ - start);
      skipInlineSpace();
      if (i_ == n) {
        if (strict) return core::Errorf(kNoSeparator, std::string_view(s).substr(start));
        skipped->push_back({lineOf(statement), std::string(kReasonNoSeparator)});
        break;
      }
      if (s[i_] != '=' && s[i_] != ':') {
        char32_t r;
        size_t len = core::DecodeRune(s, i_, &r);
        std::string_view bad = std::string_view(s).substr(i_, len == 0 ? 1 : len);
        if (strict) return core::Errorf(kBadKeyChar, bad, std::string_view(s).substr(start));
        skipped->push_back({lineOf(statement), core::Sprintf(kReasonBadKeyChar, bad)});
        skipLine();
        continue;
      }
      const size_t separator = i_;
      ++i_;
      skipInlineSpace();
      auto value = readValue();
      if (!value.ok()) {
        if (strict) return value.error();
        skipped->push_back({lineOf(statement), std::string(kReasonUnterminated)});
        i_ = separator;
        skipLine();
        continue;
      }
      // Neither can be set as a variable: an empty name is refused, a NUL would cut the value.
      if (key.empty()) {
        if (strict) return core::Errorf(kEmptyKey, std::string_view(s).substr(start));
        skipped->push_back({lineOf(statement), std::string(kReasonEmptyKey)});
        continue;
      }
      if (value->find('\0') != std::string::npos) {
        if (strict) return core::Errorf(kNulValue, key);
        skipped->push_back({lineOf(statement), std::string(kReasonNulValue)});
        continue;
      }
      set(std::move(key), std::move(*value));
    }
    return std::move(out_);
  }

 private:
  void skipInlineSpace() {
    while (i_ < text_.size() && isInlineSpace(text_[i_])) ++i_;
  }

  // Moves past the line feed that ends the current line.
  void skipLine() {
    size_t eol = text_.find('\n', i_);
    i_ = eol == std::string::npos ? text_.size() : eol + 1;
  }

  // 1-based line number of pos. Positions asked for only grow, so the count carries on.
  int lineOf(size_t pos) {
    for (; counted_ < pos && counted_ < text_.size(); ++counted_) {
      if (text_[counted_] == '\n') ++line_;
    }
    return line_;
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
  size_t counted_ = 0;
  int line_ = 1;
  Pairs out_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

core::Result<Pairs> ParseDotenv(std::string_view text) { return Parser(text).Run(true, nullptr); }

DotenvLines ParseDotenvLines(std::string_view text) {
  DotenvLines out;
  auto pairs = Parser(text).Run(false, &out.skipped);
  if (pairs.ok()) out.pairs = std::move(pairs).value();
  return out;
}

core::Result<Pairs> ReadDotenvFile(const std::string& path, const std::function<void(const std::string&)>& report) {
  auto text = core::ReadFile(path);
  if (!text.ok()) return text.error();
  DotenvLines parsed = ParseDotenvLines(*text);
  if (report) {
    for (const auto& skip : parsed.skipped) report(core::Sprintf(kSkippedLine, path, skip.line, skip.reason));
  }
  return std::move(parsed.pairs);
}

}  // namespace zelvorant::envloader
