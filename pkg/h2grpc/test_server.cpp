/*
 * Runs a loopback HTTP/2 server whose sessions are all driven by one background thread. Its poll
 * loop accepts connections, feeds received bytes to nghttp2 and, once a request has ended, calls
 * the test's handler and queues the reply as a timer; due timers become frames and are sent.
 * Calling threads read the results as copies taken under a mutex, and steer the loop through two
 * atomic flags plus a byte on a pipe that cuts its wait short.
 */
#include "pkg/h2grpc/test_server.hpp"
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace zelvorant::h2grpc::testing {

// The first match in arrival order wins, so a repeated header gives its earliest value. Names are
// compared byte for byte; HTTP/2 carries them in lower case.
std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

bool Request::HasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (h.first == name) return true;
  }
  return false;
}

// Five bytes go in front: a zero flag byte (not compressed), then the length in big-endian order.
// A 300-byte message gets 0, 0, 0, 1, 44, since 300 = 1 * 256 + 44.
std::string Frame(const std::string& message) {
  std::string out(5, '\0');
  auto n = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  return out + message;
}

namespace {

using Clock = std::chrono::steady_clock;

// One response body on its way out. readBody advances off from call to call, so the body may leave
// in several DATA frames.
struct outgoing {
  std::string body;
  size_t off = 0;
  bool trailers = false;
  std::vector<std::pair<std::string, std::string>> trailer_fields;
};

// One connection. Entries stay in the clients map after death with dead set, so an index held by a
// timer or by the poll list still finds its entry.
struct client {
  int fd = -1;
  int index = 0;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Request> requests;
  std::map<int32_t, std::unique_ptr<outgoing>> bodies;
  bool dead = false;
};

// A reply waiting for its time. It names the client by index, not by pointer, and the client is
// checked again when the timer fires.
struct pending {
  Clock::time_point when;
  int client_index;
  int32_t stream_id;
  Reply reply;
};

}  // namespace

struct Server::Impl {
  // The handler, options, port and descriptors are set before the thread starts and stay unchanged
  // while it runs, so they are read without mu.
  Handler handler;
  Options options;
  int listen_fd = -1;
  int port = 0;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> drop{false};

  mutable std::mutex mu;
  // guarded by mu
  int accepted = 0;
  int closed_by_peer = 0;
  int pings = 0;
  std::vector<Request> requests;
  std::vector<uint32_t> resets;

  // owned by the server thread
  std::map<int, std::unique_ptr<client>> clients;  // by index
  std::vector<pending> timers;

  void run();
  void flush(client& c);
  void answer(client& c, int32_t id, const Reply& r);
  void closeClient(client& c, bool by_peer);

  // Without the NO_COPY flags nghttp2 copies name and value during the submit call, so the strings
  // need to live only until that call returns.
  static nghttp2_nv nv(const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }
};

namespace {

struct cbData {
  Server::Impl* impl;
  client* c;
};

// nghttp2 calls this while it builds DATA frames, from within flush. It copies at most len bytes
// from off onwards and flags EOF in the call that takes the last byte; an empty body gives 0 bytes
// and EOF at once.
ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  auto* o = static_cast<outgoing*>(source->ptr);
  size_t n = std::min(len, o->body.size() - o->off);
  std::copy_n(o->body.data() + o->off, n, buf);
  o->off += n;
  if (o->off == o->body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // EOF alone would put END_STREAM on the last DATA frame. NO_END_STREAM holds it back so that
    // the trailers can end the stream.
    if (o->trailers) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::vector<nghttp2_nv> t;
      for (const auto& [k, v] : o->trailer_fields) t.push_back(Server::Impl::nv(k, v));
      nghttp2_submit_trailer(session, id, t.data(), t.size());
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

Server::Server(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below. As listen comes
  // before the thread starts, clients can connect as soon as the constructor returns.
  a.sin_port = 0;
  bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(impl_->listen_fd, 64);
  socklen_t len = sizeof a;
  getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  if (pipe(impl_->wake) != 0) abort();
  // A non-blocking read end lets the loop drain the pipe until it is empty; a non-blocking write
  // end keeps a full pipe from stalling the caller.
  fcntl(impl_->wake[0], F_SETFL, O_NONBLOCK);
  fcntl(impl_->wake[1], F_SETFL, O_NONBLOCK);
  impl_->thread = std::thread([i = impl_.get()] { i->run(); });
}

Server::~Server() {
  // The flag is set before the byte is written, so the woken loop sees it. The join must precede
  // the closes because the thread still polls these descriptors.
  impl_->stop = true;
  [[maybe_unused]] ssize_t n = write(impl_->wake[1], "x", 1);
  impl_->thread.join();
  close(impl_->listen_fd);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
}

std::string Server::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
int Server::Port() const { return impl_->port; }
int Server::Accepted() const {
  std::lock_guard l(impl_->mu);
  return impl_->accepted;
}
int Server::ClosedByPeer() const {
  std::lock_guard l(impl_->mu);
  return impl_->closed_by_peer;
}
int Server::PingsReceived() const {
  std::lock_guard l(impl_->mu);
  return impl_->pings;
}
std::vector<Request> Server::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}
std::vector<uint32_t> Server::ResetsReceived() const {
  std::lock_guard l(impl_->mu);
  return impl_->resets;
}

// The loop clears drop only after it has closed the connections, so waiting for that makes the
// call synchronous, up to WaitUntil's default limit. Called from the handler it would wait on its
// own thread.
void Server::DropAll() {
  impl_->drop = true;
  [[maybe_unused]] ssize_t n = write(impl_->wake[1], "x", 1);
  WaitUntil([&] { return !impl_->drop.load(); });
}

bool Server::WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return testsupport::WaitUntil(cond, limit);
}

