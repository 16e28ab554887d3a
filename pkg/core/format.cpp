/*
 * Builds message text from a format and typed arguments, and holds the quoting and number layout
 * it needs. Sprintf and Errorf both end in the one loop in format, which copies plain text and
 * lets each verb take the next argument; appendArg then picks the text by the argument's own type.
 * For Errorf the loop also fills a slot with the cause found at %w. Arguments hold views and
 * pointers rather than copies, so they must outlive the call.
 */
#include "pkg/core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "pkg/core/strings.hpp"

namespace zelvorant::core {

namespace {

// Go's strconv.IsPrint for the runes that occur in practice: controls, format characters, spaces
// other than ASCII space, private use and non-characters are escaped. Unassigned code points are not
// tabulated and count as printable.
bool isPrintableRune(char32_t r) {
  // Ranges are tested one after another, and a rune that none of them catches is printable.
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0xa0) return false;  // C1 controls and the no-break space
  if (r == 0xad || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x8e2 || r == 0x1680 || r == 0x180e)
    return false;
  if ((r >= 0x600 && r <= 0x605) || (r >= 0x890 && r <= 0x891)) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;  // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202f) return false;  // separators, embeddings, narrow no-break space
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfdd0 && r <= 0xfdef) return false;
  // Matches the last two code points of each plane: 0xffff and 0x1fffe both give 0xfffe under the
  // mask.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r == 0x110bd || r == 0x110cd || (r >= 0x13430 && r <= 0x1343f)) return false;
  if ((r >= 0x1bca0 && r <= 0x1bca3) || (r >= 0x1d173 && r <= 0x1d17a)) return false;
  if (r >= 0xe0000 && r <= 0xe007f) return false;  // tags
  if (r >= 0xf0000) return false;                   // supplementary private use
  return true;
}

// Only 'q' changes the output; other verbs, unknown letters included, print the argument's default
// form. So %d with a string prints the string.
void appendArg(std::string& out, char verb, const FormatArg& a) {
  using T = FormatArg::Type;
  switch (verb) {
    case 'q':
      if (a.type() == T::kString) {
        out += Quote(a.str());
      } else if (a.type() == T::kError) {
        out += Quote(a.err().message());
      } else {
        // Quoting is defined for text and errors; the number 5 under %q comes out as %!q(5).
        out += "%!q(";
        appendArg(out, 'v', a);
        out += ')';
      }
      return;
    default:
      break;
  }
  switch (a.type()) {
    case T::kString: out.append(a.str()); break;
    case T::kInt: out += std::to_string(a.i()); break;
    case T::kUint: out += std::to_string(a.u()); break;
    case T::kDouble: out += FormatFloatShortest(a.d(), false); break;
    case T::kBool: out += a.b() ? "true" : "false"; break;
    // An error that is ok has no message to show, so it prints as <nil>.
    case T::kError: out += a.err().ok() ? std::string("<nil>") : a.err().message(); break;
  }
}

// Inserted argument text is not scanned again, so a % inside it is harmless. Surplus arguments are
// ignored, and missing ones show up in the text: "%d of %d" with just 5 gives "5 of %!d(MISSING)".
std::string format(std::string_view fmt, std::initializer_list<FormatArg> args, Error* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone % at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // wrapped is null for plain formatting. The slot still being ok means no cause was taken yet,
    // so the first failed error wins and later %w arguments add just their text.
    if (verb == 'w' && wrapped && it->type() == FormatArg::Type::kError && wrapped->ok()) {
      *wrapped = it->err();
    }
    appendArg(out, verb, *it);
    ++it;
  }
  return out;
}

}  // namespace

std::string FormatList(std::string_view fmt, std::initializer_list<FormatArg> args) {
  return format(fmt, args, nullptr);
}

Error ErrorfList(std::string_view fmt, std::initializer_list<FormatArg> args) {
  Error cause;
  std::string msg = format(fmt, args, &cause);
  // No %w argument supplied a failed error, so there is nothing to wrap.
  if (cause.ok()) return Error::New(std::move(msg));
  return Error::Wrap(std::move(msg), cause);
}

// Walks the text rune by rune. Printable runes keep their original bytes; the rest become escapes,
// so the result stays on one line.
std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {  // invalid byte
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      // Stepping a single byte lets decoding pick up again at the next valid rune; the byte 0xff
      // becomes \xff.
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += "\\x";
            out += kHex[(r >> 4) & 15];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Splits the number into its digits and a decimal exponent, then places the point itself. For
// 1234.5 the scientific form is 1.2345e+03, so digits is "12345" and exp is 3, the power of ten of
// the first digit.
std::string FormatFloatShortest(double v, bool json_style) {
  // NaN, infinities and zero are settled first because the steps below expect an exponent and a
  // nonzero leading digit.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, then laid out by the exponent rule.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // The two styles switch at different sizes: 1000000 is "1000000" in JSON style and "1e+06"
  // otherwise; 0.00001 is "0.00001" and "1e-05".
  bool use_exp = json_style ? (std::fabs(v) < 1e-6 || std::fabs(v) >= 1e21) : (exp < -4 || exp >= 6);
  std::string out = neg ? "-" : "";
  if (use_exp) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = std::abs(exp);
    if (ae < 10 && !json_style) out += '0';  // Go pads %v exponents to two digits, JSON does not
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.0025 digits is "25" and exp is -3, so two zeros go between the point and the digits.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    // A whole number may have fewer digits than places: 1500 has digits "15" and exp 3, so two
    // zeros are added.
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits, after exp + 1 of them: "1234" and "5" for 1234.5.
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

}  // namespace zelvorant::core
