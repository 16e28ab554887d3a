/*
 * Feeds arbitrary bytes to the totals file and checks what loading and saving make of them.
 * checkStatsFile plants the bytes, loads, saves, reloads and saves again, and returns the first
 * broken property as text, or an empty string. The fuzzer entry points turn such a text into an
 * abort, while other callers can compare the string.
 */
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/core/files.hpp"
#include "pkg/localstats/fuzz_check.hpp"
#include "pkg/localstats/localstats.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace zelvorant::localstats {

std::string checkStatsFile(std::string_view content) {
  constexpr char kUser[] = "Me@X.io ";
  auto base = core::UserConfigDir();
  if (!base.ok()) return "no configuration directory: " + base.error().message();
  const std::string dir = core::JoinPath(*base, "zelvorant-helm");
  const std::string path = core::JoinPath(dir, "mining_stats.json");
  if (!core::MkdirAll(dir, 0700).ok() || !core::WriteFile(path, content, 0600).ok()) return "cannot set up the file";

  (void)core::RemoveFile(path + ".v1");
  // Load must come before save, because the save replaces the file. The two outcomes are then
  // compared: a file that loads may not be moved aside, and one that fails must be.
  auto loaded = LoadMining(kUser);
  auto saved = SaveMining(kUser, 5, 6);
  // Tested before the general failure, because refusing a newer file is a correct outcome.
  if (!saved.ok() && core::Is(saved.error(), core::ErrorKind::kConflict)) {
    // A newer version's file is neither read nor written.
    auto still = core::ReadFile(path);
    if (loaded.ok()) return "a newer version's file was read";
    return still.ok() && *still == content ? "" : "a newer version's file was changed";
  }
  if (!saved.ok()) return "save failed: " + saved.error().message();
  if (!loaded.ok()) {
    // A file that does not load is moved aside whole, and the save starts a fresh file.
    if (saved->MovedAside.empty()) return "a damaged file was not moved aside";
    auto kept = core::ReadFile(saved->MovedAside);
    if (!kept.ok() || *kept != content) return "the damaged file was not kept as it was";
    (void)core::RemoveFile(saved->MovedAside);
  } else if (!saved->MovedAside.empty()) {
    return "a file that loads was moved aside";
  }
  auto back = LoadMining("me@x.io");
  if (!back.ok() || back->TotalTokens != 5 || back->TasksCompleted != 6) return "saved totals do not read back";
  auto first = core::ReadFile(path);
  // Saving equal totals again must give identical bytes, so the output may depend only on the
  // data.
  if (!SaveMining(kUser, 5, 6).ok()) return "second save failed";
  auto second = core::ReadFile(path);
  if (!first.ok() || !second.ok() || *first != *second) return "rewriting the same totals changed the file";
  return "";
}

}  // namespace zelvorant::localstats

// The check writes into the user's configuration directory, so that location has to be set up
// before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvorant::fuzz::ScratchConfigHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view borrows the fuzzer's buffer, which stays valid for the length of this call.
  std::string problem =
      zelvorant::localstats::checkStatsFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    // An abort is what makes the fuzzer record the input as a failure; a normal return would count
    // as a pass.
    std::abort();
  }
  return 0;
}
