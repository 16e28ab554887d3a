#pragma once
// Per-user task receipts: one receipt per task this node received, updated as the task moves
// (received, computed, kept for submission, each submission attempt, how it settled), kept in
// <config dir>/zelvorant-helm/receipts/receipts-<hash of the user key>.log. Never the prompt or the
// answer text: only sizes, token counts, times, outcomes and the Master Node's own words.
//
// Format: text, one line per step, appended whole with one write:
//   zelvorant-receipts 1 "<normalised user key>"        (first line; a hash collision shows here)
//   {"t":"<task id>","e":"<step>","at":<unix ms>,…}     (one JSON object per line)
// Readers fold the lines of a task into its receipt, in file order. A torn last line (no newline) is
// ignored when read and cut off by the next append. Bounds: when the file passes MaxBytes, or its
// oldest line is older than MaxAge, an append rewrites it (temporary file and rename) with one
// folded line per receipt, dropping receipts older than MaxAge and then the oldest until it holds
// at most half of MaxBytes.
//
// Thread safety: the history's convention. Every append holds an advisory lock on the file's
// ".lock" companion, which orders appends from threads of this and other processes. Reads take no
// lock: appends are whole lines and a compaction is a rename.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.hpp"

namespace zelvorant::receipts {

// Steps (the "e" of a line) and the states a receipt can be in.
inline constexpr char kReceived[] = "received";          // state: being computed
inline constexpr char kComputed[] = "computed";          // step only: inference done
inline constexpr char kKept[] = "kept";                  // state: kept for submission, no answer yet
inline constexpr char kSubmitted[] = "submitted";        // step only: one submission attempt
inline constexpr char kCredited[] = "credited";
inline constexpr char kAlreadyCredited[] = "already_credited";
inline constexpr char kRefused[] = "refused";
inline constexpr char kGivenBack[] = "given_back";
inline constexpr char kLost[] = "lost";

inline constexpr int kMinDays = 1;
inline constexpr int kMaxDays = 90;
inline constexpr int kDefaultDays = 30;

// One step of a task, as the worker reports it.
struct Step {
  std::string TaskID;
  std::string Kind;  // one of the step names above
  int64_t AtMs = 0;  // Unix milliseconds
  std::string Model;        // received
  int64_t PromptBytes = 0;  // received
  int64_t PromptTokens = 0;      // computed
  int64_t CompletionTokens = 0;  // computed
  int64_t ComputeMillis = 0;     // computed
  int64_t TasksComplete = -1;    // credited, already credited: the Master Node's count; -1 unknown
  std::string Text;  // submitted: the outcome; refused: the Master Node's message; given back, lost: why
};

struct Attempt {
  int64_t AtMs = 0;
  std::string Outcome;
};

struct Receipt {
  std::string TaskID;
  std::string State;  // received, kept, credited, already_credited, refused, given_back, lost
  std::string Model;
  int64_t PromptBytes = 0;
  int64_t ReceivedAtMs = 0;  // 0: received by an earlier run whose receipt is gone
  int64_t KeptAtMs = 0;
  int64_t SettledAtMs = 0;   // 0 while not settled
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t ComputeMillis = 0;
  int64_t TasksComplete = -1;
  std::vector<Attempt> Attempts;
  std::string Reason;  // the Master Node's message (credited, refused) or why (given back, lost)

  bool Settled() const;
  // The earliest time known for the task: received, else kept, else settled.
  int64_t FirstAtMs() const;
  // {"taskId","state","receivedAt","settledAt","promptTokens","completionTokens","computeMs",
  //  "attempts","reason","model","promptBytes","keptAt","tasksComplete","submissions":[{"at","outcome"}]}
  // Times in Unix milliseconds, 0 when unknown.
  std::string ToJSON() const;
};

// What the receipts add up to, for the dashboard's reconciliation with the Master Node.
struct Summary {
  int64_t Credited = 0;  // credited and already credited: each counts once
  int64_t CreditedTokens = 0;
  int64_t Pending = 0;   // received or kept, not settled
  int64_t Refused = 0;
  int64_t GivenBack = 0;
  int64_t Lost = 0;
  int64_t MasterTasksComplete = -1;  // the last count the Master Node gave; -1 none
  std::string ToJSON() const;
};

Summary Summarize(const std::vector<Receipt>& receipts);

// {"receipts":[…],"summary":{…}}
std::string ToJSON(const std::vector<Receipt>& receipts, const Summary& summary);
// A header line, then one line per receipt; times as UTC "YYYY-MM-DDTHH:MM:SSZ" (empty when
// unknown), fields quoted where they hold a comma, a quote or a line break; a text that begins
// with = + - @ is prefixed with ' so that a spreadsheet does not run it as a formula.
std::string ToCSV(const std::vector<Receipt>& receipts);

// "days" as given on the command line or by the interface: a whole number from 1 to 90.
[[nodiscard]] core::Result<int> ParseDays(std::string_view text);

// Folds steps, in order, into receipts ordered by their first step.
std::vector<Receipt> Fold(const std::vector<Step>& steps);

struct Bounds {
  size_t MaxBytes = size_t{5} << 20;
  std::chrono::milliseconds MaxAge = std::chrono::hours(24 * 90);
};

class Store {
 public:
  // dir empty: <config dir>/zelvorant-helm/receipts, looked up at every call.
  explicit Store(std::string dir = {}, Bounds bounds = {}) : dir_(std::move(dir)), bounds_(bounds) {}

  // Appends one step for the user (any spelling of the email; normalised like the totals). A blank
  // user writes nothing. now_ms decides what the bounds drop.
  [[nodiscard]] core::Result<void> Append(std::string_view user, const Step& step, int64_t now_ms) const;
  // The user's receipts whose first step is at or after since_ms, oldest first. No file: empty.
  [[nodiscard]] core::Result<std::vector<Receipt>> Load(std::string_view user, int64_t since_ms = 0) const;
  [[nodiscard]] core::Result<std::string> PathFor(std::string_view user) const;

 private:
  core::Result<std::string> dir() const;

  const std::string dir_;
  const Bounds bounds_;
};

}  // namespace zelvorant::receipts
