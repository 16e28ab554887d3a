/*
 * Brings the local Ollama server and its model to a usable state and reports progress to the
 * interface as events. PrepareLocalInferenceForLaunch is the main path: it probes the server,
 * repairs it if needed, looks for the model, downloads it when absent and looks again.
 * RepairLocalAIEngine runs a single repair on request. Both work under the shared prepScope_, so
 * one CancelLocalInference stops whichever is running. The remaining checks answer directly and
 * emit no events.
 */
#include "app/app.hpp"
#include "pkg/localengine/localengine.hpp"
#include "pkg/ollama/ollama.hpp"

namespace zelvorant::app {

namespace {

// The phase is the first field of the prepare event. An error phase is also used for a cancelled
// run, told apart by its message.
constexpr char kPhaseChecking[] = "checking";
constexpr char kPhaseRepairing[] = "repairing";
constexpr char kPhasePulling[] = "pulling";
constexpr char kPhaseReady[] = "ready";
constexpr char kPhaseError[] = "error";
constexpr char kPhaseMock[] = "skipped_mock";

constexpr char kMsgMock[] = "Local inference is in mock mode — Ollama is not required.";
constexpr char kMsgChecking[] = "Verifying local inference engine…";
constexpr char kMsgStillStarting[] =
    "Your local AI engine is still starting. HELM is setting this up for you automatically — please wait a moment.";
// The platform advice is joined directly to this text, which is why each variant begins with a
// space.
constexpr char kMsgAutoRepairFailed[] =
    "HELM could not start the local AI engine yet. Tap the button below and HELM will repair and restart it for "
    "you.";
// What may have blocked the engine differs by platform; each names only its own settings.
#if defined(_WIN32)
constexpr char kMsgPlatformAdvice[] =
    " If Windows security blocked anything, allow ZELVORANT HELM in Windows Security first.";
#elif defined(__APPLE__)
constexpr char kMsgPlatformAdvice[] =
    " If macOS blocked it, allow ZELVORANT HELM in System Settings → Privacy & Security first.";
#else
constexpr char kMsgPlatformAdvice[] =
    " If it keeps failing, the engine's last log lines below tell what stopped it.";
#endif
constexpr char kMsgCancelled[] = "Stopped. Nothing more runs until you try again.";
// Both limits are handed to EngineLogTail: at most 12 lines, looked for within 16 * 1024 = 16384
// bytes.
constexpr size_t kEngineLogLines = 12;
constexpr size_t kEngineLogBytes = 16 * 1024;
constexpr char kMsgModelsUnreadable[] = "Could not read installed models. Tap the button below to repair your AI engine.";
constexpr char kMsgReady[] = "Local model is ready.";
constexpr char kMsgPullStart[] = "Preparing the model — first launch may take several minutes while weights download…";
constexpr char kMsgPullFailed[] =
    "Your AI model could not finish downloading. Check your internet connection, then tap the button below to "
    "repair and retry.";
constexpr char kMsgVerifyFailed[] = "Could not verify your AI model. Tap the button below to repair your AI engine.";
constexpr char kMsgStillPreparing[] = "Your AI model is still preparing. Tap the button below to repair and retry.";
constexpr char kErrStillMissing[] = "model %q is still not available after download";
constexpr char kMsgRepairing[] = "Repairing and restarting your AI engine…";
// Indexed by attempt - 1 in autoRepairLocalEngine, whose loop runs from 1 to 3. The number of
// texts and the loop bound must change together, or the index runs past the end.
constexpr const char* kAttemptMessages[] = {
    "Setting up your local AI engine automatically…",
    "Finishing AI engine setup — this may take a minute…",
    "Almost ready — restarting your AI engine…",
};
constexpr char kLogAutoRepair[] = "[ZELVORANT] auto-repair attempt %d: %v";
constexpr char kErrAutoRepair[] = "local AI engine unavailable after automatic repair";

constexpr char kPullManifest[] = "Fetching model manifest…";
constexpr char kPullDownloading[] = "Downloading model weights…";
constexpr char kPullVerifying[] = "Verifying model integrity…";
constexpr char kPullFinalizing[] = "Finalizing…";
constexpr char kPullPreparing[] = "Preparing the model…";
}  // namespace

// Matches on lower-cased, trimmed text, and the first hit wins. "Verifying digest" contains
// "verif" and gives the integrity text, while "success" must be the whole status. Anything else,
// an empty status included, gives the general preparing text.
std::string humanizeOllamaPullStatus(std::string_view status) {
  std::string s = core::TrimSpaceCopy(core::ToLowerUnicode(status));
  if (core::Contains(s, "manifest")) return kPullManifest;
  if (core::Contains(s, "downloading")) return kPullDownloading;
  if (core::Contains(s, "verif")) return kPullVerifying;
  if (s == "success") return kPullFinalizing;
  return kPullPreparing;
}

// A percent of -1 stands for progress that is not known, and 100 goes with the ready and mock
// phases. The payload takes percent before message, unlike the parameters here, so keep the order
// of the initialiser.
void App::emitOllamaPrepare(const std::string& phase, const std::string& message, const std::string& model,
                            double percent, bool show_repair, int64_t completed, int64_t total) {
  PreparePayload p{phase, percent, message, model, show_repair, completed, total};
  emit(kEventOllamaPrepare, p.ToJSON());
}

core::ContextPtr App::localInferenceScope() {
  std::lock_guard lock(prepMu_);
  // A live scope is shared by overlapping runs. One that has ended is replaced, since work started
  // under it would stop at once.
  if (!prepScope_ || prepScope_->Err()) prepScope_ = core::Context::WithCancel(parentCtx());
  return prepScope_;
}

// Takes the scope out under the lock and cancels it after release, so prepMu_ is not held while
// the cancellation spreads. The next run then gets a fresh scope. With no scope stored this does
// nothing.
void App::CancelLocalInference() {
  core::ContextPtr scope;
  {
    std::lock_guard lock(prepMu_);
    scope = std::move(prepScope_);
    prepScope_.reset();
  }
  if (scope) scope->Cancel();
}

// Tries up to three repairs and succeeds as soon as a probe answers. Repair errors are logged
// rather than returned; after the third failed probe the caller gets one general error.
core::Result<void> App::autoRepairLocalEngine(const core::ContextPtr& scope, const std::string& host,
                                              const std::string& model) {
  auto progress = [this, &model](const std::string& text) { emitOllamaPrepare(kPhaseRepairing, text, model, -1); };
  for (int attempt = 1; attempt <= 3; ++attempt) {
    emitOllamaPrepare(kPhaseRepairing, kAttemptMessages[attempt - 1], model, -1);
    auto repaired =
        localengine::RepairAndWait(core::Context::WithTimeout(scope, opts_.AutoRepairTimeout), host, progress);
    if (!repaired.ok()) core::Logf(kLogAutoRepair, attempt, repaired.error());
    if (scope->Err()) return scope->Err();
    // The probe decides: a repair that reported failure may still have brought the server up.
    if (ollama::ProbeAPI(core::Context::WithTimeout(scope, opts_.PrepareProbeTimeout), host).ok()) return core::Ok();
    // Checked again because a cancellation during the probe looks like a failed probe and would
    // otherwise start another attempt.
    if (scope->Err()) return scope->Err();
  }
  return core::Error::New(kErrAutoRepair);
}

// Returns success only in mock mode or once the model is seen as installed. Each failure after the
// shell check emits an error event before returning, so the interface is not left in a working
// phase.
core::Result<void> App::PrepareLocalInferenceForLaunch() {
  if (!shell()) return core::Error::New(kErrNotReady);
  if (cfg().InferenceMock) {
    emitOllamaPrepare(kPhaseMock, kMsgMock, "", 100);
    return core::Ok();
  }
  // Named references rather than a structured binding: lambdas below capture them.
  const std::string& host = cfg().OllamaHost;
  const std::string& model = cfg().OllamaModel;
  const core::ContextPtr scope = localInferenceScope();
  auto within = [&scope](core::Duration d) { return core::Context::WithTimeout(scope, d); };
  // A cancelled run says so and leaves the repair button and "Try again" to the user.
  auto cancelled = [&]() -> core::Error {
    emitOllamaPrepare(kPhaseError, kMsgCancelled, model, -1, true);
    return scope->Err();
  };
  emitOllamaPrepare(kPhaseChecking, kMsgChecking, model, -1);
  if (!ollama::ProbeAPI(within(opts_.PrepareProbeTimeout), host).ok()) {
    // After each call that can be interrupted, the scope is checked before the result. A cancelled
    // call also fails, and without this order a user's stop would be shown as an engine fault or
    // lead into a repair.
    if (scope->Err()) return cancelled();
    // No Ollama program at all is nothing a repair can mend: say how to get it, offer no repair.
    if (auto ollama_bin = localengine::ResolveBundledOllama(); !ollama_bin.ok()) {
      emitOllamaPrepare(kPhaseError, ollama_bin.error().message(), model, -1, false);
      return ollama_bin.error();
    }
    emitOllamaPrepare(kPhaseRepairing, kMsgStillStarting, model, -1);
    auto repaired = autoRepairLocalEngine(scope, host, model);
    if (scope->Err()) return cancelled();
    if (!repaired.ok()) {
      emitOllamaPrepare(kPhaseError, std::string(kMsgAutoRepairFailed) + kMsgPlatformAdvice, model, -1, true);
      return repaired.error();
    }
  }
  // Reached with a server that answered a probe, either at first or after a repair.
  auto installed = ollama::IsModelInstalled(within(opts_.ModelCheckTimeout), host, model);
  if (scope->Err()) return cancelled();
  if (!installed.ok()) {
    emitOllamaPrepare(kPhaseError, kMsgModelsUnreadable, model, -1, true);
    return installed.error();
  }
  if (*installed) {
    emitOllamaPrepare(kPhaseReady, kMsgReady, model, 100);
    return core::Ok();
  }
  emitOllamaPrepare(kPhasePulling, kMsgPullStart, model, -1);
  {
    // The download's limit ends with this block, whichever way it is left.
    auto pull_ctx = within(cfg().OllamaPullTimeout);
    auto pulled = ollama::PullModel(pull_ctx, host, model,
                                    [this, &model](const std::string& status, int64_t completed, int64_t total) {
                                      double percent = -1;
                                      // Without a total no share can be computed, so percent stays
                                      // -1. With one, 300 of 1200 bytes gives 25, and a count
                                      // above the total is held at 100.
                                      if (total > 0) {
                                        percent = static_cast<double>(completed) * 100.0 / static_cast<double>(total);
                                        if (percent > 100) percent = 100;
                                      }
                                      emitOllamaPrepare(kPhasePulling, humanizeOllamaPullStatus(status), model,
                                                        percent, false, completed, total);
                                    });
    pull_ctx->Cancel();
    if (scope->Err()) return cancelled();
    // Running out of download time ends pull_ctx but not scope, so it is reported here as a failed
    // download, not as a cancellation.
    if (!pulled.ok()) {
      emitOllamaPrepare(kPhaseError, kMsgPullFailed, model, -1, true);
      return pulled.error();
    }
  }
  // The end of the download is not taken as proof: the installed models are read again, and ready
  // is emitted only if the model is among them.
  auto again = ollama::IsModelInstalled(within(opts_.ModelCheckTimeout), host, model);
  if (scope->Err()) return cancelled();
  if (!again.ok()) {
    emitOllamaPrepare(kPhaseError, kMsgVerifyFailed, model, -1, true);
    return again.error();
  }
  if (!*again) {
    emitOllamaPrepare(kPhaseError, kMsgStillPreparing, model, -1, true);
    return core::Errorf(kErrStillMissing, model);
  }
  emitOllamaPrepare(kPhaseReady, kMsgReady, model, 100);
  return core::Ok();
}

// Runs one repair, without the retries and probe of autoRepairLocalEngine, and shows the repair's
// own error text. Success ends in the checking phase, not ready, because the model has not been
// looked at; PrepareLocalInferenceForLaunch does that.
core::Result<void> App::RepairLocalAIEngine() {
  if (!shell()) return core::Error::New(kErrNotReady);
  // Named references rather than a structured binding: lambdas below capture them.
  const std::string& host = cfg().OllamaHost;
  const std::string& model = cfg().OllamaModel;
  const core::ContextPtr scope = localInferenceScope();
  emitOllamaPrepare(kPhaseRepairing, kMsgRepairing, model, -1);
  auto repaired = localengine::RepairAndWait(core::Context::WithTimeout(scope, opts_.ButtonRepairTimeout), host,
                                             [this, &model](const std::string& text) {
                                               emitOllamaPrepare(kPhaseRepairing, text, model, -1);
                                             });
  if (scope->Err()) {
    emitOllamaPrepare(kPhaseError, kMsgCancelled, model, -1, true);
    return scope->Err();
  }
  if (!repaired.ok()) {
    emitOllamaPrepare(kPhaseError, repaired.error().message(), model, -1, true);
    return repaired.error();
  }
  emitOllamaPrepare(kPhaseChecking, kMsgChecking, model, -1);
  return core::Ok();
}

core::Result<void> App::CheckOllamaMiningPrerequisites() {
  // Mock mode needs neither server nor model, so it passes without contacting either.
  if (cfg().InferenceMock) return core::Ok();
  return ollama::CheckServerAndModel(limited(opts_.PrerequisiteTimeout), cfg().OllamaHost, cfg().OllamaModel);
}

// A missing model is a normal result with false in it; an error means the question could not be
// answered. Mock mode is not considered here.
core::Result<LocalModelDTO> App::CheckLocalModel() {
  const std::string& model = cfg().OllamaModel;
  auto installed = ollama::IsModelInstalled(limited(opts_.PrerequisiteTimeout), cfg().OllamaHost, model);
  if (!installed.ok()) return installed.error();
  return LocalModelDTO{model, *installed};
}

EngineLogDTO App::GetEngineLog() {
  EngineLogDTO out;
  auto tail = localengine::EngineLogTail(cfg().EngineData, kEngineLogLines, kEngineLogBytes);
  // An unreadable log gives an empty result instead of an error, so the caller sees no path and no
  // lines.
  if (!tail.ok()) return out;
  out.Path = tail->path;
  out.Lines = std::move(tail->lines);
  return out;
}

}  // namespace zelvorant::app
