/*
 * Writes JSON text piece by piece, parses it into a tree, and reads typed values out of that tree.
 * In JsonWriter the values and keys pass through beforeValue, which uses stack_ and after_key_ to
 * place commas and line breaks; the caller must pair each Begin with its End and call Key before
 * each value in an object. A number that JSON cannot hold is remembered in err_ and comes out at
 * Finish. On the reading side the Read functions look a member up by key and pass it to the
 * matching ReadValue function, which leaves the target unchanged when the value is null or of the
 * wrong type.
 */
#include "pkg/core/json.hpp"

#include <cmath>
#include <limits>

#include "pkg/core/format.hpp"
#include "pkg/core/strings.hpp"

namespace zelvorant::core {

// The result includes the surrounding quotes. ASCII is handled byte by byte; longer runes are
// decoded and mostly copied unchanged.
std::string JsonQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // Each invalid byte becomes one replacement character, which keeps the output valid UTF-8.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two separators are legal in JSON but ended a line in older JavaScript string literals.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {
constexpr char kUnsupportedValue[] = "json: unsupported value: %s";
}  // namespace

// JSON has no form for NaN or infinities, so they fail with the value named in the message.
Result<std::string> JsonNumber(double v) {
  if (!std::isfinite(v)) return Errorf(kUnsupportedValue, FormatFloatShortest(v, true));
  return FormatFloatShortest(v, true);
}

// Moves the text out, so call it once, after the outermost value is closed. Open objects or arrays
// are not detected here.
Result<std::string> JsonWriter::Finish() {
  if (err_) return err_;
  return std::move(out_);
}

void JsonWriter::newline() {
  // An empty indent selects the compact form without line breaks.
  if (indent_.empty()) return;
  out_ += '\n';
  for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
}

// Runs before each key and each value. For {"a":1,"b":2} the key "a" is first and gets no comma,
// its value finds after_key_ set and adds nothing, and the key "b" gets the comma. Outside an
// object or array nothing is written, so a writer holds one top-level value.
void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (!stack_.back().first) out_ += ',';
    stack_.back().first = false;
    newline();
  }
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // Needs an open level on the stack. Popping before the line break puts the closing bracket at
  // the parent's indent, and an empty object stays {} on one line.
  bool empty = stack_.back().first;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({});
  return *this;
}

// Closing works as for an object; the '}' just written is then replaced by ']'.
JsonWriter& JsonWriter::EndArray() { return EndObject(), out_.back() = ']', *this; }

JsonWriter& JsonWriter::Key(std::string_view k) {
  beforeValue();
  out_ += JsonQuote(k);
  out_ += indent_.empty() ? ":" : ": ";
  // Tells the next beforeValue that its value belongs to this key and needs no comma or line
  // break.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  out_ += JsonQuote(s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  auto text = JsonNumber(v);
  if (!text.ok()) {
    // The first error is kept. Nothing is written for this value, which does no harm because
    // Finish returns the error instead of the text.
    if (err_.ok()) err_ = text.error();
    after_key_ = false;
    return *this;
  }
  beforeValue();
  out_ += *text;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text is inserted unchecked, so it must already be exactly one valid JSON value. Its own
// layout is kept and not indented again.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

// Copies a parsed tree into the output, calling itself once per level. Signed and unsigned numbers
// go separate ways so that values above the int64 range keep all their digits.
JsonWriter& JsonWriter::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      return EndObject();
    case Json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case Json::value_t::string: return String(v.get_ref<const std::string&>());
    case Json::value_t::boolean: return Bool(v.get<bool>());
    case Json::value_t::number_integer: return Int(v.get<int64_t>());
    case Json::value_t::number_unsigned: return Uint(v.get<uint64_t>());
    case Json::value_t::number_float: return Double(v.get<double>());
    default: return Null();
  }
}

namespace {
// Deeper documents are refused before parsing: writing or comparing them recurses once per level,
// and no peer of ours nests anywhere near this deep.
constexpr int kMaxNesting = 1000;
// Room for the parser's position and reason plus a short quote of the token.
constexpr size_t kMaxErrorBytes = 300;

// A quick scan that counts open brackets without checking the syntax; a malformed text is left for
// the parser to reject. With limit 1000 the 1001st open level is refused.
bool nestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside strings do not count. In "a\"[" the backslash keeps the inner quote from
    // ending the string, so the [ is skipped as well.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (nestedDeeperThan(text, kMaxNesting)) return Error::New("invalid JSON: exceeded max depth");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drops the library's own prefix in front of "parse error"; a message without those words is
    // kept from its start.
    auto pos = what.find("parse error");
    // The parser quotes the token it stopped in, which may be most of a huge answer.
    return Error::New("invalid JSON: " + Excerpt(pos == std::string::npos ? what : what.substr(pos), kMaxErrorBytes));
  }
}

