/*
 * Asks an Ollama server over HTTP whether it answers, which models it holds and whether a wanted
 * one is among them. The calls build on one another: CheckServerAndModel turns a false from
 * IsModelInstalled into an error with a pull hint, IsModelInstalled hands the list from
 * FetchInstalledModelNames to modelInstalled, and readTags gets that list out of the JSON body.
 * ProbeAPI stands apart and judges by the status alone. No list is kept between calls, so a later
 * check asks the server again.
 */
#include "pkg/httpc/httpc.hpp"
#include "pkg/ollama/ollama.hpp"
#include "pkg/ollama/ollama_internal.hpp"

namespace zelvorant::ollama {

namespace {

constexpr std::string_view kVersionPath = "/api/version";
constexpr std::string_view kTagsPath = "/api/tags";
constexpr std::string_view kErrProbeUnreachable = "cannot reach Ollama at %s — is it installed and running? (%w)";
constexpr std::string_view kErrTagsUnreachable = "cannot reach Ollama at %s — is Ollama installed and running? (%w)";
constexpr std::string_view kErrStatus = "Ollama at %s returned HTTP %d — is the Ollama service running?";
constexpr std::string_view kErrReadTags = "ollama: read tags: %w";
constexpr std::string_view kErrInvalidTags = "ollama: invalid /api/tags response: %w";
constexpr std::string_view kErrTagsShape = "json: cannot unmarshal %s into the %s of a model list";
constexpr std::string_view kErrNoModel = "no Ollama model configured (set ZELVORANT_OLLAMA_MODEL)";
constexpr std::string_view kErrNotInstalled = "model %q is not installed — run: ollama pull %s";

// The model list as Ollama sends it: {"models":[{"name":...}, ...]}; other members are ignored,
// members of the wrong JSON type are not.
core::Result<std::vector<std::string>> readTags(std::string_view body) {
  auto doc = core::ParseJson(body);
  if (!doc.ok()) return doc.error();
  std::vector<std::string> names;
  const core::Json& j = *doc;
  // A null answer, a missing "models" and a null one all mean an empty list, not a failure.
  if (j.is_null()) return names;
  if (!j.is_object()) return core::Errorf(kErrTagsShape, core::JsonTypeName(j), "answer");
  const core::Json* models = core::Member(j, "models");
  if (models == nullptr || models->is_null()) return names;
  if (!models->is_array()) return core::Errorf(kErrTagsShape, core::JsonTypeName(*models), "\"models\"");
  for (const core::Json& entry : *models) {
    // A null entry is passed over, but an entry such as "a" fails the whole answer instead of
    // being dropped.
    if (entry.is_null()) continue;
    if (!entry.is_object()) return core::Errorf(kErrTagsShape, core::JsonTypeName(entry), "entry");
    std::string name;
    // An entry without "name" leaves the text empty and is dropped below, while {"name":5} fails
    // the whole answer.
    if (auto r = core::ReadString(entry, "name", name); !r.ok()) return r.error();
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Both views point into the text given to splitName, which must outlive them.
struct nameParts {
  std::string_view base;
  std::string_view tag;
  bool hasColon = false;
};

// Cuts at the first colon, so "a:b:c" gives base "a" and tag "b:c". Blanks around both parts go:
// "x : 8b" gives "x" and "8b".
nameParts splitName(std::string_view name) {
  nameParts p;
  size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    p.base = core::TrimSpace(name);
    return p;
  }
  p.base = core::TrimSpace(name.substr(0, colon));
  p.tag = core::TrimSpace(name.substr(colon + 1));
  p.hasColon = true;
  return p;
}

}  // namespace

core::Result<void> ProbeAPI(const core::ContextPtr& ctx, std::string_view host) {
  // Used for the messages alone; the request address comes from endpointURL.
  const std::string base = BaseURL(host);
  auto url = endpointURL(host, kVersionPath);
  if (!url.ok()) return url.error();
  httpc::Request req;
  req.url = std::move(url).value();
  req.max_body = kProbeBodyLimit;
  auto resp = httpc::DefaultClient().Do(ctx, req);
  if (!resp.ok()) return core::Errorf(kErrProbeUnreachable, base, resp.error());
  // The body only has to be drained, so a failure while reading it does not matter.
  if (resp->status != 200) return core::Errorf(kErrStatus, base, resp->status);
  return core::Ok();
}

core::Result<std::vector<std::string>> FetchInstalledModelNames(const core::ContextPtr& ctx, std::string_view host) {
  const std::string base = BaseURL(host);
  auto url = endpointURL(host, kTagsPath);
  if (!url.ok()) return url.error();
  httpc::Request req;
  req.url = std::move(url).value();
  // A longer answer is cut at this limit, and the broken JSON then fails in readTags instead of
  // passing for a shorter list.
  req.max_body = kTagsBodyLimit;
  auto resp = httpc::DefaultClient().Do(ctx, req);
  if (!resp.ok()) return core::Errorf(kErrTagsUnreachable, base, resp.error());
  // Checked before the status, so a body that breaks off is reported as a read failure even when
  // the status is 500.
  if (resp->body_error) return core::Errorf(kErrReadTags, resp->body_error);
  if (resp->status != 200) return core::Errorf(kErrStatus, base, resp->status);
  auto names = readTags(resp->body);
  if (!names.ok()) return core::Errorf(kErrInvalidTags, names.error());
  return names;
}

// Compares base and tag separately, ignoring letter case. A wanted "llama3" or "llama3:" accepts
// an installed "llama3:latest", but a wanted "llama3:latest" does not accept an installed plain
// "llama3", because no default tag is filled in.
bool modelInstalled(const std::vector<std::string>& names, std::string_view wanted) {
  std::string_view want = core::TrimSpace(wanted);
  if (want.empty()) return false;
  nameParts w = splitName(want);
  for (const std::string& name : names) {
    // Just a shortcut: equal names would also match by their parts below.
    if (name == want) return true;
    nameParts have = splitName(name);
    if (!core::EqualFold(have.base, w.base)) continue;
    if (!w.hasColon || w.tag.empty() || (have.hasColon && core::EqualFold(have.tag, w.tag))) return true;
  }
  return false;
}

// The whole name, tag included: "ollama pull deepseek-r1" would fetch :latest, not the model the
// client was configured for.
std::string pullHint(std::string_view model) { return std::string(core::TrimSpace(model)); }

core::Result<bool> IsModelInstalled(const core::ContextPtr& ctx, std::string_view host, std::string_view model) {
  std::string_view m = core::TrimSpace(model);
  // Refused before the request, so a missing setting is reported even when the server is down.
  if (m.empty()) return core::Error::New(std::string(kErrNoModel));
  auto names = FetchInstalledModelNames(ctx, host);
  if (!names.ok()) return names.error();
  return modelInstalled(*names, m);
}

core::Result<void> CheckServerAndModel(const core::ContextPtr& ctx, std::string_view host, std::string_view model) {
  auto installed = IsModelInstalled(ctx, host, model);
  if (!installed.ok()) return installed.error();
  if (*installed) return core::Ok();
  std::string_view m = core::TrimSpace(model);
  return core::Errorf(kErrNotInstalled, m, pullHint(m));
}

}  // namespace zelvorant::ollama
