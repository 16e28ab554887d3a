#include "pkg/registrationpoll/registrationpoll.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "pkg/httpc/httpc.hpp"
#include "pkg/masterhttp/masterhttp.hpp"

namespace zelvorant::registrationpoll {

namespace {

using namespace std::chrono_literals;

constexpr char kMsgNoBaseURL[] = "registration status base URL is not configured";
constexpr char kMsgNoUserID[] = "user id is required";
constexpr char kFmtInvalidStatus[] = "invalid status response: %w";
constexpr char kFmtStatusHTTP[] = "registration status HTTP %d: %s";
constexpr char kMsgControlChar[] = "net/url: invalid control character in URL";

constexpr char kPathComplete[] = "/v1/mlm/registration-complete";
constexpr char kParamUserID[] = "user_id";
constexpr auto kTimeout = 15s;
constexpr size_t kCap = 256 * 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component; nullopt for a broken escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Parameters of a raw query; pairs that do not decode are dropped, as a form parser does.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    params[*key].push_back(*value);
  }
  return params;
}

// The URL checks that make a request URL unusable: control characters and broken escapes outside the
// query. Returns the reason, empty when the URL is acceptable.
std::string urlProblem(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return kMsgControlChar;
  }
  std::string_view beforeQuery = url.substr(0, url.find('?'));
  for (size_t i = 0; i < beforeQuery.size(); ++i) {
    if (beforeQuery[i] != '%') continue;
    if (i + 2 >= beforeQuery.size() || hexValue(beforeQuery[i + 1]) < 0 || hexValue(beforeQuery[i + 2]) < 0) {
      std::string_view bad = beforeQuery.substr(i, 3);
      return "invalid URL escape " + core::Quote(bad);
    }
  }
  if (!url.empty() && url[0] == ':') return "missing protocol scheme";
  return "";
}

}  // namespace

core::Result<std::string> completeURL(std::string_view baseURL, std::string_view userID) {
  std::string base = masterhttp::PrepareBaseURL(baseURL);
  if (base.empty()) return core::Error::New(kMsgNoBaseURL);
  if (userID.empty()) return core::Error::New(kMsgNoUserID);

  // The path goes before any query (or fragment) the base carries, so "http://h/api?x=1" keeps both
  // its path and its parameters.
  std::string front = base;
  std::string rawQuery;
  size_t cut = base.find_first_of("?#");
  if (cut != std::string::npos) {
    front = base.substr(0, cut);
    if (base[cut] == '?') {
      size_t hash = base.find('#', cut);
      rawQuery = base.substr(cut + 1, hash == std::string::npos ? std::string::npos : hash - cut - 1);
    }
    if (core::HasSuffix(front, "/")) front.pop_back();
  }
  std::string joined = front + kPathComplete;
  std::string raw = rawQuery.empty() ? joined : joined + "?" + rawQuery;
  if (std::string why = urlProblem(raw); !why.empty()) return core::Error::New("parse " + core::Quote(raw) + ": " + why);

  auto params = parseQuery(rawQuery);
  params[kParamUserID] = {std::string(userID)};
  std::string query;
  for (const auto& [key, values] : params) {
    for (const auto& v : values) {
      if (!query.empty()) query += '&';
      query += core::QueryEscape(key) + "=" + core::QueryEscape(v);
    }
  }
  return joined + "?" + query;
}

core::Result<bool> FetchComplete(const core::ContextPtr& ctx, std::string_view baseURL, std::string_view userID) {
  auto url = completeURL(baseURL, userID);
  if (!url.ok()) return url.error();

  httpc::Request req;
  req.method = "GET";
  req.url = std::move(url).value();
  req.timeout = kTimeout;
  req.max_body = kCap;
  auto resp = httpc::DefaultClient().Do(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!resp->body_error.ok()) return resp->body_error;
  if (resp->status != 200) return core::Errorf(kFmtStatusHTTP, resp->status, core::Excerpt(resp->body));

  auto obj = masterhttp::DecodeObject(resp->body, "StatusResponse");
  bool complete = false;
  std::string userIDEcho;
  core::Error err = obj.error();
  if (err.ok()) err = core::ReadBool(*obj, "complete", complete).error();
  if (err.ok()) err = core::ReadString(*obj, "userId", userIDEcho).error();
  if (!err.ok()) return core::Errorf(kFmtInvalidStatus, err);
  return complete;
}

}  // namespace zelvorant::registrationpoll
