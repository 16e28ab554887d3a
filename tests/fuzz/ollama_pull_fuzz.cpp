// The download stream's line reader fed in arbitrary pieces, against a plain split of the whole
// stream, and the decoding of every line it hands over.
//
// Input: limit byte, initial-size byte, stop-after byte, then the stream; the piece sizes come from
// a small generator seeded with the stream's length.

#include <string>
#include <vector>

#include "pkg/ollama/ollama_internal.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace ollama = zelvorant::ollama;
namespace fz = zelvorant::fuzz;
using State = ollama::lineReader::State;

struct Expected {
  std::vector<std::string> lines;
  State end = State::kMore;
};

// What the reader must produce: lines end at "\n" (a "\r" before it dropped), the last line needs
// no "\n", a line of limit or more bytes (before its "\n") is too long, and reading stops after
// stopAfter lines.
Expected expected(std::string_view stream, size_t limit, size_t stopAfter) {
  Expected e;
  while (!stream.empty()) {
    size_t nl = stream.find('\n');
    std::string_view raw = stream.substr(0, nl);
    if (raw.size() >= limit) {
      e.end = State::kTooLong;
      return e;
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    e.lines.emplace_back(raw);
    stream.remove_prefix(nl == std::string_view::npos ? stream.size() : nl + 1);
    if (e.lines.size() == stopAfter) {
      e.end = State::kStopped;
      return e;
    }
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(fz::AsText(data, size));
  const size_t limit = 1 + in.Byte() % 64;
  const size_t initial = in.Byte() % 80;
  const size_t stopAfter = 1 + in.Byte();
  std::string_view stream = in.Rest();

  ollama::lineReader reader(initial, limit);
  std::vector<std::string> got;
  auto onLine = [&](std::string_view line) {
    got.emplace_back(line);
    return got.size() < stopAfter;
  };
  State state = State::kMore;
  uint32_t seed = static_cast<uint32_t>(stream.size()) * 2654435761u + 1;
  std::string_view rest = stream;
  while (state == State::kMore && !rest.empty()) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = std::min<size_t>(rest.size(), 1 + (seed >> 16) % 24);
    state = reader.Feed(rest.substr(0, piece), onLine);
    rest.remove_prefix(piece);
    fz::Require(reader.capacity() <= 2 * limit + 32, "the line buffer grew past its limit");
  }
  if (state == State::kMore) state = reader.Finish(onLine);

  Expected want = expected(stream, limit, stopAfter);
  fz::Require(got == want.lines, "the reader handed over other lines than the stream holds");
  fz::Require(state == want.end, "the reader ended in another state than the stream calls for");

  for (const std::string& line : got) {
    auto l = ollama::readPullStreamLine(line);
    if (l.ok()) {
      fz::Require(core::ParseJson(line).ok(), "a pull line that is not JSON was accepted");
    } else {
      fz::RequireOneLineError(l.error(), "readPullStreamLine error");
    }
  }
  // The whole stream as one line too, so that long lines reach the decoder.
  if (auto l = ollama::readPullStreamLine(stream); !l.ok()) fz::RequireOneLineError(l.error(), "readPullStreamLine");
  return 0;
}
