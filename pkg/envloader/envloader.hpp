#pragma once
// Client configuration: fills the process environment once at start from the defaults compiled into
// the program, the executable directory's .env and the working directory's .env. Right after it,
// the program reads its settings once with config::FromEnvironment and hands them down.
//
// The .env parser is public because the engine program reads its .env files with the same rules.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.hpp"

namespace zelvorant::envloader {

// Key/value pairs in the order their keys first appear; a key that occurs again keeps its first
// position and takes the later value.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Parses .env text: comments, "export", "=" or ":" separators, single quotes (literal), double
// quotes (\n, \r and backslash escapes), unquoted values with " #" comments, and $NAME / ${NAME}
// references to values set earlier in the same text (never to the process environment).
// Fails on a character that cannot be part of a key, on a statement without a separator or without
// a name, on a quote that is never closed and on a value holding a NUL byte; a failed text yields no
// pairs at all. Used for the compiled-in defaults, where any such fault is a build mistake.
[[nodiscard]] core::Result<Pairs> ParseDotenv(std::string_view text);

// A statement that cannot be a variable: its 1-based line and why, without the line's text.
struct SkippedLine {
  int line = 0;
  std::string reason;
};
struct DotenvLines {
  Pairs pairs;
  std::vector<SkippedLine> skipped;
};
// The same syntax, read the way users' files are read: a statement that ParseDotenv would fail on
// is skipped together with the rest of its line, and every other statement applies.
DotenvLines ParseDotenvLines(std::string_view text);

// Reads a .env file with ParseDotenvLines; report (when set) receives one message per skipped line
// naming the file and the line number. Fails only when the file cannot be read. The client and
// the engine both read their .env files through this.
[[nodiscard]] core::Result<Pairs> ReadDotenvFile(const std::string& path,
                                                 const std::function<void(const std::string&)>& report);

// Fills the environment. Precedence, strongest first: a non-blank value already in the environment,
// the working directory's .env, the executable directory's .env, the embedded defaults. A missing or
// unreadable .env file is skipped silently; a line of it that cannot be a variable is skipped with a
// log line "envloader: <file>: line <n> skipped: <why>", and its other lines apply.
// Fails with "parse embedded defaults: %w" (nothing changed) or "setenv %s: %w" (the keys visited
// before stay set; the parser no longer yields pairs that setenv refuses).
// REQUIRES: called once, on the main thread, before any other thread reads the environment.
[[nodiscard]] core::Result<void> Init();

// The defaults text compiled into the program (.env syntax).
std::string_view EmbeddedDefaults();
// The portal page that completes a registration, as set at build time; the code falls back to it
// when ZELVORANT_MLM_COMPLETE_REGISTRATION_URL is empty.
std::string_view BuiltInCompleteRegistrationURL();

}  // namespace zelvorant::envloader
