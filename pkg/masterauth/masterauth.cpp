/*
 * Calls the master node's account endpoints over HTTP to register, log in, check a session, read
 * or change a profile, and log out. Register and Login write a JSON body and send it through
 * postJSON; the session calls build a request that carries the token. Each operation then turns
 * the HTTP status into a decoded result or an error, and conditions a caller must tell apart
 * travel as error kinds, which the predicates at the end test for. No session is kept here: the
 * caller passes base URL and token to every call and stores the session it gets back.
 */
#include "pkg/masterauth/masterauth.hpp"

#include <chrono>
#include <limits>

namespace zelvorant::masterauth {

namespace {

using namespace std::chrono_literals;

// Fixed texts for errors found before a request is sent or read from a status. The two used by the
// distinguished errors are also the text that the caller sees for them.
constexpr char kMsgNoBaseURL[] = "master node API URL is not configured";
constexpr char kMsgNoSession[] = "no session";
constexpr char kMsgSessionInvalid[] = "session invalid";
constexpr char kMsgAuthNotAvailable[] = "master auth API not available";
constexpr char kMsgEmailTaken[] = "email already registered to another account";
// Printf-style formats: %d takes the HTTP status and %s an excerpt of the server's reply. The
// profile and logout formats take the status alone, so a change to a format must be matched at its
// call.
constexpr char kFmtRegisterHTTP[] = "register HTTP %d: %s";
constexpr char kFmtLoginHTTP[] = "login HTTP %d: %s";
constexpr char kFmtSessionHTTP[] = "session HTTP %d: %s";
constexpr char kFmtProfileHTTP[] = "profile HTTP %d";
constexpr char kFmtUpdateProfileHTTP[] = "update profile HTTP %d: %s";
constexpr char kFmtLogoutHTTP[] = "logout HTTP %d";
constexpr char kMsgUpdateNeedsBaseAndToken[] = "base URL and session token are required";
// Used only when the reply gives extractErrMessage no text at all, for example an error status
// with an empty body.
constexpr char kFallbackRegister[] = "registration failed";
constexpr char kFallbackLogin[] = "login failed";

constexpr char kPathRegister[] = "/v1/auth/register";
constexpr char kPathLogin[] = "/v1/auth/login";
constexpr char kPathMe[] = "/v1/auth/me";
constexpr char kPathProfile[] = "/v1/auth/profile";
constexpr char kPathLogout[] = "/v1/auth/logout";

// Register and Login get 25 seconds through postJSON. The shorter limit serves all the other
// requests, PATCH and DELETE included, despite its name.
constexpr auto kPostTimeout = 25s;
constexpr auto kGetTimeout = 15s;
// Caps on the reply: 524,288 bytes for the POST calls and 262,144 for those made through send.
// Logout passes its own limit.
constexpr size_t kPostCap = 512 * 1024;
constexpr size_t kGetCap = 256 * 1024;

// The distinguished errors; operations return them wrapped once so the predicates walk to them.
const core::Error& authNotAvailable() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ guarantees that this initialisation happens once, even when several threads arrive
  // together.
  static const core::Error kErr = core::Error::New(kMsgAuthNotAvailable, core::ErrorKind::kAuthNotAvailable);
  return kErr;
}
const core::Error& emailTaken() {
  static const core::Error kErr = core::Error::New(kMsgEmailTaken, core::ErrorKind::kEmailTaken);
  return kErr;
}
// Makes the sentinel the cause of a new error with the same message, so IsAuthNotAvailable and
// IsEmailTaken can find the kind through the chain.
core::Error wrapOnce(const core::Error& sentinel) { return core::Error::Wrap(sentinel.message(), sentinel); }

using core::PrepareBaseURL;
using masterhttp::DecodeObject;
using core::PrepareBaseURL;

// Pairs each JSON name with the field it fills and stops at the first member that cannot be read.
// The earlier fields are already set by then, so out must not be used after a failure;
// decodeAuthResponse drops it.
core::Result<void> readAuthResponse(const core::Json& obj, AuthResult& out) {
  for (auto [key, field] : {std::pair{"user_id", &out.UserID}, std::pair{"email", &out.Email},
                            std::pair{"session_id", &out.SessionID}, std::pair{"expires_at", &out.ExpiresAt},
                            std::pair{"registration_status", &out.RegistrationStatus}}) {
    if (auto r = core::ReadString(obj, key, *field); !r.ok()) return r.error();
  }
  return core::Ok();
}

// Shared by Register and Login, whose success replies have the same members. The name given to
// DecodeObject is a label for the decoding step, not a key in the body.
core::Result<AuthResult> decodeAuthResponse(std::string_view body) {
  auto obj = DecodeObject(body, "authResponse");
  if (!obj.ok()) return obj.error();
  AuthResult out;
  if (auto r = readAuthResponse(*obj, out); !r.ok()) return r.error();
  return out;
}

// Serves GetProfile and UpdateProfile, so both return the profile as the server reports it and not
// as the caller sent it.
core::Result<UserProfileFields> decodeProfile(std::string_view body) {
  auto obj = DecodeObject(body, "profile");
  if (!obj.ok()) return obj.error();
  UserProfileFields out;
  for (auto [key, field] : {std::pair{"first_name", &out.FirstName}, std::pair{"last_name", &out.LastName},
                            std::pair{"phone", &out.Phone}, std::pair{"region", &out.Region}}) {
    if (auto r = core::ReadString(*obj, key, *field); !r.ok()) return r.error();
  }
  return out;
}

// Writes only the object, so the caller must have written the "hardware_profile" key just before;
// otherwise the value has no name to belong to.
void writeHardwareProfile(core::JsonWriter& w, const HardwareProfilePayload& hp) {
  w.BeginObject()
      .Member("os", hp.OS)
      .Member("gpu_model", hp.GPUModel)
      .Member("vram_gb", hp.VRAMGB)
      .Member("hardware_score", hp.HardwareScore)
      .EndObject();
}

// One authenticated request of the GET/PATCH/DELETE kind; the caller has checked base and token.
core::Result<httpc::Response> send(const core::ContextPtr& ctx, std::string method, std::string url,
                                   std::string_view token, std::optional<std::string> json, size_t cap) {
  // Returns the response as it came. Status and body_error are left to the callers, because each
  // gives the status its own meaning.
  return httpc::DefaultClient().Do(
      ctx, masterhttp::NewRequest(std::move(method), std::move(url), token, std::move(json), kGetTimeout, cap));
}

}  // namespace

