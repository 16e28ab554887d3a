/*
 * Runs arbitrary bytes through the lenient and the strict .env reading and checks that the two
 * agree and that keys and values keep their rules. checkDotenv returns the first broken property
 * as text, or "" when all hold; the fuzzer entry point turns a non-empty text into a crash.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "pkg/envloader/envloader.hpp"
#include "pkg/envloader/fuzz_check.hpp"

namespace zelvorant::envloader {

std::string checkDotenv(std::string_view text) {
  // The lenient reading never fails, agrees with the strict one on clean texts, and yields only
  // pairs that can be set as variables.
  DotenvLines lenient = ParseDotenvLines(text);
  for (const auto& [k, v] : lenient.pairs) {
    if (k.empty()) return "lenient reading yields an empty key";
    if (v.find('\0') != std::string::npos) return "lenient reading yields a value with a NUL byte";
  }
  for (const auto& skip : lenient.skipped) {
    if (skip.line < 1 || skip.reason.empty()) return "skipped line without number or reason";
  }
  auto first = ParseDotenv(text);
  auto second = ParseDotenv(text);
  // A text counts as clean for both readings or for neither. Pairs are compared only after the
  // strict reading succeeded, because a failed one has none to dereference.
  if (first.ok() != lenient.skipped.empty()) return "strict and lenient readings disagree on the faults";
  if (first.ok() && *first != lenient.pairs) return "strict and lenient readings disagree on the pairs";
  if (first.ok() != second.ok()) return "parsing is not deterministic";
  if (!first.ok()) return first.error().message().empty() ? "empty error message" : "";
  if (*first != *second) return "parsing is not deterministic";
  std::set<std::string> keys;
  for (const auto& [k, v] : *first) {
    if (k.empty()) return "empty key";
    for (char c : k) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
      if (!ok) return "key with a character outside letters, digits, \"_\" and \".\"";
    }
    if (!keys.insert(k).second) return "key listed twice";
  }
  return "";
}

}  // namespace zelvorant::envloader

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem =
      zelvorant::envloader::checkDotenv(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    // The fuzzer records an input as a finding when the process dies, so the message is printed
    // first and the return value carries nothing.
    std::abort();
  }
  return 0;
}
