#pragma once
// Test support only (never linked into a library): a cpp-httplib server on a free loopback port that
// records every request it receives, for the tests of the Master Node clients.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.hpp"

namespace zelvorant::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  httplib::Headers headers;
  std::string body;

  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A loopback port where nothing listens (bound once, then released), for refused connections.
inline int RefusedPort() { return testsupport::FreePort(); }
inline std::string RefusedURL() { return "http://127.0.0.1:" + std::to_string(RefusedPort()); }

class TestServer {
 public:
  TestServer() {
    // The body is read after routing, so requests are recorded by the logger, which runs once the
    // answer is written; the pre-routing count lets Requests() wait for a logger still running.
    svr_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      std::lock_guard lock(mu_);
      ++started_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    svr_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back({req.method, req.target, req.path, req.headers, req.body});
      }
      cv_.notify_all();
    });
    // One request per connection: a kept-alive connection would hold stop() for the keep-alive time.
    svr_.set_keep_alive_max_count(1);
    port_ = testsupport::ListenOnLoopback(svr_, thread_);
  }
  ~TestServer() {
    svr_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Routes are added before the first request is sent.
  httplib::Server& Svr() { return svr_; }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> Requests() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return requests_.size() >= started_; });
    return requests_;
  }

  // Answers every request to method+path with a fixed status, body and content type.
  void Reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json") {
    auto handler = [status, body, content_type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type);
    };
    if (method == "GET") svr_.Get(path, handler);
    if (method == "POST") svr_.Post(path, handler);
    if (method == "PATCH") svr_.Patch(path, handler);
    if (method == "DELETE") svr_.Delete(path, handler);
  }

 private:
  httplib::Server svr_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t started_ = 0;                      // guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
};

}  // namespace zelvorant::testing