// Sends a JSON body by POST and returns the response whatever its status, so Register and Login
// can tell the codes apart. It fails only when the base URL comes out empty, the request fails, or
// the body could not be read in full.
core::Result<httpc::Response> postJSON(const core::ContextPtr& ctx, std::string_view baseURL, std::string_view path,
                                       std::string_view json, const std::map<std::string, std::string>& extraHeaders) {
  std::string base = PrepareBaseURL(baseURL);
  if (base.empty()) return core::Error::New(kMsgNoBaseURL);
  httpc::Request req =
      masterhttp::NewRequest("POST", base + std::string(path), "", std::string(json), kPostTimeout, kPostCap);
  for (const auto& [name, value] : extraHeaders) {
    std::string key = masterhttp::CanonicalHeaderKey(name);
    // Removes a header of the same name before adding the new one, so an extra header replaces the
    // default and the request never carries both. The name is brought to canonical form first,
    // because the comparison is exact.
    std::erase_if(req.headers, [&](const auto& h) { return h.first == key; });
    req.headers.emplace_back(std::move(key), value);
  }
  auto resp = httpc::DefaultClient().Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // A response can have a status and still have lost part of its body. Checking this here keeps a
  // cut-off reply from being decoded or quoted.
  if (!resp->body_error.ok()) return resp->body_error;
  return resp;
}

