#pragma once
// Portable forms of C library facts that differ between Linux and macOS, one place each.

#include <charconv>
#include <string>

namespace zelvorant::core {

// The C library's text for errnum ("No such file or directory"); the one place that asks for it.
std::string ErrnoText(int errnum);

// pipe(fds) and socket(domain, type, protocol) whose descriptors are close-on-exec before any
// child can start, so no child inherits them: pipe2 and SOCK_CLOEXEC where the C library has
// them, elsewhere the plain call and fcntl(FD_CLOEXEC) under the lock every process start holds.
// Return and errno as the plain calls.
int OpenPipeCloexec(int fds[2]);
int OpenSocketCloexec(int domain, int type, int protocol);

// Reads a double from [first, last) exactly as std::from_chars(first, last, value) with
// chars_format::general does: no leading white space or '+', decimal digits with an optional
// fraction and exponent, or "inf"/"infinity"/"nan"; the nearest double; result_out_of_range when
// the value overflows or underflows (value untouched), invalid_argument when nothing matches.
// Always in the C locale. (macOS's libc++ has from_chars for integers only.)
std::from_chars_result FromCharsDouble(const char* first, const char* last, double& value);

}  // namespace zelvorant::core
