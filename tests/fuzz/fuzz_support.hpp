#pragma once
// Shared by the fuzz targets. A broken property aborts with its reason on standard error, which
// libFuzzer turns into a saved reproducer and the replay driver into a failed test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <string_view>

#include "pkg/core/error.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::fuzz {

[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %.*s", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, " [%.*s]", static_cast<int>(detail.size()), detail.data());
  std::fprintf(stderr, "\n");
  std::abort();
}

inline void Require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) Fail(what, detail);
}

// A parser's error is a message on one line: it ends up inside log lines and error dialogs.
inline void RequireOneLineError(const core::Error& err, std::string_view where) {
  Require(!err.ok(), where, "an error was expected");
  const std::string& m = err.message();
  Require(!m.empty(), where, "empty error message");
  Require(m.find('\n') == std::string::npos && m.find('\r') == std::string::npos, where, m);
}

// A configuration folder of the program's own: XDG_CONFIG_HOME points at a fresh temporary folder
// that is removed when the program exits. For targets that read and write the user's files.
inline const std::string& ScratchConfigHome() {
  static const testsupport::TempDir dir;
  static const bool set = ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1) == 0;
  if (!set) std::abort();
  return dir.path();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Takes choices off the front of the input and leaves the rest as the text to parse.
class Input {
 public:
  explicit Input(std::string_view text) : rest_(text) {}
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  uint64_t U64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return v;
  }
  // Up to the next sep (dropped), or everything left.
  std::string_view Field(char sep) {
    size_t at = rest_.find(sep);
    std::string_view f = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return f;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace zelvorant::fuzz