// Finds the most useful text in an error reply: first a known message member, then an excerpt of
// the whole body, and last the fallback. A body that is not a JSON object, such as an HTML page
// from a proxy, therefore still shows up in the error.
std::string extractErrMessage(std::string_view body, std::string_view fallback) {
  // A lambda called at once, so that each early return means "no usable message" and leads on to
  // the whole body.
  auto decoded = [&]() -> std::optional<std::string> {
    auto obj = DecodeObject(body, "errBody");
    if (!obj.ok()) return std::nullopt;
    std::string error, message, msg, description, dataMessage;
    // One member that cannot be read gives up the structured reading altogether, even if another
    // holds a good text; the whole body is quoted instead.
    for (auto [key, field] : {std::pair{"error", &error}, std::pair{"message", &message}, std::pair{"msg", &msg}}) {
      if (!core::ReadString(*obj, key, *field).ok()) return std::nullopt;
    }
    // Both an absent and a null "data" are fine and leave its two texts empty. Any other value
    // that is not an object ends the search.
    if (const core::Json* data = core::Member(*obj, "data"); data != nullptr && !data->is_null()) {
      if (!data->is_object()) return std::nullopt;
      if (!core::ReadString(*data, "description", description).ok()) return std::nullopt;
      if (!core::ReadString(*data, "message", dataMessage).ok()) return std::nullopt;
    }
    // The order is the priority: top-level members come before those inside "data". For
    // {"error":"","message":"quota reached"} the empty error is passed over and the message is
    // used.
    for (const std::string* s : {&error, &message, &msg, &description, &dataMessage}) {
      std::string t = core::Excerpt(*s);
      if (!t.empty()) return t;
    }
    return std::nullopt;
  }();
  if (decoded) return *decoded;
  std::string whole = core::Excerpt(body);
  if (!whole.empty()) return whole;
  return std::string(fallback);
}

// Creates an account. Text fields are trimmed and blank optional ones left out, while the email is
// written even when blank, so judging it is left to the server.
core::Result<AuthResult> Register(const core::ContextPtr& ctx, std::string_view baseURL, std::string_view bearerToken,
                                  const RegisterBody& body) {
  std::map<std::string, std::string> headers;
  // A blank token sends no Authorization header at all, instead of one without a credential.
  if (!core::TrimSpace(bearerToken).empty()) {
    headers[masterhttp::kHeaderAuthorization] = masterhttp::Bearer(bearerToken);
  }

  core::JsonWriter w;
  w.BeginObject();
  // Trims a value and writes the member only if something is left: " Ann " is sent as "Ann", and "
  // " is not sent.
  auto optional = [&](const char* key, const std::string& value) {
    std::string t = core::TrimSpaceCopy(value);
    if (!t.empty()) w.Member(key, t);
  };
  optional("mlm_user_id", body.MLMUserID);
  w.Member("email", core::TrimSpaceCopy(body.Email));
  w.Member("password", body.Password);  // sent exactly as typed: spaces may be part of it
  optional("first_name", body.FirstName);
  optional("last_name", body.LastName);
  optional("phone", body.Phone);
  optional("region", body.Region);
  optional("referral_code", body.ReferralCode);
  if (body.HardwareProfile) {
    w.Key("hardware_profile");
    writeHardwareProfile(w, *body.HardwareProfile);
  }
  w.EndObject();
  auto json = w.Finish();
  // The writer can fail, so its result is checked before anything goes out.
  if (!json.ok()) return json.error();

  auto resp = postJSON(ctx, baseURL, kPathRegister, *json, headers);
  if (!resp.ok()) return resp.error();
  // Only 201 counts as created; a 200 would fall to the default branch and be reported as an
  // error. A 404 means that the node has no such endpoint, and 409 that the address is taken. With
  // status 500 and a message "busy" the default gives "register HTTP 500: busy".
  switch (resp->status) {
    case 201: return decodeAuthResponse(resp->body);
    case 404: return wrapOnce(authNotAvailable());
    case 409: return wrapOnce(emailTaken());
    default: return core::Errorf(kFmtRegisterHTTP, resp->status, extractErrMessage(resp->body, kFallbackRegister));
  }
}

