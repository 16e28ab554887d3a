// The texts a person types for the mining settings and the history: a schedule
// ("mon-fri 22:00-07:00, …"), `zelvorant-node settings --set key=value`, the settings record the
// interface sends, and `history --days N`.
//
// Input: a mode byte and a time byte, then the text (for --set, "key=value").

#include <ctime>
#include <string>

#include "pkg/core/core.hpp"
#include "pkg/history/history.hpp"
#include "pkg/policy/policy.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace fz = zelvorant::fuzz;
namespace policy = zelvorant::policy;

void schedule(std::string_view text, uint8_t when) {
  auto s = policy::ParseSchedule(text);
  if (!s.ok()) {
    fz::RequireOneLineError(s.error(), "ParseSchedule");
    return;
  }
  for (const auto& w : s->windows) {
    fz::Require(w.days != 0 && w.days < (1u << 7), "a window without days or with a day past Saturday");
    fz::Require(w.startMin >= 0 && w.startMin <= 24 * 60 && w.endMin >= 0 && w.endMin <= 24 * 60,
                "a window time outside the day");
  }
  // A week of moments from a fixed Monday (UTC), one every 97 minutes, shifted by the time byte.
  std::time_t t = std::time_t{1'767'571'200} + std::time_t{when} * 60;
  for (int i = 0; i < 104; ++i, t += 97 * 60) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    (void)s->Contains(tm);
  }
  auto next = s->NextStart(t);
  if (next) fz::Require(*next > t, "the next window starts in the past");
  if (s->windows.empty()) fz::Require(!next, "no schedule has a next start");
}

void setFlag(std::string_view text) {
  const size_t eq = text.find('=');
  policy::Settings s;
  const policy::Settings before = s;
  auto r = policy::ApplySetting(s, text.substr(0, eq), eq == std::string_view::npos ? "" : text.substr(eq + 1));
  if (!r.ok()) {
    fz::RequireOneLineError(r.error(), "ApplySetting");
    fz::Require(s == before, "a refused setting changed the settings");
    return;
  }
  fz::Require(policy::Validate(s).ok(), "an accepted setting does not validate");
}

void record(std::string_view text) {
  auto doc = core::ParseJson(text);
  if (!doc.ok() || !doc->is_object()) return;
  auto s = policy::SettingsFromJSON(*doc);
  if (!s.ok()) {
    fz::RequireOneLineError(s.error(), "SettingsFromJSON");
    return;
  }
  fz::Require(policy::Validate(*s).ok(), "an accepted record does not validate");
  auto back = core::ParseJson(s->ToJSON());
  fz::Require(back.ok(), "the settings' JSON does not parse");
  auto again = policy::SettingsFromJSON(*back);
  fz::Require(again.ok() && *again == *s, "the settings' JSON does not read back");
}

void days(std::string_view text) {
  auto d = zelvorant::history::ParseDays(text);
  if (!d.ok()) {
    fz::RequireOneLineError(d.error(), "ParseDays");
    return;
  }
  fz::Require(*d >= zelvorant::history::kMinDays && *d <= zelvorant::history::kMaxDays, "days out of range");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Local time is UTC here: a finding must not depend on the machine's zone.
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(fz::AsText(data, size));
  const uint8_t mode = in.Byte() % 4;
  const uint8_t when = in.Byte();
  switch (mode) {
    case 0: schedule(in.Rest(), when); break;
    case 1: setFlag(in.Rest()); break;
    case 2: record(in.Rest()); break;
    default: days(in.Rest()); break;
  }
  return 0;
}
