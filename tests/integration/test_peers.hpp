#pragma once
// Real peers for the worker, App and node tests: the built zelvorant-devmaster and ollama-stub as
// child processes on free loopback ports, the devmaster's admin API, temporary folders, per-test
// environment variables and a capture of a logger's lines. Header-only; every test program that
// includes it links cpp-httplib (pkg-config) and gets ZV_BIN_DIR.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/core.hpp"

extern char** environ;

namespace zelvorant::testpeers {

using namespace std::chrono_literals;

// Generous bound for anything a test waits on; tests never assert how long a step took.
inline constexpr auto kWait = std::chrono::seconds(30);

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-peers-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return core::JoinPath(path_, name); }

 private:
  std::string path_;
};

// Sets and unsets environment variables for one test and restores the earlier values after it.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& key, const std::string& value) {
    remember(key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& key) {
    remember(key);
    ::unsetenv(key.c_str());
  }

 private:
  void remember(const std::string& key) {
    const char* v = ::getenv(key.c_str());
    saved_.emplace_back(key, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Polls cond every 20 ms until it holds or `limit` passes; returns whether it held.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWait) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A loopback port with nobody listening on it (taken from the kernel, then released).
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Collects everything written to a pipe, on a thread of its own, so the writer never blocks.
class PipeText {
 public:
  PipeText() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~PipeText() {
    CloseWriteEnd();
    if (thread_.joinable()) thread_.join();
    if (read_ >= 0) ::close(read_);
  }
  PipeText(const PipeText&) = delete;
  PipeText& operator=(const PipeText&) = delete;

  int write_fd() const { return write_; }
  // After the child holds its copy: the reader sees end-of-file when the child ends.
  void CloseWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  void StartReading() {
    thread_ = std::thread([this] {
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(read_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until the text holds `needle` (true) or the pipe ends or the limit passes (false).
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = kWait) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos || eof_; }) &&
           text_.find(needle) != std::string::npos;
  }
  bool WaitForEOF(std::chrono::milliseconds limit = kWait) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return eof_; });
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
  bool eof_ = false;
};

// The environment of this process without the variables whose names start with one of prefixes.
inline std::vector<std::string> EnvironWithout(const std::vector<std::string>& prefixes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    bool drop = false;
    for (const auto& p : prefixes) drop = drop || kv.substr(0, p.size()) == p;
    if (!drop) env.emplace_back(kv);
  }
  return env;
}

