/*
 * Downloads a model through the server's pull route and follows the progress it streams back as
 * JSON lines. Chunks reach on_body as they arrive, lineReader joins them into lines, and onLine
 * decodes each line with readPullStreamLine, reports progress and decides whether to go on. The
 * verdict is left in the shared locals finished and outcome, which PullModel reads once the
 * request has returned. An answer with a status other than 200 bypasses the line reader and is
 * gathered as error text.
 */
#include <algorithm>

#include "pkg/httpc/httpc.hpp"
#include "pkg/ollama/ollama.hpp"
#include "pkg/ollama/ollama_internal.hpp"

namespace zelvorant::ollama {

namespace {

constexpr std::string_view kPullPath = "/api/pull";
constexpr std::string_view kStatusSuccess = "success";
constexpr std::string_view kErrModelRequired = "ollama model name is required";
constexpr std::string_view kErrRequest = "ollama pull request: %w";
constexpr std::string_view kErrHTTP = "ollama pull HTTP %d: %s";
constexpr std::string_view kErrServer = "ollama: %s";
constexpr std::string_view kErrStream = "ollama pull stream: %w";
constexpr std::string_view kErrNoSuccess = "ollama pull ended without success";
constexpr std::string_view kErrLineTooLong = "bufio.Scanner: token too long";
constexpr std::string_view kErrLineShape = "json: cannot unmarshal %s into a pull stream line";

}  // namespace

// Absent members keep their defaults, and null gives a blank line. A member that cannot be read
// rejects the whole line, which PullModel then skips.
core::Result<pullStreamLine> readPullStreamLine(std::string_view line) {
  auto doc = core::ParseJson(line);
  if (!doc.ok()) return doc.error();
  pullStreamLine l;
  const core::Json& j = *doc;
  if (j.is_null()) return l;
  if (!j.is_object()) return core::Errorf(kErrLineShape, core::JsonTypeName(j));
  if (auto r = core::ReadString(j, "status", l.Status); !r.ok()) return r.error();
  if (auto r = core::ReadString(j, "error", l.Error); !r.ok()) return r.error();
  if (auto r = core::ReadInt64(j, "total", l.Total); !r.ok()) return r.error();
  if (auto r = core::ReadInt64(j, "completed", l.Completed); !r.ok()) return r.error();
  return l;
}

lineReader::lineReader(size_t initial, size_t limit) : limit_(limit) { buf_.reserve(std::min(initial, limit)); }

// Adds to the unfinished line, or returns false and leaves it unchanged. With a limit of 4194304 a
// line of 4194303 bytes still fits.
bool lineReader::append(std::string_view part) {
  size_t need = buf_.size() + part.size();
  // A line must fit the largest buffer together with its "\n".
  if (need >= limit_) return false;
  if (need > buf_.capacity()) {
    // Starts from at least 1, as doubling zero would never end. A capacity of 65536 and a need of
    // 70000 give 131072.
    size_t cap = std::max<size_t>(buf_.capacity(), 1);
    while (cap < need) cap *= 2;
    buf_.reserve(std::min(cap, limit_));
  }
  buf_.append(part);
  return true;
}

lineReader::State lineReader::Feed(std::string_view chunk, const OnLine& onLine) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) return append(chunk) ? State::kMore : State::kTooLong;
    std::string_view line;
    if (buf_.empty()) {
      // The whole line is in this chunk: hand it over without copying.
      if (nl >= limit_) return State::kTooLong;
      line = chunk.substr(0, nl);
    } else {
      if (!append(chunk.substr(0, nl))) return State::kTooLong;
      // From here the line may be a view of the buffer, so it is valid just until onLine returns
      // and the buffer may be cleared only after that.
      line = buf_;
    }
    // Dropped after the length check, so the "\r" counts towards the limit.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool more = onLine(line);
    buf_.clear();
    chunk.remove_prefix(nl + 1);
    // The rest of the chunk is discarded; lines after the stopping one are not looked at.
    if (!more) return State::kStopped;
  }
  return State::kMore;
}

