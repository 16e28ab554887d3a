#include "app/app.hpp"

namespace zelvorant::app {

namespace {
constexpr char kErrUpdateNeedsSession[] = "cloud session required — set ZELVORANT_MASTER_NODE_API_URL and sign in";
constexpr char kErrSignInForNetwork[] = "sign in to view your network";
constexpr char kErrSignInForProfile[] = "sign in to view your profile";
constexpr char kErrSummaryNeedsSync[] =
    "cloud session required — set ZELVORANT_MASTER_NODE_API_URL and sign in with a synced account";
constexpr char kErrSummaryNoBase[] = "set ZELVORANT_MASTER_NODE_API_URL to the Master Node HTTP base URL";
}  // namespace

core::Result<UserProfileDTO> App::GetUserProfile() {
  std::string base = cfg().MasterAPIBase;
  std::string token, email;
  core::Error restore_err;
  bool logged_in;
  {
    core::MutexLock lock(mu_);
    token = sessionToken_;
    email = email_;
    logged_in = loggedIn_;
    restore_err = restoreErr_;
  }
  if (!logged_in) return restore_err.ok() ? core::Error::New(kErrSignInForProfile) : restore_err;
  UserProfileDTO out;
  out.Email = email;
  if (!base.empty() && !core::TrimSpace(token).empty()) {
    auto ctx = core::Context::WithTimeout(parentCtx(), opts_.ProfileTimeout);
    auto res = masterauth::GetProfile(ctx, base, token);
    // A failed read is an error, never an empty profile: the form would offer to save the blanks
    // over the user's data on the server.
    if (!res.ok()) return masterError(base, res.error());
    out.FirstName = res->FirstName;
    out.LastName = res->LastName;
    out.Phone = res->Phone;
    out.Region = res->Region;
  }
  return out;
}

core::Result<void> App::UpdateProfile(const std::string& first, const std::string& last, const std::string& phone,
                                      const std::string& region) {
  std::string base = cfg().MasterAPIBase;
  std::string token;
  {
    core::MutexLock lock(mu_);
    token = sessionToken_;
  }
  if (base.empty() || core::TrimSpace(token).empty()) return core::Error::New(kErrUpdateNeedsSession);
  auto ctx = core::Context::WithTimeout(parentCtx(), opts_.ProfileTimeout);
  auto res = masterauth::UpdateProfile(ctx, base, token, first, last, phone, region);
  if (!res.ok()) return res.error();
  return core::Ok();
}

core::Result<NetworkSummaryDTO> App::GetNetworkSummary() {
  std::string base = cfg().MasterAPIBase;
  std::string token;
  bool logged_in;
  {
    core::MutexLock lock(mu_);
    token = sessionToken_;
    logged_in = loggedIn_;
  }
  if (!logged_in) return signedOutError(kErrSignInForNetwork);
  if (core::TrimSpace(token).empty()) return core::Error::New(kErrSummaryNeedsSync);
  if (base.empty()) return core::Error::New(kErrSummaryNoBase);
  auto ctx = core::Context::WithTimeout(parentCtx(), opts_.SummaryTimeout);
  auto res = masternetwork::FetchSummary(ctx, base, token);
  if (!res.ok()) return masterError(base, res.error());
  NetworkSummaryDTO out;
  out.Summary = std::move(*res);
  return out;
}

}  // namespace zelvorant::app
