#pragma once
// Inside package ollama: the answer readers, the model-name test and the stream line reader.
// Exposed to the package's own tests, fuzz targets and benchmarks only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::ollama {

// The answer of /api/generate as far as this client reads it.
struct generateAPIResponse {
  std::string Response;
  bool Done = false;
  int64_t PromptEvalCount = 0;
  int64_t EvalCount = 0;
};

// Limits of the wire reads.
inline constexpr size_t kGenerateBodyLimit = 64u << 20;
inline constexpr size_t kTagsBodyLimit = 4u << 20;
inline constexpr size_t kErrorBodyLimit = 64u << 10;
inline constexpr size_t kProbeBodyLimit = 64u << 10;
inline constexpr size_t kPullLineStart = 64u << 10;
inline constexpr size_t kPullLineLimit = 4u << 20;

// base + path after checking that the result is a URL a request can be made for; otherwise
// `parse "URL": reason`.
core::Result<std::string> endpointURL(std::string_view host, std::string_view path);

// The strict reading: one JSON value of the record's shape, every listed member of its own type.
core::Result<generateAPIResponse> readGenerateStrict(std::string_view text);
// Meaningful in the strict sense: trimmed text, a positive count sum, or done.
bool meaningfulStrict(const generateAPIResponse& r);

// The tolerant reading of a whole /api/generate body (object, NDJSON stream, loose members).
core::Result<generateAPIResponse> parseGenerateResponse(std::string_view body);
// The chosen line's values, with the text joined from every line when its own text is blank.
generateAPIResponse mergeNDJSONResponse(const std::vector<std::string_view>& lines, generateAPIResponse chosen);
// The loose reading of one JSON object; nullopt when not accepted.
std::optional<generateAPIResponse> flexibleOllamaLine(std::string_view text);
// Members of a loosely read object (see the .cpp for the conversions).
std::string stringField(const core::Json& obj, std::string_view key);
int64_t numField(const core::Json& obj, std::string_view key);

bool modelInstalled(const std::vector<std::string>& names, std::string_view wanted);
// The name to give "ollama pull": the configured name, tag included.
std::string pullHint(std::string_view model);

// One decoded line of the download stream.
struct pullStreamLine {
  std::string Status;
  std::string Error;
  int64_t Total = 0;
  int64_t Completed = 0;
};
core::Result<pullStreamLine> readPullStreamLine(std::string_view line);

// Splits a byte stream into lines: a line ends at "\n", a "\r" right before it is dropped, and
// the last line needs no "\n". A line (without its "\n") may hold at most limit - 1 bytes; only
// the unfinished line is buffered, in storage that starts at `initial` bytes and doubles up to
// `limit`.
class lineReader {
 public:
  // Return false to stop reading.
  using OnLine = std::function<bool(std::string_view line)>;
  enum class State { kMore, kStopped, kTooLong };

  lineReader(size_t initial, size_t limit);
  // Hands every complete line in chunk to onLine, in order.
  State Feed(std::string_view chunk, const OnLine& onLine);
  // End of input: the unfinished rest, when not empty, is the last line.
  State Finish(const OnLine& onLine);
  size_t capacity() const { return buf_.capacity(); }

 private:
  bool append(std::string_view part);
  std::string buf_;
  size_t limit_;
};

}  // namespace zelvorant::ollama
