#pragma once
// A small HTTP/2 server on nghttp2 for the channel's tests: it answers the odd cases a real gRPC
// server never produces on demand (trailers-only and non-200 answers, resets, GOAWAY, withheld
// PING acknowledgements, oversize or broken frames, slow answers) and records what it received.
// Test code only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelvorant::h2grpc::testing {

struct Request {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, pseudo-headers too
  std::string body;                                          // DATA bytes as received
  int connection = 0;                                        // 1-based accept order
  int32_t stream_id = 0;

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  int http_status = 200;
  std::string content_type = "application/grpc+json";  // empty: no content-type header
  // HEADERS then DATA (body) then trailers (grpc-status/grpc-message); with trailers_only, one
  // HEADERS frame carrying everything and END_STREAM.
  std::string body;
  bool trailers_only = false;
  bool send_trailers = true;
  std::string grpc_status = "0";
  std::string grpc_message;  // sent as given
  std::chrono::milliseconds delay{0};
  bool never = false;          // leave the stream open without an answer
  uint32_t reset_code = 0;     // non-zero: answer with RST_STREAM of this code only
  bool goaway_first = false;   // send GOAWAY before answering
  int32_t goaway_last = -1;    // its last stream id; -1: this stream
  uint32_t goaway_code = 0;
  std::string goaway_debug;
};

using Handler = std::function<Reply(const Request&)>;

// The length-prefixed form of one message.
std::string Frame(const std::string& message);

class Server {
 public:
  struct Options {
    bool ack_pings = true;
  };
  explicit Server(Handler handler) : Server(std::move(handler), Options{}) {}
  Server(Handler handler, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Address() const;  // "127.0.0.1:PORT"
  int Port() const;

  int Accepted() const;        // connections accepted
  int ClosedByPeer() const;    // connections the client closed
  int PingsReceived() const;   // PINGs (not acknowledgements) received
  std::vector<Request> Requests() const;
  std::vector<uint32_t> ResetsReceived() const;  // RST_STREAM codes from the client

  // Closes every connection at once, without GOAWAY.
  void DropAll();
  // Polls cond every few milliseconds until it holds or limit passes; returns cond().
  static bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvorant::h2grpc::testing