// The text after `key` up to the next blank or line end, in the first line that holds key.
inline std::string FieldAfter(const std::string& text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  auto end = text.find_first_of(" \n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// zelvorant-devmaster on free loopback ports, with the given extra flags. Stopped with SIGTERM.
class DevMaster {
 public:
  explicit DevMaster(std::vector<std::string> flags = {}) { launch("127.0.0.1:0", "127.0.0.1:0", flags); }

  // A master that restarts on the same addresses with its state forgotten: the running one is
  // killed (SIGKILL, so nothing is said goodbye), then a new one starts with flags.
  void Restart(const std::vector<std::string>& flags = {}) {
    std::string grpc = grpc_, http = http_;
    Kill(SIGKILL);
    launch(grpc, http, flags);
  }

 private:
  void launch(const std::string& grpcAddr, const std::string& httpAddr, const std::vector<std::string>& flags) {
    out_ = std::make_unique<PipeText>();
    err_ = std::make_unique<PipeText>();
    grpc_.clear();
    http_.clear();
    httpPort_ = 0;
    std::vector<std::string> argv = {std::string(ZV_BIN_DIR) + "/zelvorant-devmaster", "--grpc", grpcAddr,
                                     "--http", httpAddr};
    argv.insert(argv.end(), flags.begin(), flags.end());
    core::ProcessOptions launch;
    launch.argv = argv;
    launch.env = EnvironWithout({"ZELVORANT_DEVMASTER_"});
    launch.stdout_mode = core::Output::kFd;
    launch.stdout_fd = out_->write_fd();
    launch.stderr_mode = core::Output::kFd;
    launch.stderr_fd = err_->write_fd();
    auto child = core::Child::Start(launch);
    out_->CloseWriteEnd();
    err_->CloseWriteEnd();
    out_->StartReading();
    err_->StartReading();
    if (!child.ok()) {
      ADD_FAILURE() << "devmaster did not start: " << child.error().message();
      return;
    }
    child_ = std::move(child).value();
    if (!out_->WaitFor("\n")) {
      ADD_FAILURE() << "devmaster never became ready: " << err_->Text();
      return;
    }
    std::string ready = out_->Text();
    grpc_ = FieldAfter(ready, "grpc=");
    http_ = FieldAfter(ready, "http=");
    portal_ = FieldAfter(ready, "portal=");
    auto colon = http_.rfind(':');
    if (colon != std::string::npos) httpPort_ = std::stoi(http_.substr(colon + 1));
  }

 public:
  // SIGTERM first; a server still waiting on idle keep-alive connections after a second is killed,
  // which the tests do not need to wait for.
  ~DevMaster() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    if (!WaitUntil([&] { return child_->TryWait().has_value(); }, std::chrono::seconds(1))) Kill(SIGKILL);
    child_.reset();
  }
  DevMaster(const DevMaster&) = delete;
  DevMaster& operator=(const DevMaster&) = delete;

  // Stops the server now (SIGTERM, or SIGKILL for an abrupt end) and waits for it.
  void Kill(int sig) {
    if (!child_) return;
    child_->Signal(sig);
    child_->Wait();
    child_.reset();
  }

  bool ok() const { return httpPort_ > 0 && !grpc_.empty(); }
  const std::string& GrpcAddr() const { return grpc_; }
  std::string BaseURL() const { return "http://" + http_; }
  const std::string& PortalURL() const { return portal_; }
  std::string Log() const { return err_->Text(); }

  // GET /admin/state as a DOM (null when the call failed).
  core::Json State() const {
    httplib::Client c("127.0.0.1", httpPort_);
    auto res = c.Get("/admin/state");
    if (!res || res->status != 200) return nullptr;
    return core::Json::parse(res->body, nullptr, false);
  }
  int64_t Counter(const std::string& name) const {
    auto s = State();
    if (!s.is_object() || !s["counters"].contains(name)) return -1;
    return s["counters"][name].get<int64_t>();
  }
  // POST to an admin path with a JSON body; returns the answer's status and body.
  std::pair<int, std::string> Admin(const std::string& path, const core::Json& body) const {
    httplib::Client c("127.0.0.1", httpPort_);
    auto res = c.Post("/admin" + path, body.dump(), "application/json");
    if (!res) return {0, ""};
    return {res->status, res->body};
  }
  bool Faults(const core::Json& patch) const { return Admin("/faults", patch).first == 200; }
  bool AddTasks(const std::vector<std::string>& prompts) const {
    return Admin("/tasks", core::Json{{"prompts", prompts}}).first == 200;
  }
  bool CompleteRegistration(const std::string& email) const {
    return Admin("/complete-registration", core::Json{{"email", email},
                                                      {"first_name", "Ada"},
                                                      {"last_name", "Lovelace"},
                                                      {"phone", "+44 20 0000"},
                                                      {"region", "EU"}})
               .first == 200;
  }

 private:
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
  explicit OllamaStub(const std::vector<std::string>& extraEnv = {}, const std::string& listen = "127.0.0.1:0") {
    std::vector<std::string> env = EnvironWithout({"OLLAMA_"});
    env.push_back("OLLAMA_HOST=" + listen);
    env.push_back("OLLAMA_MODELS=" + models_.path());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    core::ProcessOptions launch;
    launch.argv = {std::string(ZV_BIN_DIR) + "/ollama-stub", "serve"};
    launch.env = env;
    launch.stdout_mode = core::Output::kDiscard;
    launch.stderr_mode = core::Output::kFd;
    launch.stderr_fd = err_.write_fd();
    auto child = core::Child::Start(launch);
    err_.CloseWriteEnd();
    err_.StartReading();
    if (!child.ok()) {
      ADD_FAILURE() << "ollama-stub did not start: " << child.error().message();
      return;
    }
    child_ = std::move(child).value();
    if (!err_.WaitFor("listening on ") || !err_.WaitFor("\n")) {
      ADD_FAILURE() << "ollama-stub never became ready: " << err_.Text();
      return;
    }
    addr_ = FieldAfter(err_.Text(), "listening on ");
  }
  ~OllamaStub() {
    if (child_) {
      child_->Signal(SIGTERM);
      child_->Wait();
    }
  }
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

// Captures the lines a logger writes, for the life of the capture.
class LogCapture {
 public:
  explicit LogCapture(core::Logger& logger) : logger_(logger) {
    previous_ = logger_.SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { logger_.SetSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Has(std::string_view needle) const { return Text().find(needle) != std::string::npos; }
  size_t Count(std::string_view needle) const {
    std::string t = Text();
    size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = kWait) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  core::Logger& logger_;
  core::Logger::Sink previous_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

}  // namespace zelvorant::testpeers
