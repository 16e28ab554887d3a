#pragma once
// The message formats of the system: %s (text), %d (whole number), %v (default text form: an error's
// message, true/false, numbers), %q (text in double quotes, escaped exactly as Go's strconv.Quote),
// %w (a wrapped error's message; Errorf keeps that error as the cause) and %%.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/core/error.hpp"

namespace zelvorant::core {

class FormatArg {
 public:
  enum class Type { kString, kInt, kUint, kDouble, kBool, kError };
  FormatArg(std::string_view s) : type_(Type::kString), s_(s) {}  // NOLINT
  FormatArg(const std::string& s) : type_(Type::kString), s_(s) {}  // NOLINT
  FormatArg(const char* s) : type_(Type::kString), s_(s) {}  // NOLINT
  FormatArg(bool b) : type_(Type::kBool), b_(b) {}  // NOLINT
  FormatArg(int v) : type_(Type::kInt), i_(v) {}  // NOLINT
  FormatArg(long v) : type_(Type::kInt), i_(v) {}  // NOLINT
  FormatArg(long long v) : type_(Type::kInt), i_(v) {}  // NOLINT
  FormatArg(unsigned v) : type_(Type::kUint), u_(v) {}  // NOLINT
  FormatArg(unsigned long v) : type_(Type::kUint), u_(v) {}  // NOLINT
  FormatArg(unsigned long long v) : type_(Type::kUint), u_(v) {}  // NOLINT
  FormatArg(double v) : type_(Type::kDouble), d_(v) {}  // NOLINT
  FormatArg(const Error& e) : type_(Type::kError), e_(&e) {}  // NOLINT

  Type type() const { return type_; }
  std::string_view str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  const Error& err() const { return *e_; }

 private:
  Type type_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  const Error* e_ = nullptr;
};

std::string FormatList(std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return FormatList(fmt, {FormatArg(args)...});
}

// New error with the formatted text; the first Error argument consumed by %w becomes its cause.
Error ErrorfList(std::string_view fmt, std::initializer_list<FormatArg> args);
template <typename... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return ErrorfList(fmt, {FormatArg(args)...});
}

// Go's strconv.Quote.
std::string Quote(std::string_view s);
// Shortest text that reads back to the same double, exponent form when the decimal exponent is
// below -4 or at least 21 (json_style=false: at least 6, like Go's %v).
std::string FormatFloatShortest(double v, bool json_style);

}  // namespace zelvorant::core
