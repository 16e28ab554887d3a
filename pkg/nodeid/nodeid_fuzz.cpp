/*
 * Fuzz target for Ensure: each input is written as the node_id file, Ensure runs once, and its
 * result and the file left behind are compared with what the input calls for. libFuzzer calls
 * LLVMFuzzerInitialize once before the first input, which sets up the configuration home the files
 * go to. checkNodeIdFile returns its finding as text, so that a unit test can use it without
 * aborting.
 */
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/core/files.hpp"
#include "pkg/core/strings.hpp"
#include "pkg/core/uuid.hpp"
#include "pkg/nodeid/fuzz_check.hpp"
#include "pkg/nodeid/nodeid.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace zelvorant::nodeid {

std::string checkNodeIdFile(std::string_view content) {
  auto base = core::UserConfigDir();
  if (!base.ok()) return "no configuration directory: " + base.error().message();
  const std::string dir = core::JoinPath(*base, "ZELVORANT-HELM");
  const std::string path = core::JoinPath(dir, "node_id");
  if (!core::MkdirAll(dir, 0700).ok() || !core::WriteFile(path, content, 0600).ok()) return "cannot set up the file";

  auto id = Ensure();
  // The raw size counts, before trimming: a valid UUID padded with blanks to 4097 bytes must be
  // refused, while 4096 bytes are still read.
  if (content.size() > 4096) {
    if (id.ok()) return "a file beyond the size cap was accepted";
    auto kept = core::ReadFile(path);
    if (!kept.ok() || *kept != content) return "a file beyond the size cap was touched";
    return "";
  }
  if (!id.ok()) return "Ensure failed: " + id.error().message();
  auto after = core::ReadFile(path);
  if (!after.ok()) return "node_id unreadable afterwards";
  std::string_view stored = core::TrimSpace(content);
  if (core::IsUUID(stored)) {
    if (*id != stored) return "a stored identifier was not returned as stored";
    if (*after != content) return "a valid file was rewritten";
    return "";
  }
  // The length rules out the braced, URN and 32-digit forms, which IsUUID alone would accept.
  if (id->size() != 36 || !core::IsUUID(*id) || core::ToLowerASCII(*id) != *id) return "the new identifier is malformed";
  if (*after != *id) return "the new identifier was not stored as is";
  return "";
}

}  // namespace zelvorant::nodeid

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvorant::fuzz::ScratchConfigHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem =
      zelvorant::nodeid::checkNodeIdFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    // Printed before abort, which libFuzzer takes as a crash of this input.
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
