/*
 * Sends one prompt to an Ollama server and turns whatever comes back into text plus token counts.
 * Generate checks its inputs, posts the request and hands a status 200 body to
 * parseGenerateResponse. That parser tries a strict reading of the whole body, then searches the
 * lines from the last one back, and falls back to a loose reading that tolerates members of
 * unexpected types. Text scattered over stream lines is joined only when the chosen line has none
 * of its own. If usable counts are missing but text exists, Generate estimates them from byte
 * lengths.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/core/url.hpp"
#include "pkg/httpc/httpc.hpp"
#include "pkg/ollama/ollama.hpp"
#include "pkg/ollama/ollama_internal.hpp"

namespace zelvorant::ollama {

namespace {

constexpr std::string_view kGeneratePath = "/api/generate";
constexpr std::string_view kErrModelRequired = "ollama model name is required (set ZELVORANT_OLLAMA_MODEL)";
constexpr std::string_view kErrPromptEmpty = "prompt is empty";
// The transport error stays reachable as the cause, so callers can still tell a cancelled call or
// a passed deadline from other failures.
constexpr std::string_view kErrRequest = "ollama request: %w";
constexpr std::string_view kErrHTTP = "ollama HTTP %d: %s";
constexpr std::string_view kErrParse = "ollama response JSON: could not parse body (len=%d)";
constexpr std::string_view kErrNoCounts = "ollama response missing token counts and empty response body";
constexpr std::string_view kErrInBand = "ollama error: %s";
constexpr std::string_view kWarnEstimate =
    "[ZELVORANT:ollama] warning: missing token counts from API; using rough estimate prompt=%d completion=%d";
constexpr std::string_view kErrURLParse = "parse %q: %s";
constexpr std::string_view kErrNotObject = "json: cannot unmarshal %s into a generate answer";
// Levels of arrays and objects a loosely read line may have. A non-text "response" is written back
// out as JSON, which recurses once per level: a deeper line is not read, so that a hostile answer
// cannot overflow the stack (512 KiB on a macOS worker thread; 10000 levels already overflow 8 MiB
// in a sanitizer build).
constexpr size_t kMaxLooseNesting = 1000;

// Counts come from outside; their sum is judged without the overflow a 64-bit sum could hit.
__int128 wideSum(int64_t a, int64_t b) { return static_cast<__int128>(a) + static_cast<__int128>(b); }

// Casting a double outside the int64 range is undefined behaviour, so the ends are clamped first.
// The upper test uses >= because 2^63 is exact as a double while the largest int64 is not.
// Examples: -3.7 gives -3, 1e300 gives the maximum, NaN gives 0.
int64_t saturatingTrunc(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // truncates toward zero
}

// Takes the "response" text out of one stream line without building a document: a long answer
// arrives as hundreds of thousands of such lines. Fails (ok() false) on invalid JSON, a value other
// than an object, or a "response" (any letter case) that is neither a string nor null.
class responsePiece : public nlohmann::json_sax<core::Json> {
 public:
  // Depth, text and the failure flag are not reset here, so each line needs a fresh object. After
  // a failed read text() may hold a partial result and must not be used.
  bool read(std::string_view line) {
    return core::Json::sax_parse(line.begin(), line.end(), this) && !bad_;
  }
  const std::string& text() const { return text_; }

  bool null() override { return scalar(false); }
  bool boolean(bool) override { return scalar(true); }
  bool number_integer(number_integer_t) override { return scalar(true); }
  bool number_unsigned(number_unsigned_t) override { return scalar(true); }
  bool number_float(number_float_t, const string_t&) override { return scalar(true); }
  bool binary(binary_t&) override { return scalar(true); }
  bool string(string_t& s) override {
    if (depth_ == 0) return fail();
    // A repeated member replaces the earlier one: {"response":"a","Response":"b"} yields "b".
    if (wanted_) text_ = std::move(s);
    wanted_ = false;
    return true;
  }
  bool start_object(std::size_t) override {
    if (wanted_) return fail();
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Depth 1 is the outer object itself, since a top-level array is refused. A "response" inside
    // a nested object or array therefore never matches.
    wanted_ = depth_ == 1 && core::EqualFold(k, "response");
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || wanted_) return fail();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

 private:
  // A null leaves the text as it was; any other non-string value spoils the line.
  bool scalar(bool spoils) {
    // With no object open, the value is the whole line: a bare null passes with empty text, while
    // a bare number or boolean fails.
    if (depth_ == 0) return spoils ? fail() : true;
    if (wanted_ && spoils) return fail();
    wanted_ = false;
    return true;
  }
  bool fail() {
    bad_ = true;
    return false;
  }
  int depth_ = 0;
  bool wanted_ = false;
  bool bad_ = false;
  std::string text_;
};

// Walks the tree with its own stack instead of recursion, so the check cannot itself exhaust the
// call stack. The root counts as level 1 and scalars add no level: {"a":[1]} has two levels.
bool nestedDeeperThan(const core::Json& root, size_t limit) {
  std::vector<std::pair<const core::Json*, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    for (const core::Json& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

// The pieces are views into body, which must outlive them. Empty pieces are kept, so an empty body
// gives one empty line, and a carriage return before the newline stays for the caller to trim.
std::vector<std::string_view> splitLines(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(start));
      return lines;
    }
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::string BaseURL(std::string_view host) {
  std::string h = core::PrepareBaseURL(host);
  // A host that is reduced to nothing, such as blanks or a single "/", selects the default
  // address.
  if (h.empty()) return std::string(kDefaultBaseURL);
  return h;
}

// The path is appended as it stands, so it must bring its own leading slash.
core::Result<std::string> endpointURL(std::string_view host, std::string_view path) {
  std::string url = BaseURL(host);
  url += path;
  // The transfer itself would refuse a malformed address only as a transport failure; checking it
  // here reports it as what it is, before anything is sent.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return core::Error::New("out of memory");
  // The flag lets through schemes this libcurl cannot transfer, so here only the form of the
  // address is judged.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return core::Errorf(kErrURLParse, url, curl_url_strerror(rc));
  return url;
}

// Blank text does not count, and the counts must add up to more than zero: -3 and 1 carry nothing.
// A done flag is enough by itself.
bool meaningfulStrict(const generateAPIResponse& r) {
  return !core::TrimSpace(r.Response).empty() || wideSum(r.PromptEvalCount, r.EvalCount) > 0 || r.Done;
}

core::Result<generateAPIResponse> readGenerateStrict(std::string_view text) {
  auto doc = core::ParseJson(text);
  if (!doc.ok()) return doc.error();
  generateAPIResponse r;
  const core::Json& j = *doc;
  // A bare null reads as an answer with its default values, which meaningfulStrict then turns
  // down.
  if (j.is_null()) return r;
  if (!j.is_object()) return core::Errorf(kErrNotObject, core::JsonTypeName(j));
  if (auto s = core::ReadString(j, "response", r.Response); !s.ok()) return s.error();
  if (auto s = core::ReadBool(j, "done", r.Done); !s.ok()) return s.error();
  if (auto s = core::ReadInt64(j, "prompt_eval_count", r.PromptEvalCount); !s.ok()) return s.error();
  if (auto s = core::ReadInt64(j, "eval_count", r.EvalCount); !s.ok()) return s.error();
  return r;
}

// Unlike the strict reader, this one matches the member name exactly. A missing member and a null
// both give empty text.
std::string stringField(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return "";
  const core::Json& v = *it;
  switch (v.type()) {
    case core::Json::value_t::string: return v.get<std::string>();
    case core::Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
    // Integers also pass through double, so 1000000 comes out as "1e+06" and integers beyond 2^53
    // can lose digits.
    case core::Json::value_t::number_float: return core::FormatFloatShortest(v.get<double>(), false);
    case core::Json::value_t::array:
    case core::Json::value_t::object: return v.dump();
    default: return "";
  }
}

int64_t numField(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return 0;
  const core::Json& v = *it;
  // This test must come first: is_number_integer is also true for unsigned values, and reading
  // 18446744073709551615 as int64 would give -1 instead of the clamped maximum.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return saturatingTrunc(v.get<double>());
  return 0;
}

// The nesting check has to precede stringField, whose dump() recurses. Acceptance is wider than in
// meaningfulStrict: a single blank as text or a negative sum will do, but 2 and -2 cancel out and
// are refused.
std::optional<generateAPIResponse> flexibleOllamaLine(std::string_view text) {
  auto doc = core::ParseJson(text);
  if (!doc.ok() || !doc->is_object() || nestedDeeperThan(*doc, kMaxLooseNesting)) return std::nullopt;
  const core::Json& m = *doc;
  generateAPIResponse r;
  r.Response = stringField(m, "response");
  if (auto it = m.find("done"); it != m.end() && it->is_boolean()) r.Done = it->get<bool>();
  r.PromptEvalCount = numField(m, "prompt_eval_count");
  r.EvalCount = numField(m, "eval_count");
  if (!r.Response.empty() || wideSum(r.PromptEvalCount, r.EvalCount) != 0 || r.Done) return r;
  return std::nullopt;
}

// Only the text is replaced; the done flag and the counts remain those of the chosen line. Pieces
// are joined in stream order, blanks included, and lines the reader rejects are skipped.
generateAPIResponse mergeNDJSONResponse(const std::vector<std::string_view>& lines, generateAPIResponse chosen) {
  if (!core::TrimSpace(chosen.Response).empty()) return chosen;
  std::string joined;
  for (std::string_view raw : lines) {
    std::string_view line = core::TrimSpace(raw);
    if (line.empty()) continue;
    responsePiece piece;
    if (!piece.read(line)) continue;
    joined += piece.text();
  }
  chosen.Response = std::move(joined);
  return chosen;
}

// The server's own failure text when the JSON object `text` is Ollama's error answer
// ({"error":"…"}), which it also sends with status 200 (alone, or as the last line of a stream).
std::optional<std::string> inBandError(std::string_view text) {
  // Spares other text a full parse. The caller must have trimmed the text, because a leading blank
  // would hide the brace.
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto j = core::ParseJson(text);
  if (!j.ok()) return std::nullopt;
  const core::Json* e = core::Member(*j, "error");
  if (e == nullptr || !e->is_string()) return std::nullopt;
  std::string msg = core::TrimSpaceCopy(e->get<std::string>());
  if (msg.empty()) return std::nullopt;
  return msg;
}

core::Result<generateAPIResponse> parseGenerateResponse(std::string_view body) {
  std::string_view trimmed = core::TrimSpace(body);
  // Several objects on separate lines are not one JSON document, so a stream fails here and goes
  // on to the line search.
  if (auto whole = readGenerateStrict(trimmed); whole.ok() && meaningfulStrict(*whole)) return std::move(whole).value();

  std::vector<std::string_view> lines = splitLines(trimmed);
  // A stream that ends in an error line failed, whatever text came before it.
  for (size_t i = lines.size(); i-- > 0;) {
    std::string_view line = core::TrimSpace(lines[i]);
    if (line.empty()) continue;
    if (auto e = inBandError(line)) return core::Errorf(kErrInBand, *e);
    // Only the last line that is not blank can mark the stream as failed.
    break;
  }
  for (size_t i = lines.size(); i-- > 0;) {
    std::string_view line = core::TrimSpace(lines[i]);
    if (line.empty()) continue;
    auto strict = readGenerateStrict(line);
    if (!strict.ok()) {
      // A loosely read line is returned as it is, without collecting text from the lines before
      // it.
      if (auto loose = flexibleOllamaLine(line)) return std::move(*loose);
      continue;
    }
    if (meaningfulStrict(*strict)) return mergeNDJSONResponse(lines, std::move(strict).value());
  }
  // No single line was usable, but an object spread over several lines can still be read as a
  // whole, loosely or as an error answer.
  if (auto loose = flexibleOllamaLine(trimmed)) return std::move(*loose);
  if (auto e = inBandError(trimmed)) return core::Errorf(kErrInBand, *e);
  return core::Errorf(kErrParse, static_cast<int64_t>(trimmed.size()));
}

core::Result<GenerateResult> Generate(const core::ContextPtr& ctx, std::string_view host, std::string_view model,
                                      std::string_view prompt) {
  std::string_view m = core::TrimSpace(model);
  if (m.empty()) return core::Error::New(std::string(kErrModelRequired));
  // Both the request and the later estimate use the trimmed prompt, so surrounding blanks are
  // neither sent nor counted.
  std::string_view p = core::TrimSpace(prompt);
  if (p.empty()) return core::Error::New(std::string(kErrPromptEmpty));

  core::JsonWriter w;
  w.BeginObject().Member("model", m).Member("prompt", p).Member("stream", false).EndObject();

  auto url = endpointURL(host, kGeneratePath);
  if (!url.ok()) return url.error();
  httpc::Request req;
  req.method = "POST";
  req.url = std::move(url).value();
  req.headers = {{"Content-Type", "application/json"}};
  req.body = w.Take();
  req.max_body = kGenerateBodyLimit;

  auto resp = httpc::DefaultClient().Do(ctx, req);
  if (!resp.ok()) return core::Errorf(kErrRequest, resp.error());
  // The head arrived but reading the body failed; this is reported before the status is looked at,
  // and without the request prefix.
  if (resp->body_error) return resp->body_error;
  if (resp->status != 200) return core::Errorf(kErrHTTP, resp->status, core::TrimSpace(resp->body));

  auto parsed = parseGenerateResponse(resp->body);
  if (!parsed.ok()) return parsed.error();
  generateAPIResponse& a = *parsed;

  int64_t promptTokens = a.PromptEvalCount;
  int64_t completionTokens = a.EvalCount;
  // One positive count is enough to keep both as received, so 5 and 0 stay. Otherwise both are
  // replaced by a quarter of the byte length, at least 1: a 10-byte prompt gives 2, a 5-byte
  // answer gives 1.
  if (wideSum(promptTokens, completionTokens) <= 0 && !core::TrimSpace(a.Response).empty()) {
    promptTokens = std::max<int64_t>(1, static_cast<int64_t>(p.size() / 4));
    completionTokens = std::max<int64_t>(1, static_cast<int64_t>(a.Response.size() / 4));
    core::Logf(kWarnEstimate, promptTokens, completionTokens);
  }
  // An estimate adds up to at least 2, so only an answer without text gets here, for example one
  // with just a done flag.
  if (wideSum(promptTokens, completionTokens) <= 0) return core::Error::New(std::string(kErrNoCounts));

  GenerateResult out;
  out.Response = std::move(a.Response);
  out.PromptTokens = promptTokens;
  out.CompletionTokens = completionTokens;
  return out;
}

}  // namespace zelvorant::ollama
