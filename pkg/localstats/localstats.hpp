#pragma once
// Per-user mining totals (tokens credited, tasks completed) kept across runs in
// <config dir>/zelvorant-helm/mining_stats.json, one entry per normalised email address.
//
// Thread safety: one process-wide lock makes every load and every save (a whole read-modify-write)
// atomic within the process; it is held across the file access.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/error.hpp"

namespace zelvorant::localstats {

struct MiningTotals {
  int64_t TotalTokens = 0;
  int64_t TasksCompleted = 0;
};

// The email with surrounding white space removed and letters lower-cased. Empty means no user.
std::string NormalizeUserKey(std::string_view user);

// The user's stored totals; zero totals when the key is empty (the file is not touched) or has no
// entry. Fails when the configuration directory is unknown, the file cannot be read, or it is not
// valid JSON of the expected shape (numbers must be whole).
[[nodiscard]] core::Result<MiningTotals> LoadMining(std::string_view user);

// Sets the user's entry to exactly these numbers and rewrites the file (".tmp" then rename, 0600),
// keeping every other user's entry. An empty key writes nothing and succeeds. A file that cannot be
// read or decoded makes the save fail and is left untouched.
[[nodiscard]] core::Result<void> SaveMining(std::string_view user, int64_t totalTokens, int64_t tasksCompleted);

}  // namespace zelvorant::localstats
