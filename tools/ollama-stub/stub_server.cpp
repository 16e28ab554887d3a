/*
 * Serves a small imitation of the Ollama HTTP API whose model digests and replies are computed by
 * hashing names and prompts, so equal input gives equal text. RegisterHandlers binds the routes;
 * the API handlers pass through preamble, which can delay a request or replace its answer. A pull
 * ends by writing a manifest through ModelStore::Install, and generate answers 404 until a
 * manifest for the same normalized name exists, while tags lists what is on disk. Handlers hold
 * references to the Options, ModelStore and StopSignal, so these must outlive the server.
 * StopSignal is shared by the waits, so one Stop call wakes them together.
 */
#include "tools/ollama-stub/stub_server.hpp"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace zelvorant::ollamastub {
namespace {

constexpr const char* kVersion = "0.0.0-stub";
constexpr const char* kRunning = "Ollama is running";
constexpr const char* kStatusPullingManifest = "pulling manifest";
constexpr const char* kStatusDownloading = "downloading";
constexpr const char* kStatusVerifying = "verifying sha256 digest";
constexpr const char* kStatusWritingManifest = "writing manifest";
constexpr const char* kStatusSuccess = "success";
// Goes before the model name as the client sent it, with kModelNotFoundAfter behind it.
constexpr const char* kModelNotFoundBefore = "model \"";
constexpr const char* kModelNotFoundAfter = "\" not found, try pulling it first";
constexpr const char* kModelRequired = "model is required";
constexpr const char* kInvalidModelName = "invalid model name";
constexpr const char* kInvalidBody = "invalid request body";
constexpr const char* kShuttingDown = "ollama-stub is shutting down";
constexpr const char* kReplyLead = "You asked: ";
constexpr const char* kDoneReasonStop = "stop";
constexpr const char* kDoneReasonLoad = "load";
constexpr const char* kFamily = "stub";
constexpr const char* kFormat = "gguf";

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kNdjsonType = "application/x-ndjson";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// ReplyText picks from this list by hash, so changing its order or length changes the reply to a
// given prompt. Entries must start with a lower-case ASCII letter, because ReplyText capitalizes
// the first word by arithmetic.
constexpr std::array<const char*, 24> kWords = {
    "local",   "model",   "answer", "token",  "stream",  "network", "node",    "prompt",
    "quietly", "returns", "steady", "signal", "through", "careful", "compute", "layer",
    "bright",  "shared",  "task",   "worker", "simple",  "result",  "across",  "window",
};

using json = nlohmann::ordered_json;

// An indent of -1 keeps the output on one line, which the NDJSON streams depend on. The replace
// handler substitutes invalid UTF-8, where the default handler would throw on text echoed from a
// request.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  // Taking bytes as unsigned char stops values above 127 from being sign-extended into the upper
  // bits of the hash.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Advances the caller's state and returns a scrambled copy of it, so repeated calls on one
// variable give a repeatable sequence that depends on the starting value alone. Unsigned overflow
// wraps and is part of the mixing.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Go's time.RFC3339Nano in UTC, the form Ollama writes.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // What remains after whole seconds are taken off; it is padded to nine digits below, so 5 ms
  // becomes ".005000000".
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // The re-entrant form is needed because handlers can run on several threads, and gmtime would
  // share one static buffer.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  return std::string(buf) + frac + "Z";
}

// File names keep only characters that are safe everywhere; the rest is %XX.
std::string encodeFileName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0 to 15, the valid indexes of kHex.
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses encodeFileName. A "%" without two hex digits after it is copied unchanged, so "a%3" and
// "a%zz" come back as they are.
std::string decodeFileName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The length test guarantees that both digits exist before either is read; -1 marks a failed
    // escape and carries over into lo.
    const int hi = s[i] == '%' && i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void setJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), kJsonType);
}

void setError(httplib::Response& res, int status, const std::string& message) {
  setJson(res, status, json{{"error", message}});
}

