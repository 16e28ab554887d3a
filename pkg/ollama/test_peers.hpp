#pragma once
// Loopback peers for the ollama tests: a cpp-httplib server on a free port, the built
// ollama-stub program as a child process (tests/support), and a capture of the standard logger.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "pkg/core/core.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/http_server.hpp"

namespace zelvorant::ollama::testing {

using testsupport::Gate;
using testsupport::TempDir;
// The stub with its own models folder and the given extra environment ("KEY=value").
using StubProcess = testsupport::OllamaStub;

// A loopback port with nobody listening on it.
inline int ClosedPort() { return testsupport::FreePort(); }

// Collects the standard logger's lines while alive.
class LogCapture : public testsupport::LogCapture {
 public:
  LogCapture() : testsupport::LogCapture(core::StdLogger()) {}
};

// A cpp-httplib server on 127.0.0.1 and a free port; register handlers on `http` before Start.
class LoopbackServer {
 public:
  httplib::Server http;

  void Start() {
    // One request per connection: an idle kept-alive connection would hold up stop() for the
    // server's keep-alive time.
    http.set_keep_alive_max_count(1);
    port_ = testsupport::ListenOnLoopback(http, thread_);
    ASSERT_GT(port_, 0);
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

}  // namespace zelvorant::ollama::testing
