/*
 * Opens TCP connections and moves bytes over them, leaving the wait for a socket to poll(), which
 * watches it together with the read end of a pipe. Connect hands back a non-blocking descriptor
 * that SendSome, RecvSome and Poll then work on, and the caller ends it with Close. A zero count
 * from SendSome, or from RecvSome without eof, means going back to Poll. Wake makes the pipe
 * readable, and it stays so until Drain empties it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/core/sys.hpp"
#include "pkg/core/socket.hpp"

namespace zelvorant::core::sock {

namespace {

constexpr std::string_view kDial = "dial tcp %s: %s";
constexpr std::string_view kLookup = "dial tcp: lookup %s: %s";
constexpr std::string_view kTimeout = "i/o timeout";
constexpr std::string_view kAbandoned = "operation was canceled";

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // macOS: SO_NOSIGPIPE is set on the socket instead
#endif

// Adds O_NONBLOCK to the flags already set, so the others survive. After a failure errno still
// belongs to the failing fcntl, and callers read it before any other call.
bool setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Takes every family but IPv6 as IPv4, which fits the TCP addresses handled here. The brackets
// keep IPv6 colons apart from the one before the port.
std::string addrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
}

std::string peerText(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // A socket that is no longer connected has no peer name; the error text then shows ? in its
  // place.
  if (rc != 0) return "?";
  return addrText(reinterpret_cast<sockaddr*>(&ss));
}

// "read tcp 127.0.0.1:40000->127.0.0.1:8080: read: connection reset by peer"
core::Error ioError(int fd, const char* op, int err) {
  // err is passed by value because the address lookups on this line may overwrite errno.
  std::string where = std::string(op) + " tcp " + peerText(fd, true) + "->" + peerText(fd, false);
  return core::Error::New(where + ": " + core::ErrnoError(op, "", err).message());
}

}  // namespace

core::Result<std::shared_ptr<Waker>> Waker::New() {
  int p[2];
  if (core::OpenPipeCloexec(p) != 0) return core::ErrnoError("pipe", "", errno);
  if (!setNonBlocking(p[0]) || !setNonBlocking(p[1])) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return core::ErrnoError("fcntl", "", e);
  }
  // make_shared can't reach the private constructor. From here on the Waker owns both descriptors.
  return std::shared_ptr<Waker>(new Waker(p[0], p[1]));
}

Waker::~Waker() {
  ::close(rd_);
  ::close(wr_);
}

void Waker::Wake() {
  char b = 1;
  // A full pipe already guarantees a wake-up, so EAGAIN is fine.
  [[maybe_unused]] ssize_t n = ::write(wr_, &b, 1);
}

void Waker::Drain() {
  char buf[64];
  // The read end is non-blocking, so the loop stops at an empty pipe instead of hanging. Several
  // earlier Wake calls collapse into one wake-up.
  while (::read(rd_, buf, sizeof buf) > 0) {
  }
}

core::Result<int> Connect(const std::string& host, const std::string& port, core::Duration timeout, Waker& waker,
                          const std::function<bool()>& abandon) {
  // One deadline covers the lookup and all addresses, so time spent in getaddrinfo or on a slow
  // first address is missing for the later ones.
  auto until = core::Clock::now() + std::chrono::duration_cast<core::Clock::duration>(timeout);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    // With EAI_SYSTEM the real reason is in errno, not in the getaddrinfo code.
    std::string why = gai == EAI_SYSTEM ? core::ErrnoError("getaddrinfo", "", errno).message() : gai_strerror(gai);
    return core::Error::New(core::Sprintf(kLookup, host, why));
  }
  core::Error first;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string addr = addrText(ai->ai_addr);
    auto fail = [&](core::Error e) {
      // The first failure is kept and returned if no later address connects.
      if (first.ok()) first = core::Error::New(core::Sprintf(kDial, addr, e.message()));
    };
    int fd = core::OpenSocketCloexec(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      fail(core::ErrnoError("socket", "", errno));
      continue;
    }
    if (!setNonBlocking(fd)) {
      fail(core::ErrnoError("fcntl", "", errno));
      ::close(fd);
      continue;
    }
#ifdef SO_NOSIGPIPE
    int one_sig = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one_sig, sizeof one_sig);
#endif
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS is the usual answer of a non-blocking connect. After EINTR the attempt goes on
    // in the background too, so both cases wait for POLLOUT instead of calling connect again.
    int err = rc == 0 ? 0 : errno;
    bool abandoned = false;
    while (err == EINPROGRESS || err == EINTR) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - core::Clock::now()).count();
      if (left <= 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
      int n = ::poll(p, 2, static_cast<int>(left));
      if (n < 0 && errno != EINTR) {
        err = errno;
        break;
      }
      if (p[1].revents != 0) {
        // Drained before asking: a Wake that comes after the drain leaves a byte in the pipe and
        // ends the next poll at once, so it isn't lost.
        waker.Drain();
        if (abandon()) {
          abandoned = true;
          break;
        }
      }
      if (p[0].revents != 0) {
        socklen_t len = sizeof err;
        // A failed attempt ends the poll as well; SO_ERROR tells the outcome, 0 for a connected
        // socket.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
    }
    if (abandoned || err != 0) {
      ::close(fd);
      // Giving up ends the whole call, while an ordinary failure moves on to the next address.
      if (abandoned) {
        freeaddrinfo(res);
        return core::Error::New(core::Sprintf(kDial, addr, kAbandoned));
      }
      if (err == ETIMEDOUT) {
        fail(core::Error::New(std::string(kTimeout)));
      } else {
        fail(core::ErrnoError("connect", "", err));
      }
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  if (first.ok()) first = core::Error::New(core::Sprintf(kLookup, host, "no addresses"));
  return first;
}

core::Result<size_t> SendSome(int fd, const char* data, size_t n) {
  for (;;) {
    ssize_t w = ::send(fd, data, n, kSendFlags);
    // May be less than n; the caller has to keep the rest and send it later.
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return ioError(fd, "write", errno);
  }
}

core::Result<size_t> RecvSome(int fd, char* data, size_t n, bool* eof) {
  *eof = false;
  for (;;) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    // n must be above zero, since a zero-length recv also returns 0 and would pass for a closed
    // peer.
    if (r == 0) {
      *eof = true;
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return ioError(fd, "read", errno);
  }
}

PollResult Poll(int fd, bool want_write, const Waker& waker, int timeout_ms) {
  pollfd p[2] = {{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}, {waker.fd(), POLLIN, 0}};
  PollResult r;
  int n = ::poll(p, 2, timeout_ms);
  // A timeout, a signal and a poll error all return with every flag false.
  if (n <= 0) return r;
  r.readable = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  r.writable = (p[0].revents & POLLOUT) != 0;
  // The pipe isn't emptied here; until the caller drains the waker, each further Poll returns at
  // once.
  r.woken = p[1].revents != 0;
  return r;
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace zelvorant::core::sock
