#pragma once
// HTTP client of the local Ollama server: one-shot generation with tolerant answer reading, the
// health probe, the list of installed models and the model download with progress.
//
// Every host text goes through BaseURL first. No operation sets a time limit of its own: the
// caller's Context is the only bound, and ending it aborts the call at once. Calls share only the
// process-wide HTTP client's connections, so any thread may call any operation concurrently.
// Nothing here writes a log line except Generate's warning when it estimates token counts.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::ollama {

// Used when the host text is empty (after trimming blanks and one trailing "/").
inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:11434";

// The base address rule: host trimmed of white space, then exactly one trailing "/" removed;
// kDefaultBaseURL when nothing is left. Endpoint paths are appended to the result as they are.
std::string BaseURL(std::string_view host);

// What one generation produced. The caller owns it.
struct GenerateResult {
  std::string Response;          // the generated text exactly as received
  int64_t PromptTokens = 0;      // from the server, or estimated from the prompt length
  int64_t CompletionTokens = 0;  // from the server, or estimated from the text length
};

// POST /api/generate with the trimmed model and prompt, "stream" false, and waits for the whole
// answer (at most 64 MiB of it is read). Fails with:
//   "ollama model name is required (set ZELVORANT_OLLAMA_MODEL)" / "prompt is empty" (nothing sent);
//   "ollama request: %w" when no answer arrives (the transport error kept as cause, so
//     core::IsCanceled / IsDeadlineExceeded recognise an ended Context);
//   the body read error unchanged; "ollama HTTP %d: %s" for a status other than 200;
//   "ollama response JSON: could not parse body (len=%d)";
//   "ollama response missing token counts and empty response body".
// Without counts but with text, the counts are estimated (a quarter of the byte lengths, at least
// 1) and a warning line goes to the standard logger.
[[nodiscard]] core::Result<GenerateResult> Generate(const core::ContextPtr& ctx, std::string_view host,
                                                    std::string_view model, std::string_view prompt);

// GET /api/version. Success means status 200, whatever the body says.
// "cannot reach Ollama at %s — is it installed and running? (%w)" without an answer;
// "Ollama at %s returned HTTP %d — is the Ollama service running?" for another status.
[[nodiscard]] core::Result<void> ProbeAPI(const core::ContextPtr& ctx, std::string_view host);

// GET /api/tags: the non-empty model names in the server's order, untrimmed.
[[nodiscard]] core::Result<std::vector<std::string>> FetchInstalledModelNames(const core::ContextPtr& ctx,
                                                                             std::string_view host);

// Whether the model is among the installed ones (a name without a tag accepts every tag; base
// and tag compare without regard to letter case). A blank model fails with
// "no Ollama model configured (set ZELVORANT_OLLAMA_MODEL)" without contacting the server.
[[nodiscard]] core::Result<bool> IsModelInstalled(const core::ContextPtr& ctx, std::string_view host,
                                                  std::string_view model);

// Success when the server answers and the model is installed; otherwise the failure of
// IsModelInstalled unchanged, or "model %q is not installed — run: ollama pull %s".
[[nodiscard]] core::Result<void> CheckServerAndModel(const core::ContextPtr& ctx, std::string_view host,
                                                     std::string_view model);

// Progress of a download: (status trimmed, completed, total) as the server reported them.
using PullProgress = std::function<void(const std::string& status, int64_t completed, int64_t total)>;

// POST /api/pull and reads the stream of JSON lines until "success" (then succeeds), an error
// line ("ollama: %s"), the end of the stream ("ollama pull ended without success") or a read
// failure, including a line of 4 MiB or more ("ollama pull stream: %w"). progress may be empty;
// it runs on the calling thread, once per accepted line, before the next line is read. A Context
// that has ended when a line is taken up ends the call with the Context's own error, unchanged.
[[nodiscard]] core::Result<void> PullModel(const core::ContextPtr& ctx, std::string_view host,
                                           std::string_view model, const PullProgress& progress);

}  // namespace zelvorant::ollama
