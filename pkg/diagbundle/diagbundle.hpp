#pragma once
// A diagnostics bundle: named text files written as one .tar.gz (POSIX ustar, gzip), and the
// helpers that keep people out of it (e-mail addresses become a hash tag).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::diagbundle {

class Bundle {
 public:
  // Files are stored under folder/ (the name the archive unpacks to), mode 0600, with mtime.
  Bundle(std::string folder, int64_t mtime) : folder_(std::move(folder)), mtime_(mtime) {}
  // name: a relative path of at most 100 bytes with the folder; a longer one is cut.
  void Add(const std::string& name, std::string data);
  // The archive, gzip-compressed.
  core::Result<std::string> Encode() const;
  // Writes the archive to path atomically (0600).
  core::Result<void> WriteTo(const std::string& path) const;

 private:
  std::string folder_;
  int64_t mtime_;
  std::vector<std::pair<std::string, std::string>> files_;
};

// "sha256:" and the first 12 hex digits of the SHA-256 of the trimmed, lowered text: the same
// input always gives the same tag, so bundles can be compared without showing the value.
std::string HashTag(std::string_view secret);
// Every e-mail address in text replaced by "<email sha256:…>".
std::string HideEmails(std::string_view text);

// The files of a .tar.gz (name → content); for tests and for reading a bundle back.
core::Result<std::vector<std::pair<std::string, std::string>>> Decode(std::string_view targz);

}  // namespace zelvorant::diagbundle
