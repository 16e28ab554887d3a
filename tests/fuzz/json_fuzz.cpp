// core::ParseJson, the writer's round trip of what it parsed, and the typed readers on every member
// and element: a read succeeds exactly when the JSON type fits, and then yields the value.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace fz = zelvorant::fuzz;
using Json = core::Json;

constexpr std::string_view kWhat = "value";
constexpr size_t kMaxRoundTripNesting = 1000;

bool oneLineKey(std::string_view k) {
  for (char c : k) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// The reads of one member (key given) or one bare value (key empty, v the value).
void checkReads(const Json& obj, std::string_view key, const Json& v) {
  const bool member = !key.empty();
  const bool absent = v.is_null();
  auto check = [&](const core::Result<void>& r, bool fits, std::string_view which) {
    if (r.ok()) {
      fz::Require(fits || absent, "a typed read accepted a value of another JSON type", which);
    } else {
      fz::Require(!fits && !absent, "a typed read refused a value of its own JSON type", which);
      if (!member || oneLineKey(key)) fz::RequireOneLineError(r.error(), which);
    }
  };

  std::string s = "unchanged";
  check(member ? core::ReadString(obj, key, s) : core::ReadValueString(v, kWhat, s), v.is_string(), "string");
  if (v.is_string()) fz::Require(s == v.get_ref<const std::string&>(), "ReadString value");
  if (absent) fz::Require(s == "unchanged", "ReadString changed its target on null");

  bool b = false;
  check(member ? core::ReadBool(obj, key, b) : core::ReadValueBool(v, kWhat, b), v.is_boolean(), "bool");
  if (v.is_boolean()) fz::Require(b == v.get<bool>(), "ReadBool value");

  // Integers: a number may still be refused (fraction, range); only a non-number must be.
  int64_t i64 = 7;
  auto r64 = member ? core::ReadInt64(obj, key, i64) : core::ReadValueInt64(v, kWhat, i64);
  if (!v.is_number()) check(r64, false, "int64");
  if (r64.ok() && v.is_number_integer()) fz::Require(i64 == v.get<int64_t>(), "ReadInt64 value");
  if (r64.ok() && v.is_number_unsigned()) {
    fz::Require(v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "ReadInt64 range");
    fz::Require(static_cast<uint64_t>(i64) == v.get<uint64_t>(), "ReadInt64 value");
  }
  if (r64.ok() && v.is_number_float()) fz::Require(static_cast<double>(i64) == v.get<double>(), "ReadInt64 fraction");
  if (!r64.ok() && !member) fz::RequireOneLineError(r64.error(), "int64");

  int32_t i32 = 7;
  auto r32 = member ? core::ReadInt32(obj, key, i32) : core::ReadValueInt32(v, kWhat, i32);
  if (!v.is_number()) check(r32, false, "int32");
  if (r32.ok() && v.is_number()) fz::Require(static_cast<double>(i32) == v.get<double>(), "ReadInt32 value");
  if (r32.ok() && !absent) fz::Require(r64.ok(), "ReadInt32 accepts what ReadInt64 refuses");

  double d = 0.5;
  check(member ? core::ReadDouble(obj, key, d) : core::ReadValueDouble(v, kWhat, d), v.is_number(), "double");
  if (v.is_number()) fz::Require(d == v.get<double>(), "ReadDouble value");

  (void)core::JsonTypeName(v);
}

// Levels of arrays and objects, counted without recursion.
size_t nesting(const Json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const Json*, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const Json& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

void walk(const Json& v, int depth) {
  if (depth > 64) return;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const Json* m = core::Member(v, it.key());
      fz::Require(m != nullptr, "Member misses a key the object has");
      // The exact key wins over one that differs only in letter case.
      fz::Require(m == &it.value(), "Member did not take the exact key");
      if (it.key().empty()) continue;  // an empty key is how checkReads says "bare value"
      checkReads(v, it.key(), it.value());
      walk(it.value(), depth + 1);
    }
    // A key that is not there reads as absent.
    if (core::Member(v, "\x01no such key") == nullptr) checkReads(v, "\x01no such key", Json());
  } else if (v.is_array()) {
    for (const Json& e : v) {
      checkReads(v, "", e);
      walk(e, depth + 1);
    }
  } else {
    checkReads(v, "", v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = core::ParseJson(fz::AsText(data, size));
  if (!doc.ok()) {
    fz::RequireOneLineError(doc.error(), "ParseJson error");
    return 0;
  }
  // The writer and the DOM comparison recurse once per level; ParseJson itself has no depth limit.
  if (nesting(*doc) <= kMaxRoundTripNesting) {
    for (const char* indent : {"", "  "}) {
      core::JsonWriter w(indent);
      w.Value(*doc);
      auto back = core::ParseJson(w.str());
      fz::Require(back.ok(), "written JSON does not parse", w.str());
      fz::Require(*back == *doc, "written JSON parses to another value", w.str());
    }
  }
  walk(*doc, 0);
  return 0;
}