lineReader::State lineReader::Finish(const OnLine& onLine) {
  if (buf_.empty()) return State::kMore;
  std::string_view line = buf_;
  if (line.back() == '\r') line.remove_suffix(1);
  bool more = onLine(line);
  buf_.clear();
  return more ? State::kMore : State::kStopped;
}

core::Result<void> PullModel(const core::ContextPtr& ctx, std::string_view host, std::string_view model,
                             const PullProgress& progress) {
  std::string_view m = core::TrimSpace(model);
  if (m.empty()) return core::Error::New(std::string(kErrModelRequired));
  auto url = endpointURL(host, kPullPath);
  if (!url.ok()) return url.error();

  core::JsonWriter w;
  w.BeginObject().Member("name", m).EndObject();

  // What the stream decided; `finished` stays false while lines may still come.
  bool finished = false;
  // The success line leaves this untouched, and returning it then means success.
  core::Error outcome;
  std::string errBody;
  lineReader reader(kPullLineStart, kPullLineLimit);

  const lineReader::OnLine onLine = [&](std::string_view raw) -> bool {
    // Tested per line, so an ended Context wins even over a "success" that has already arrived.
    if (ctx && ctx->Done()) {
      outcome = ctx->Err();
      finished = true;
      return false;
    }
    std::string_view text = core::TrimSpace(raw);
    if (text.empty()) return true;
    auto line = readPullStreamLine(text);
    if (!line.ok()) return true;  // not one of ours: Ollama may add other kinds of lines
    // An error outranks a status in the same line.
    if (!line->Error.empty()) {
      outcome = core::Errorf(kErrServer, line->Error);
      finished = true;
      return false;
    }
    std::string status = core::TrimSpaceCopy(line->Status);
    if (status == kStatusSuccess) {
      if (progress) progress(status, line->Completed, line->Total);
      finished = true;
      return false;
    }
    // Lines without a status are accepted but not reported.
    if (progress && !status.empty()) progress(status, line->Completed, line->Total);
    return true;
  };

  httpc::Request req;
  req.method = "POST";
  req.url = std::move(url).value();
  req.headers = {{"Content-Type", "application/json"}};
  req.body = w.Take();
  req.on_body = [&](int status, std::string_view chunk) -> bool {
    if (status != 200) {
      // Cannot wrap below zero, since the append takes at most the room left and errBody never
      // exceeds the limit.
      size_t room = kErrorBodyLimit - errBody.size();
      errBody.append(chunk.substr(0, std::min(room, chunk.size())));
      return errBody.size() < kErrorBodyLimit;
    }
    switch (reader.Feed(chunk, onLine)) {
      case lineReader::State::kMore: return true;
      case lineReader::State::kStopped: return false;
      case lineReader::State::kTooLong:
        outcome = core::Errorf(kErrStream, core::Error::New(std::string(kErrLineTooLong)));
        finished = true;
        return false;
    }
    return false;
  };

  auto resp = httpc::DefaultClient().Do(ctx, req);
  if (!resp.ok()) return core::Errorf(kErrRequest, resp.error());
  if (resp->status != 200) return core::Errorf(kErrHTTP, resp->status, core::TrimSpace(errBody));
  // Comes before the look at body_error, so a verdict from the stream is not replaced by a read
  // failure.
  if (finished) return outcome;
  // The unfinished last line counts even after a read failure, as a line scanner hands it out.
  (void)reader.Finish(onLine);
  // Finish may have set it: a last {"status":"success"} without "\n" still succeeds.
  if (finished) return outcome;
  if (resp->body_error) return core::Errorf(kErrStream, resp->body_error);
  return core::Error::New(std::string(kErrNoSuccess));
}

}  // namespace zelvorant::ollama
