/*
 * Registers a user with one POST and sorts the reply into a result or an error.
 * LightRegisterViaMaster checks its input, sends the body built by lightRegisterJSON and picks a
 * reader by HTTP status: 200 goes to parseLightRegisterSuccess, 401 and 503 get fixed texts, the
 * rest goes to parseMLMError. Both readers decode through decodeEnvelope, where one member of the
 * wrong type fails the whole envelope. The success reader reports such a failure as an invalid
 * response, while the error reader goes on to search the raw body for the known codes.
 */
#include "pkg/mlm/mlm.hpp"

#include <charconv>
#include <chrono>
#include <optional>

#include "pkg/httpc/httpc.hpp"
#include "pkg/masterhttp/masterhttp.hpp"

namespace zelvorant::mlm {

namespace {

using namespace std::chrono_literals;

constexpr char kMsgCredentialsRequired[] = "email and password are required";
constexpr char kMsgNoBaseURL[] = "master node API URL is not configured (ZELVORANT_MASTER_NODE_API_URL)";
// The cause stays wrapped by %w, so core::IsCanceled still recognises a cancelled context through
// this text.
constexpr char kFmtRequestFailed[] = "master node light-register request failed: %w";
constexpr char kMsgTokenRejected[] =
    "master node rejected signup token (check ZELVORANT_DESKTOP_SIGNUP_TOKEN matches server)";
constexpr char kMsgProxyUnavailable[] = "master node MLM proxy unavailable (set ZELVORANT_MLM_API_KEY on server)";
constexpr char kFmtInvalidResponse[] = "invalid MLM response: %w";
constexpr char kMsgEmailRegistered[] = "this email is already registered";
constexpr char kMsgBadReferral[] = "referral code is invalid or that sponsor has not finished registration";
constexpr char kMsgFailed[] = "MLM registration failed";
constexpr char kFmtFailedHTTP[] = "MLM registration failed (HTTP %d)";

// Kept as text because the codes are looked for inside sentences, such as "Duplicate entry
// (1062)".
constexpr char kCodeDuplicate[] = "1062";
constexpr char kCodeBadReferral[] = "1145";
// Must stay in lower case: it is compared with text that has been lower-cased first.
constexpr char kTextAlreadyExists[] = "already exists";

constexpr char kPathLightRegister[] = "/v1/mlm/light-register";
constexpr auto kTimeout = 55s;
constexpr size_t kCap = 1024 * 1024;

struct apiData {
  std::string Message;
  std::string Email;
  std::string UserID;
  int64_t PendingID = 0;
};

struct apiEnvelope {
  bool Status = false;
  // Empty for an absent or null "data", which is not the same as an object without members:
  // {"status":true,"data":{}} still counts as a success.
  std::optional<apiData> Data;
  std::string Code;  // the raw JSON text of "code", empty when absent
  std::string Error;
  std::string Msg;
};

// A JSON number literal (what a JSON string must hold to be read as a number).
bool isNumberLiteral(std::string_view s) {
  // One index walks over sign, integer part, fraction and exponent, and the text passes only if it
  // ends where the grammar ends.
  size_t i = 0;
  // Moves the shared index past a run of digits and tells whether there was at least one, so "1."
  // and "1e" are refused.
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: for "017" the index stops after the 0 and the final length check
  // refuses the text.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// pendingId as a decimal integer; anything else (fraction, exponent, out of range) reads as 0.
core::Result<void> readPendingID(const core::Json& obj, int64_t& out) {
  // Paths that return Ok without assigning leave out as the caller set it, here the 0 of a new
  // apiData.
  const core::Json* v = core::Member(obj, "pendingId");
  if (v == nullptr || v->is_null()) return core::Ok();
  if (v->is_number_integer()) {
    int64_t n = 0;
    // A failed conversion is not passed on, so an unusable id costs only the id and not the
    // signup.
    if (core::ReadValueInt64(*v, "pendingId", n).ok()) out = n;
    return core::Ok();
  }
  if (v->is_number_float()) return core::Ok();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // "abc" fails here and with it the whole envelope, whereas "4.5" is a valid literal and merely
    // ends up as 0.
    if (!isNumberLiteral(s)) {
      return core::Error::New("json: invalid number literal, trying to unmarshal " + core::Quote(v->dump()) +
                              " into Number");
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops at the first character that is no digit: "4.5" and "1e3" give 4 and 1 with
    // text left over, so the end check is what discards them. Overflow shows in ec.
    if (ec == std::errc() && end == s.data() + s.size()) out = n;
    return core::Ok();
  }
  return core::Error::New("json: cannot unmarshal " + core::JsonTypeName(*v) + " into field pendingId of type Number");
}

core::Result<apiEnvelope> decodeEnvelope(std::string_view body) {
  auto obj = masterhttp::DecodeObject(body, "apiEnvelope");
  if (!obj.ok()) return obj.error();
  apiEnvelope env;
  if (auto r = core::ReadBool(*obj, "status", env.Status); !r.ok()) return r.error();
  if (const core::Json* data = core::Member(*obj, "data"); data != nullptr && !data->is_null()) {
    if (!data->is_object()) {
      return core::Error::New("json: cannot unmarshal " + core::JsonTypeName(*data) + " into field data of type apiData");
    }
    apiData d;
    // The pairs are copied, but field is a pointer into d, so ReadString fills d itself.
    for (auto [key, field] :
         {std::pair{"message", &d.Message}, std::pair{"email", &d.Email}, std::pair{"userId", &d.UserID}}) {
      if (auto r = core::ReadString(*data, key, *field); !r.ok()) return r.error();
    }
    if (auto r = readPendingID(*data, d.PendingID); !r.ok()) return r.error();
    env.Data = std::move(d);
  }
  // The vendor sends the code as a number or as a string; only its digits matter.
  if (const core::Json* code = core::Member(*obj, "code"); code != nullptr) env.Code = code->dump();
  if (auto r = core::ReadString(*obj, "error", env.Error); !r.ok()) return r.error();
  if (auto r = core::ReadString(*obj, "message", env.Msg); !r.ok()) return r.error();
  return env;
}

// The user-facing message for a text that carries one of the known codes, or nullopt.
std::optional<const char*> codeMessage(std::string_view text) {
  // Duplicate is tested before referral, as in mapMLMTextError, so a text with both codes gives
  // the same message on either path.
  if (core::Contains(text, kCodeDuplicate)) return kMsgEmailRegistered;
  if (core::Contains(text, kCodeBadReferral)) return kMsgBadReferral;
  return std::nullopt;
}

}  // namespace

std::string lightRegisterJSON(std::string_view email, std::string_view password, std::string_view referralCode) {
  core::JsonWriter w;
  w.BeginObject().Member("email", email).Member("password", password);
  std::string_view referral = core::TrimSpace(referralCode);
  if (!referral.empty()) w.Member("referralCode", referral);
  w.EndObject();
  return w.Take();
}

core::Error mapMLMTextError(std::string_view text) {
  // Lower-casing lets "User ALREADY Exists" match.
  if (core::Contains(text, kCodeDuplicate) || core::Contains(core::ToLowerUnicode(text), kTextAlreadyExists)) {
    return core::Error::New(kMsgEmailRegistered);
  }
  if (core::Contains(text, kCodeBadReferral)) return core::Error::New(kMsgBadReferral);
  // Shown as the service wrote it, unless it is too long for one line.
  return core::Error::New(text.size() <= core::kExcerptBytes ? core::OneLine(text) : core::Excerpt(text));
}

core::Error parseMLMError(int status, std::string_view body) {
  // A decoding failure is not reported from here; {"error":5,"message":"x"} with status 400 ends
  // as the HTTP 400 text.
  if (auto env = decodeEnvelope(body); env.ok()) {
    // The first text that is not empty decides alone: with "Bad email" in error, a 1062 in message
    // is never looked at.
    if (!env->Error.empty()) return mapMLMTextError(env->Error);
    if (!env->Msg.empty()) return mapMLMTextError(env->Msg);
    // A string code still carries its JSON quotes, "1145" with the marks, which the substring
    // search tolerates.
    if (auto m = codeMessage(core::TrimSpace(env->Code))) return core::Error::New(*m);
  }
  // Catches codes in plain text, in undecodable JSON and in members the envelope does not read,
  // such as {"detail":"errno 1062"}.
  if (auto m = codeMessage(body)) return core::Error::New(*m);
  if (status <= 0) return core::Error::New(kMsgFailed);
  return core::Errorf(kFmtFailedHTTP, status);
}

core::Result<LightRegisterResult> parseLightRegisterSuccess(std::string_view body) {
  auto env = decodeEnvelope(body);
  if (!env.ok()) return core::Errorf(kFmtInvalidResponse, env.error());
  if (env->Status && env->Data) {
    const apiData& d = *env->Data;
    return LightRegisterResult{d.Email, d.UserID, d.PendingID, d.Message};
  }
  // A 200 that decodes but lacks a true status or the data is a refusal. The body is decoded again
  // there, and without a known text the message names HTTP 200.
  return parseMLMError(200, body);
}

core::Result<LightRegisterResult> LightRegisterViaMaster(const core::ContextPtr& ctx, std::string_view baseURL,
                                                         std::string_view signupToken, std::string_view email,
                                                         std::string_view password, std::string_view referralCode) {
  // Only emptiness counts; a password of blanks passes and is sent unchanged.
  if (email.empty() || password.empty()) return core::Error::New(kMsgCredentialsRequired);
  std::string base = core::PrepareBaseURL(baseURL);
  if (base.empty()) return core::Error::New(kMsgNoBaseURL);

  httpc::Request req = masterhttp::NewRequest("POST", base + kPathLightRegister, signupToken,
                                              lightRegisterJSON(email, password, referralCode), kTimeout, kCap);
  auto resp = httpc::DefaultClient().Do(ctx, req);
  if (!resp.ok()) return core::Errorf(kFmtRequestFailed, resp.error());
  // Checked before the status, so that a body that was not read properly is never classified; this
  // error goes out without the "request failed" prefix.
  if (!resp->body_error.ok()) return resp->body_error;

  switch (resp->status) {
    // 401 and 503 are answered without looking at the body, so a reply that repeats the token
    // cannot carry it into the message.
    case 401: return core::Error::New(kMsgTokenRejected);
    case 503: return core::Error::New(kMsgProxyUnavailable);
    case 200: return parseLightRegisterSuccess(resp->body);
    default: return parseMLMError(resp->status, resp->body);
  }
}

}  // namespace zelvorant::mlm
