#pragma once
// The project's own peers for the benchmarks: zelvorant-devmaster and ollama-stub started as child
// processes on loopback with free ports. Their output goes to a log file (not a pipe), so a long
// run can never block them on a full pipe that nobody drains.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/core/core.hpp"

extern char** environ;

namespace zelvorant::bench {

// Folder of the built programs: $ZV_BIN_DIR when set, else the build's bin/ folder.
inline std::string binDir() {
  std::string dir = core::Getenv("ZV_BIN_DIR");
  return dir.empty() ? std::string(ZV_BIN_DIR) : dir;
}

[[noreturn]] inline void die(const std::string& msg) {
  std::fprintf(stderr, "bench: %s\n", msg.c_str());
  std::exit(1);
}

// A fresh folder under $TMPDIR (or /tmp), removed when the owner goes away.
class tempDir {
 public:
  tempDir() {
    std::string base = core::Getenv("TMPDIR");
    std::string tmpl = (base.empty() ? std::string("/tmp") : base) + "/zv-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    path_ = tmpl;
  }
  ~tempDir() {
    core::ProcessOptions rm;
    rm.argv = {"rm", "-rf", path_};
    rm.stdout_mode = core::Output::kDiscard;
    if (auto c = core::Child::Start(rm); c.ok()) (*c)->Wait();
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The caller's environment with the given KEY=value entries replacing or added.
inline std::vector<std::string> envWith(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || kv.rfind(k + "=", 0) == 0;
    if (!replaced) env.push_back(std::move(kv));
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

// A child process whose standard output and error are appended to logPath. Stopped with SIGTERM
// (then waited for) when the owner goes away.
class peer {
 public:
  peer(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env, std::string logPath,
       std::string workDir = "")
      : log_(std::move(logPath)) {
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot open " + log_);
    core::ProcessOptions launch;
    launch.argv = std::move(argv);
    launch.env = envWith(env);
    launch.dir = std::move(workDir);
    launch.stdout_mode = core::Output::kFd;
    launch.stdout_fd = fd;
    launch.stderr_mode = core::Output::kFd;
    launch.stderr_fd = fd;
    auto c = core::Child::Start(launch);
    ::close(fd);
    if (!c.ok()) die("cannot start " + launch.argv[0] + ": " + c.error().message());
    child_ = std::move(c).value();
  }
  ~peer() { Stop(); }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  // The text after marker on the first log line holding it, up to the next blank; waits up to 30 s.
  std::string WaitFor(const std::string& marker) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto text = core::ReadFile(log_);
      if (text.ok()) {
        auto at = text->find(marker);
        if (at != std::string::npos) {
          auto from = at + marker.size();
          auto end = text->find_first_of(" \r\n", from);
          if (end != std::string::npos) return text->substr(from, end - from);
        }
      }
      if (child_->TryWait()) die("peer ended before it was ready; see " + log_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    die("peer not ready within 30 s; see " + log_);
  }
  pid_t pid() const { return child_->pid(); }
  // Whether the child has ended on its own (a failure status ends the benchmark).
  bool Exited() {
    auto r = child_->TryWait();
    if (r && r->exit_code != 0) die("peer exited with " + std::to_string(r->exit_code) + "; see " + log_);
    return r.has_value();
  }
  void Stop() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    child_->Wait();
    child_.reset();
  }

 private:
  std::string log_;
  std::unique_ptr<core::Child> child_;
};

// zelvorant-devmaster on free loopback ports; extra flags such as {"--tasks", "0"}.
struct devMaster {
  explicit devMaster(const tempDir& dir, std::vector<std::string> flags)
      : proc(makeArgv(std::move(flags)), {}, dir.path() + "/devmaster.log") {
    grpcAddr = proc.WaitFor("grpc=");
    httpAddr = proc.WaitFor("http=");
  }
  static std::vector<std::string> makeArgv(std::vector<std::string> flags) {
    std::vector<std::string> argv = {binDir() + "/zelvorant-devmaster", "--grpc", "127.0.0.1:0", "--http",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  }
  peer proc;
  std::string grpcAddr;
  std::string httpAddr;
};

// ollama-stub serve on a free loopback port with its models under dir; extra environment switches.
struct ollamaStub {
  ollamaStub(const tempDir& dir, std::vector<std::pair<std::string, std::string>> env)
      : proc({binDir() + "/ollama-stub", "serve"}, withDefaults(dir, std::move(env)), dir.path() + "/ollama-stub.log") {
    hostPort = proc.WaitFor("ollama-stub listening on ");
    baseURL = "http://" + hostPort;
  }
  static std::vector<std::pair<std::string, std::string>> withDefaults(
      const tempDir& dir, std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("OLLAMA_HOST", "127.0.0.1:0");
    env.emplace_back("OLLAMA_MODELS", dir.path() + "/models");
    return env;
  }
  peer proc;
  std::string hostPort;
  std::string baseURL;
};

}  // namespace zelvorant::bench