// Waits the endpoint's delay and applies a forced answer. True when the request is answered.
bool preamble(const EndpointSwitches& sw, const StopSignal& stop, httplib::Response& res) {
  // WaitFor returns true when the stub is stopping, so a long delay ends early with a 503 instead
  // of holding up shutdown.
  if (sw.delay.count() > 0 && stop.WaitFor(sw.delay)) {
    setError(res, 503, kShuttingDown);
    return true;
  }
  // Checked after the delay, so a slow failure can be set up by combining the two switches. The
  // body is sent as configured, without being parsed or checked.
  if (sw.forcedStatus) {
    res.status = *sw.forcedStatus;
    res.set_content(sw.forcedBody, kJsonType);
    return true;
  }
  return false;
}

// The request body as a JSON object, or nothing.
std::optional<json> parseObject(const std::string& body) {
  // With exceptions turned off, malformed input yields a discarded value, which the next line
  // turns into nullopt along with arrays and scalars.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing key and a value of another type both give an empty string, so callers treat them
// alike.
std::string stringMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Ollama streams unless the request says "stream": false.
bool wantsStream(const json& j) {
  // Only a real boolean false turns streaming off; a string "false" or a 0 still streams.
  auto it = j.find("stream");
  return !(it != j.end() && it->is_boolean() && !it->get<bool>());
}

json pullLine(const char* status) { return json{{"status", status}}; }

json downloadLine(const std::string& digest, std::int64_t total, std::int64_t completed) {
  return json{{"status", kStatusDownloading},
              {"digest", digest},
              {"total", total},
              {"completed", completed}};
}

// The pull stream, made one line at a time: benchmarks ask for millions of "downloading"
// lines, which should not sit in memory whole.
class PullPlan {
 public:
  // At least one step is forced because line() divides by steps_. With a pull error set, about
  // half of the downloads are reported first: 5 steps give 3 download lines and then the error.
  PullPlan(const Options& opts, const std::string& name)
      : opts_(opts),
        digest_(DigestFor(name)),
        steps_(std::max(1, opts.pullSteps)),
        downloads_(opts.pullError.empty() ? steps_ : (steps_ + 1) / 2) {}

  // Counts the manifest line, the downloads and the ending. With 3 steps a normal pull has 1 + 3 +
  // 3 = 7 lines, leaving out success makes it 6, and an error gives 1 + 2 + 1 = 4.
  size_t size() const {
    const size_t head = 1 + static_cast<size_t>(downloads_);
    if (!opts_.pullError.empty()) return head + 1;
    return head + (opts_.pullNoSuccess ? 2 : 3);
  }

  // The model is stored just before this line is sent.
  std::optional<size_t> installAt() const {
    if (!opts_.pullError.empty() || opts_.pullNoSuccess) return std::nullopt;
    return size() - 1;
  }

  // Line i of size(), ending with "\n".
  std::string line(size_t i) const {
    if (i == 0) return dump(pullLine(kStatusPullingManifest)) + "\n";
    if (i <= static_cast<size_t>(downloads_)) {
      // A size of 10 in 3 steps reports 3, 6 and then 9 + 1 = 10. Dividing before multiplying
      // keeps the product from exceeding the size, so it can't overflow for large sizes.
      const auto step = static_cast<std::int64_t>(i);
      // The last step lands exactly on the total.
      const std::int64_t done =
          opts_.pullSize / steps_ * step + (step == steps_ ? opts_.pullSize % steps_ : 0);
      return dump(downloadLine(digest_, opts_.pullSize, done)) + "\n";
    }
    const size_t rest = i - static_cast<size_t>(downloads_);
    if (!opts_.pullError.empty()) return dump(json{{"error", opts_.pullError}}) + "\n";
    if (rest == 1) return dump(pullLine(kStatusVerifying)) + "\n";
    if (rest == 2) return dump(pullLine(kStatusWritingManifest)) + "\n";
    return dump(pullLine(kStatusSuccess)) + "\n";
  }

 private:
  // Held by reference, and a streamed plan is still read after the handler has returned, so the
  // Options must live longer than the response.
  const Options& opts_;
  std::string digest_;
  // Must stay declared before downloads_, whose initializer reads it; members are initialized in
  // declaration order.
  int steps_;
  int downloads_;
};

struct PullStream {
  PullPlan plan;
  std::string name;
  // Index of the next line to produce. It sits in the shared state so that progress is kept if the
  // provider is called again.
  size_t next = 0;
};

void handlePull(const Options& opts, const ModelStore& store, const StopSignal& stop,
                const httplib::Request& req, httplib::Response& res) {
  if (preamble(opts.pull, stop, res)) return;
  auto body = parseObject(req.body);
  if (!body) return setError(res, 400, kInvalidBody);
  // "model" is the current key, "name" the older one the client still sends.
  std::string raw = stringMember(*body, "model");
  // A blank "model" counts as absent, so "name" is tried in that case too.
  if (trim(raw).empty()) raw = stringMember(*body, "name");
  if (trim(raw).empty()) return setError(res, 400, kModelRequired);
  auto name = NormalizeModelName(trim(raw));
  if (!name) return setError(res, 400, kInvalidModelName);

  // Shared ownership keeps the plan alive inside the content provider, which httplib runs after
  // this handler returns, and lets the callback be copied.
  auto stream = std::make_shared<PullStream>(PullStream{PullPlan(opts, *name), *name, 0});

  if (!wantsStream(*body)) {
    // Waits once per line the stream would have had, so both forms of a pull take about the same
    // time. With a zero delay each wait just checks for shutdown.
    for (size_t i = 0; i < stream->plan.size(); ++i) {
      if (stop.WaitFor(opts.pull.delay)) return setError(res, 503, kShuttingDown);
    }
    if (!opts.pullError.empty()) return setError(res, 500, opts.pullError);
    // An empty installAt here means the success line was switched off: the client gets a 200 with
    // the writing status and nothing is stored.
    if (!stream->plan.installAt()) return setJson(res, 200, pullLine(kStatusWritingManifest));
    if (auto r = store.Install(*name, opts.pullSize); !r.ok()) return setError(res, 500, r.error());
    return setJson(res, 200, pullLine(kStatusSuccess));
  }

  res.status = 200;
  res.set_chunked_content_provider(
      kNdjsonType, [stream, &opts, &store, &stop](size_t, httplib::DataSink& sink) {
        // Without a delay, lines go out in batches: one send per line would make the stub,
        // not the reader, the bottleneck of a long stream.
        constexpr size_t kBatch = 64 * 1024;
        const bool paced = opts.pull.delay.count() > 0;
        std::string out;
        // An empty buffer counts as success without touching the sink. False means the client can
        // no longer be written to, and the callers then abort the stream.
        auto flush = [&] {
          const bool ok = out.empty() || sink.write(out.data(), out.size());
          out.clear();
          return ok;
        };
        for (; stream->next < stream->plan.size(); ++stream->next) {
          // Paced streams wait before each line. Unpaced ones check for shutdown only when a new
          // batch starts, which avoids taking the lock for each of possibly millions of lines.
          // Returning false cuts the connection without a proper end.
          if (paced ? stop.WaitFor(opts.pull.delay) : (out.empty() && stop.Stopped())) return false;
          // An empty installAt never equals an index, so failing pulls store nothing. Installing
          // before the success line is appended means a client that has read it can use the model
          // at once.
          if (stream->plan.installAt() == stream->next) {
            if (auto r = store.Install(stream->name, opts.pullSize); !r.ok()) {
              // The 200 status has already been chosen for this stream, so a storage failure has
              // to be reported as a line in the body.
              out += dump(json{{"error", r.error()}}) + "\n";
              flush();
              sink.done();
              return true;
            }
          }
          out += stream->plan.line(stream->next);
          if ((paced || out.size() >= kBatch) && !flush()) return false;
        }
        if (!flush()) return false;
        sink.done();
        return true;
      });
}

// Writes the same counts in the JSON type the shape asks for: a count of 7 appears as "7", 7.0 or
// 7. kNoCounts returns early and so leaves out eval_duration too.
void putCounts(json& j, GenerateShape shape, std::int64_t p, std::int64_t c, std::int64_t evalNanos) {
  switch (shape) {
    case GenerateShape::kNoCounts:
      return;
    case GenerateShape::kStringCounts:
      j["prompt_eval_count"] = std::to_string(p);
      j["prompt_eval_duration"] = 0;
      j["eval_count"] = std::to_string(c);
      break;
    case GenerateShape::kFractionCounts:
      j["prompt_eval_count"] = static_cast<double>(p);
      j["prompt_eval_duration"] = 0;
      j["eval_count"] = static_cast<double>(c);
      break;
    default:
      j["prompt_eval_count"] = p;
      j["prompt_eval_duration"] = 0;
      j["eval_count"] = c;
      break;
  }
  j["eval_duration"] = evalNanos;
}

// Pieces of text that joined give the text back: each word with the blanks after it.
std::vector<std::string> streamPieces(std::string_view text) {
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && isSpace(text[j]) && pieces.empty()) ++j;  // leading blanks
    while (j < text.size() && !isSpace(text[j])) ++j;
    while (j < text.size() && isSpace(text[j])) ++j;
    pieces.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return pieces;
}

