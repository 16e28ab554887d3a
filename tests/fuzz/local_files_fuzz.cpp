// Files this program keeps in the user's folders, read back after damage, an editor or another
// version: the pending-results file, the mining settings file, the history store and the engine's
// log tail. Each is written with the input and read through the package's own reader.
//
// Input: a mode byte, then the file's text (for the history, the text after its header line; the
// engine log takes two more bytes first: the line and byte limits).

#include <string>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/history/history.hpp"
#include "pkg/localengine/localengine.hpp"
#include "pkg/mining/pending.hpp"
#include "pkg/policy/policy.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace fz = zelvorant::fuzz;
namespace history = zelvorant::history;

constexpr char kUser[] = "ada@example.com";

std::string scratch(std::string_view name) { return core::JoinPath(fz::ScratchConfigHome(), name); }

void put(const std::string& path, std::string_view text) {
  fz::Require(core::MkdirAll(core::DirName(path), 0700).ok(), "cannot make the scratch folder", path);
  fz::Require(core::WriteFile(path, text, 0600).ok(), "cannot write the scratch file", path);
}

void pendingResults(std::string_view text) {
  const std::string path = scratch("pending/pending_results.json");
  put(path, text);
  zelvorant::mining::PendingFile file(path);
  std::vector<std::string> notes;
  auto got = file.Load(&notes);
  if (!got.ok()) {
    fz::RequireOneLineError(got.error(), "pending results");
    return;
  }
  for (const std::string& n : notes) fz::Require(n.find('\n') == std::string::npos, "a note on two lines", n);
  for (const auto& r : *got) fz::Require(!r.TaskID.empty(), "a pending result without its task");
  // What a reading noted (a damaged entry or file set aside, an older file migrated) is settled by
  // it: the next reading finds the same results and nothing more to note.
  if (!notes.empty()) {
    std::vector<std::string> again;
    auto next = file.Load(&again);
    fz::Require(next.ok() && next->size() == got->size() && again.empty(), "a damaged file was read twice");
  }
}

void miningSettings(std::string_view text) {
  const std::string path = scratch("settings/mining_settings.json");
  put(path, text);
  zelvorant::policy::SettingsFile file(path);
  std::string note;
  zelvorant::policy::Settings s = file.Load(&note);
  fz::Require(note.find('\n') == std::string::npos, "a settings note on two lines", note);
  auto valid = zelvorant::policy::Validate(s);
  fz::Require(valid.ok(), "Load gave settings that do not validate", valid.ok() ? "" : valid.error().message());
  // A newer version's file is never overwritten; any other file gives way to what was loaded.
  auto saved = file.Save(s);
  if (!saved.ok()) {
    fz::Require(core::Is(saved.error(), core::ErrorKind::kConflict), "the loaded settings cannot be saved");
    return;
  }
  std::string again;
  fz::Require(file.Load(&again).ToJSON() == s.ToJSON() && again.empty(), "saved settings read back differently");
}

void historyFile(std::string_view body) {
  const std::string dir = scratch("history");
  history::Store store(dir);
  auto path = store.PathFor(kUser);
  fz::Require(path.ok(), "no history path");
  put(*path, "zelvorant-history 1 \"" + std::string(kUser) + "\"\n" + std::string(body));
  auto entries = store.Load(kUser);
  fz::Require(entries.ok(), "a history file of this user did not load");
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& e = (*entries)[i];
    fz::Require(i == 0 || (*entries)[i - 1].Hour < e.Hour, "hours out of order or repeated");
    fz::Require(e.C.Tasks >= 0 && e.C.PromptTokens >= 0 && e.C.CompletionTokens >= 0 && e.C.ComputeMillis >= 0 &&
                    e.C.Failures >= 0,
                "a negative count");
  }
  // A fixed moment, so that a finding replays the same.
  constexpr int64_t kNow = int64_t{1'767'225'600};  // 2026-01-01 00:00 UTC
  history::Report r = history::Summarize(*entries, history::kDefaultDays, kNow);
  fz::Require(r.Total.Tokens() >= r.Total.PromptTokens && r.Total.Tokens() >= r.Total.CompletionTokens,
              "the token sum wrapped");
  fz::Require(r.Total.Tasks >= 0 && r.Last24h.Tasks >= 0, "a negative total");
  fz::Require(core::ParseJson(r.ToJSON()).ok(), "the report is not JSON");
}

void engineLog(fz::Input& in) {
  const size_t maxLines = in.Byte() % 64;
  const size_t maxBytes = size_t{in.Byte()} * 32;
  const std::string dir = scratch("engine");
  put(core::JoinPath(dir, "logs/ollama-serve.stderr.log"), in.Rest());
  auto tail = zelvorant::localengine::EngineLogTail(dir, maxLines, maxBytes);
  fz::Require(tail.ok(), "an existing log did not read");
  fz::Require(tail->lines.size() <= maxLines, "more lines than asked for");
  size_t bytes = 0;
  for (const std::string& l : tail->lines) {
    fz::Require(!l.empty() && l.find('\n') == std::string::npos && core::TrimSpace(l) == l, "a line not trimmed", l);
    bytes += l.size();
  }
  fz::Require(bytes <= maxBytes, "more bytes than asked for");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::ScratchConfigHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(fz::AsText(data, size));
  switch (in.Byte() % 4) {
    case 0: pendingResults(in.Rest()); break;
    case 1: miningSettings(in.Rest()); break;
    case 2: historyFile(in.Rest()); break;
    default: engineLog(in); break;
  }
  return 0;
}