// Sends everything nghttp2 has queued. The bytes at p stay valid only until the next mem_send, so
// each chunk is sent in full, partial sends included, before the next is fetched.
void Server::Impl::flush(client& c) {
  for (;;) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(c.session, &p);
    if (n <= 0) return;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = send(c.fd, p + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          pollfd pf{c.fd, POLLOUT, 0};
          poll(&pf, 1, 100);
          continue;
        }
        c.dead = true;
        return;
      }
      off += static_cast<size_t>(w);
    }
  }
}

// Also ends a client that a failed send marked dead: its session and socket are still held.
void Server::Impl::closeClient(client& c, bool by_peer) {
  // Resetting session and fd makes a second call harmless, which the final sweep in run relies on
  // for clients already closed.
  if (c.session != nullptr) nghttp2_session_del(c.session);
  c.session = nullptr;
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.dead = true;
  if (by_peer) {
    std::lock_guard l(mu);
    ++closed_by_peer;
  }
}

// Only queues frames; the caller must flush afterwards. A GOAWAY can go with any kind of answer, a
// reset included.
void Server::Impl::answer(client& c, int32_t id, const Reply& r) {
  if (r.goaway_first) {
    nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, r.goaway_last < 0 ? id : r.goaway_last, r.goaway_code,
                          reinterpret_cast<const uint8_t*>(r.goaway_debug.data()), r.goaway_debug.size());
  }
  if (r.reset_code != 0) {
    nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, r.reset_code);
    return;
  }
  std::string status = std::to_string(r.http_status);
  std::vector<std::pair<std::string, std::string>> head = {{":status", status}};
  if (!r.content_type.empty()) head.emplace_back("content-type", r.content_type);
  std::vector<std::pair<std::string, std::string>> trailers = {{"grpc-status", r.grpc_status}};
  if (!r.grpc_message.empty()) trailers.emplace_back("grpc-message", r.grpc_message);
  if (r.trailers_only) {
    for (auto& t : trailers) head.push_back(t);
    std::vector<nghttp2_nv> h;
    for (const auto& [k, v] : head) h.push_back(nv(k, v));
    // With no data provider nghttp2 sets END_STREAM on this HEADERS frame, so grpc-status travels
    // in the only frame of the answer.
    nghttp2_submit_response(c.session, id, h.data(), h.size(), nullptr);
    return;
  }
  auto o = std::make_unique<outgoing>();
  o->body = r.body;
  o->trailers = r.send_trailers;
  o->trailer_fields = trailers;
  nghttp2_data_provider prd{};
  prd.source.ptr = o.get();
  prd.read_callback = readBody;
  std::vector<nghttp2_nv> h;
  for (const auto& [k, v] : head) h.push_back(nv(k, v));
  nghttp2_submit_response(c.session, id, h.data(), h.size(), &prd);
  // nghttp2 holds a raw pointer to the outgoing object, so the map keeps it alive until the stream
  // closes. Moving the unique_ptr does not change the address.
  c.bodies[id] = std::move(o);
}

