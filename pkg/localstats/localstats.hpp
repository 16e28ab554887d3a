#pragma once
// Per-user mining totals (tokens credited, tasks completed) kept across runs in
// <config dir>/zelvorant-helm/mining_stats.json, one entry per normalised email address. The file
// carries "version" (2); an older one is rewritten in this layout with the original kept beside it
// as mining_stats.json.v<N>; a newer one is never read nor written: loads and saves fail with
// "… was written by a newer version …" (kind kConflict) and leave it as it is.
//
// Thread safety: one process-wide lock makes every load and every save atomic within the process;
// saves also hold an advisory lock on mining_stats.json.lock, so clients in other processes that
// share the file add to it instead of overwriting each other. Both are held across the file access.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/error.hpp"

namespace zelvorant::localstats {

struct MiningTotals {
  int64_t TotalTokens = 0;
  int64_t TasksCompleted = 0;
};

// What a save left on disk.
struct SaveOutcome {
  MiningTotals Stored;     // the user's entry as the file now holds it
  std::string MovedAside;  // set when a damaged file was moved to this path before the save
  std::string Notice;      // the one-line message for the user when MovedAside is set
};

// The email with surrounding white space removed and Unicode simple case folding applied (plus
// U+0130 "İ" to "i", as keys written by earlier versions have it). Empty means no user. Keys read
// from the file are normalised the same way, so entries written under an older normalisation still
// match; entries that now share one key are added together.
std::string NormalizeUserKey(std::string_view user);

// The user's stored totals; zero totals when the key is empty (the file is not touched) or has no
// entry. Fails when the configuration directory is unknown, the file cannot be read, is larger than
// the cap or is not valid JSON of the expected shape (numbers must be whole).
[[nodiscard]] core::Result<MiningTotals> LoadMining(std::string_view user);

// Adds credit to the user's stored entry (a read-add-write under both locks), keeping every other
// user's entry, and returns the entry as stored. A file that does not decode (or exceeds the cap) is
// moved aside as mining_stats.json.damaged-<UTC timestamp> and the user's entry restarts from
// `held`, the caller's in-memory totals (which already include the credit). An empty key writes
// nothing and returns `held`. Fails when the directory or the file cannot be read or written.
[[nodiscard]] core::Result<SaveOutcome> AddMining(std::string_view user, MiningTotals credit, MiningTotals held);

// Sets the user's entry to exactly these numbers and rewrites the file (unique temporary file, then
// rename, 0600), keeping every other user's entry; a damaged file is moved aside as in AddMining.
// An empty key writes nothing and succeeds.
[[nodiscard]] core::Result<SaveOutcome> SaveMining(std::string_view user, int64_t totalTokens, int64_t tasksCompleted);

}  // namespace zelvorant::localstats
