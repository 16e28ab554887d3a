/*
 * Checks the session file's properties on arbitrary bytes, for the fuzzer and for the tests. Each
 * input is used twice: first as the raw file that Load meets, then as the token given to Save and
 * read back. A failed property comes back as text, which the fuzz entry point prints before
 * aborting. The configuration directory must be a scratch one, as the session file in it is
 * overwritten.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/core/files.hpp"
#include "pkg/core/strings.hpp"
#include "pkg/localsession/fuzz_check.hpp"
#include "pkg/localsession/localsession.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace zelvorant::localsession {

namespace {
// True for empty text; a decoded length of 0 marks bytes that are not a valid character.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = core::DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}
}  // namespace

std::string checkSessionFile(std::string_view content) {
  auto base = core::UserConfigDir();
  if (!base.ok()) return "no configuration directory: " + base.error().message();
  const std::string dir = core::JoinPath(*base, "zelvorant-helm");
  const std::string path = core::JoinPath(dir, "session.json");
  // A copy left by an earlier input would not be overwritten by Load and would fail the comparison
  // below.
  const std::string kept = path + ".v1";
  ::unlink(kept.c_str());
  if (!core::MkdirAll(dir, 0755).ok() || !core::WriteFile(path, content, 0600).ok()) return "cannot set up the file";

  auto loaded = Load();
  auto after = core::ReadFile(path);
  if (!after.ok()) return "Load removed the file";
  if (*after != content) {
    // Only a migration changes the file: the original stays beside it and the token reads the same.
    auto original = core::ReadFile(kept);
    if (!loaded.ok() || !original.ok() || *original != content) return "Load changed the file";
    auto again = Load();
    if (!again.ok() || *again != *loaded) return "the migrated file reads differently";
  }
  if (loaded.ok() && *loaded != core::TrimSpace(*loaded)) return "Load returned an untrimmed token";

  if (auto saved = Save(content); !saved.ok()) {
    // A file of a newer version is refused and left as it is.
    if (!core::Is(saved.error(), core::ErrorKind::kConflict)) return "Save failed: " + saved.error().message();
    auto still = core::ReadFile(path);
    return still.ok() && *still == *after ? "" : "Save changed a newer version's file";
  }
  auto back = Load();
  if (!back.ok()) return "Load after Save failed: " + back.error().message();
  std::string_view want = core::TrimSpace(content);
  // Bytes that are not valid UTF-8 need not survive the JSON text unchanged; for those, only a
  // Load without error is required.
  if (validUTF8(want) && *back != want) return "the token did not survive Save and Load";
  if (want.empty() && core::IsFile(path)) return "a blank token left a file";
  return "";
}

}  // namespace zelvorant::localsession

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Must come before the first input, because the check writes wherever the configuration
  // directory points.
  zelvorant::fuzz::ScratchConfigHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem =
      zelvorant::localsession::checkSessionFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    // Aborting is how the fuzzer learns of a failure and keeps the input.
    std::abort();
  }
  return 0;
}
