/*
 * Runs a control program and judges its result, writes definition files, and works out the program
 * and log paths that go into them. Nothing is kept between calls, and each failure goes back to
 * the caller, which can give it the common wording through controlError.
 */
#include "engine/internal/svc/manager_common.hpp"

#include <unistd.h>

#include <climits>

namespace zelvorant::svc::internal {

namespace {
constexpr char kMsgControl[] = "Failed to %s %v: %v";
constexpr unsigned kLogDirMode = 0700;
constexpr char kLogPathFormat[] = "%s/%s.%s.log";
constexpr char kInProgress[] = "Operation now in progress\n";
}  // namespace

core::Result<void> runTool(const std::vector<std::string>& argv, core::Duration limit, ToolRule rule) {
  auto ctx = core::Context::WithTimeout(core::Context::Background(), limit);
  core::ProcessOptions launch;
  launch.argv = argv;
  launch.stdout_mode = core::Output::kCapture;
  launch.stderr_mode = core::Output::kCapture;
  auto run = core::RunProcess(ctx, launch);
  ctx->Cancel();
  if (!run.ok()) return run.error();
  const std::string text = core::TrimSpaceCopy(run->err);
  // The suffix is looked for in the untrimmed text, so the final newline counts: the same words
  // without it are a failure.
  const bool bad_stderr = rule == ToolRule::kLaunchctl && !run->err.empty() && !core::HasSuffix(run->err, kInProgress);
  // A non-zero exit fails under either rule, even when the text ends with the in-progress line.
  // The text "x" with status 1 gives "x (exit status 1)".
  if (run->exit_error) {
    if (text.empty()) return run->exit_error;
    return core::Error::Wrap(text + " (" + run->exit_error.message() + ")", run->exit_error);
  }
  // Standard error that holds only white space trims to nothing, so the raw text is used to keep
  // the cause from being empty.
  if (bad_stderr) return core::Error::New(text.empty() ? run->err : text);
  return core::Ok();
}

core::Error controlError(const std::string& word, const std::string& display_name, const core::Error& cause) {
  return core::Errorf(kMsgControl, word, display_name, cause);
}

core::Result<InstallOutcome> writeDefinition(const std::string& path, const std::string& text, unsigned dir_mode,
                                             unsigned file_mode) {
  if (auto r = core::MkdirAll(core::DirName(path), dir_mode); !r.ok()) return r.error();
  InstallOutcome outcome = InstallOutcome::kCreated;
  if (core::IsFile(path)) {
    auto old = core::ReadFile(path);
    // Equal content returns before any write. An old file that cannot be read counts as different
    // and is replaced.
    if (old.ok() && *old == text) return InstallOutcome::kUnchanged;
    outcome = InstallOutcome::kReplaced;
  }
  if (auto r = core::WriteFileAtomic(path, text, file_mode); !r.ok()) return r.error();
  return outcome;
}

core::Result<std::string> enginePath(const ManagerOptions& opts) {
  std::string path = opts.exe_path;
  if (path.empty()) {
    auto exe = core::ExecutablePath();
    if (!exe.ok()) return exe.error();
    path = *exe;
  }
  // A service manager does not start the program from our current folder, so a relative path is
  // fixed here: "bin/x" seen from /opt becomes /opt/bin/x.
  if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return core::ErrnoError("getwd", "", errno);
    path = core::JoinPath(cwd, path);
  }
  return path;
}

core::Result<std::string> logPath(const ManagerOptions& opts, const std::string& name, const std::string& stream) {
  if (!opts.log_dir.empty()) return core::Sprintf(kLogPathFormat, opts.log_dir, name, stream);
  auto home = core::UserHomeDir();
  if (!home.ok()) return home.error();
  return core::Sprintf(kLogPathFormat, *home, name, stream);
}

core::Result<void> makeLogDir(const ManagerOptions& opts) {
  // Without a log folder the logs go straight into the home folder, so there is nothing to create.
  if (opts.log_dir.empty()) return core::Ok();
  return core::MkdirAll(opts.log_dir, kLogDirMode);
}

}  // namespace zelvorant::svc::internal
