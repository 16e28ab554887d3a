/*
 * Validates single profile fields and carries profile and network-summary calls to the Master
 * Node. SetProfileField changes a DTO in memory only; UpdateProfile is the call that sends values
 * on. The App methods copy the session fields they need under mu_, let the lock go, and only then
 * make the network call under a time limit from opts_. A login without a session token still gets
 * its email from GetUserProfile, while the other two calls answer with an error.
 */
#include "app/app.hpp"

#include "app/regions.hpp"

namespace zelvorant::app {

namespace {
constexpr char kErrUpdateNeedsSession[] = "cloud session required — set ZELVORANT_MASTER_NODE_API_URL and sign in";
constexpr char kErrSignInForNetwork[] = "sign in to view your network";
constexpr char kErrSignInForProfile[] = "sign in to view your profile";
constexpr char kErrSummaryNeedsSync[] =
    "cloud session required — set ZELVORANT_MASTER_NODE_API_URL and sign in with a synced account";
constexpr char kErrSummaryNoBase[] = "set ZELVORANT_MASTER_NODE_API_URL to the Master Node HTTP base URL";
constexpr char kErrUnknownProfileKey[] = "unknown profile key %q (first, last, phone, region)";
constexpr char kErrBadPhone[] =
    "phone %q is not a phone number: 4 to 20 digits, with spaces, + at the start, - ( ) . allowed";
constexpr char kErrBadRegion[] = "unknown region %q (one of %s)";
constexpr char kErrLongName[] = "%s is longer than %d characters";
constexpr char kErrControlChars[] = "%s holds control characters";
constexpr char kKeyFirst[] = "first";
constexpr char kKeyLast[] = "last";
constexpr char kKeyPhone[] = "phone";
constexpr char kKeyRegion[] = "region";
// Counted in bytes of the trimmed value: 100 pass, 101 are refused. A two-byte UTF-8 letter uses
// up two of them.
constexpr size_t kMaxNameBytes = 100;
constexpr int kMinPhoneDigits = 4;
constexpr int kMaxPhoneDigits = 20;

// Counts digits and lets only the listed punctuation through: "+1 (555) 010-0199" has 11 digits
// and passes, "12-3" has 3 and fails. A + counts as leading only at index 0, so the caller trims
// the text first.
bool validPhone(std::string_view phone) {
  int digits = 0;
  for (size_t i = 0; i < phone.size(); ++i) {
    char c = phone[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '+') {
      if (i != 0) return false;
    } else if (c != ' ' && c != '-' && c != '(' && c != ')' && c != '.') {
      return false;
    }
  }
  return digits >= kMinPhoneDigits && digits <= kMaxPhoneDigits;
}

// The key serves only to name the field in the error. An empty value passes, which is how a name
// gets cleared.
core::Result<std::string> checkName(const char* key, std::string_view value) {
  if (value.size() > kMaxNameBytes) return core::Errorf(kErrLongName, key, static_cast<int>(kMaxNameBytes));
  for (char c : value) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 letter are negative; without the cast
    // they would compare below 0x20 and accented names would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return core::Errorf(kErrControlChars, key);
  }
  return std::string(value);
}
}  // namespace

// Parses the table on the first call only. The vector is never freed, so the returned reference
// stays valid even while the process shuts down.
const std::vector<std::pair<std::string, std::string>>& ProfileRegions() {
  static const auto* regions = [] {
    auto* out = new std::vector<std::pair<std::string, std::string>>;
    for (const auto& r : core::Json::parse(kRegionsJSON)) out->emplace_back(r.at(0).get<std::string>(), r.at(1).get<std::string>());
    return out;
  }();
  return *regions;
}

// Leaves p untouched on any error. Keys must match exactly, and a value that is blank after
// trimming clears its field.
core::Result<void> SetProfileField(UserProfileDTO& p, const std::string& key, const std::string& value) {
  std::string v = core::TrimSpaceCopy(value);
  if (key == kKeyFirst || key == kKeyLast) {
    auto name = checkName(key.c_str(), v);
    if (!name.ok()) return name.error();
    (key == kKeyFirst ? p.FirstName : p.LastName) = *name;
    return core::Ok();
  }
  if (key == kKeyPhone) {
    // The empty check comes first because validPhone asks for at least 4 digits, and a phone could
    // then never be removed.
    if (!v.empty() && !validPhone(v)) return core::Errorf(kErrBadPhone, v);
    p.Phone = v;
    return core::Ok();
  }
  if (key == kKeyRegion) {
    if (v.empty()) {
      p.Region.clear();
      return core::Ok();
    }
    std::string codes;
    for (const auto& [code, name] : ProfileRegions()) {
      // Only the input is lowered, so a table code must itself be lower case to be found. The
      // table's spelling is what gets stored.
      if (core::ToLowerASCII(v) == code) {
        p.Region = code;
        return core::Ok();
      }
      // Gathers the codes for the error text; the loop runs to its end only when nothing matched,
      // so the list is then complete.
      codes += (codes.empty() ? "" : ", ") + code;
    }
    return core::Errorf(kErrBadRegion, v, codes);
  }
  return core::Errorf(kErrUnknownProfileKey, key);
}

core::Result<UserProfileDTO> App::GetUserProfile() {
  std::string base = cfg().MasterAPIBase;
  std::string token, email;
  core::Error restore_err;
  bool logged_in;
  {
    // One lock covers all four reads, so they describe the same session. It ends before the
    // request, which may last up to ProfileTimeout.
    core::MutexLock lock(mu_);
    token = sessionToken_;
    email = email_;
    logged_in = loggedIn_;
    restore_err = restoreErr_;
  }
  // A session that could not be restored explains more than a plain request to sign in, so that
  // error wins.
  if (!logged_in) return restore_err.ok() ? core::Error::New(kErrSignInForProfile) : restore_err;
  UserProfileDTO out;
  out.Email = email;
  if (!base.empty() && !core::TrimSpace(token).empty()) {
    auto ctx = core::Context::WithTimeout(parentCtx(), opts_.ProfileTimeout);
    auto res = masterauth::GetProfile(ctx, base, token);
    // A failed read is an error, never an empty profile: the form would offer to save the blanks
    // over the user's data on the server.
    if (!res.ok()) return masterCallFailed(base, token, res.error());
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
  // Tests the token rather than loggedIn_, because a local-only login has nothing to authorise the
  // write with.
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
  // Reached when signed in without a token. The order matters for the message: sign-in first, then
  // the synced account, then the missing address.
  if (core::TrimSpace(token).empty()) return core::Error::New(kErrSummaryNeedsSync);
  if (base.empty()) return core::Error::New(kErrSummaryNoBase);
  auto ctx = core::Context::WithTimeout(parentCtx(), opts_.SummaryTimeout);
  auto res = masternetwork::FetchSummary(ctx, base, token);
  if (!res.ok()) return masterCallFailed(base, token, res.error());
  NetworkSummaryDTO out;
  out.Summary = std::move(*res);
  return out;
}

}  // namespace zelvorant::app
