#pragma once
// The few TCP client operations the project's own protocol clients need (the gRPC connection, the
// engine's probe), behind one small interface: POSIX backend in socket_posix.cpp.

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/core.hpp"

namespace zelvorant::core::sock {

// A self-pipe that wakes a poll() from any thread. Wake never blocks; safe to call after the
// poller has gone (the pipe lives as long as any holder).
class Waker {
 public:
  [[nodiscard]] static core::Result<std::shared_ptr<Waker>> New();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake();
  void Drain();
  int fd() const { return rd_; }

 private:
  Waker(int rd, int wr) : rd_(rd), wr_(wr) {}
  int rd_;
  int wr_;
};

// Resolves host (getaddrinfo) and connects to the first address that answers, within timeout.
// Returns a non-blocking socket with TCP_NODELAY. When waker fires, abandon() is asked whether to
// give up. Errors read like "dial tcp 127.0.0.1:1: connect: connection refused".
[[nodiscard]] core::Result<int> Connect(const std::string& host, const std::string& port, core::Duration timeout,
                                        Waker& waker, const std::function<bool()>& abandon);

// Writes what the socket takes now: the count (0 when it would block) or the error.
[[nodiscard]] core::Result<size_t> SendSome(int fd, const char* data, size_t n);
// Reads what is there: the count (0 when nothing is ready); *eof is set when the peer closed.
[[nodiscard]] core::Result<size_t> RecvSome(int fd, char* data, size_t n, bool* eof);

struct PollResult {
  bool readable = false;  // also set on hang-up and errors, so the next read reports them
  bool writable = false;
  bool woken = false;
};
// Waits for fd (readable, and writable when want_write) or the waker, at most timeout_ms (-1: no limit).
PollResult Poll(int fd, bool want_write, const Waker& waker, int timeout_ms);

void Close(int fd);

}  // namespace zelvorant::core::sock
