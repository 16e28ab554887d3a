#pragma once
// Raw loopback sockets for the fuzz targets that reach a parser through a real connection: a
// server that answers every request with the same bytes as given, and a client that sends bytes
// as given and reads the answer to its end. Nothing here checks HTTP: the bytes are the input.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/core/mutex.hpp"
#include "pkg/core/strings.hpp"

namespace zelvorant::fuzz {

// Bounds every blocking read and write, so a peer that stalls fails the exchange instead of
// hanging the target.
inline void SetSocketLimits(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A listener on 127.0.0.1 at a port the kernel picks; the program's life long (the thread is
// detached: the targets never stop it).
class RawAnswerServer {
 public:
  RawAnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetAnswer(std::string bytes) {
    core::MutexLock lock(mu_);
    answer_ = std::move(bytes);
  }

 private:
  std::string answer() {
    core::MutexLock lock(mu_);
    return answer_;
  }

  // Reads the request head and its Content-Length body, so that closing after the answer sends
  // a plain end of stream, not a reset that could destroy the answer before it is read.
  static void readRequest(int c) {
    std::string in;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (want == std::string::npos) {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t body = 0;
        std::string head = core::ToLowerASCII(in.substr(0, end));
        if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          body = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        want = end + 4 + body;
      }
    }
  }

  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SetSocketLimits(c);
      readRequest(c);
      SendAll(c, answer());
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  core::Mutex mu_;
  std::string answer_ GUARDED_BY(mu_);
};

// A whole HTTP/1.1 answer with this status and JSON body, the connection closed after it.
inline std::string JsonAnswer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Whether text holds one whole answer: a head with a Content-Length and that many body bytes.
inline bool WholeAnswer(std::string_view text) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::string head = core::ToLowerASCII(text.substr(0, end));
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  return text.size() - (end + 4) >= std::strtoull(head.c_str() + at + 17, nullptr, 10);
}

// Sends request to 127.0.0.1:port and returns what arrives until one whole answer is in, the peer
// closes, a read waits `limit_s` seconds, or (when not empty) `enough` has arrived: for answers
// that stay open, such as an event stream. The sending side stays open (a server may take its
// end for a client that left and not answer at all).
inline std::string Exchange(int port, std::string_view request, std::string_view enough = {}, int limit_s = 2) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  SetSocketLimits(fd);
  timeval tv{limit_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SendAll(fd, request);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (WholeAnswer(out)) break;
      if (!enough.empty() && out.find(enough) != std::string::npos) break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace zelvorant::fuzz
