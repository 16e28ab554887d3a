/*
 * Looks up members of a JSON value and turns them into plain C++ values, with empty text, zero or
 * false for what is missing or of another type. The typed readers share one lookup, so a caller
 * cannot tell those two cases apart.
 */
#include "tools/devmaster/json_read.hpp"

#include <cctype>

namespace zelvorant::devmaster {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, hence the casts for bytes above 0x7f.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // Keys are visited in sorted order, so with both "ID" and "Id" present, asking for "id" yields
  // "ID". The pointer refers into obj and must not outlive it.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::string Text(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

int64_t Integer(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  if (m == nullptr) return 0;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_unsigned()) return static_cast<int64_t>(m->get<uint64_t>());
  if (m->is_number_float()) {
    double d = m->get<double>();
    // Casting NaN or a double beyond int64_t is undefined; 9.2e18 lies just under 2^63. 2.9 gives
    // 2, -2.9 gives -2.
    if (d > 9.2e18 || d < -9.2e18 || d != d) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

double Number(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m != nullptr && m->is_number() ? m->get<double>() : 0.0;
}

bool Boolean(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

std::string Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace zelvorant::devmaster