void handleGenerate(const Options& opts, const ModelStore& store, const StopSignal& stop,
                    const httplib::Request& req, httplib::Response& res) {
  // Taken before preamble so that the configured delay is included in the reported durations.
  const auto started = std::chrono::steady_clock::now();
  if (preamble(opts.generate, stop, res)) return;
  auto body = parseObject(req.body);
  if (!body) return setError(res, 400, kInvalidBody);
  const std::string model = stringMember(*body, "model");
  if (trim(model).empty()) return setError(res, 400, kModelRequired);
  auto name = NormalizeModelName(trim(model));
  // An invalid name gets the same 404 as an unknown model, unlike in a pull, where it is a 400.
  // The message and the answers repeat the client's spelling, not the normalized name.
  if (!name || !store.Has(*name)) {
    return setError(res, 404, std::string(kModelNotFoundBefore) + model + kModelNotFoundAfter);
  }
  const std::string prompt = stringMember(*body, "prompt");
  const auto now = std::chrono::system_clock::now();
  const std::string createdAt = rfc3339(now);

  // An empty prompt only loads the model, as in Ollama: no text and no counts.
  if (prompt.empty()) {
    return setJson(res, 200,
                   json{{"model", model},
                        {"created_at", createdAt},
                        {"response", ""},
                        {"done", true},
                        {"done_reason", kDoneReasonLoad}});
  }

  const std::string text = ReplyText(prompt);
  // A prompt of blanks alone has no words but still gets a reply, so its count is raised to 1.
  const std::int64_t p = std::max<std::int64_t>(1, CountWords(prompt));
  const std::int64_t c = CountWords(text);
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
          .count();

  GenerateShape shape = opts.shape;
  // Only this shape lets the request choose between lines and one object; a shape set in the
  // options wins over the request's "stream" value.
  if (shape == GenerateShape::kFollowRequest) {
    shape = wantsStream(*body) ? GenerateShape::kNdjson : GenerateShape::kObject;
  }

  json last{{"model", model}, {"created_at", createdAt}};
  if (shape == GenerateShape::kNdjson) {
    std::string out;
    // The reply starts with a word, so there is one line per word and the number of these lines
    // equals the count c reported at the end.
    for (const auto& piece : streamPieces(text)) {
      out += dump(json{{"model", model}, {"created_at", createdAt}, {"response", piece}, {"done", false}});
      out += "\n";
    }
    // The closing line carries no text, since the pieces already add up to the whole reply.
    last["response"] = "";
    last["done"] = true;
    last["done_reason"] = kDoneReasonStop;
    last["total_duration"] = elapsed;
    last["load_duration"] = 0;
    putCounts(last, shape, p, c, elapsed);
    out += dump(last) + "\n";
    res.status = 200;
    res.set_content(out, kNdjsonType);
    return;
  }
  last["response"] = text;
  last["done"] = true;
  last["done_reason"] = kDoneReasonStop;
  last["total_duration"] = elapsed;
  last["load_duration"] = 0;
  putCounts(last, shape, p, c, elapsed);
  setJson(res, 200, last);
}

