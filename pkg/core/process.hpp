#pragma once
// Child processes: arguments as a vector (never a shell), output captured, discarded, inherited or
// sent to a file descriptor, and bound to a Context that kills the child (SIGKILL) when it ends.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.hpp"
#include "pkg/core/error.hpp"

namespace zelvorant::core {

enum class Output { kDiscard, kCapture, kInherit, kFd };

struct ProcessOptions {
  // argv[0] is the program: searched on PATH when it holds no "/".
  std::vector<std::string> argv;
  // Whole environment ("KEY=value"); nullopt inherits the caller's.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty keeps the caller's
  Output stdout_mode = Output::kCapture;
  Output stderr_mode = Output::kDiscard;
  int stdout_fd = -1;            // for Output::kFd
  int stderr_fd = -1;            // for Output::kFd
  bool combine_output = false;   // stderr goes where stdout goes (one captured text)
  bool new_process_group = false;
  // Linux: the child gets SIGKILL when the thread that started it ends (so also when the process
  // dies, even by SIGKILL). Start such a child from a thread that lives as long as the child
  // should. No effect elsewhere.
  bool die_with_parent = false;
};

struct ProcessResult {
  std::string out;  // captured standard output (and standard error when combined)
  std::string err;  // captured standard error
  int exit_code = -1;
  int term_signal = 0;
  // Empty on exit status 0; otherwise "exit status N" or "signal: killed" (and so on).
  Error exit_error;
};

// Runs the program to its end. Fails only when it cannot be started (the error then reads like
// `exec: "name": executable file not found in $PATH` or `fork/exec PATH: reason`). When ctx ends
// first the child is killed and exit_error tells the signal.
Result<ProcessResult> RunProcess(const ContextPtr& ctx, const ProcessOptions& launch);

// A started child that the caller waits for itself. Capture modes are not available here.
class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const ProcessOptions& launch);
  ~Child();
  pid_t pid() const { return pid_; }
  // Sends a signal; does nothing once the child has been waited for.
  void Signal(int sig);
  // Blocks until the child ends; later calls return the same result.
  ProcessResult Wait();
  // Non-blocking: the result when the child has ended.
  std::optional<ProcessResult> TryWait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<ProcessResult> result_;
};

}  // namespace zelvorant::core
