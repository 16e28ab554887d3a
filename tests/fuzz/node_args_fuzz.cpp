// The command line of zelvorant-node: any list of arguments (the input split at NUL bytes).
// Properties: an error is one line; an accepted line names a known command (or asks for help or
// the version) with only the flags that command takes; and writing the result back as arguments
// reads the same again.

#include <string>
#include <vector>

#include "cmd/zelvorant-node/args.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fz = zelvorant::fuzz;
namespace cli = zelvorant::nodecli;

constexpr size_t kMaxArgs = 64;

zelvorant::core::Result<cli::Args> parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"zelvorant-node"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return cli::ParseArgs(static_cast<int>(argv.size()), argv.data());
}

// The arguments that say what `a` says, in one canonical order.
std::vector<std::string> writeBack(const cli::Args& a) {
  std::vector<std::string> out;
  if (a.help) out.push_back("--help");
  if (a.version) out.push_back("--version");
  if (a.verbose) out.push_back("--verbose");
  out.push_back(a.command);
  for (const auto& [key, value] : a.flags) {
    out.push_back(cli::KnownFlags().at(key) ? "--" + key + "=" + value : "--" + key);
  }
  for (const auto& r : a.rest) out.push_back(r);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      args.back().push_back(static_cast<char>(data[i]));
    } else if (args.size() < kMaxArgs) {
      args.emplace_back();
    }
  }
  auto r = parse(args);
  if (!r.ok()) {
    fz::RequireOneLineError(r.error(), "ParseArgs");
    return 0;
  }
  const cli::Args& a = *r;
  for (const auto& [key, value] : a.flags) {
    fz::Require(cli::KnownFlags().count(key) == 1, "an unknown flag was accepted", key);
  }
  const bool early = a.help || a.version || a.command.empty() || a.command == "help" || a.command == "version";
  if (!early) {
    auto cmd = cli::CommandFlags().find(a.command);
    fz::Require(cmd != cli::CommandFlags().end(), "an unknown command was accepted", a.command);
    for (const auto& [key, value] : a.flags) {
      fz::Require(cmd->second.count(key) == 1, "a flag the command does not take was accepted", key);
    }
    fz::Require(a.rest.empty() || a.flags.count("set") == 1, "items after a command without --set");
  }
  // Positional arguments that start like a flag cannot come back; they were read as flags.
  if (a.command.size() > 1 && a.command[0] == '-') fz::Fail("a flag was taken for the command", a.command);
  auto again = parse(writeBack(a));
  if (!again.ok()) fz::Fail("what was read does not read again", again.error().message());
  fz::Require(again->command == a.command && again->flags == a.flags && again->rest == a.rest &&
                  again->help == a.help && again->version == a.version && again->verbose == a.verbose,
              "what was read reads differently the second time");
  for (const char* flag : {"tasks", "days"}) {
    auto it = a.flags.find(flag);
    if (it == a.flags.end()) continue;
    auto n = cli::ParseCount(it->second);
    if (n) fz::Require(*n >= 0 && std::to_string(*n).size() <= it->second.size(), "a count read wrongly", it->second);
  }
  return 0;
}