void handleTags(const Options& opts, const ModelStore& store, const StopSignal& stop,
                httplib::Response& res) {
  if (preamble(opts.tags, stop, res)) return;
  json models = json::array();
  for (const auto& m : store.List()) {
    models.push_back(json{{"name", m.name},
                          {"model", m.name},
                          {"modified_at", rfc3339(m.modified)},
                          {"size", m.size},
                          {"digest", m.digest.substr(m.digest.find(':') + 1)},
                          {"details", json{{"format", kFormat}, {"family", kFamily}}}});
  }
  setJson(res, 200, json{{"models", std::move(models)}});
}

void handleVersion(const Options& opts, const StopSignal& stop, httplib::Response& res) {
  std::error_code ec;
  // Comes before preamble, so a hang wins over a delay or a forced status. The file is looked up
  // on each request, so creating it makes later version requests hang while the server runs;
  // removing it doesn't release those already waiting.
  if (opts.hangVersion ||
      (!opts.hangVersionFile.empty() && std::filesystem::exists(opts.hangVersionFile, ec))) {
    stop.WaitForever();
    return setError(res, 503, kShuttingDown);
  }
  if (preamble(opts.version, stop, res)) return;
  setJson(res, 200, json{{"version", kVersion}});
}

}  // namespace

void StopSignal::Stop() {
  {
    // The flag is set under the lock so that a waiter can't check it, miss the notification and
    // then sleep.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool StopSignal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // Returns true if stopped and false if the time ran out. The predicate covers spurious wake-ups
  // and a stop made before the wait, and a zero duration returns the current flag.
  return cv_.wait_for(lock, d, [this] { return stopped_; });
}

void StopSignal::WaitForever() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
}

