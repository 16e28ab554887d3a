#pragma once
// The HTTP conventions every client of the Master Node's HTTP API shares (masterauth, masternetwork,
// mlm, registrationpoll): where the API is (a base URL each call prepares with
// core::PrepareBaseURL), how a request carries its JSON body and session token, how an answer
// object is decoded. Each client keeps only its own calls and error texts. Stateless; every
// function may run on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/core.hpp"
#include "pkg/core/url.hpp"
#include "pkg/httpc/httpc.hpp"

namespace zelvorant::masterhttp {

inline constexpr char kHeaderContentType[] = "Content-Type";
inline constexpr char kHeaderAuthorization[] = "Authorization";
inline constexpr char kContentTypeJSON[] = "application/json";

// "Bearer " and the token trimmed.
std::string Bearer(std::string_view token);

// Go's canonical header form ("content-type" -> "Content-Type"); names with characters outside
// the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A request with, in this order, "Content-Type: application/json" when json is given and
// "Authorization: Bearer <token trimmed>" when token is not blank.
httpc::Request NewRequest(std::string method, std::string url, std::string_view token,
                          std::optional<std::string> json, core::Duration timeout, size_t max_body);

// Parses body as one JSON value that must be an object (or null, which reads as an empty object).
// Any other top-level type fails with a decoder message naming type_name.
[[nodiscard]] core::Result<core::Json> DecodeObject(std::string_view body, std::string_view type_name);

}  // namespace zelvorant::masterhttp
