#pragma once
// JSON for the wire records. Writing: members in the order the caller gives, "<" ">" "&" as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD, shortest round-trip floats
// with exponent form only below 1e-6 and from 1e21 (the form Go peers produce and expect), -0 as
// "-0". NaN and the infinities have no JSON form: they are an error for the caller, never written.
// Reading: nlohmann::json DOM; members matched exactly first, then ignoring letter case; typed reads
// fail on a member of the wrong JSON type; missing members and null leave the target unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/core/error.hpp"

namespace zelvorant::core {

using Json = nlohmann::json;

class JsonWriter {
 public:
  // indent "" writes compact JSON; "  " writes one member per line with that indent per level.
  explicit JsonWriter(std::string indent = "") : indent_(std::move(indent)) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // A NaN or an infinity writes nothing and fails the writer (see error, Finish).
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Already-encoded JSON text, written as is.
  JsonWriter& Raw(std::string_view json);
  // Writes a DOM value (objects keep the DOM's key order, which is sorted).
  JsonWriter& Value(const Json& v);

  // Helpers for a member: Key then value.
  JsonWriter& Member(std::string_view k, std::string_view s) { return Key(k).String(s); }
  JsonWriter& Member(std::string_view k, const char* s) { return Key(k).String(s); }
  JsonWriter& Member(std::string_view k, const std::string& s) { return Key(k).String(s); }
  JsonWriter& Member(std::string_view k, int64_t v) { return Key(k).Int(v); }
  JsonWriter& Member(std::string_view k, int v) { return Key(k).Int(v); }
  JsonWriter& Member(std::string_view k, double v) { return Key(k).Double(v); }
  JsonWriter& Member(std::string_view k, bool v) { return Key(k).Bool(v); }

  // The first value that could not be written ("json: unsupported value: NaN"), or none.
  const Error& error() const { return err_; }
  // The text, or the error when a value could not be written. Writers that may be handed a
  // floating-point value from outside end with this rather than with str or Take.
  [[nodiscard]] Result<std::string> Finish();
  // REQUIRES: error() is empty (the text is incomplete otherwise).
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  std::string indent_;
  std::string out_;
  struct Level {
    bool first = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  Error err_;
};

// The JSON string literal of s, with the escapes above.
std::string JsonQuote(std::string_view s);
// The JSON number text of v (shortest round trip; exponent below 1e-6 and from 1e21; -0 keeps its
// sign). Fails with "json: unsupported value: NaN" (or +Inf, -Inf): JSON has no such numbers.
Result<std::string> JsonNumber(double v);

// Parses one JSON value (surrounding white space allowed). Duplicate keys: the last wins.
Result<Json> ParseJson(std::string_view text);

// Member of an object by key: exact match first, then ignoring letter case. nullptr when obj is not
// an object or has no such member.
const Json* Member(const Json& obj, std::string_view key);

// Typed reads into out. A missing member or null leaves out unchanged and succeeds; a member of
// another JSON type (or an integer that does not fit, or a number with a fraction for an integer)
// fails with a decoder message naming the key.
Result<void> ReadString(const Json& obj, std::string_view key, std::string& out);
Result<void> ReadBool(const Json& obj, std::string_view key, bool& out);
Result<void> ReadInt64(const Json& obj, std::string_view key, int64_t& out);
Result<void> ReadInt32(const Json& obj, std::string_view key, int32_t& out);
Result<void> ReadDouble(const Json& obj, std::string_view key, double& out);
// The same checks for a bare value (for list elements).
Result<void> ReadValueString(const Json& v, std::string_view what, std::string& out);
Result<void> ReadValueInt64(const Json& v, std::string_view what, int64_t& out);
Result<void> ReadValueInt32(const Json& v, std::string_view what, int32_t& out);
Result<void> ReadValueDouble(const Json& v, std::string_view what, double& out);
Result<void> ReadValueBool(const Json& v, std::string_view what, bool& out);
// Name of the JSON type of v as decoders word it: "string", "number", "bool", "array", "object", "null".
std::string JsonTypeName(const Json& v);

}  // namespace zelvorant::core
