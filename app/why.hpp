#pragma once
// Why the node computes nothing now: one pure function from the worker's status and what the
// application knows (sign-in) to a code, one sentence for a person and the action that fixes it.

#include <optional>

#include "pkg/mining/mining.hpp"

namespace zelvorant::app {

// Codes of Why, and the actions the interface offers for them.
inline constexpr char kWhySignedOut[] = "signed_out";
inline constexpr char kWhyStopped[] = "stopped";
inline constexpr char kWhyConnecting[] = "connecting";
inline constexpr char kWhyEngineDown[] = "engine_down";
inline constexpr char kWhyModelMissing[] = "model_missing";
inline constexpr char kWhyMasterUnreachable[] = "master_unreachable";
inline constexpr char kWhySlowMaster[] = "slow_master";
inline constexpr char kWhyBackingOff[] = "backing_off";
inline constexpr char kWhyPausedBattery[] = "paused_battery";
inline constexpr char kWhyPausedSchedule[] = "paused_schedule";
inline constexpr char kWhyPausedInUse[] = "paused_in_use";
inline constexpr char kWhyPausedHot[] = "paused_hot";
inline constexpr char kWhyPaused[] = "paused";  // a pause reason this table does not know yet
inline constexpr char kWhyResultsPending[] = "results_pending";
inline constexpr char kWhyWaitingForWork[] = "waiting_for_work";

inline constexpr char kFixRepairEngine[] = "repair_engine";
inline constexpr char kFixDownloadModel[] = "download_model";
inline constexpr char kFixSignIn[] = "sign_in";
inline constexpr char kFixTryNow[] = "try_now";
inline constexpr char kFixOpenSettings[] = "open_settings";

// nullopt while a task is being computed or submitted.
std::optional<mining::Why> ExplainIdle(const mining::Status& s, bool signed_in);

}  // namespace zelvorant::app
