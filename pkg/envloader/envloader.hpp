#pragma once
// Client configuration: fills the process environment once at start from the defaults compiled into
// the program, the executable directory's .env and the working directory's .env. Afterwards every
// package reads its keys from the environment when it needs them.
//
// The .env parser is public because the engine program reads its .env files with the same rules.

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
// Fails on a character that cannot be part of a key, on a statement without a separator, and on a
// quote that is never closed; a failed text yields no pairs at all.
[[nodiscard]] core::Result<Pairs> ParseDotenv(std::string_view text);

// Fills the environment. Precedence, strongest first: a non-blank value already in the environment,
// the working directory's .env, the executable directory's .env, the embedded defaults. A missing,
// unreadable or unparsable .env file is skipped silently. Fails with "parse embedded defaults: %w"
// (nothing changed) or "setenv %s: %w" (the keys visited before stay set).
// REQUIRES: called once, on the main thread, before any other thread reads the environment.
[[nodiscard]] core::Result<void> Init();

// The defaults text compiled into the program (.env syntax).
std::string_view EmbeddedDefaults();
// The portal page that completes a registration, as set at build time; the code falls back to it
// when ZELVORANT_MLM_COMPLETE_REGISTRATION_URL is empty.
std::string_view BuiltInCompleteRegistrationURL();

}  // namespace zelvorant::envloader
