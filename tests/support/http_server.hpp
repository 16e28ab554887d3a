#pragma once
// Starting a cpp-httplib server on loopback for a test. Header-only, so only the test programs
// that run such a server need cpp-httplib (their CMake links its pkg-config target).

#include <httplib.h>

#include <thread>

#include "tests/support/support.hpp"

namespace zelvorant::testsupport {

// Binds srv to 127.0.0.1 on a free port, runs its accept loop on `thread` and returns the port
// once the loop runs (a stop() before that would be lost and the join would never return);
// 0 when it could not bind or start.
inline int ListenOnLoopback(httplib::Server& srv, std::thread& thread) {
  const int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 0;
  thread = std::thread([&srv] { srv.listen_after_bind(); });
  return WaitUntil([&srv] { return srv.is_running(); }) ? port : 0;
}

// A loopback server that answers GET `path` with a fixed status and JSON body, one request per
// connection (so stopping it never waits on a kept-alive client).
class FixedAnswerServer {
 public:
  FixedAnswerServer(const std::string& path, int status, std::string body) {
    srv_.Get(path, [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    srv_.set_keep_alive_max_count(1);
    port_ = ListenOnLoopback(srv_, thread_);
  }
  ~FixedAnswerServer() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FixedAnswerServer(const FixedAnswerServer&) = delete;
  FixedAnswerServer& operator=(const FixedAnswerServer&) = delete;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zelvorant::testsupport
