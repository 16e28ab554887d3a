#pragma once
// HTTP client on libcurl. One call = method, URL, headers, optional body, an overall time limit, a
// read cap and a Context. The Context ends a transfer at once (multi handle + wake-up). Connections
// are reused between calls (one shared connection cache per Client).
//
// Thread safety: Do may be called from many threads at once on one Client.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::httpc {

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Names as given. A name outside the token set or a value with a control
  // character (CR, LF, NUL...) fails the call before anything is sent; the value is not echoed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Covers connecting, sending and reading the whole answer; zero means no limit of its own.
  core::Duration timeout{0};
  // Bytes of the answer body kept; the rest is not read and raises no error.
  size_t max_body = std::numeric_limits<size_t>::max();
  // When set, body bytes go here (after the cap) as they arrive, on the calling thread, instead of
  // into Response::body. Returning false stops reading at once, without an error.
  std::function<bool(int status, std::string_view chunk)> on_body;
};

struct Response {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  bool capped = false;  // the body reached max_body and the rest was not read
  // The answer's head arrived but reading the body failed (connection broken, Context ended,
  // time limit): that error; empty otherwise.
  core::Error body_error;
};

// Transport failures read like `Get "URL": reason`. Kinds: kCanceled when the Context was
// cancelled, kDeadlineExceeded when its deadline or the call's own time limit passed (the latter's
// text ends "(Client.Timeout exceeded while awaiting headers)").
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fails only when no answer head arrived (or the request could not be made).
  [[nodiscard]] core::Result<Response> Do(const core::ContextPtr& ctx, const Request& req);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// The process-wide client, so connections are reused across packages.
Client& DefaultClient();

}  // namespace zelvorant::httpc
