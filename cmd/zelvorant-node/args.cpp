/*
 * Turns the argument list into an Args in two passes. The loop sorts each argument into flags,
 * command or rest and checks flags against KnownFlags alone; once the command is known,
 * CommandFlags decides whether it takes them, so flags may stand before or after it. The first
 * fault found ends the parse with an error. ParseCount separately reads numeric flag values.
 */
#include "cmd/zelvorant-node/args.hpp"

#include <charconv>

namespace zelvorant::nodecli {
namespace {

constexpr char kErrUnknownFlag[] = "unknown flag %s";
constexpr char kErrFlagNotFor[] = "%s does not take %s";
constexpr char kErrFlagNeedsValue[] = "%s needs a value";
constexpr char kErrUnexpectedArg[] = "unexpected argument %q";

}  // namespace

const std::map<std::string, bool>& KnownFlags() {
  static const std::map<std::string, bool> kFlags = {
      {"email", true}, {"no-wait", false}, {"tasks", true}, {"for", true},
      {"days", true},  {"set", false},     {"out", true},  {"csv", false},
  };
  return kFlags;
}

// A flag listed here must also be in KnownFlags, or the loop in ParseArgs refuses it before this
// table is consulted.
const std::map<std::string, std::set<std::string>>& CommandFlags() {
  static const std::map<std::string, std::set<std::string>> kCommands = {
      {"login", {"email"}},    {"logout", {}},          {"session", {}},
      {"signup", {"email", "no-wait"}},                 {"check", {"email"}},
      {"profile", {"set"}},    {"network", {}},         {"hardware", {}},
      {"status", {}},          {"prepare", {}},         {"repair", {}},
      {"mine", {"email", "tasks", "for"}},              {"history", {"days"}},
      {"settings", {"set"}},   {"diagnose", {"out"}},
      {"receipts", {"days", "csv"}},
      // Commands added later take their place here, with their flags.
  };
  return kCommands;
}

core::Result<Args> ParseArgs(int argc, const char* const* argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "-h" || s == "--help") {
      a.help = true;
    } else if (s == "--version") {
      a.version = true;
    } else if (s == "--verbose") {
      a.verbose = true;
    } else if (s.rfind("--", 0) == 0) {
      std::string key = s.substr(2), value;
      auto eq = key.find('=');
      bool inline_value = eq != std::string::npos;
      // Only the first '=' splits: "--days=7" has it at 4, giving key "days" and value "7". The
      // value is copied before the resize cuts it off.
      if (inline_value) {
        value = key.substr(eq + 1);
        key.resize(eq);
      }
      auto known = KnownFlags().find(key);
      if (known == KnownFlags().end()) return core::Errorf(kErrUnknownFlag, core::OneLine("--" + key));
      if (known->second && !inline_value) {
        if (i + 1 >= argc) return core::Errorf(kErrFlagNeedsValue, "--" + key);
        // Advancing i keeps the value from being read again as an argument; it is taken even if it
        // starts with a dash.
        value = argv[++i];
      }
      a.flags[key] = known->second ? value : "1";
    } else if (s.size() > 1 && s[0] == '-') {
      return core::Errorf(kErrUnknownFlag, core::OneLine(s));
    } else if (a.command.empty()) {
      a.command = s;
    } else {
      a.rest.push_back(s);
    }
  }
  // An empty command is no error here; the caller handles it.
  if (a.help || a.version || a.command.empty() || a.command == "help" || a.command == "version") return a;
  auto cmd = CommandFlags().find(a.command);
  if (cmd == CommandFlags().end()) return core::Errorf(kErrUnknownCommand, a.command);
  for (const auto& [key, value] : a.flags) {
    if (!cmd->second.count(key)) return core::Errorf(kErrFlagNotFor, a.command, "--" + key);
  }
  if (!a.rest.empty() && !a.flags.count("set")) return core::Errorf(kErrUnexpectedArg, a.rest.front());
  return a;
}

std::optional<int64_t> ParseCount(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Checking end rejects "12x", where from_chars stops after 12; ec covers empty text and
  // overflow.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace zelvorant::nodecli
