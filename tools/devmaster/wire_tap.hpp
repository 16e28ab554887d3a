#pragma once
// A TCP relay in front of the gRPC server. The gRPC library hides the request headers
// that the client's tests must check (content-type, te, grpc-timeout), so the relay
// decodes the client's HPACK header blocks on the way through and reports each request.
// It also lets the admin API drop every connection at once and freeze the traffic
// (a peer that stops answering PINGs).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/devmaster/state.hpp"

namespace zelvorant::devmaster {

class WireTap {
 public:
  using Observer = std::function<void(WireRequest)>;

  WireTap() = default;
  ~WireTap();
  WireTap(const WireTap&) = delete;
  WireTap& operator=(const WireTap&) = delete;

  // Listens on host:port (port 0: any free port) and relays every connection to
  // 127.0.0.1:upstreamPort. `observer` runs on relay threads, without any lock held.
  // Returns an empty text on success, else the reason.
  [[nodiscard]] std::string Start(const std::string& host, int port, int upstreamPort,
                                  Observer observer);
  int Port() const { return port_; }
  // Closes every relayed connection now; returns how many were open.
  size_t DropAll();
  // While frozen no byte passes in either direction; open connections stay open.
  void SetFrozen(bool frozen);
  size_t OpenConnections() const;
  void Stop();

 private:
  struct Conn;
  void acceptLoop(std::stop_token stop);
  void pump(Conn& conn, bool fromClient);
  bool waitUnfrozen(Conn& conn);
  void closeConn(Conn& conn);
  void reap(bool all);

  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  int upstreamPort_ = 0;
  Observer observer_;
  std::jthread acceptor_;
  std::atomic<uint64_t> nextConn_{1};

  mutable std::mutex connsMu_;  // guards conns_
  std::vector<std::shared_ptr<Conn>> conns_;

  std::mutex freezeMu_;  // guards frozen_ for the condition variable
  std::condition_variable freezeCv_;
  bool frozen_ = false;
};

}  // namespace zelvorant::devmaster
