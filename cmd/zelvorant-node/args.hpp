#pragma once
// The command line of zelvorant-node, read before anything else runs: a separate unit so the
// reader can be tried on arbitrary argument lists.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::nodecli {

inline constexpr char kErrUnknownCommand[] = "unknown command %q";

struct Args {
  std::string command;
  std::map<std::string, std::string> flags;  // a flag without a value holds "1"
  std::vector<std::string> rest;             // the key=value items after --set
  bool help = false;
  bool version = false;
  bool verbose = false;
};

// Every flag the node knows, and whether it takes a value.
const std::map<std::string, bool>& KnownFlags();

// The flags each command takes (--help, --version and --verbose go with any). A command that takes
// "set" also takes the key=value items after it.
const std::map<std::string, std::set<std::string>>& CommandFlags();

// The command line read, or a usage error (exit 2) naming the first thing wrong in it.
core::Result<Args> ParseArgs(int argc, const char* const* argv);

// A whole number of at least 0, or nullopt.
std::optional<int64_t> ParseCount(const std::string& text);

}  // namespace zelvorant::nodecli
