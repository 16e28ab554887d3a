#pragma once
// Whether a user has finished the registration in the web portal (FetchComplete). Stateless; may
// run on any thread.

#include <string>
#include <string_view>

#include "pkg/core/core.hpp"

namespace zelvorant::registrationpoll {

// GET /v1/mlm/registration-complete?user_id=... (no Authorization header, 15 s limit, at most 256 KiB
// read) and returns "complete" of the answer. Query parameters the base URL carries are kept; the
// query is written with keys sorted and values percent-encoded. Fails with "registration status base
// URL is not configured", "user id is required", a URL parse error, a transport failure (unchanged),
// "invalid status response: %w" or "registration status HTTP %d: %s".
[[nodiscard]] core::Result<bool> FetchComplete(const core::ContextPtr& ctx, std::string_view baseURL,
                                               std::string_view userID);

// The request URL FetchComplete sends to (the step before the request, exposed for the tests).
[[nodiscard]] core::Result<std::string> completeURL(std::string_view baseURL, std::string_view userID);

}  // namespace zelvorant::registrationpoll
