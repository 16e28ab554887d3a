#pragma once
// The signed-in user's bearer token (or, without a Master Node API, the local sign-in's e-mail) kept
// across runs in <config dir>/zelvorant-helm/session.json, a file only its owner can read (0600) in a
// folder created owner-only (0700). The file carries "version" (2); an older one is rewritten in
// this layout when loaded, the original kept beside it as session.json.v<N>; a newer one is never
// replaced nor removed: Load, Save and Clear fail with "… was written by a newer version …" (kind
// kConflict).
//
// Thread safety: one process-wide lock serialises Save, Load and Clear; it is held across the file
// access so that a read never sees this process's half-written file and writers never interleave.

#include <string>
#include <string_view>

#include "pkg/core/error.hpp"

namespace zelvorant::localsession {

// Stores the token trimmed of surrounding white space, replacing the file in one step; a token that
// is empty after trimming removes the file instead (a missing file is fine). Errors are the
// platform's: no configuration directory, the directory or the file cannot be written.
[[nodiscard]] core::Result<void> Save(std::string_view token);

// The stored token, trimmed; empty and no error when there is no file. A file that cannot be read,
// is larger than 64 KiB ("read <path>: file is larger than 65536 bytes") or cannot be decoded gives
// that error and is left where it is.
[[nodiscard]] core::Result<std::string> Load();

// A sign-in made without a Master Node API address, kept so the next run (the next command of
// zelvorant-node) is still signed in: {"local_email": email} replaces the file, as Save does; a blank
// email removes it. A later Save of a token replaces it, Clear removes it.
[[nodiscard]] core::Result<void> SaveLocalSignIn(std::string_view email);

// The e-mail of a kept local sign-in, trimmed; empty when the file holds a token or nothing.
// Errors as Load.
[[nodiscard]] core::Result<std::string> LoadLocalSignIn();

// Save with an empty token.
[[nodiscard]] core::Result<void> Clear();

// Where the token is kept, for messages that must name the file; empty without a configuration
// directory.
std::string FilePath();

}  // namespace zelvorant::localsession
