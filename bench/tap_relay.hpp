#pragma once
// A loopback TCP relay that notes when bytes pass, so a benchmark can see a client from the wire:
// every chunk (time, connection, direction, size) and, for HTTP/2 connections, every frame (type,
// flags, stream, time of its first and last byte). The times are the client's, not the relay's:
//   - bytes from the client carry the kernel's receive timestamp (SO_TIMESTAMPNS), which on
//     loopback is the moment the client sent them, however late the relay thread wakes up;
//   - bytes from the server are stamped right before write() hands them to the client's socket.
// So the relay's own forwarding delay falls outside every interval measured at the client (a
// preemption between the stamp and the write would count against the client, never for it).
// Times are CLOCK_REALTIME nanoseconds (the kernel's timestamps use that clock).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/peers.hpp"

namespace zelvorant::bench {

inline int64_t nowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct chunkEvent {
  int64_t t;
  int conn;
  bool fromClient;
  size_t bytes;
  std::string head;  // the chunk's first bytes (an HTTP/1 request line, for instance)
};

struct frameEvent {
  int64_t tFirst;  // time of the frame's first byte
  int64_t tLast;   // time of its last byte
  int conn;
  bool fromClient;
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
};

constexpr uint8_t kFrameData = 0x0;
constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFlagEndStream = 0x1;

// Splits one direction of an HTTP/2 connection into frames.
class frameScanner {
 public:
  explicit frameScanner(size_t preface) : skip_(preface) {}
  template <typename Sink>
  void Feed(const uint8_t* p, size_t n, int64_t t, Sink&& sink) {
    while (n > 0) {
      if (skip_ > 0) {
        size_t k = std::min(skip_, n);
        skip_ -= k, p += k, n -= k;
        continue;
      }
      if (have_ < 9) {
        if (have_ == 0) first_ = t;
        size_t k = std::min<size_t>(9 - have_, n);
        std::memcpy(head_.data() + have_, p, k);
        have_ += k, p += k, n -= k;
        if (have_ < 9) continue;
        left_ = (size_t{head_[0]} << 16) | (size_t{head_[1]} << 8) | head_[2];
      }
      size_t k = std::min(left_, n);
      left_ -= k, p += k, n -= k;
      if (left_ == 0) {
        uint32_t stream = ((uint32_t{head_[5]} << 24) | (uint32_t{head_[6]} << 16) | (uint32_t{head_[7]} << 8) |
                           head_[8]) & 0x7fffffffu;
        sink(first_, t, head_[3], head_[4], stream);
        have_ = 0;
      }
    }
  }

 private:
  size_t skip_;
  std::array<uint8_t, 9> head_{};
  size_t have_ = 0;
  size_t left_ = 0;
  int64_t first_ = 0;
};

// Relays 127.0.0.1:<port> to target ("host:port", IPv4). http2: also scan frames (the client's
// side starts with the 24-byte connection preface).
class tapRelay {
 public:
  tapRelay(std::string target, bool http2) : http2_(http2) {
    auto colon = target.rfind(':');
    targetHost_ = target.substr(0, colon);
    targetPort_ = static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 16) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      die("relay listen failed");
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    if (::pipe2(stop_, O_CLOEXEC) != 0) die("pipe failed");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~tapRelay() {
    char c = 1;
    if (::write(stop_[1], &c, 1) != 1) std::perror("relay stop");
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(lfd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  tapRelay(const tapRelay&) = delete;
  tapRelay& operator=(const tapRelay&) = delete;

  const std::string& Addr() const { return addr_; }
  std::vector<chunkEvent> Chunks() const {
    std::lock_guard l(mu_);
    return chunks_;
  }
  std::vector<frameEvent> Frames() const {
    std::lock_guard l(mu_);
    return frames_;
  }

 private:
  void acceptLoop() {
    int next = 0;
    for (;;) {
      pollfd p[2] = {{lfd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int cfd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) continue;
      int sfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(targetPort_);
      ::inet_pton(AF_INET, targetHost_.c_str(), &a.sin_addr);
      if (::connect(sfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(cfd);
        ::close(sfd);
        continue;
      }
      int one = 1;
      ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(cfd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
      int id = next++;
      conns_.emplace_back([this, cfd, sfd, id] { pump(cfd, sfd, id); });
    }
  }

  static bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) return false;
      p += w, n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Reads from the client with the kernel's receive timestamp (now, when the kernel gives none).
  static ssize_t readStamped(int fd, uint8_t* buf, size_t size, int64_t* t) {
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    *t = nowNanos();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        *t = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    }
    return n;
  }

  void pump(int cfd, int sfd, int id) {
    frameScanner fromClient(24), fromServer(0);
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      pollfd p[3] = {{cfd, POLLIN, 0}, {sfd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents) break;
      if (p[0].revents) {
        int64_t t = 0;
        ssize_t n = readStamped(cfd, buf.data(), buf.size(), &t);
        if (n <= 0) break;
        record(t, id, true, buf.data(), static_cast<size_t>(n), fromClient);
        if (!writeAll(sfd, buf.data(), static_cast<size_t>(n))) break;
      }
      if (p[1].revents) {
        ssize_t n = ::read(sfd, buf.data(), buf.size());
        if (n <= 0) break;
        // Stamped before the write: the client cannot have the bytes earlier, even when this
        // thread is preempted right after handing them over.
        record(nowNanos(), id, false, buf.data(), static_cast<size_t>(n), fromServer);
        if (!writeAll(cfd, buf.data(), static_cast<size_t>(n))) break;
      }
    }
    ::close(cfd);
    ::close(sfd);
  }

  void record(int64_t t, int id, bool fromClient, const uint8_t* p, size_t n, frameScanner& scan) {
    std::vector<frameEvent> found;
    if (http2_) {
      scan.Feed(p, n, t, [&](int64_t first, int64_t last, uint8_t type, uint8_t flags, uint32_t stream) {
        found.push_back({first, last, id, fromClient, type, flags, stream});
      });
    }
    chunkEvent c{t, id, fromClient, n, std::string(reinterpret_cast<const char*>(p), std::min<size_t>(n, 32))};
    std::lock_guard l(mu_);
    chunks_.push_back(std::move(c));
    frames_.insert(frames_.end(), found.begin(), found.end());
  }

  const bool http2_;
  std::string targetHost_;
  uint16_t targetPort_ = 0;
  std::string addr_;
  int lfd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor thread only, joined after it ended

  mutable std::mutex mu_;
  std::vector<chunkEvent> chunks_;  // guarded by mu_
  std::vector<frameEvent> frames_;  // guarded by mu_
};

}  // namespace zelvorant::bench