core::Result<AuthResult> Login(const core::ContextPtr& ctx, std::string_view baseURL, std::string_view email,
                               std::string_view password, const std::optional<HardwareProfilePayload>& hardwareProfile) {
  core::JsonWriter w;
  // The email is trimmed but the password is not, which matches Register: a password registered
  // with a trailing space must be sent with it here too.
  w.BeginObject().Member("email", core::TrimSpaceCopy(email)).Member("password", password);
  if (hardwareProfile) {
    w.Key("hardware_profile");
    writeHardwareProfile(w, *hardwareProfile);
  }
  w.EndObject();
  auto json = w.Finish();
  if (!json.ok()) return json.error();

  auto resp = postJSON(ctx, baseURL, kPathLogin, *json);
  if (!resp.ok()) return resp.error();
  // Success is 200 here, not the 201 of Register. The refusals carry a kind of their own so the
  // caller can tell them from server trouble without reading the text.
  switch (resp->status) {
    case 200: return decodeAuthResponse(resp->body);
    case 404: return wrapOnce(authNotAvailable());
    case 401:
    case 403:
      // Refused credentials are the caller's to correct, not a fault: the interface asks again.
      return core::Error::New(core::Sprintf(kFmtLoginHTTP, resp->status, extractErrMessage(resp->body, kFallbackLogin)),
                              core::ErrorKind::kAuthRejected);
    default: return core::Errorf(kFmtLoginHTTP, resp->status, extractErrMessage(resp->body, kFallbackLogin));
  }
}

// Asks the server whether a session token still holds and returns the account it belongs to. An
// empty base URL or token is reported without a request.
core::Result<AuthResult> Validate(const core::ContextPtr& ctx, std::string_view baseURL,
                                  std::string_view sessionToken) {
  std::string base = PrepareBaseURL(baseURL);
  if (base.empty()) return core::Error::New(kMsgNoBaseURL);
  std::string token = core::TrimSpaceCopy(sessionToken);
  if (token.empty()) return core::Error::New(kMsgNoSession);

  auto resp = send(ctx, "GET", base + kPathMe, token, std::nullopt, kGetCap);
  if (!resp.ok()) return resp.error();
  // Checked before the status, so even a 404 or 401 whose body broke off is reported as a read
  // failure.
  if (!resp->body_error.ok()) return resp->body_error;
  if (resp->status == 404) return wrapOnce(authNotAvailable());
  // Separates a refused token from other failures such as a 500, after which the same token may
  // still be good.
  if (resp->status == 401 || resp->status == 403) {
    return core::Error::New(core::Sprintf(kFmtSessionHTTP, resp->status, core::Excerpt(resp->body)),
                            core::ErrorKind::kAuthRejected);
  }
  if (resp->status != 200) return core::Errorf(kFmtSessionHTTP, resp->status, core::Excerpt(resp->body));

  auto obj = DecodeObject(resp->body, "meResponse");
  if (!obj.ok()) return obj.error();
  // Starts as false, so the session is accepted only if the reply sets it to true; a status of 200
  // is not enough.
  bool valid = false;
  AuthResult out;
  if (auto r = core::ReadBool(*obj, "valid", valid); !r.ok()) return r.error();
  for (auto [key, field] : {std::pair{"user_id", &out.UserID}, std::pair{"email", &out.Email},
                            std::pair{"registration_status", &out.RegistrationStatus}}) {
    if (auto r = core::ReadString(*obj, key, *field); !r.ok()) return r.error();
  }
  if (!valid) return core::Error::New(kMsgSessionInvalid);
  // The reply is not read for a session id or an expiry. The trimmed token is put in here, so the
  // result can be used like one from Login, while ExpiresAt keeps its default.
  out.SessionID = token;
  return out;
}

