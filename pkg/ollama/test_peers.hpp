#pragma once
// Loopback peers for the ollama tests: a cpp-httplib server on a free port, the built
// ollama-stub program as a child process, and a capture of the standard logger.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/core.hpp"

extern char** environ;

namespace zelvorant::ollama::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-ollama-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A cpp-httplib server on 127.0.0.1 and a free port; register handlers on `http` before Start.
class LoopbackServer {
 public:
  httplib::Server http;

  void Start() {
    // One request per connection: an idle kept-alive connection would hold up stop() for the
    // server's keep-alive time.
    http.set_keep_alive_max_count(1);
    port_ = http.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { http.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and leave the loop running for ever.
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    http.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::thread thread_;
};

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

// Holds a handler until the test lets it go (or a guard time passes, so a failed test cannot
// leave the server's stop waiting for ever).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// `ollama-stub serve` on a free loopback port, with its own models folder and the given extra
// environment ("KEY=value"). Stopped with SIGTERM when destroyed.
class StubProcess {
 public:
  explicit StubProcess(const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (kv.substr(0, 7) == "OLLAMA_") continue;  // the switches come from the test alone
      env.emplace_back(kv);
    }
    env.push_back("OLLAMA_HOST=127.0.0.1:0");
    env.push_back("OLLAMA_MODELS=" + models_.path());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    core::ProcessOptions launch;
    launch.argv = {std::string(ZV_BIN_DIR) + "/ollama-stub", "serve"};
    launch.env = env;
    launch.stdout_mode = core::Output::kDiscard;
    launch.stderr_mode = core::Output::kFd;
    launch.stderr_fd = fds[1];
    auto child = core::Child::Start(launch);
    ::close(fds[1]);
    if (!child.ok()) {
      ::close(fds[0]);
      return;
    }
    child_ = std::move(child).value();
    // Standard error is read to its end, so the stub never blocks on a full pipe.
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return eof_ || readyPort() > 0; });
    port_ = readyPort();
  }

  ~StubProcess() {
    if (child_) {
      child_->Signal(SIGTERM);
      child_->Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  bool ok() const { return port_ > 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string stderrText() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // From "ollama-stub listening on HOST:PORT"; 0 before that line is complete.
  int readyPort() const {
    static constexpr std::string_view kReady = "ollama-stub listening on ";
    size_t at = err_.find(kReady);
    if (at == std::string::npos) return 0;
    size_t end = err_.find('\n', at);
    if (end == std::string::npos) return 0;
    std::string addr = err_.substr(at + kReady.size(), end - at - kReady.size());
    return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  }

  TempDir models_;
  std::unique_ptr<core::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;  // guarded by mu_
  bool eof_ = false;  // guarded by mu_
  int port_ = 0;
};

// Collects the standard logger's lines while alive.
class LogCapture {
 public:
  LogCapture() {
    prev_ = core::StdLogger().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::StdLogger().SetSink(prev_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  core::Logger::Sink prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zelvorant::ollama::testing
