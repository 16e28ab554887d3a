#pragma once
// The stable identifier of this computer as a compute node: a UUID kept in
// <config dir>/ZELVORANT-HELM/node_id (directory 0700, file 0600, no line feed).

#include <string>

#include "pkg/core/error.hpp"

namespace zelvorant::nodeid {

// The stored identifier, trimmed of surrounding white space and otherwise exactly as stored (any
// accepted UUID form). When the file is missing, empty or not a UUID, a new random UUID in the
// 36-character lower-case form is written and returned. Nothing is cached: every call reads the
// file. Fails with the platform's error when the configuration directory is unknown or cannot be
// created, or when a new identifier cannot be written (it is then not returned); fails with "node
// id file cannot be read: %w" when the file exists but cannot be read or is larger than 4096 bytes
// (the file is then left alone).
// Thread safety: calls are serialised within the process, so two first calls agree on one identifier.
[[nodiscard]] core::Result<std::string> Ensure();

}  // namespace zelvorant::nodeid
