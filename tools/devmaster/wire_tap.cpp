/*
 * Relays TCP connections from a listening port to a server on the loopback address and reports the
 * HTTP/2 request headers seen on the way. The acceptor thread opens the upstream side and starts
 * two pump threads for each connection, one per direction. The client-to-server pump also feeds a
 * HeaderSniffer, which cuts the bytes into frames, decodes the header blocks and calls the
 * observer. Connections can be cut or frozen from other threads through flags that the pumps
 * check. Stop ends the acceptor first, then the connections.
 */
#include "tools/devmaster/wire_tap.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace zelvorant::devmaster {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFrameContinuation = 0x9;
constexpr uint8_t kFlagEndHeaders = 0x4;
constexpr uint8_t kFlagPadded = 0x8;
constexpr uint8_t kFlagPriority = 0x20;
constexpr size_t kFrameHeaderBytes = 9;

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Sends small frames at once, so that the relay does not add the delay of Nagle's algorithm to the
// traffic.
void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process. A send may take only part of the data, hence the loop.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Follows the client-to-server byte stream of one HTTP/2 connection and reports the
// request headers of every header block that carries a :path. Only HEADERS and
// CONTINUATION payloads are kept; everything else is skipped by length.
class HeaderSniffer {
 public:
  HeaderSniffer(uint64_t connection, const WireTap::Observer& observer)
      : connection_(connection), observer_(observer) {
    if (nghttp2_hd_inflate_new(&inflater_) != 0) broken_ = true;
  }
  ~HeaderSniffer() {
    if (inflater_ != nullptr) nghttp2_hd_inflate_del(inflater_);
  }
  HeaderSniffer(const HeaderSniffer&) = delete;
  HeaderSniffer& operator=(const HeaderSniffer&) = delete;

  // Accepts chunks cut at any point: what cannot be handled yet stays in buf_ or is counted in
  // skip_ for the next call. Once broken_ is set the input is ignored, while the pump goes on
  // relaying.
  void Feed(const char* data, size_t n) {
    if (broken_) return;
    std::string_view in(data, n);
    // These bytes belong to a frame whose start was seen in an earlier chunk. buf_ is empty
    // whenever skip_ is above zero.
    if (skip_ > 0) {
      size_t k = std::min(skip_, in.size());
      skip_ -= k;
      in.remove_prefix(k);
    }
    buf_.append(in);
    if (!prefaceDone_) {
      if (buf_.size() < kPreface.size()) return;
      // Not HTTP/2 with prior knowledge: relay without looking.
      if (std::string_view(buf_).substr(0, kPreface.size()) != kPreface) {
        broken_ = true;
        return;
      }
      buf_.erase(0, kPreface.size());
      prefaceDone_ = true;
    }
    while (!broken_ && buf_.size() >= kFrameHeaderBytes) {
      const auto* b = reinterpret_cast<const uint8_t*>(buf_.data());
      // The length is 24 bits, high byte first, and leaves out the 9 header bytes: 00 40 00 means
      // 16384. The top bit of the stream number is reserved and masked off.
      size_t len = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
      uint8_t type = b[3];
      uint8_t flags = b[4];
      uint32_t stream = ((uint32_t{b[5]} & 0x7f) << 24) | (uint32_t{b[6]} << 16) |
                        (uint32_t{b[7]} << 8) | b[8];
      bool headerFrame = type == kFrameHeaders || type == kFrameContinuation;
      // An unfinished header frame waits in buf_ for the rest. Other frames are dropped at once:
      // with 1000 bytes here of a frame with length 16384, skip_ becomes 9 + 16384 - 1000 = 15393.
      if (buf_.size() < kFrameHeaderBytes + len) {
        if (!headerFrame) {
          skip_ = kFrameHeaderBytes + len - buf_.size();
          buf_.clear();
        }
        return;
      }
      if (headerFrame) {
        frame(type, flags, stream,
              std::string_view(buf_).substr(kFrameHeaderBytes, len));
      }
      buf_.erase(0, kFrameHeaderBytes + len);
    }
  }

