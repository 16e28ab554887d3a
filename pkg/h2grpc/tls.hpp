#pragma once
// The client side of TLS for the channel (OpenSSL): HTTP/2 over TLS 1.2 or later, ALPN "h2", the
// peer's certificate checked against the system's trusted roots (or a given PEM file) and against
// the host name or address dialled. Internal to h2grpc.
//
// The TLS records go through core::sock::SendSome / core::sock::RecvSome, so a write to a closed
// peer never raises SIGPIPE, as with the plaintext connection.

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/core.hpp"
#include "pkg/core/socket.hpp"

namespace zelvorant::h2grpc::tls {

struct Config {
  std::string host;          // as dialled: a DNS name (sent as SNI and checked) or an IP address (checked)
  std::string root_ca_file;  // PEM file of the trusted roots; empty: the system's store
};

// One TLS session on a connected non-blocking socket. Owned and used by one thread.
class Client {
 public:
  // Runs the handshake within timeout. When waker fires, abandon() is asked whether to give up.
  // Fails with the reason: "certificate verify failed: Hostname mismatch", "server did not
  // select HTTP/2 (ALPN h2)", a socket error, a timeout. The socket stays the caller's.
  [[nodiscard]] static core::Result<std::unique_ptr<Client>> Handshake(int fd, const Config& cfg,
                                                                       core::Duration timeout, core::sock::Waker& waker,
                                                                       const std::function<bool()>& abandon);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // As core::sock::SendSome: the plaintext bytes taken now (0 when the socket would block). After a
  // 0, the next call must offer at least the same bytes again.
  [[nodiscard]] core::Result<size_t> SendSome(const char* data, size_t n);
  // As core::sock::RecvSome: plaintext bytes read until the socket has no more (0: nothing ready);
  // *eof once the peer closed.
  [[nodiscard]] core::Result<size_t> RecvSome(char* data, size_t n, bool* eof);
  // Sends close_notify if the socket takes it now; never waits.
  void Shutdown();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvorant::h2grpc::tls