// An exact match wins over one that differs in case: with "Name" and "name" present, the key
// "name" finds the second. The pointer leads into obj and is valid only while obj lives unchanged.
// Null means no such member or not an object.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

std::string JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

namespace {

Error typeError(const Json& v, std::string_view what, std::string_view want) {
  std::string got = JsonTypeName(v);
  // Numbers are shown with their value, as in "cannot unmarshal number 3.5 into field n of type
  // int64"; other types show just their name.
  if (v.is_number()) got = "number " + v.dump();
  return Error::New("json: cannot unmarshal " + got + " into field " + std::string(what) + " of type " +
                    std::string(want));
}

template <typename F>
Result<void> readMember(const Json& obj, std::string_view key, F read) {
  const Json* m = Member(obj, key);
  // A missing member and an explicit null are both accepted, so whatever default the caller put in
  // the target stays.
  if (m == nullptr || m->is_null()) return Ok();
  return read(*m);
}

}  // namespace

Result<void> ReadValueString(const Json& v, std::string_view what, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return typeError(v, what, "string");
  out = v.get<std::string>();
  return Ok();
}

Result<void> ReadValueBool(const Json& v, std::string_view what, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return typeError(v, what, "bool");
  out = v.get<bool>();
  return Ok();
}

Result<void> ReadValueInt64(const Json& v, std::string_view what, int64_t& out) {
  if (v.is_null()) return Ok();
  // The library counts unsigned numbers as integers too, so they are excluded here and get the
  // range check below. Its parser stores a plain 5 as unsigned, so that second branch is the usual
  // one.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return Ok();
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775808 is one above the largest int64, and the cast would turn it negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(v, what, "int64");
    out = static_cast<int64_t>(u);
    return Ok();
  }
  // Fractional forms are refused even when whole, so 3.0 is an error.
  return typeError(v, what, "int64");
}

Result<void> ReadValueInt32(const Json& v, std::string_view what, int32_t& out) {
  // Must be tested here: ReadValueInt64 accepts null without setting wide, and the target would
  // then be overwritten with 0.
  if (v.is_null()) return Ok();
  int64_t wide = 0;
  auto r = ReadValueInt64(v, what, wide);
  // A failure of the wider read is reported again as int32, so the message names the type the
  // caller asked for. 3000000000 fits int64 but fails here.
  if (!r.ok() || wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max())
    return typeError(v, what, "int32");
  out = static_cast<int32_t>(wide);
  return Ok();
}

Result<void> ReadValueDouble(const Json& v, std::string_view what, double& out) {
  if (v.is_null()) return Ok();
  // Whole numbers are accepted too; beyond 2^53 they may be rounded to the nearest double.
  if (!v.is_number()) return typeError(v, what, "float64");
  out = v.get<double>();
  return Ok();
}

// The key serves both for the lookup and as the field name in a type error; the same holds for the
// four readers below.
Result<void> ReadString(const Json& obj, std::string_view key, std::string& out) {
  return readMember(obj, key, [&](const Json& m) { return ReadValueString(m, key, out); });
}
Result<void> ReadBool(const Json& obj, std::string_view key, bool& out) {
  return readMember(obj, key, [&](const Json& m) { return ReadValueBool(m, key, out); });
}
Result<void> ReadInt64(const Json& obj, std::string_view key, int64_t& out) {
  return readMember(obj, key, [&](const Json& m) { return ReadValueInt64(m, key, out); });
}
Result<void> ReadInt32(const Json& obj, std::string_view key, int32_t& out) {
  return readMember(obj, key, [&](const Json& m) { return ReadValueInt32(m, key, out); });
}
Result<void> ReadDouble(const Json& obj, std::string_view key, double& out) {
  return readMember(obj, key, [&](const Json& m) { return ReadValueDouble(m, key, out); });
}

}  // namespace zelvorant::core
