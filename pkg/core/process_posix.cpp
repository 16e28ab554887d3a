/*
 * Runs child processes with fork and execve and turns their wait status into a ProcessResult.
 * RunProcess and Child::Start both map the output modes to descriptors and call spawn, which
 * returns once the program has been executed or the attempt has failed. RunProcess then polls the
 * capture pipes together with a wake pipe that the context writes to, and reaps the child itself;
 * a Child leaves the waiting to its owner. One process-wide mutex orders forks against descriptor
 * creation where close-on-exec cannot be set at creation.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/core/files.hpp"
#include "pkg/core/format.hpp"
#include "pkg/core/process.hpp"
#include "pkg/core/sys.hpp"

extern char** environ;

namespace zelvorant::core {

namespace {

// Held across fork() and, where descriptors cannot be created close-on-exec at once, across
// their creation and the fcntl that follows, so no child inherits a half-made descriptor.
std::mutex& spawnMutex() {
  static std::mutex mu;
  return mu;
}

#ifndef __APPLE__
// The flag is set in the same system call that creates the descriptors, so no fork can come in
// between and no lock is needed.
int pipeCloexec(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }
int socketCloexec(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }
#else
bool markCloexec(int fd) { return ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC) == 0; }

// Takes spawnMutex, which is not recursive, so it must not be called with that mutex held; spawn
// opens its status pipe before locking.
int pipeCloexec(int fds[2]) {
  std::lock_guard lock(spawnMutex());
  if (::pipe(fds) != 0) return -1;
  if (!markCloexec(fds[0]) || !markCloexec(fds[1])) {
    // close may change errno, and callers read it to build their error.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = e;
    return -1;
  }
  return 0;
}

int socketCloexec(int domain, int type, int protocol) {
  std::lock_guard lock(spawnMutex());
  int fd = ::socket(domain, type, protocol);
  if (fd >= 0 && !markCloexec(fd)) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}
#endif

// -1 marks an end that is closed or was never opened. There is no destructor: every return path
// has to call closeBoth, which may be repeated.
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (pipeCloexec(fds) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void closeBoth() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

// Fills res and returns the matching error. Exit status 3 gives exit_code 3 and "exit status 3";
// death by SIGKILL leaves exit_code at -1, sets term_signal to 9 and gives "signal: killed".
Error exitError(int status, ProcessResult* res) {
  if (WIFEXITED(status)) {
    res->exit_code = WEXITSTATUS(status);
    if (res->exit_code == 0) return Error();
    return Error::New("exit status " + std::to_string(res->exit_code));
  }
  if (WIFSIGNALED(status)) {
    res->term_signal = WTERMSIG(status);
    const char* name = res->term_signal == SIGKILL ? "killed" : strsignal(res->term_signal);
    std::string text = name ? name : "unknown";
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error::New("signal: " + text);
  }
  return Error::New("exit status unknown");
}

// Starts the child with the given descriptors for 0, 1, 2 (-1: /dev/null).
Result<pid_t> spawn(const ProcessOptions& launch, int in_fd, int out_fd, int err_fd) {
  if (launch.argv.empty()) return Error::New("exec: no command");
  auto path = LookPath(launch.argv[0]);
  if (!path.ok()) {
    // A program named with a slash is reported as not existing, whatever reason LookPath gave; a
    // bare name passes on LookPath's own error.
    if (launch.argv[0].find('/') != std::string::npos) {
      return Error::New("fork/exec " + launch.argv[0] + ": " +
                        ErrnoError("", "", ENOENT).message().substr(2), ErrorKind::kNotExist);
    }
    return path.error();
  }
  // Both pointer arrays borrow the strings in launch and are built before the fork, because
  // allocating memory in the child is not async-signal-safe.
  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // An env that is present but empty gives the child an empty environment; only nullopt passes on
  // environ.
  if (launch.env) {
    for (const auto& e : *launch.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  Pipe status;
  if (!status.open()) {
    if (devnull >= 0) ::close(devnull);
    return ErrnoError("pipe", "", errno);
  }
  const std::string& prog = *path;
  std::unique_lock spawn_lock(spawnMutex());
  // Read before the fork so that the child can compare it with getppid and notice that its parent
  // has already died.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    status.closeBoth();
    if (devnull >= 0) ::close(devnull);
    return ErrnoError("fork/exec", prog, e);
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals survive execve, so without this reset the program would
    // start with whatever the calling thread had blocked or ignored.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < 32; ++s) {
      if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
    }
    if (launch.new_process_group) setpgid(0, 0);
#ifdef __linux__
    // A parent that died before the request took effect would never send the signal.
    if (launch.die_with_parent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(127);
#else
    (void)parent;
#endif
    int fds[3] = {in_fd < 0 ? devnull : in_fd, out_fd < 0 ? devnull : out_fd, err_fd < 0 ? devnull : err_fd};
    for (int i = 0; i < 3; ++i) {
      // dup2 clears close-on-exec on the copy, but does nothing when both numbers are equal. With
      // an inherited stdout fds[1] is already 1, so the flag has to be cleared by hand.
      if (fds[i] == i) {
        int fl = fcntl(i, F_GETFD);
        fcntl(i, F_SETFD, fl & ~FD_CLOEXEC);
      } else {
        dup2(fds[i], i);
      }
    }
    if (!launch.dir.empty() && chdir(launch.dir.c_str()) != 0) {
      int e = errno;
      (void)!write(status.w, &e, sizeof e);
      // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
      // run and flush a second time.
      _exit(127);
    }
    if (launch.env) {
      execve(prog.c_str(), argv.data(), envp.data());
    } else {
      execve(prog.c_str(), argv.data(), environ);
    }
    // Reached only when execve failed, as it does not return on success. The errno goes to the
    // parent through the status pipe.
    int e = errno;
    (void)!write(status.w, &e, sizeof e);
    _exit(127);
  }
  spawn_lock.unlock();
  ::close(status.w);
  // With the parent's write end closed, a successful execve closes the last one through
  // close-on-exec and read returns 0. Any bytes that arrive are the errno of a failed chdir or
  // execve.
  status.w = -1;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status.r, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  status.closeBoth();
  if (devnull >= 0) ::close(devnull);
  if (n > 0) {
    int st;
    // The child that failed to start has to be reaped here, since the caller never learns its pid.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return ErrnoError("fork/exec", prog, child_errno);
  }
  return pid;
}

}  // namespace

int OpenPipeCloexec(int fds[2]) { return pipeCloexec(fds); }
int OpenSocketCloexec(int domain, int type, int protocol) { return socketCloexec(domain, type, protocol); }

namespace {

// Reads what a pipe holds right now, without waiting for more.
void drainBuffered(int fd, std::string& into) {
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Gives the descriptor for one output stream; -1 makes spawn use /dev/null.
int fdFor(Output mode, int given, int inherit_fd, int capture_fd) {
  switch (mode) {
    case Output::kDiscard: return -1;
    case Output::kInherit: return inherit_fd;
    case Output::kFd: return given;
    case Output::kCapture: return capture_fd;
  }
  return -1;
}

}  // namespace

Result<ProcessResult> RunProcess(const ContextPtr& ctx, const ProcessOptions& launch) {
  // A null ctx is allowed and means the run cannot be cancelled; one that has already ended
  // returns its error without starting anything.
  if (ctx && ctx->Done()) return ctx->Err();
  Pipe out, err, wake;
  bool cap_out = launch.stdout_mode == Output::kCapture;
  bool cap_err = !launch.combine_output && launch.stderr_mode == Output::kCapture;
  if ((cap_out && !out.open()) || (cap_err && !err.open()) || !wake.open()) {
    int e = errno;
    out.closeBoth();
    err.closeBoth();
    wake.closeBoth();
    return ErrnoError("pipe", "", e);
  }
  int out_fd = fdFor(launch.stdout_mode, launch.stdout_fd, STDOUT_FILENO, out.w);
  // Combined output reuses stdout's descriptor whatever its mode, so no second pipe is opened and
  // res.err stays empty.
  int err_fd = launch.combine_output ? out_fd : fdFor(launch.stderr_mode, launch.stderr_fd, STDERR_FILENO, err.w);
  auto pid = spawn(launch, -1, out_fd, err_fd);
  // The parent has to drop its write ends, or the reads below would never see end of file.
  // Descriptors given through kFd are left open for their owner.
  if (out.w >= 0) ::close(out.w);
  if (err.w >= 0) ::close(err.w);
  out.w = err.w = -1;
  if (!pid.ok()) {
    out.closeBoth();
    err.closeBoth();
    wake.closeBoth();
    return pid.error();
  }
  int wake_w = wake.w;
  uint64_t hook = 0;
  if (ctx) {
    // Turns the end of ctx into a byte on the wake pipe, so that poll can wait for it along with
    // the output.
    hook = ctx->AddDoneHook([wake_w] {
      char c = 1;
      (void)!::write(wake_w, &c, 1);
    });
  }
  ProcessResult res;
  bool killed = false;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    pollfd fds[3];
    int nfds = 0;
    // Positions in fds shift as pipes close: once stdout has ended, stderr moves from index 2 to
    // 1. -1 means not polled this round.
    int iout = -1, ierr = -1;
    fds[nfds++] = {wake.r, POLLIN, 0};
    if (out.r >= 0) {
      iout = nfds;
      fds[nfds++] = {out.r, POLLIN, 0};
    }
    if (err.r >= 0) {
      ierr = nfds;
      fds[nfds++] = {err.r, POLLIN, 0};
    }
    // With both pipes closed only the exit is left to wait for: look for it every few ms.
    int timeout = (out.r < 0 && err.r < 0) ? 10 : -1;
    int rc = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (rc < 0 && errno != EINTR) break;
    // The child has not been reaped yet, so its pid cannot have been given to another process.
    if (rc > 0 && (fds[0].revents & POLLIN) && !killed) {
      ::kill(*pid, SIGKILL);
      killed = true;
    }
    // One read per round for each ready pipe, so neither stream fills up while the other is being
    // read. End of file or a lasting error closes the descriptor and sets it to -1, which drops it
    // from the next poll.
    auto drain = [](int& fd, std::string& into) {
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
      }
    };
    if (iout >= 0 && (fds[iout].revents & (POLLIN | POLLHUP | POLLERR))) drain(out.r, res.out);
    if (ierr >= 0 && (fds[ierr].revents & (POLLIN | POLLHUP | POLLERR))) drain(err.r, res.err);
    if (killed) {
      // A grandchild that inherited the pipes can hold them open for as long as it lives: once the
      // child itself is gone, keep what is already buffered and stop reading.
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      drainBuffered(out.r, res.out);
      drainBuffered(err.r, res.err);
      break;
    }
    if (out.r < 0 && err.r < 0) {
      // Closed outputs do not mean the child has ended; waitpid returns 0 here while it still
      // runs.
      pid_t w = ::waitpid(*pid, &status, WNOHANG);
      if (w == *pid) reaped = true;
    }
  }
  // Removed before the wake pipe is closed, so that a later end of ctx does not write to a
  // descriptor number already reused.
  if (ctx) ctx->RemoveDoneHook(hook);
  out.closeBoth();
  err.closeBoth();
  wake.closeBoth();
  // Only a failed poll gets here; the child is then left to finish by itself.
  if (!reaped) {
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  res.exit_error = exitError(status, &res);
  return res;
}

Result<std::unique_ptr<Child>> Child::Start(const ProcessOptions& launch) {
  // Nothing would read a capture pipe here, so kCapture is treated as kDiscard.
  int out_fd = fdFor(launch.stdout_mode == Output::kCapture ? Output::kDiscard : launch.stdout_mode, launch.stdout_fd,
                     STDOUT_FILENO, -1);
  int err_fd = launch.combine_output
                   ? out_fd
                   : fdFor(launch.stderr_mode == Output::kCapture ? Output::kDiscard : launch.stderr_mode,
                           launch.stderr_fd, STDERR_FILENO, -1);
  auto pid = spawn(launch, -1, out_fd, err_fd);
  if (!pid.ok()) return pid.error();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Child>(new Child(*pid));
}

// Neither kills nor waits: a child whose owner never collected it stays a zombie once it ends, for
// as long as this process lives.
Child::~Child() = default;

void Child::Signal(int sig) {
  // After the child is reaped its pid may belong to an unrelated process, so nothing is sent once
  // a result is stored.
  if (!result_) ::kill(pid_, sig);
}

// The result is kept because the status can be collected only once; a second waitpid for the same
// child would fail.
ProcessResult Child::Wait() {
  if (result_) return *result_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult res;
  res.exit_error = exitError(status, &res);
  result_ = res;
  return res;
}

std::optional<ProcessResult> Child::TryWait() {
  if (result_) return result_;
  int status = 0;
  pid_t w = ::waitpid(pid_, &status, WNOHANG);
  // waitpid gives 0 while the child runs and -1 on failure; both come back as nullopt and store
  // nothing.
  if (w != pid_) return std::nullopt;
  ProcessResult res;
  res.exit_error = exitError(status, &res);
  result_ = res;
  return res;
}

}  // namespace zelvorant::core