void Server::Impl::run() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* d = static_cast<cbData*>(ud);
    // Only the HEADERS that open a request create an entry. Request trailers find the same entry
    // by stream id and add their fields to its headers.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Request& r = d->c->requests[f->hd.stream_id];
      r.connection = d->c->index;
      r.stream_id = f->hd.stream_id;
    }
    return 0;
  });
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
              uint8_t, void* ud) {
        auto* d = static_cast<cbData*>(ud);
        auto it = d->c->requests.find(f->hd.stream_id);
        if (it == d->c->requests.end()) return 0;
        std::string name(reinterpret_cast<const char*>(n), nl);
        std::string value(reinterpret_cast<const char*>(v), vl);
        if (name == ":path") it->second.path = value;
        it->second.headers.emplace_back(std::move(name), std::move(value));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
        auto* d = static_cast<cbData*>(ud);
        auto it = d->c->requests.find(id);
        if (it != d->c->requests.end()) it->second.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* d = static_cast<cbData*>(ud);
    Impl* s = d->impl;
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      std::lock_guard l(s->mu);
      ++s->pings;
    }
    if (f->hd.type == NGHTTP2_RST_STREAM) {
      std::lock_guard l(s->mu);
      s->resets.push_back(f->rst_stream.error_code);
    }
    // A request counts as complete at END_STREAM, on HEADERS when it has no body or ends in
    // trailers, otherwise on DATA. One reset before that is neither recorded nor handled.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = d->c->requests.find(f->hd.stream_id);
      if (it == d->c->requests.end()) return 0;
      Request req = it->second;
      {
        std::lock_guard l(s->mu);
        s->requests.push_back(req);
      }
      // Runs on the server thread without mu, so the handler may call Requests() and already finds
      // this request there, but a slow handler holds up every connection. Even a reply without
      // delay goes through timers, so nothing is answered from inside this callback.
      Reply r = s->handler(req);
      if (!r.never) s->timers.push_back({Clock::now() + r.delay, d->c->index, f->hd.stream_id, r});
    }
    return 0;
  });
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto* d = static_cast<cbData*>(ud);
    d->c->requests.erase(id);
    d->c->bodies.erase(id);
    return 0;
  });
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Unacknowledged PINGs are still counted by the callback above; nghttp2 merely stops answering
  // them itself.
  if (!options.ack_pings) nghttp2_option_set_no_auto_ping_ack(opt, 1);

  std::map<int, std::unique_ptr<cbData>> data;
  int next_index = 0;
  while (!stop) {
    if (drop) {
      for (auto& [i, c] : clients) {
        if (!c->dead) closeClient(*c, false);
      }
      drop = false;
    }
    std::vector<pollfd> pfds = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // order[k - 2] is the client index for pfds[k], since the first two slots are the listener and
    // the pipe.
    std::vector<int> order;
    for (auto& [i, c] : clients) {
      if (c->dead) continue;
      pfds.push_back({c->fd, POLLIN, 0});
      order.push_back(i);
    }
    int timeout = 200;
    auto now = Clock::now();
    for (const auto& t : timers) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.when - now).count();
      // The nearest timer shortens the 200 ms wait: one due in 50 ms gives 50, one overdue by 5 ms
      // gives 0.
      timeout = std::max(0, std::min<int>(timeout, static_cast<int>(ms)));
    }
    poll(pfds.data(), pfds.size(), timeout);
    if (pfds[1].revents) {
      char b[64];
      while (read(wake[0], b, sizeof b) > 0) {
      }
    }
    if (pfds[0].revents & POLLIN) {
      // Takes one connection per pass; others stay in the backlog and make the next poll return at
      // once.
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<client>();
        c->fd = fd;
        c->index = ++next_index;
        // The session keeps this raw pointer as its user data, so the object sits on the heap and
        // data outlives the sessions deleted at the end of run.
        auto d = std::make_unique<cbData>(cbData{this, c.get()});
        nghttp2_session_server_new2(&c->session, cbs, d.get(), opt);
        nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, iv, 1);
        flush(*c);
        data[c->index] = std::move(d);
        clients[c->index] = std::move(c);
        std::lock_guard l(mu);
        ++accepted;
      }
    }
    for (size_t k = 2; k < pfds.size(); ++k) {
      if (pfds[k].revents == 0) continue;
      client& c = *clients[order[k - 2]];
      char buf[65536];
      ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      // End of stream and hard socket errors both count as closed by the peer; a session nghttp2
      // gives up on below does not.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closeClient(c, true);
        continue;
      }
      if (n > 0 && nghttp2_session_mem_recv(c.session, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) {
        closeClient(c, false);
        continue;
      }
      flush(c);
    }
    // The clock is read again so that replies without delay queued in this pass are due now.
    now = Clock::now();
    for (size_t k = 0; k < timers.size();) {
      if (timers[k].when > now) {
        ++k;
        continue;
      }
      pending p = std::move(timers[k]);
      // The erase moves the next timer into slot k, so k stays put. Timers due together are
      // answered in the order they were queued.
      timers.erase(timers.begin() + static_cast<long>(k));
      auto it = clients.find(p.client_index);
      // The client may have gone while the reply waited; closeClient leaves it without a session
      // to answer on.
      if (it == clients.end() || it->second->dead) continue;
      answer(*it->second, p.stream_id, p.reply);
      flush(*it->second);
    }
  }
  for (auto& [i, c] : clients) closeClient(*c, false);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
}

}  // namespace zelvorant::h2grpc::testing