// Gives each accepted name an explicit tag: "llama3" becomes "llama3:latest", while "llama3:8b" is
// kept. Letter case isn't changed, and the length limit applies before the tag is added.
std::optional<std::string> NormalizeModelName(std::string_view raw) {
  constexpr size_t kMaxLen = 256;
  if (raw.empty() || raw.size() > kMaxLen) return std::nullopt;
  for (char c : raw) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '/' || c == ':';
    if (!ok) return std::nullopt;
  }
  if (raw.find("..") != std::string_view::npos || raw.find("//") != std::string_view::npos) {
    return std::nullopt;
  }
  const char first = raw.front();
  if (first == '/' || first == ':' || first == '.' || first == '-' || raw.back() == '/') {
    return std::nullopt;
  }
  // The tag is looked for after the last slash, so the port in "host:5000/m" isn't taken for one
  // and the result is "host:5000/m:latest".
  const size_t slash = raw.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? raw : raw.substr(slash + 1);
  const size_t colon = last.find(':');
  if (colon == std::string_view::npos) return std::string(raw) + ":latest";
  // Rejects an empty model part, an empty tag and a second colon, as in "x/:tag", "m:" and
  // "a:b:c".
  if (colon == 0 || colon + 1 == last.size() || last.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(raw);
}

// Derived from the name alone, not from any content. Four 64-bit values of 16 hex digits each give
// 64 digits, the length of a SHA-256 digest, written from the highest four bits down.
std::string DigestFor(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t state = fnv1a(name);
  std::string out = "sha256:";
  for (int i = 0; i < 4; ++i) {
    std::uint64_t v = splitmix(state);
    for (int k = 0; k < 16; ++k) {
      out.push_back(kHex[(v >> 60) & 15]);
      v <<= 4;
    }
  }
  return out;
}

std::filesystem::path ModelStore::fileFor(const std::string& name) const {
  return dir_ / "manifests" / (encodeFileName(name) + ".json");
}

Result<Unit> ModelStore::Install(const std::string& name, std::int64_t size) const {
  // Together with the process id this gives concurrent installs of one model separate temporary
  // files, across threads and processes.
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  std::filesystem::create_directories(dir_ / "manifests", ec);
  if (ec) return Result<Unit>::Fail("create " + (dir_ / "manifests").string() + ": " + ec.message());
  const auto target = fileFor(name);
  auto tmp = target;
  tmp += ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << dump(json{{"name", name}, {"digest", DigestFor(name)}, {"size", size}}) << "\n";
    // Closing flushes the buffer, so a write error such as a full disk shows up in the check that
    // follows.
    out.close();
    if (!out) return Result<Unit>::Fail("write " + tmp.string() + " failed");
  }
  // Both paths are in the same directory, so the rename replaces an older manifest in one step and
  // readers don't see half a file. List skips temporary files because their extension isn't
  // ".json".
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return Result<Unit>::Fail("store model " + name + ": " + ec.message());
  }
  return Unit{};
}

