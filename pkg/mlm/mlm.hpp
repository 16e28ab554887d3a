#pragma once
// Express signup through the Master Node's MLM proxy: sends a new user's email and password, and turns
// the registration service's verdict into a user id or into a message a person can act on.
// Stateless; may run on any thread. Nothing is retried. The signup token is never written into an
// error text (the 401 message names only the variable that holds it).

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/core.hpp"

namespace zelvorant::mlm {

struct LightRegisterResult {
  std::string Email;
  std::string UserID;      // returned as it came, even empty; the caller rejects an empty one
  int64_t PendingID = 0;   // 0 when absent or not an integer
  std::string Message;
};

// POST /v1/mlm/light-register with {"email","password"[,"referralCode"]}, bearer signupToken (trimmed)
// when not blank, 55 s limit, at most 1 MiB read. Fails with "email and password are required",
// "master node API URL is not configured (ZELVORANT_MASTER_NODE_API_URL)",
// "master node light-register request failed: %w" (transport), the 401 and 503 texts, or the
// service's verdict as parseMLMError words it.
[[nodiscard]] core::Result<LightRegisterResult> LightRegisterViaMaster(const core::ContextPtr& ctx,
                                                                       std::string_view baseURL,
                                                                       std::string_view signupToken,
                                                                       std::string_view email,
                                                                       std::string_view password,
                                                                       std::string_view referralCode);

// ---- Steps, exposed for the tests ----

// The request body: keys in alphabetical order; email and password as given; referralCode only when
// it is not blank, then trimmed.
std::string lightRegisterJSON(std::string_view email, std::string_view password, std::string_view referralCode);
// Reads a 200 answer: success when "status" is true and "data" is present; otherwise the verdict.
[[nodiscard]] core::Result<LightRegisterResult> parseLightRegisterSuccess(std::string_view body);
// The error for a refused signup (status <= 0 means unknown).
core::Error parseMLMError(int status, std::string_view body);
// The error for a text of the service: duplicate email (1062, "already exists"), bad referral (1145),
// else the text unchanged.
core::Error mapMLMTextError(std::string_view text);

}  // namespace zelvorant::mlm
