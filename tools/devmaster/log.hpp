#pragma once
// The request log on standard error: local date and time to the second, a blank, the
// message. One write per line so that lines from several threads never interleave.

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace zelvorant::devmaster {

inline void LogLine(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = std::string(stamp) + "[devmaster] ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zelvorant::devmaster
