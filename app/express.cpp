/*
 * Carries sign-up and registration through the master node. LoginExpress enrols an account and
 * leaves a user id without a session; PollExpressRegistrationStatus then asks whether registration
 * is done, and CompleteExpressRegistration exchanges the password for a session. RegisterLeader is
 * the direct route, ending either in a session at once or in the same signed-out state. They share
 * the account fields guarded by mu_, and copy what they need before a network call so the lock is
 * not held while waiting.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "pkg/mlm/mlm.hpp"
#include "pkg/registrationpoll/registrationpoll.hpp"

namespace zelvorant::app {

namespace {
// The kErr texts are returned as errors; the kMsg texts travel in the last field of a
// RegistrationPollDTO, because the two status methods have no error result.
constexpr char kErrShortPassword[] = "password must be at least 8 characters";
constexpr char kErrExpressNoBase[] =
    "Express signup requires ZELVORANT_MASTER_NODE_API_URL (light-register is proxied by the master node; do "
    "not put the MLM vendor key in the client)";
constexpr char kErrNoUserID[] = "MLM response missing user id";
constexpr char kMsgNoEnrollment[] = "No express enrollment in progress";
constexpr char kMsgPollNoBase[] =
    "Set ZELVORANT_MASTER_NODE_API_URL to your ZELVORANT Master Node API base URL (HTTP, same port as gRPC — e.g. "
    "http://127.0.0.1:8080)";
constexpr char kErrPasswordRequired[] = "password is required";
constexpr char kErrNoEnrollment[] = "no express enrollment in progress";
constexpr char kErrCompleteNoBase[] = "ZELVORANT_MASTER_NODE_API_URL is not configured";
constexpr char kErrPending[] = "registration is still pending — complete your profile in the Office portal first";
constexpr char kMsgSignInRequired[] = "Sign in required to check registration status";
constexpr char kErrAllFields[] = "all fields are required";
constexpr char kErrRegisterNoBase[] = "registration requires ZELVORANT_MASTER_NODE_API_URL";
constexpr char kErrRegisterNoAPI[] = "registration requires ZELVORANT_MASTER_NODE_API_URL with MLM configured on the server";

// Replaces (or adds) one query parameter, keeping the others, and writes the query in the standard
// form (keys sorted, values percent-encoded). Fails on an address it cannot read.
core::Result<std::string> withQueryParam(const std::string& address, const std::string& key,
                                         const std::string& value) {
  core::URLParts parts = core::SplitURL(address);
  // The search stops at '#', so a "://" inside the fragment does not count as a scheme, and
  // position 0 means the scheme name itself is empty.
  auto scheme = std::string_view(address).substr(0, address.find('#')).find("://");
  if (scheme == std::string::npos || scheme == 0) return core::Error::New("parse " + core::Quote(address) + ": missing protocol scheme");
  core::QueryParams params = core::ParseQuery(parts.query);
  // Assigning a one-element list drops earlier values of the key: with key "email" and value
  // "new", "b=2&email=old" becomes "b=2&email=new".
  params[key] = {value};
  return parts.front + "?" + core::EncodeQuery(params) + parts.fragment;
}
}  // namespace

// Enrolment yields a user id but no session, so success here still means signed out. The account
// fields change only after the server has answered with a user id; an earlier failure leaves the
// previous state as it was.
core::Result<void> App::LoginExpress(const std::string& email, const std::string& password) {
  if (email.empty() || password.empty()) return core::Error::New(kErrCredentials, core::ErrorKind::kInvalidInput);
  if (password.size() < 8) return core::Error::New(kErrShortPassword);
  std::string base = cfg().MasterAPIBase;
  if (base.empty()) return core::Error::New(kErrExpressNoBase);
  std::string typed = core::TrimSpaceCopy(email);
  auto res = mlm::LightRegisterViaMaster(parentCtx(), base, cfg().SignupToken, typed, password, "");
  if (!res.ok()) return masterError(base, res.error());
  if (res->UserID.empty()) return core::Error::New(kErrNoUserID);
  std::string got = core::TrimSpaceCopy(res->Email);
  {
    core::MutexLock lock(mu_);
    loggedIn_ = false;
    // The address the server reports wins; the typed one is the fallback when the answer holds
    // none.
    email_ = got.empty() ? typed : got;
    mlmUserID_ = res->UserID;
    // Dropping the token keeps a session of a previously signed-in account from being used with
    // the new user id.
    sessionToken_.clear();
    mlmRegComplete_ = false;
    localOnly_ = false;
  }
  emitSession();
  return core::Ok();
}

core::Result<void> App::OpenExpressCompleteRegistration(const std::string& email) {
  auto sh = shell();
  if (!sh) return core::Error::New(kErrNotReady);
  auto url = withQueryParam(cfg().CompleteRegistrationURL, "email", core::TrimSpaceCopy(email));
  if (!url.ok()) return url.error();
  // Whether a browser actually opened is not known on every platform, so it is not reported.
  if (sh->runtime) (void)sh->runtime->OpenURL(*url);
  return core::Ok();
}

// Failures come back as text beside the user id rather than as an error. An empty text with false
// means the check worked and registration is still pending.
RegistrationPollDTO App::PollExpressRegistrationStatus() {
  std::string user;
  {
    core::MutexLock lock(mu_);
    user = mlmUserID_;
  }
  if (user.empty()) return {false, "", kMsgNoEnrollment};
  // Tested before the base address, so this path works without a master node.
  if (cfg().RegistrationPollOff || cfg().SkipLightRegister) {
    std::string email;
    {
      core::MutexLock lock(mu_);
      loggedIn_ = true;
      mlmRegComplete_ = true;
      // No server has confirmed this sign-in: the registration check is switched off.
      localOnly_ = true;
      email = email_;
    }
    mining_->BindUser(email);
    emitSession();
    return {true, user, ""};
  }
  std::string base = cfg().MasterAPIBase;
  if (base.empty()) return {false, user, kMsgPollNoBase};
  auto done = registrationpoll::FetchComplete(parentCtx(), base, user);
  if (!done.ok()) return {false, user, done.error().message()};
  if (!*done) return {false, user, ""};
  {
    core::MutexLock lock(mu_);
    // Completion alone does not sign the user in: loggedIn_ stays as it was until
    // CompleteExpressRegistration logs in with the password.
    mlmRegComplete_ = true;
  }
  return {true, user, ""};
}

// Finishes an enrolment whose user id is already in mlmUserID_. The status is fetched afresh
// rather than read from mlmRegComplete_, so no earlier poll is needed.
core::Result<void> App::CompleteExpressRegistration(const std::string& password) {
  if (password.empty()) return core::Error::New(kErrPasswordRequired);
  std::string user, email;
  {
    core::MutexLock lock(mu_);
    user = mlmUserID_;
    email = core::TrimSpaceCopy(email_);
  }
  if (user.empty()) return core::Error::New(kErrNoEnrollment);
  std::string base = cfg().MasterAPIBase;
  if (base.empty()) return core::Error::New(kErrCompleteNoBase);
  auto done = registrationpoll::FetchComplete(parentCtx(), base, user);
  if (!done.ok()) return done.error();
  if (!*done) return core::Error::New(kErrPending);
  // The login limit starts after the status check, so a slow check does not use it up, though
  // building the hardware profile does.
  auto ctx = core::Context::WithTimeout(parentCtx(), opts_.CompleteLoginTimeout);
  auto payload = hardwareProfileForMasterAuth();
  auto res = masterauth::Login(ctx, base, email, password, payload);
  if (!res.ok()) return masterError(base, res.error());
  return keepCloudSession(base, *res, mlmRegCompleteFromAPI(res->RegistrationStatus));
}

// Goes by the session token, unlike PollExpressRegistrationStatus, which goes by the user id. It
// therefore suits a signed-in user, and a blank token is answered without a network call.
RegistrationPollDTO App::RefreshRegistrationStatus() {
  std::string base = cfg().MasterAPIBase;
  std::string token;
  {
    core::MutexLock lock(mu_);
    token = sessionToken_;
  }
  if (base.empty() || core::TrimSpace(token).empty()) return {false, "", kMsgSignInRequired};
  auto ctx = core::Context::WithTimeout(parentCtx(), opts_.RefreshTimeout);
  auto res = masterauth::Validate(ctx, base, token);
  if (!res.ok()) return {false, "", res.error().message()};
  bool complete = mlmRegCompleteFromAPI(res->RegistrationStatus);
  std::string email;
  {
    core::MutexLock lock(mu_);
    // The server's answer is stored either way, so a flag that was true can return to false.
    mlmRegComplete_ = complete;
    email = email_;
  }
  if (!email.empty()) mining_->BindUser(email);
  return {complete, res->UserID, ""};
}

core::Result<void> App::RegisterLeader(const std::string& first, const std::string& last, const std::string& phone,
                                       const std::string& region, const std::string& email,
                                       const std::string& password) {
  if (first.empty() || last.empty() || phone.empty() || region.empty() || email.empty() || password.empty())
    return core::Error::New(kErrAllFields);
  std::string base = cfg().MasterAPIBase;
  if (base.empty()) return core::Error::New(kErrRegisterNoBase);
  std::string token = cfg().SignupToken;
  // One limit covers the whole exchange: the hardware profile, the registration and, for a taken
  // address, the login that follows.
  auto ctx = core::Context::WithTimeout(parentCtx(), opts_.RegisterTimeout);
  auto payload = hardwareProfileForMasterAuth();
  masterauth::RegisterBody body;
  body.Email = email;
  body.Password = password;
  body.FirstName = first;
  body.LastName = last;
  body.Phone = phone;
  body.Region = region;
  body.HardwareProfile = payload;
  auto res = masterauth::Register(ctx, base, token, body);
  if (!res.ok()) {
    // A taken address may be the user's own, so the same credentials are tried as a login.
    // Repeating a registration with the right password thus signs in, while a wrong one returns
    // the login's error.
    if (masterauth::IsEmailTaken(res.error())) {
      auto login = masterauth::Login(ctx, base, email, password, payload);
      if (login.ok()) {
        return keepCloudSession(base, *login,
                                cfg().SkipLightRegister || mlmRegCompleteFromAPI(login->RegistrationStatus));
      }
      // An "auth not available" answer is replaced by a text that names the server setup; other
      // errors pass through unchanged.
      if (!masterauth::IsAuthNotAvailable(login.error())) return login.error();
      return core::Error::New(kErrRegisterNoAPI);
    }
    if (!masterauth::IsAuthNotAvailable(res.error())) return res.error();
    return core::Error::New(kErrRegisterNoAPI);
  }
  // A session in the answer signs the user in directly. SkipLightRegister counts registration as
  // complete whatever status the server gives.
  if (!res->SessionID.empty()) {
    return keepCloudSession(base, *res, cfg().SkipLightRegister || mlmRegCompleteFromAPI(res->RegistrationStatus));
  }
  {
    core::MutexLock lock(mu_);
    // Without a session the account is remembered as signed out, with the id that
    // PollExpressRegistrationStatus and CompleteExpressRegistration read.
    email_ = res->Email;
    mlmUserID_ = res->UserID;
    loggedIn_ = false;
    sessionToken_.clear();
    mlmRegComplete_ = false;
    localOnly_ = false;
  }
  emitSession();
  return core::Ok();
}

}  // namespace zelvorant::app