bool ModelStore::Has(const std::string& name) const {
  std::error_code ec;
  return std::filesystem::is_regular_file(fileFor(name), ec);
}

std::vector<StoredModel> ModelStore::List() const {
  std::vector<StoredModel> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_ / "manifests", ec);
  // A directory that can't be opened, such as before the first install, gives an empty list rather
  // than an error.
  if (ec) return out;
  for (const auto& entry : it) {
    const auto& path = entry.path();
    if (path.extension() != ".json" || !entry.is_regular_file(ec)) continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
    StoredModel m;
    // Each field starts from a fallback that a well-typed manifest value then replaces, so a
    // damaged manifest is still listed. The name falls back to the decoded file name.
    m.name = decodeFileName(path.stem().string());
    // contains must come first, because indexing a const JSON object with a missing key is
    // undefined.
    if (j.is_object() && j.contains("name") && j["name"].is_string()) m.name = j["name"];
    m.digest = DigestFor(m.name);
    if (j.is_object() && j.contains("digest") && j["digest"].is_string()) m.digest = j["digest"];
    const auto fileSize = entry.file_size(ec);
    m.size = ec ? 0 : static_cast<std::int64_t>(fileSize);
    if (j.is_object() && j.contains("size") && j["size"].is_number_integer()) m.size = j["size"];
    const auto mtime = entry.last_write_time(ec);
    m.modified = ec ? std::chrono::system_clock::now()
                    : std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                          std::chrono::file_clock::to_sys(mtime));
    out.push_back(std::move(m));
  }
  // Directory order is unspecified, so sorting by name keeps the listing stable.
  std::sort(out.begin(), out.end(),
            [](const StoredModel& a, const StoredModel& b) { return a.name < b.name; });
  return out;
}

std::string ReplyText(std::string_view prompt) {
  std::uint64_t state = fnv1a(prompt);
  // The remainder is 0 to 12, so the sentence has 12 to 24 words.
  const std::uint64_t n = 12 + splitmix(state) % 13;
  std::string sentence;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string word = kWords[splitmix(state) % kWords.size()];
    if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (i > 0) sentence += ' ';
    sentence += word;
  }
  sentence += '.';
  return std::string(kReplyLead) + std::string(prompt) + "\n\n" + sentence;
}

// Counts changes from blank to non-blank, so "a  b" gives 2 and leading or trailing blanks add
// nothing. Generate uses it in place of token counts for both prompt and reply.
std::int64_t CountWords(std::string_view text) {
  std::int64_t n = 0;
  bool inWord = false;
  for (char c : text) {
    const bool space = isSpace(c);
    if (!space && !inWord) ++n;
    inWord = !space;
  }
  return n;
}

void RegisterHandlers(httplib::Server& server, const Options& opts, const ModelStore& store,
                      const StopSignal& stop) {
  // Skips preamble, so this route answers at once whatever delays or forced answers are set.
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kRunning, kTextType);
  });
  server.Get("/api/version", [&opts, &stop](const httplib::Request&, httplib::Response& res) {
    handleVersion(opts, stop, res);
  });
  server.Get("/api/tags", [&opts, &store, &stop](const httplib::Request&, httplib::Response& res) {
    handleTags(opts, store, stop, res);
  });
  server.Post("/api/pull",
              [&opts, &store, &stop](const httplib::Request& req, httplib::Response& res) {
                handlePull(opts, store, stop, req, res);
              });
  server.Post("/api/generate",
              [&opts, &store, &stop](const httplib::Request& req, httplib::Response& res) {
                handleGenerate(opts, store, stop, req, res);
              });
  // One line per answered request; a single write keeps lines whole across threads.
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const std::string line =
        "ollama-stub: " + req.method + " " + req.path + " " + std::to_string(res.status) + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  });
}

}  // namespace zelvorant::ollamastub
