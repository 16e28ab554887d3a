#pragma once
// Real peers for the tests: the built zelvorant-devmaster and ollama-stub as child processes on free
// loopback ports, each waited for by its ready line, and the devmaster's admin API.

#include <condition_variable>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/core/mutex.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::testsupport {

// Collects everything written to a pipe, on a thread of its own, so the writer never blocks.
class PipeText {
 public:
  PipeText();
  ~PipeText();
  PipeText(const PipeText&) = delete;
  PipeText& operator=(const PipeText&) = delete;

  int write_fd() const { return write_; }
  // After the child holds its copy: the reader sees end-of-file when the child ends.
  void CloseWriteEnd();
  void StartReading();
  std::string Text() const EXCLUDES(mu_);
  // Waits until the text holds needle (true), or the pipe ends or the limit passes (false).
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = kWait) const EXCLUDES(mu_);
  bool WaitForEOF(std::chrono::milliseconds limit = kWait) const EXCLUDES(mu_);

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread thread_;
  mutable core::Mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_ GUARDED_BY(mu_);
  bool eof_ GUARDED_BY(mu_) = false;
};

// The environment of this process without the variables whose names start with one of prefixes.
std::vector<std::string> EnvironWithout(const std::vector<std::string>& prefixes);

// The text after key up to the next blank or line end, in the first line that holds key.
std::string FieldAfter(const std::string& text, std::string_view key);

// zelvorant-devmaster on free loopback ports (or the given RPC address), with the given extra
// flags, waited for by its ready line. Stopped with SIGTERM.
class DevMaster {
 public:
  explicit DevMaster(std::vector<std::string> flags = {}, const std::string& grpcAddr = "127.0.0.1:0");
  // SIGTERM first; a server still waiting on idle keep-alive connections after a second is killed,
  // which the tests do not need to wait for.
  ~DevMaster();
  DevMaster(const DevMaster&) = delete;
  DevMaster& operator=(const DevMaster&) = delete;

  // A master that restarts on the same addresses with its state forgotten: the running one is
  // killed (SIGKILL, so nothing is said goodbye), then a new one starts with flags.
  void Restart(const std::vector<std::string>& flags = {});
  // Stops the server now (SIGTERM, or SIGKILL for an abrupt end) and waits for it.
  void Kill(int sig) { (void)Stop(sig); }
  // Like Kill; returns the exit status, 128 + the signal that ended it, or -1 when not running.
  int Stop(int sig);

  bool ok() const { return httpPort_ > 0 && !grpc_.empty(); }
  const std::string& GrpcAddr() const { return grpc_; }
  const std::string& HttpAddr() const { return http_; }
  std::string BaseURL() const { return "http://" + http_; }
  const std::string& PortalURL() const { return portal_; }
  // The ready line the program wrote on standard output.
  std::string ReadyLine() const;
  std::string Log() const { return err_->Text(); }

  // GET /admin/state as a DOM (null when the call failed).
  core::Json State() const;
  int64_t Counter(const std::string& name) const;
  // POST to an admin path with a JSON body; returns the answer's status and body.
  std::pair<int, std::string> Admin(const std::string& path, const core::Json& body) const;
  bool Faults(const core::Json& patch) const { return Admin("/faults", patch).first == 200; }
  bool AddTasks(const std::vector<std::string>& prompts) const {
    return Admin("/tasks", core::Json{{"prompts", prompts}}).first == 200;
  }
  bool CompleteRegistration(const std::string& email) const;

 private:
  void launch(const std::string& grpcAddr, const std::string& httpAddr, const std::vector<std::string>& flags);

  std::unique_ptr<PipeText> out_;
  std::unique_ptr<PipeText> err_;
  std::unique_ptr<core::Child> child_;
  std::string grpc_, http_, portal_;
  int httpPort_ = 0;
};

// `ollama-stub serve` on a free loopback port with its own models folder and the given extra
// environment ("KEY=value"). Stopped with SIGTERM.
class OllamaStub {
 public:
  // listen: "127.0.0.1:0" picks a free port; a fixed one lets a test bring a stopped stub back.
  explicit OllamaStub(const std::vector<std::string>& extraEnv = {}, const std::string& listen = "127.0.0.1:0");
  ~OllamaStub();
  OllamaStub(const OllamaStub&) = delete;
  OllamaStub& operator=(const OllamaStub&) = delete;

  bool ok() const { return !addr_.empty(); }
  std::string URL() const { return "http://" + addr_; }
  std::string Log() const { return err_.Text(); }

 private:
  TempDir models_;
  PipeText err_;
  std::unique_ptr<core::Child> child_;
  std::string addr_;
};

}  // namespace zelvorant::testsupport