 private:
  // Strips padding and priority fields and gathers the header block. HTTP/2 allows no other frame
  // between HEADERS and its CONTINUATION frames, so one block_ per connection is enough.
  void frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view p) {
    if (type == kFrameHeaders) {
      // The pad length comes first, then 5 priority bytes, with the padding itself at the end. A
      // payload of 100 bytes with both flags and a pad of 10 leaves 100 - 1 - 5 - 10 = 84 bytes of
      // header block.
      size_t pad = 0;
      if (flags & kFlagPadded) {
        if (p.empty()) return fail();
        pad = static_cast<uint8_t>(p[0]);
        p.remove_prefix(1);
      }
      if (flags & kFlagPriority) {
        if (p.size() < 5) return fail();
        p.remove_prefix(5);
      }
      if (pad > p.size()) return fail();
      p.remove_suffix(pad);
      block_.assign(p);
      stream_ = stream;
    } else {
      block_.append(p);
    }
    if (flags & kFlagEndHeaders) decode();
  }

  // Gives up on the connection for good: HPACK state builds up from block to block, so after one
  // bad block the later ones cannot be decoded reliably.
  void fail() { broken_ = true; }

  // Every complete block must go through the inflater, even one that is not reported, because it
  // may change the table that later blocks refer to.
  void decode() {
    WireRequest w;
    w.connection = connection_;
    w.stream = stream_;
    const auto* in = reinterpret_cast<const uint8_t*>(block_.data());
    size_t left = block_.size();
    for (;;) {
      nghttp2_nv nv;
      int inflateFlags = 0;
      // Each call yields at most one header and returns the number of bytes used. The last
      // argument is 1 because the whole block is already in memory.
      ssize_t rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflateFlags, in, left, 1);
      if (rv < 0) return fail();
      in += rv;
      left -= static_cast<size_t>(rv);
      if (inflateFlags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        // Copied, because the inflater owns the memory behind nv and may reuse it in the next
        // call.
        std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":path") w.path = value;
        if (name == "content-type") w.contentType = value;
        if (name == "te") w.te = value;
        if (name == "grpc-timeout") w.grpcTimeout = value;
        if (name == "user-agent") w.userAgent = value;
      }
      if (inflateFlags & NGHTTP2_HD_INFLATE_FINAL) {
        // Readies the inflater for the next header block; the table built so far is kept.
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if ((inflateFlags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
    }
    block_.clear();
    // Trailers have no :path and are not reported.
    if (!w.path.empty() && observer_) observer_(std::move(w));
  }

  uint64_t connection_;
  // A reference to the tap's own observer, which must outlive the pump that holds this sniffer.
  const WireTap::Observer& observer_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  bool broken_ = false;
  bool prefaceDone_ = false;
  size_t skip_ = 0;
  std::string buf_;
  std::string block_;
  uint32_t stream_ = 0;
};

}  // namespace

// One relayed connection and its two pumps. closed is set when the sockets are shut down, while
// live counts the pumps that have not yet reached their end, so a connection can be closed and
// still busy.
struct WireTap::Conn {
  uint64_t id = 0;
  int client = -1;
  int server = -1;
  std::atomic<bool> closed{false};
  std::atomic<int> live{2};
  std::jthread up;
  std::jthread down;

  // Joins before closing, so that no pump can use a descriptor number that the system has already
  // given to something else. Must not run on one of its own pump threads.
  ~Conn() {
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

WireTap::~WireTap() { Stop(); }

// Returns an empty string on success, otherwise the reason for the failure. The acceptor starts
// last, when the observer, port and descriptors it uses are set.
std::string WireTap::Start(const std::string& host, int port, int upstreamPort,
                           Observer observer) {
  observer_ = std::move(observer);
  upstreamPort_ = upstreamPort;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
      rc != 0) {
    return "resolve " + host + ": " + gai_strerror(rc);
  }
  std::string err = "no address for " + host;
  // Listens on the first address that works; err keeps the latest failure in case none does.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errnoText("socket");
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      err = errnoText(("listen on " + host + ":" + portText).c_str());
      ::close(fd);
      continue;
    }
    listenFd_ = fd;
    break;
  }
  freeaddrinfo(res);
  if (listenFd_ < 0) return err;
  // Reads the port back from the socket, since port 0 lets the system choose one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return errnoText("eventfd");
  acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  return {};
}