core::Result<UserProfileFields> GetProfile(const core::ContextPtr& ctx, std::string_view baseURL,
                                           std::string_view sessionToken) {
  // Validate comes first, so a missing base URL, a blank token and a refused session give the same
  // errors here as there. That is also why neither value is tested again below. The cost is two
  // requests per call.
  if (auto v = Validate(ctx, baseURL, sessionToken); !v.ok()) return v.error();
  auto resp = send(ctx, "GET", PrepareBaseURL(baseURL) + kPathMe, sessionToken, std::nullopt, kGetCap);
  if (!resp.ok()) return resp.error();
  if (!resp->body_error.ok()) return resp->body_error;
  if (resp->status != 200) return core::Errorf(kFmtProfileHTTP, resp->status);
  return decodeProfile(resp->body);
}

core::Result<UserProfileFields> UpdateProfile(const core::ContextPtr& ctx, std::string_view baseURL,
                                              std::string_view sessionToken, std::string_view firstName,
                                              std::string_view lastName, std::string_view phone,
                                              std::string_view region) {
  std::string base = PrepareBaseURL(baseURL);
  // send relies on its caller for this check. One message covers both missing values.
  if (base.empty() || core::TrimSpace(sessionToken).empty()) return core::Error::New(kMsgUpdateNeedsBaseAndToken);

  core::JsonWriter w;
  // Unlike the optional members in Register, all four are written even when empty and are not
  // trimmed. A caller that changes one field must therefore pass the current values of the others
  // too.
  w.BeginObject()
      .Member("first_name", firstName)
      .Member("last_name", lastName)
      .Member("phone", phone)
      .Member("region", region)
      .EndObject();
  auto resp = send(ctx, "PATCH", base + kPathProfile, sessionToken, w.Take(), kGetCap);
  if (!resp.ok()) return resp.error();
  if (!resp->body_error.ok()) return resp->body_error;
  if (resp->status == 401) return wrapOnce(authNotAvailable());
  if (resp->status != 200) return core::Errorf(kFmtUpdateProfileHTTP, resp->status, core::Excerpt(resp->body));
  return decodeProfile(resp->body);
}

// Ends the session on the server. Clearing a locally stored token is the caller's part, since
// nothing is stored here.
core::Result<void> Logout(const core::ContextPtr& ctx, std::string_view baseURL, std::string_view sessionToken) {
  std::string base = PrepareBaseURL(baseURL);
  // Without a base URL or token there is no session to end, so this counts as success and the
  // caller can log out without checking first.
  if (base.empty() || core::TrimSpace(sessionToken).empty()) return core::Ok();

  // The size limit is lifted because the body is discarded piece by piece by the callback below,
  // not collected.
  httpc::Request req = masterhttp::NewRequest("DELETE", base + kPathLogout, sessionToken, std::nullopt, kGetTimeout,
                                              std::numeric_limits<size_t>::max());
  // Drained to the end so the connection can be reused; the content does not matter.
  req.on_body = [](int, std::string_view) { return true; };
  auto resp = httpc::DefaultClient().Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // A 401 means the server no longer accepts the token, which is the state that logging out is
  // meant to reach, so repeating a logout does no harm.
  if (resp->status == 200 || resp->status == 401) return core::Ok();
  return core::Errorf(kFmtLogoutHTTP, resp->status);
}

// Both predicates test the kind and not the message, so the wording can change without breaking
// callers.
bool IsAuthNotAvailable(const core::Error& err) { return core::Is(err, core::ErrorKind::kAuthNotAvailable); }
bool IsEmailTaken(const core::Error& err) { return core::Is(err, core::ErrorKind::kEmailTaken); }

}  // namespace zelvorant::masterauth
