/*
 * Asks the registration service whether a user has finished signing up. FetchComplete has
 * completeURL build the address, sends one GET and reads a flag from the JSON answer. Bad input
 * and unusable URLs are reported before any request goes out, and later failures come back as
 * errors too, so a false result means that the server answered and did not say true.
 */
#include "pkg/registrationpoll/registrationpoll.hpp"

#include <cctype>
#include <chrono>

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

// The URL checks that make a request URL unusable: control characters and broken escapes outside the
// query. Returns the reason, empty when the URL is acceptable.
std::string urlProblem(std::string_view url) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
  // and make UTF-8 text look like control characters.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return kMsgControlChar;
  }
  std::string_view beforeQuery = url.substr(0, url.find('?'));
  for (size_t i = 0; i < beforeQuery.size(); ++i) {
    if (beforeQuery[i] != '%') continue;
    // The length test comes first, so the two digits are read only when they exist. A "%4" at the
    // very end has i + 2 equal to the size and is refused.
    if (i + 2 >= beforeQuery.size() || !std::isxdigit(static_cast<unsigned char>(beforeQuery[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(beforeQuery[i + 2]))) {
      std::string_view bad = beforeQuery.substr(i, 3);
      return "invalid URL escape " + core::Quote(bad);
    }
  }
  if (!url.empty() && url[0] == ':') return "missing protocol scheme";
  return "";
}

}  // namespace

core::Result<std::string> completeURL(std::string_view baseURL, std::string_view userID) {
  std::string base = core::PrepareBaseURL(baseURL);
  if (base.empty()) return core::Error::New(kMsgNoBaseURL);
  if (userID.empty()) return core::Error::New(kMsgNoUserID);

  // The path goes before any query (or fragment) the base carries, so "http://h/api?x=1" keeps both
  // its path and its parameters.
  core::URLParts parts = core::SplitURL(base);
  if (parts.cut && core::HasSuffix(parts.front, "/")) parts.front.pop_back();
  std::string joined = parts.front + kPathComplete;
  std::string raw = parts.query.empty() ? joined : joined + "?" + parts.query;
  // Checked before the user id is added, so the id does not appear in this message; EncodeQuery
  // escapes it afterwards.
  if (std::string why = urlProblem(raw); !why.empty()) return core::Error::New("parse " + core::Quote(raw) + ": " + why);

  core::QueryParams params = core::ParseQuery(parts.query);
  // Assigning replaces all values the base had for this key, so exactly one user_id is sent.
  params[kParamUserID] = {std::string(userID)};
  return joined + "?" + core::EncodeQuery(params);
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
  // The first error wins and skips the later reads, so *obj is touched only after a successful
  // decode. A missing "complete" leaves the flag false.
  core::Error err = obj.error();
  if (err.ok()) err = core::ReadBool(*obj, "complete", complete).error();
  if (err.ok()) err = core::ReadString(*obj, "userId", userIDEcho).error();
  if (!err.ok()) return core::Errorf(kFmtInvalidStatus, err);
  return complete;
}

}  // namespace zelvorant::registrationpoll
