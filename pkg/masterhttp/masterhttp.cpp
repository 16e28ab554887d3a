/*
 * Builds requests and decodes answers for clients of the Master Node's HTTP API, without sending
 * anything itself. NewRequest fills in the headers, taking the Authorization value from Bearer,
 * and hands the request back for the caller to send; DecodeObject turns an answer body into a JSON
 * object or an error.
 */
#include "pkg/masterhttp/masterhttp.hpp"

namespace zelvorant::masterhttp {

namespace {

constexpr char kBearerPrefix[] = "Bearer ";

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Bearer(std::string_view token) { return kBearerPrefix + core::TrimSpaceCopy(token); }

std::string CanonicalHeaderKey(std::string_view name) {
  // A single character outside the token set keeps the whole name as given: "bad name" contains a
  // space, so it does not become "Bad name".
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Set again after every character, so only a hyphen starts a new capital: "x-a-b" gives
    // "X-A-B".
    upper = c == '-';
  }
  return out;
}

httpc::Request NewRequest(std::string method, std::string url, std::string_view token,
                          std::optional<std::string> json, core::Duration timeout, size_t max_body) {
  httpc::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (json) req.headers.emplace_back(kHeaderContentType, kContentTypeJSON);
  // A blank token leaves the header out altogether instead of sending "Bearer " with nothing after
  // it.
  if (!core::TrimSpace(token).empty()) req.headers.emplace_back(kHeaderAuthorization, Bearer(token));
  req.body = std::move(json);
  req.timeout = timeout;
  req.max_body = max_body;
  return req;
}

core::Result<core::Json> DecodeObject(std::string_view body, std::string_view type_name) {
  auto parsed = core::ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return core::Json::object();
  if (!parsed->is_object()) {
    return core::Error::New("json: cannot unmarshal " + core::JsonTypeName(*parsed) + " into value of type " +
                            std::string(type_name));
  }
  return std::move(parsed).value();
}

}  // namespace zelvorant::masterhttp