// Wakes at least every 500 ms, even without clients, so that finished connections are reaped.
void WireTap::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, 500);
    reap(false);
    if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in up{};
    up.sin_family = AF_INET;
    up.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
    up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    setNoDelay(client);
    setNoDelay(server);
    auto conn = std::make_shared<Conn>();
    conn->id = nextConn_++;
    conn->client = client;
    conn->server = server;
    // The raw pointer stays valid because the destructor of Conn waits for both pumps.
    conn->up = std::jthread([this, c = conn.get()] { pump(*c, true); });
    conn->down = std::jthread([this, c = conn.get()] { pump(*c, false); });
    std::lock_guard lock(connsMu_);
    conns_.push_back(std::move(conn));
  }
}

// Copies one direction until end of stream, an error or a close. The end of either direction shuts
// down both.
void WireTap::pump(Conn& conn, bool fromClient) {
  int from = fromClient ? conn.client : conn.server;
  int to = fromClient ? conn.server : conn.client;
  std::unique_ptr<HeaderSniffer> sniffer;
  if (fromClient) sniffer = std::make_unique<HeaderSniffer>(conn.id, observer_);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Headers are reported before they are passed on, so the call that they start
    // always finds its record.
    if (sniffer) sniffer->Feed(buf.data(), static_cast<size_t>(n));
    // Data already read is held during a freeze and sent on afterwards. Its headers have been
    // reported by then, although the server has not seen them.
    if (!waitUnfrozen(conn)) break;
    if (!sendAll(to, buf.data(), static_cast<size_t>(n))) break;
  }
  closeConn(conn);
  conn.live.fetch_sub(1);
}

bool WireTap::waitUnfrozen(Conn& conn) {
  std::unique_lock lock(freezeMu_);
  freezeCv_.wait(lock, [&] { return !frozen_ || conn.closed.load(); });
  return !conn.closed.load();
}

// May be called from several threads; the exchange lets only the first do the shutdown, which
// wakes pumps blocked in recv or send. Taking freezeMu_ briefly before the notify keeps a waiter
// from testing closed just before the change and then sleeping through the wakeup.
void WireTap::closeConn(Conn& conn) {
  if (!conn.closed.exchange(true)) {
    ::shutdown(conn.client, SHUT_RDWR);
    ::shutdown(conn.server, SHUT_RDWR);
  }
  { std::lock_guard lock(freezeMu_); }
  freezeCv_.notify_all();
}

// Returns how many connections were found open. They are collected under the lock but closed
// outside it, and the shared pointers keep them alive meanwhile.
size_t WireTap::DropAll() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(connsMu_);
    for (const auto& c : conns_) {
      if (!c->closed.load()) open.push_back(c);
    }
  }
  for (const auto& c : open) closeConn(*c);
  return open.size();
}

void WireTap::SetFrozen(bool frozen) {
  {
    std::lock_guard lock(freezeMu_);
    frozen_ = frozen;
  }
  freezeCv_.notify_all();
}

size_t WireTap::OpenConnections() const {
  std::lock_guard lock(connsMu_);
  size_t n = 0;
  for (const auto& c : conns_) n += c->closed.load() ? 0 : 1;
  return n;
}

// Removes connections whose pumps have both ended, or all of them. With all set, the sockets must
// be shut down first, or the joins could wait forever.
void WireTap::reap(bool all) {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard lock(connsMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->live.load() == 0) {
        done.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroying joins the pump threads, outside the lock.
  done.clear();
}

// The stop request precedes the write, so the acceptor finds it set when poll wakes. Joining it
// before DropAll ensures that no new connection is added after the sweep. A second call finds
// nothing left to do.
void WireTap::Stop() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
    acceptor_.join();
  }
  DropAll();
  reap(true);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

}  // namespace zelvorant::devmaster
