/*
 * Turns a schedule text into weekly windows, then weighs those windows and the machine's readings
 * to decide whether work pauses and why. ParseSchedule stores each window in minutes after local
 * midnight with one bit per weekday. Contains and NextStart lean on the rules it enforces: a start
 * of 0 to 1439, an end of 0 to 1440, and the two never equal. An empty window list means no time
 * limit. Decide asks Contains first and NextStart only when the moment lies outside the windows.
 */
#include <time.h>

#include <array>
#include <cstdio>

#include "pkg/policy/policy.hpp"

namespace zelvorant::policy {

namespace {

// Indexes follow tm_wday, with Sunday as 0, so one number picks a name here, a label below and a
// bit in a day mask.
constexpr std::array<const char*, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<const char*, 7> kDayLabels = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr unsigned kAllDays = 0x7f;
constexpr int kDayMinutes = 24 * 60;

constexpr char kNone[] = "none";
constexpr char kErrWindow[] =
    "schedule window %q is not valid: %s (expected days and times like \"mon-fri 22:00-07:00\")";
constexpr char kWhyDay[] = "unknown day";
constexpr char kWhyTime[] = "times must be HH:MM-HH:MM, 00:00 to 24:00";
constexpr char kWhyEmpty[] = "start and end are the same";
constexpr char kWhyParts[] = "expected days and a time range";
constexpr char kWhyEmptyWindow[] = "empty window";

int dayIndex(std::string_view name) {
  std::string n = core::ToLowerASCII(name);
  for (size_t i = 0; i < kDayNames.size(); ++i) {
    if (n == kDayNames[i]) return static_cast<int>(i);
  }
  return -1;
}

// "mon", "mon-fri", "fri-mon"; 0 when not a day or range.
unsigned parseDays(std::string_view text) {
  // Without a dash, substr(0, npos) is the whole text, so "mon" becomes the one-day range from mon
  // to mon.
  auto dash = text.find('-');
  int from = dayIndex(text.substr(0, dash));
  int to = dash == std::string_view::npos ? from : dayIndex(text.substr(dash + 1));
  if (from < 0 || to < 0) return 0;
  unsigned days = 0;
  // Counts modulo 7 and stops after adding the last day, so a range may cross the week's end:
  // "fri-mon" goes 5, 6, 0, 1 and gives 0x63.
  for (int d = from;; d = (d + 1) % 7) {
    days |= 1u << d;
    if (d == to) break;
  }
  return days;
}

// "HH:MM" in minutes after midnight; 24:00 only when allow_24.
int parseClock(std::string_view t, bool allow_24) {
  if (t.size() != 5 || t[2] != ':') return -1;
  // -100 outweighs whatever the other digit adds, so one bad character makes the sum negative:
  // "9x" gives 90 - 100 = -10, which is refused below.
  auto digit = [&](size_t i) { return t[i] >= '0' && t[i] <= '9' ? t[i] - '0' : -100; };
  int h = digit(0) * 10 + digit(1), m = digit(3) * 10 + digit(4);
  if (h < 0 || m < 0 || m > 59) return -1;
  if (h == 24 && m == 0 && allow_24) return kDayMinutes;
  if (h > 23) return -1;
  return h * 60 + m;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before the next field.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Takes tm_wday - 1 as well: on a Sunday that is -1, which the double modulo turns into 6,
// Saturday.
bool hasDay(unsigned days, int wday) { return (days >> ((wday % 7 + 7) % 7)) & 1u; }

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

core::Result<Schedule> ParseSchedule(std::string_view text) {
  Schedule out;
  std::string_view all = core::TrimSpace(text);
  if (all.empty() || core::ToLowerASCII(all) == kNone) return out;
  for (const std::string& raw : core::Split(all, ',')) {
    std::string item = core::TrimSpaceCopy(raw);
    auto bad = [&](const char* why) { return core::Errorf(kErrWindow, item, why); };
    if (item.empty()) return bad(kWhyEmptyWindow);
    // The range itself cannot hold blanks: "mon 22:00 - 07:00" splits into four parts and is
    // refused.
    auto parts = fields(item);
    if (parts.empty() || parts.size() > 2) return bad(kWhyParts);
    Window w;
    w.days = kAllDays;
    if (parts.size() == 2) {
      w.days = parseDays(parts[0]);
      if (w.days == 0) return bad(kWhyDay);
    }
    const std::string& range = parts.back();
    // A lone "mon-fri" would otherwise fail as a bad clock time; testing for days first reports
    // the missing time range instead.
    if (parts.size() == 1 && parseDays(range) != 0) return bad(kWhyParts);
    auto dash = range.find('-');
    if (dash == std::string::npos) return bad(kWhyTime);
    w.startMin = parseClock(std::string_view(range).substr(0, dash), false);
    w.endMin = parseClock(std::string_view(range).substr(dash + 1), true);
    if (w.startMin < 0 || w.endMin < 0) return bad(kWhyTime);
    // Contains would treat equal ends as a window past midnight lasting 24 hours. A whole day is
    // written 00:00-24:00, which is 0 to 1440.
    if (w.startMin == w.endMin) return bad(kWhyEmpty);
    out.windows.push_back(w);
  }
  return out;
}

bool Schedule::Contains(const std::tm& local) const {
  if (windows.empty()) return true;
  const int m = local.tm_hour * 60 + local.tm_min;
  for (const Window& w : windows) {
    // The end minute is outside the window: 09:00-17:00 holds 16:59 but not 17:00.
    if (w.startMin < w.endMin) {
      if (hasDay(w.days, local.tm_wday) && m >= w.startMin && m < w.endMin) return true;
    } else {
      // Past midnight: the evening of a listed day, or the morning after one.
      if (hasDay(w.days, local.tm_wday) && m >= w.startMin) return true;
      if (hasDay(w.days, local.tm_wday - 1) && m < w.endMin) return true;
    }
  }
  return false;
}

std::optional<std::time_t> Schedule::NextStart(std::time_t now) const {
  std::optional<std::time_t> best;
  const std::tm today = localTime(now);
  // Day 7 is needed: when the only window is on today's weekday and has already begun, its next
  // start is a week away.
  for (int ahead = 0; ahead <= 7; ++ahead) {
    for (const Window& w : windows) {
      std::tm at{};
      at.tm_year = today.tm_year;
      at.tm_mon = today.tm_mon;
      // May run past the end of the month, such as 35; mktime carries it into the next one.
      at.tm_mday = today.tm_mday + ahead;
      at.tm_hour = w.startMin / 60;
      at.tm_min = w.startMin % 60;
      // Wall-clock time of that date: mktime applies the offset in force then, so a window after a
      // daylight-saving change starts at its local time, not a fixed number of hours from now.
      at.tm_isdst = -1;
      std::tm probe = at;
      std::time_t t = mktime(&probe);
      if (t == static_cast<std::time_t>(-1) || t <= now) continue;
      // mktime normalised the date; its weekday is the day the window would begin.
      if (!hasDay(w.days, probe.tm_wday)) continue;
      if (!best || t < *best) best = t;
    }
    if (best) break;  // later dates only give later starts
  }
  return best;
}

// The first check that applies gives the reason, in the order battery, schedule, heat, use. Only
// the schedule branch sets ResumeAt, as the other conditions have no known end. A missing battery
// or idle reading does not pause.
Decision Decide(const Settings& s, const Schedule& schedule, const Readings& r) {
  Decision d;
  if (s.PauseOnBattery && r.OnBattery.value_or(false)) {
    d.Pause = true;
    d.Reason = kReasonBattery;
    return d;
  }
  if (!schedule.windows.empty() && !schedule.Contains(localTime(r.Now))) {
    d.Pause = true;
    auto next = schedule.NextStart(r.Now);
    if (!next) {
      d.Reason = kReasonOutsideSchedule;
      return d;
    }
    d.ResumeAt = *next;
    std::tm now = localTime(r.Now), at = localTime(*next);
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", at.tm_hour, at.tm_min);
    // The weekday only when work does not resume today.
    bool same_day = now.tm_year == at.tm_year && now.tm_yday == at.tm_yday;
    std::string when = same_day ? clock : std::string(kDayLabels[at.tm_wday]) + " " + clock;
    d.Reason = core::Sprintf(kReasonUntil, when);
    return d;
  }
  if (r.Hot) {
    d.Pause = true;
    d.Reason = HeatReason(s.MaxTemperatureC, r.Temps);
    return d;
  }
  // With IdleMinutes at 5 the threshold is 300 seconds: 299 pauses, 300 does not.
  if (s.OnlyWhenIdle && r.IdleSeconds && *r.IdleSeconds < static_cast<int64_t>(s.IdleMinutes) * 60) {
    d.Pause = true;
    d.Reason = kReasonInUse;
  }
  return d;
}

}  // namespace zelvorant::policy
