#pragma once
// Client of the Master Node's account API: create an account, sign in, check a session token, read
// and change the profile, end a session. Stateless: every call is given the API base URL and, where
// needed, the session token. The HTTP conventions it shares with the other Master Node clients
// (base URL preparation, headers, JSON decoding) are in masterhttp.
//
// Every operation may run on any thread, at the same time as any other. Calls go through
// httpc::DefaultClient(), so connections are reused. Nothing is retried. Session tokens never appear
// in an error text; an error answer's body does (trimmed), as the server wrote it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/core.hpp"
#include "pkg/httpc/httpc.hpp"
#include "pkg/masterhttp/masterhttp.hpp"

namespace zelvorant::masterauth {

// An account and its session. SessionID is the bearer token of the session; ExpiresAt is carried as
// the server sent it; RegistrationStatus is the server's word for the account's registration state.
struct AuthResult {
  std::string UserID;
  std::string Email;
  std::string SessionID;
  std::string ExpiresAt;
  std::string RegistrationStatus;
};

struct UserProfileFields {
  std::string FirstName;
  std::string LastName;
  std::string Phone;
  std::string Region;
};

// Sent as "hardware_profile": {"os", "gpu_model", "vram_gb", "hardware_score"}.
struct HardwareProfilePayload {
  std::string OS;
  std::string GPUModel;
  double VRAMGB = 0;  // gigabytes of video memory
  int64_t HardwareScore = 0;
};

// Body of POST /v1/auth/register. Register trims every text but Password.
struct RegisterBody {
  std::string MLMUserID;  // omitted when empty
  std::string Email;
  std::string Password;
  std::string FirstName;     // omitted when empty
  std::string LastName;      // omitted when empty
  std::string Phone;         // omitted when empty
  std::string Region;        // omitted when empty
  std::string ReferralCode;  // omitted when empty
  std::optional<HardwareProfilePayload> HardwareProfile;  // omitted when absent
};

// ---- Steps of Register and Login ----

// POSTs json to core::PrepareBaseURL(base)+path with Content-Type application/json, then each extra
// header set under its canonical name (replacing one of the same name), 25 s limit, at most 512 KiB
// of the answer kept. Does not look at the status. Fails on an empty base ("master node API URL is
// not configured"), a transport failure (unchanged) or an error while reading the body.
[[nodiscard]] core::Result<httpc::Response> postJSON(const core::ContextPtr& ctx, std::string_view baseURL,
                                                     std::string_view path, std::string_view json,
                                                     const std::map<std::string, std::string>& extraHeaders = {});

// The text to show for a failed register or login: the first non-blank of error, message, msg,
// data.description, data.message (trimmed) when body decodes as an error answer; else the trimmed
// body; else fallback.
std::string extractErrMessage(std::string_view body, std::string_view fallback);

// ---- Operations ----

// POST /v1/auth/register; 201 gives the account. bearerToken (trimmed) is sent as
// "Authorization: Bearer ..." when not blank. 404: the auth-not-available error; 409: the
// email-taken error; other statuses (200 too): "register HTTP %d: %s".
[[nodiscard]] core::Result<AuthResult> Register(const core::ContextPtr& ctx, std::string_view baseURL,
                                                std::string_view bearerToken, const RegisterBody& body);

// POST /v1/auth/login (email trimmed, password as given); 200 gives the account. 404: the
// auth-not-available error; other statuses: "login HTTP %d: %s".
[[nodiscard]] core::Result<AuthResult> Login(const core::ContextPtr& ctx, std::string_view baseURL,
                                             std::string_view email, std::string_view password,
                                             const std::optional<HardwareProfilePayload>& hardwareProfile);

// GET /v1/auth/me. On a valid session: UserID, Email, RegistrationStatus from the answer, SessionID
// the trimmed token, ExpiresAt empty. Rejected sessions give "session HTTP 401: ...".
[[nodiscard]] core::Result<AuthResult> Validate(const core::ContextPtr& ctx, std::string_view baseURL,
                                                std::string_view sessionToken);

// Validate, then a second GET /v1/auth/me read as the profile. No second request when Validate fails.
[[nodiscard]] core::Result<UserProfileFields> GetProfile(const core::ContextPtr& ctx, std::string_view baseURL,
                                                         std::string_view sessionToken);

// PATCH /v1/auth/profile with the four values unchanged; 200 gives the stored profile. 401: the
// auth-not-available error; other statuses: "update profile HTTP %d: %s".
[[nodiscard]] core::Result<UserProfileFields> UpdateProfile(const core::ContextPtr& ctx, std::string_view baseURL,
                                                            std::string_view sessionToken, std::string_view firstName,
                                                            std::string_view lastName, std::string_view phone,
                                                            std::string_view region);

// DELETE /v1/auth/logout. Sends nothing and succeeds when the base or the token is blank. 200 and 401
// are success; other statuses: "logout HTTP %d".
[[nodiscard]] core::Result<void> Logout(const core::ContextPtr& ctx, std::string_view baseURL,
                                        std::string_view sessionToken);

// True when err is, or wraps, the "master auth API not available" error (kind kAuthNotAvailable).
bool IsAuthNotAvailable(const core::Error& err);
// True when err is, or wraps, the "email already registered to another account" error (kEmailTaken).
bool IsEmailTaken(const core::Error& err);

}  // namespace zelvorant::masterauth
