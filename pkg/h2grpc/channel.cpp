/*
 * Makes unary gRPC calls over HTTP/2 with nghttp2. A calling thread queues its call on the
 * channel's current connection, wakes that connection's I/O thread and blocks until the call is
 * finished. The I/O thread alone touches the socket and the session: it connects, turns queued
 * calls into streams, and gathers headers and data in nghttp2 callbacks until a stream closes with
 * an answer or a status. A connection that stops accepting calls drains while the next call opens
 * a fresh one, and a call marked unprocessed is tried again there. Context hooks only finish the
 * call and wake the thread, which then resets the stream.
 */
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/core/mutex.hpp"
#include "pkg/core/sync.hpp"
#include "pkg/h2grpc/h2grpc.hpp"
#include "pkg/core/socket.hpp"
#include "pkg/h2grpc/tls.hpp"
#include "pkg/h2grpc/wire.hpp"

namespace zelvorant::h2grpc {

namespace {

constexpr std::string_view kClosing = "grpc: the client connection is closing";
constexpr std::string_view kCtxCanceled = "context canceled";
constexpr std::string_view kCtxDeadline = "context deadline exceeded";
// IsConnectionFailure recognises these failures by their text. The dial, handshake, write and
// protocol messages must keep starting with "connection error: ", and the part of kReadError
// before its "%" is matched as a prefix, so changing the wording changes what counts as a lost
// connection.
constexpr std::string_view kDialError = "connection error: desc = \"transport: Error while dialing: %s\"";
constexpr std::string_view kHandshakeError = "connection error: desc = \"transport: authentication handshake failed: %s\"";
constexpr std::string_view kReadError = "error reading from server: %s";
constexpr std::string_view kWriteError = "connection error: desc = \"transport: %s\"";
constexpr std::string_view kProtocolError = "connection error: desc = \"transport: http2: %s\"";
constexpr std::string_view kKeepaliveError = "keepalive ping failed to receive ACK within timeout";
constexpr std::string_view kDraining = "the connection is draining";
constexpr std::string_view kMarshalError = "grpc: error while marshaling: %v";
constexpr std::string_view kUnmarshalError = "grpc: failed to unmarshal the received message: %v";
constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kTooManyPings = "too_many_pings";
constexpr std::string_view kContentType = "application/grpc";
constexpr std::string_view kTLSScheme = "https://";

// A full-size answer fits the stream window, so it never waits for a WINDOW_UPDATE round trip.
constexpr uint32_t kStreamWindow = 4 << 20;
// 16 MiB holds four full stream windows of 4 MiB, so one large answer cannot use up the allowance
// of the whole connection.
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr size_t kWriteChunk = 64 << 10;
constexpr size_t kReadChunk = 64 << 10;
// Attempts of a call that a connection gave back unprocessed (GOAWAY, REFUSED_STREAM, lost
// before the request went out); gRPC clients retry those transparently.
constexpr int kMaxAttempts = 3;

// Meant for a context that is already done: whatever is not an exceeded deadline counts as a
// cancellation.
core::Error contextError(const core::Context& ctx) {
  if (core::IsDeadlineExceeded(ctx.Err())) return StatusError(kDeadlineExceeded, std::string(kCtxDeadline));
  return StatusError(kCanceled, std::string(kCtxCanceled));
}

// One attempt of a call, shared by the calling thread, the connection's I/O thread and the
// Context hook. The first finish wins.
struct callState {
  // constant after creation
  std::string path;
  // Encoded once per UnaryCall and shared by its attempts. onRead copies from it piece by piece,
  // so it must stay unchanged while a stream is sending.
  std::shared_ptr<const std::string> frame;
  std::optional<core::Clock::time_point> deadline;

  core::Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  core::Error err GUARDED_BY(mu);
  std::string answer GUARDED_BY(mu);
  // Set only when the server cannot have acted on the request; UnaryCall repeats the call on
  // nothing else, because repeating a processed call could run it twice.
  bool unprocessed GUARDED_BY(mu) = false;
  // mirrors done for the I/O thread's cheap checks
  std::atomic<bool> finished{false};
};

// Ends the call and returns true for the one caller that got there first; a later caller gets
// false and its result is dropped. The mutex decides the race, not the finished flag, which is
// stored after the lock is released and may lag behind done for a moment.
bool finishCall(callState& c, core::Error err, std::string answer = {}, bool unprocessed = false) {
  {
    core::MutexLock lock(c.mu);
    if (c.done) return false;
    c.done = true;
    c.err = std::move(err);
    c.answer = std::move(answer);
    c.unprocessed = unprocessed;
  }
  c.finished.store(true);
  c.cv.notify_all();
  return true;
}

// What every connection of a channel shares.
struct connConfig {
  std::string host;
  std::string port;
  std::string authority;
  bool tls = false;
  Options options;
  std::string content_type;
  std::atomic<int64_t> keepalive_ns{0};  // doubled after a GOAWAY "too_many_pings"
};

// One HTTP/2 connection and its I/O thread. The thread owns the socket and the nghttp2 session;
// other threads only queue calls, ask it to stop, and wake it.
class conn {
 public:
  // Returns before anything is connected, and fails only when the waker cannot be made. Connecting
  // happens on the new thread, so a dial failure reaches the queued calls instead of this caller.
  // The thread holds a raw pointer, which keeps it from owning the object whose destructor joins
  // it.
  static core::Result<std::shared_ptr<conn>> Start(std::shared_ptr<connConfig> cfg) {
    auto w = core::sock::Waker::New();
    if (!w.ok()) return w.error();
    std::shared_ptr<conn> c(new conn(std::move(cfg), std::move(w).value()));
    c->thread_ = core::JoiningThread([raw = c.get()] { raw->run(); });
    return c;
  }

  // The I/O thread works on the raw pointer, so it must have ended before the members go away.
  ~conn() {
    Shutdown();
    Join();
  }

  // Queues a call; false when this connection takes no new calls.
  bool Submit(const std::shared_ptr<callState>& call) {
    {
      // Checked and queued under one lock. run() clears accepting_ under the same lock before it
      // empties the queue for the last time, so an accepted call is either served or finished
      // there, never forgotten.
      core::MutexLock lock(mu_);
      if (!accepting_) return false;
      queue_.push_back(call);
    }
    waker_->Wake();
    return true;
  }

  bool Accepting() {
    core::MutexLock lock(mu_);
    return accepting_;
  }
  bool Ended() const { return ended_.load(); }
  const std::shared_ptr<core::sock::Waker>& waker() const { return waker_; }

  // Ends every call with Canceled and makes the I/O thread close the connection.
  void Shutdown() {
    // The queue is taken under the lock but its calls are finished outside it. Calls that already
    // have a stream belong to the I/O thread, and run() ends those. A second Shutdown finds the
    // queue empty.
    std::vector<std::shared_ptr<callState>> queued;
    {
      core::MutexLock lock(mu_);
      stopping_ = true;
      accepting_ = false;
      queued.swap(queue_);
    }
    for (auto& c : queued) finishCall(*c, StatusError(kCanceled, std::string(kClosing)));
    waker_->Wake();
  }

  // The lock lets Close and the destructor both call this: the later one finds the thread no
  // longer joinable.
  void Join() {
    core::MutexLock lock(join_mu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The I/O thread's view of one call. nghttp2 keeps its raw address as stream user data and as
  // body source, so the object lives on the heap and must not move or go away before the stream
  // closes.
  struct stream {
    explicit stream(std::shared_ptr<callState> c, size_t max) : call(std::move(c)), reader(max) {}
    std::shared_ptr<callState> call;
    // Bytes of the request frame already handed to nghttp2.
    size_t sent = 0;
    wire::StreamOutcome outcome;
    wire::FrameReader reader;
    bool headers_checked = false;
    bool reset_sent = false;
  };

  conn(std::shared_ptr<connConfig> cfg, std::shared_ptr<core::sock::Waker> w)
      : cfg_(std::move(cfg)), waker_(std::move(w)) {}

  bool stopping() {
    core::MutexLock lock(mu_);
    return stopping_;
  }

  void run();
  core::Error serve();
  void startStream(const std::shared_ptr<callState>& call);
  void resetStream(int32_t id, stream& s);
  core::Error flush();
  int pollTimeoutMs() const;
  // Flush takes a count of zero to mean that the socket accepts nothing more for now.
  core::Result<size_t> sendSome(const char* data, size_t n) {
    return tls_ ? tls_->SendSome(data, n) : core::sock::SendSome(fd_, data, n);
  }
  core::Result<size_t> recvSome(char* data, size_t n, bool* eof) {
    return tls_ ? tls_->RecvSome(data, n, eof) : core::sock::RecvSome(fd_, data, n, eof);
  }

  static stream* streamOf(nghttp2_session* session, int32_t id) {
    return static_cast<stream*>(nghttp2_session_get_stream_user_data(session, id));
  }
  static ssize_t onRead(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                        nghttp2_data_source* source, void*);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* self);
  static int onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* self);

  // constant after construction
  const std::shared_ptr<connConfig> cfg_;
  const std::shared_ptr<core::sock::Waker> waker_;

  core::Mutex mu_;
  bool accepting_ GUARDED_BY(mu_) = true;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<callState>> queue_ GUARDED_BY(mu_);

  // Separate from mu_ because the I/O thread needs mu_ to finish; joining while holding mu_ would
  // deadlock.
  core::Mutex join_mu_;
  core::JoiningThread thread_;  // guarded by join_mu_ once started
  std::atomic<bool> ended_{false};

  // owned by the I/O thread
  int fd_ = -1;
  std::unique_ptr<tls::Client> tls_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<stream>> streams_;
  // Bytes nghttp2 has serialised. Those from out_off_ on still wait for the socket, and they must
  // go out before newer ones, since nghttp2 will not produce them again.
  std::string out_;
  size_t out_off_ = 0;
  core::Duration keepalive_time_{0};
  core::Clock::time_point last_read_;
  // Set while a PING awaits its answer; any bytes read clear it.
  std::optional<core::Clock::time_point> ping_sent_;
  bool goaway_ = false;
};

// The whole life of the I/O thread: connect, serve, then settle whatever calls are left. A later
// connection is a new conn with a new thread.
void conn::run() {
  // Read once, so a doubling caused by "too_many_pings" takes effect on connections started
  // afterwards.
  keepalive_time_ = core::Duration(cfg_->keepalive_ns.load());
  core::Error failure;
  bool connected = false;
  auto fd = core::sock::Connect(cfg_->host, cfg_->port, cfg_->options.ConnectTimeout, *waker_,
                                [this] { return stopping(); });
  if (!fd.ok()) {
    failure = StatusError(kUnavailable, core::Sprintf(kDialError, fd.error().message()));
  } else {
    fd_ = *fd;
    connected = true;
    if (cfg_->tls) {
      tls::Config tc{cfg_->host, cfg_->options.TLSRootCAFile};
      auto t = tls::Client::Handshake(fd_, tc, cfg_->options.ConnectTimeout, *waker_, [this] { return stopping(); });
      if (t.ok()) {
        tls_ = std::move(t).value();
      } else {
        // Like a failed connect: no call reached the server, and another attempt would meet
        // the same certificate.
        failure = StatusError(kUnavailable, core::Sprintf(kHandshakeError, t.error().message()));
        connected = false;
      }
    }
    if (connected) failure = serve();
  }
  {
    core::MutexLock lock(mu_);
    // Must come before the last emptying of the queue: from here on Submit refuses, so no call can
    // slip in behind it.
    accepting_ = false;
  }
  bool closing = stopping();
  // A requested stop replaces whatever error the interrupted connect or serve() returned, so
  // callers see a cancellation and not a network fault.
  if (closing) failure = StatusError(kCanceled, std::string(kClosing));
  // These requests may have reached the server, so they are finished without the unprocessed mark
  // and are not retried.
  for (auto& [id, s] : streams_) {
    finishCall(*s->call, failure.ok() ? StatusError(kUnavailable, std::string(kDraining)) : failure);
  }
  std::vector<std::shared_ptr<callState>> queued;
  {
    core::MutexLock lock(mu_);
    queued.swap(queue_);
  }
  // Calls that never reached the wire may go to a fresh connection, unless this one could not
  // even be opened (the next attempt would most likely fail the same way).
  for (auto& c : queued) {
    if (closing || !connected) {
      finishCall(*c, failure);
    } else {
      finishCall(*c, failure.ok() ? StatusError(kUnavailable, std::string(kDraining)) : failure, {}, true);
    }
  }
  if (session_ != nullptr) {
    if (closing) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      [[maybe_unused]] core::Error ignored = flush();  // best effort: the peer learns why we leave
    }
    // The session holds raw pointers to the streams, so it is deleted before streams_ is cleared.
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  streams_.clear();
  if (tls_ && closing) tls_->Shutdown();
  tls_.reset();
  core::sock::Close(fd_);
  fd_ = -1;
  // Comes last because pick() takes it as leave to reap this connection; joining the thread then
  // hardly waits.
  ended_.store(true);
}

// Runs the connection until it ends. An empty error means an orderly end, by Shutdown or after
// draining; any other error becomes the status of the calls still open. Each pass starts queued
// calls, resets abandoned streams, checks keep-alive, flushes, then polls and reads.
core::Error conn::serve() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, onFrameNotSent);
  int rv = nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return StatusError(kInternal, core::Sprintf(kProtocolError, nghttp2_strerror(rv)));

  // With push disabled the server opens no streams of its own, so streams_ needs to hold only our
  // requests.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  last_read_ = core::Clock::now();

  std::vector<std::shared_ptr<callState>> fresh;
  std::vector<char> buf(kReadChunk);
  for (;;) {
    {
      core::MutexLock lock(mu_);
      if (stopping_) return {};
      fresh.swap(queue_);
    }
    for (auto& c : fresh) startStream(c);
    fresh.clear();
    // Calls ended by a Context hook are reset here, because only this thread may use the session.
    // resetStream just queues a frame and erases nothing, so the loop over the map stays valid;
    // onStreamClose removes the entry later.
    for (auto& [id, s] : streams_) {
      if (!s->reset_sent && s->call->finished.load()) resetStream(id, *s);
    }

    auto now = core::Clock::now();
    // At most one PING is outstanding. With a keep-alive time of 30 s and a timeout of 10 s, a
    // silent server gets a PING after 30 s and the connection fails at about 40 s.
    if (ping_sent_) {
      if (now - *ping_sent_ >= cfg_->options.KeepaliveTimeout) {
        return StatusError(kUnavailable, std::string(kKeepaliveError));
      }
    } else if (now - last_read_ >= keepalive_time_) {
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      ping_sent_ = now;
    }

    // Must follow the steps above, which only queue frames in the session; without it they would
    // sit there through the poll.
    if (core::Error e = flush()) return e;
    bool want_write = out_off_ < out_.size();
    if (!want_write && nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      return {};  // drained after GOAWAY, or the session gave up
    }

    auto pr = core::sock::Poll(fd_, want_write, *waker_, pollTimeoutMs());
    // Drained before the next pass takes the queue. Submit queues first and wakes second, so a
    // wake-up swallowed here has its call in the queue already, and a later one ends the next
    // poll.
    if (pr.woken) waker_->Drain();
    if (!pr.readable) continue;
    for (;;) {
      bool eof = false;
      auto n = recvSome(buf.data(), buf.size(), &eof);
      if (!n.ok()) return StatusError(kUnavailable, core::Sprintf(kReadError, n.error().message()));
      if (eof) {
        // After a GOAWAY with no stream left, the server closing the connection is the expected
        // end, not a failure.
        if (goaway_ && streams_.empty()) return {};
        return StatusError(kUnavailable, core::Sprintf(kReadError, kEOF));
      }
      if (*n == 0) break;
      // Any bytes from the server prove it alive, as gRPC's keep-alive counts them.
      last_read_ = core::Clock::now();
      ping_sent_.reset();
      // The callbacks below run inside this call, on this thread, and may finish calls and erase
      // entries of streams_.
      ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), *n);
      if (used < 0) {
        return StatusError(kUnavailable, core::Sprintf(kProtocolError, nghttp2_strerror(static_cast<int>(used))));
      }
      // A full buffer suggests that more is waiting, so reading goes on. A short read returns to
      // the outer loop, where new calls and pending frames get their turn.
      if (*n < buf.size()) break;
    }
  }
}

// Time until the next keep-alive step: the PING's expiry if one is out, otherwise the moment to
// send one. It rounds up, so 0.4 ms left gives 1 ms; rounding down to 0 would spin until the
// moment came. The cap of 1000000 ms only causes an early pass that computes the rest again.
int conn::pollTimeoutMs() const {
  auto when = ping_sent_ ? *ping_sent_ + std::chrono::duration_cast<core::Clock::duration>(cfg_->options.KeepaliveTimeout)
                         : last_read_ + std::chrono::duration_cast<core::Clock::duration>(keepalive_time_);
  auto left = when - core::Clock::now();
  if (left <= core::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

void conn::startStream(const std::shared_ptr<callState>& call) {
  // The context may have ended while the call was still queued; then nothing needs to be sent.
  if (call->finished.load()) return;
  if (goaway_) {
    finishCall(*call, StatusError(kUnavailable, std::string(kDraining)), {}, true);
    return;
  }
  std::string timeout;
  if (call->deadline) {
    // Measured now, not when the call was made, so time spent queued or connecting is taken off
    // what the server is told.
    auto left = *call->deadline - core::Clock::now();
    if (left <= core::Clock::duration::zero()) {
      finishCall(*call, StatusError(kDeadlineExceeded, std::string(kCtxDeadline)));
      return;
    }
    timeout = wire::EncodeTimeout(std::chrono::duration_cast<core::Duration>(left));
  }
  // The pairs only point at their text. Without the no-copy flags nghttp2 copies names and values
  // during submission, so the views, the local timeout among them, need to live just until
  // nghttp2_submit_request returns.
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  // HTTP/2 requires the names starting with a colon to come before the regular headers.
  std::vector<nghttp2_nv> headers = {
      nv(":method", "POST"),
      nv(":scheme", cfg_->tls ? "https" : "http"),
      nv(":path", call->path),
      nv(":authority", cfg_->authority),
      nv("content-type", cfg_->content_type),
      nv("user-agent", cfg_->options.UserAgent),
      nv("te", "trailers"),
  };
  if (!timeout.empty()) headers.push_back(nv("grpc-timeout", timeout));

  auto s = std::make_unique<stream>(call, cfg_->options.MaxReceiveMessageSize);
  nghttp2_data_provider body{};
  body.source.ptr = s.get();
  body.read_callback = onRead;
  int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &body, s.get());
  if (id < 0) {
    // This connection has used up its stream numbers. Refusing new calls makes pick() open another
    // one, and the call is marked for a retry there.
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      {
        core::MutexLock lock(mu_);
        accepting_ = false;
      }
      finishCall(*call, StatusError(kUnavailable, std::string(kDraining)), {}, true);
    } else {
      finishCall(*call, StatusError(kInternal, core::Sprintf(kProtocolError, nghttp2_strerror(id))));
    }
    return;
  }
  // Submission only queues the request, so no callback can look for this id before flush() runs.
  streams_[id] = std::move(s);
}

void conn::resetStream(int32_t id, stream& s) {
  if (s.reset_sent) return;
  s.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

// Sends until the session has nothing more or the socket is full. Both return an empty error;
// serve() tells them apart by out_off_ being short of out_.size(), and then polls for writability.
core::Error conn::flush() {
  for (;;) {
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
      while (out_.size() < kWriteChunk) {
        const uint8_t* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &p);
        if (n < 0) {
          return StatusError(kUnavailable, core::Sprintf(kProtocolError, nghttp2_strerror(static_cast<int>(n))));
        }
        if (n == 0) break;
        // Copied because nghttp2 keeps the memory valid only until the next call. Joining small
        // frames up to about 64 KiB also saves writes.
        out_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      }
      if (out_.empty()) return {};
    }
    auto w = sendSome(out_.data() + out_off_, out_.size() - out_off_);
    if (!w.ok()) return StatusError(kUnavailable, core::Sprintf(kWriteError, w.error().message()));
    if (*w == 0) return {};
    out_off_ += *w;
  }
}

// Hands nghttp2 the next piece of the request. With a len of 16384, a frame of 20005 bytes goes
// out as 16384 and then 3621 bytes; the second piece sets the EOF flag, which ends our side of the
// stream.
ssize_t conn::onRead(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                     nghttp2_data_source* source, void*) {
  auto* s = static_cast<stream*>(source->ptr);
  const std::string& frame = *s->call->frame;
  size_t n = std::min(len, frame.size() - s->sent);
  std::copy_n(frame.data() + s->sent, n, buf);
  s->sent += n;
  if (s->sent == frame.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Called once per field, for response headers and trailers alike. Both fill the same outcome, so a
// repeated field keeps its last value, and other names are ignored.
int conn::onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                   const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  stream* s = streamOf(session, frame->hd.stream_id);
  if (s == nullptr) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  auto& o = s->outcome;
  if (n == ":status") {
    int code = 0;
    // "200" builds up as 2, 20, 200; a character that is not a digit sets the value back to 0.
    for (char c : v) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : 0;
    o.http_status = code;
  } else if (n == "content-type") {
    o.have_content_type = true;
    o.content_type = std::string(v);
  } else if (n == "grpc-status") {
    o.have_grpc_status = true;
    o.grpc_status = std::string(v);
  } else if (n == "grpc-message") {
    o.grpc_message = std::string(v);
  }
  return 0;
}

int conn::onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<conn*>(self);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      stream* s = streamOf(session, frame->hd.stream_id);
      // Interim 1xx answers are passed over so that the final headers get checked; headers_checked
      // keeps trailers from being judged as headers.
      if (s == nullptr || s->headers_checked || s->outcome.http_status < 200) break;
      s->headers_checked = true;
      // A non-gRPC answer (HTTP error page, proxy) ends the call now, whatever follows.
      if (core::Error e = wire::HeaderError(s->outcome)) {
        finishCall(*s->call, e);
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) c->resetStream(frame->hd.stream_id, *s);
      }
      break;
    }
    case NGHTTP2_GOAWAY: {
      // Open streams go on after a GOAWAY; only new calls are turned away.
      c->goaway_ = true;
      {
        core::MutexLock lock(c->mu_);
        c->accepting_ = false;
      }
      const auto& g = frame->goaway;
      std::string_view debug(reinterpret_cast<const char*>(g.opaque_data), g.opaque_data_len);
      if (g.error_code == NGHTTP2_ENHANCE_YOUR_CALM && debug == kTooManyPings) {
        // Doubles this connection's own time, and the loop only ever raises the shared value. Two
        // connections that both ran at 10 s and both get the complaint therefore end at 20 s, not
        // 40 s.
        int64_t doubled = 2 * c->keepalive_time_.count();
        int64_t cur = c->cfg_->keepalive_ns.load();
        while (cur < doubled && !c->cfg_->keepalive_ns.compare_exchange_weak(cur, doubled)) {
        }
      }
      break;
    }
    default: break;
  }
  return 0;
}

int conn::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
  auto* c = static_cast<conn*>(self);
  stream* s = streamOf(session, id);
  // Data may still arrive after a call was finished, until the reset takes effect; it is dropped.
  if (s == nullptr || s->call->finished.load()) return 0;
  auto r = s->reader.Feed(std::string_view(reinterpret_cast<const char*>(data), len));
  if (!r.ok()) {
    finishCall(*s->call, r.error());
    c->resetStream(id, *s);
  }
  return 0;
}

// The end of each stream, normal or not. If the call is still open, everything gathered is judged
// by wire::FinalError. The entry is erased last, since s refers into it.
int conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* self) {
  auto* c = static_cast<conn*>(self);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  stream& s = *it->second;
  if (!s.call->finished.load()) {
    auto& o = s.outcome;
    o.reset_code = error_code;
    o.messages = s.reader.Messages().size();
    o.partial = s.reader.Partial();
    core::Error e = wire::FinalError(o);
    // Refused (beyond a GOAWAY's last stream, or by RST_STREAM): the server never processed it.
    bool refused = error_code == NGHTTP2_REFUSED_STREAM && o.http_status == 0;
    if (e) {
      finishCall(*s.call, e, {}, refused);
    } else {
      // Taking the first message relies on FinalError having returned an error when none arrived.
      finishCall(*s.call, {}, std::move(s.reader.Messages().front()));
    }
  }
  c->streams_.erase(it);
  return 0;
}

// nghttp2 dropped the request headers before sending them, for instance because a GOAWAY came in
// between. The server never saw the call, so it may be retried.
int conn::onFrameNotSent(nghttp2_session* session, const nghttp2_frame* frame, int, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (stream* s = streamOf(session, frame->hd.stream_id)) {
    finishCall(*s->call, StatusError(kUnavailable, std::string(kDraining)), {}, true);
  }
  return 0;
}

}  // namespace

// Walks down the causes to the first error that carries an RPC code and decides on that one alone;
// wrappers without a code are skipped.
bool IsConnectionFailure(const core::Error& err) {
  for (core::Error e = err; e; e = e.cause()) {
    int code = e.rpc_code();
    if (code < 0) continue;
    if (code != kUnavailable && code != kDeadlineExceeded) return false;
    // Texts this client makes itself when the transport fails; a server's own Unavailable
    // ("try again later") comes over a live connection and keeps the registration.
    const std::string& m = e.rpc_message();
    for (std::string_view local : {std::string_view("connection error: "), kReadError.substr(0, kReadError.find('%'))}) {
      if (m.rfind(local, 0) == 0) return true;
    }
    // Compared as a whole, so a longer server message that merely contains one of these texts does
    // not match here.
    for (std::string_view whole : {kKeepaliveError, kDraining, kCtxDeadline}) {
      if (m == whole) return true;
    }
    for (std::string_view cause : {"connection refused", "connection reset", "GOAWAY", "broken pipe"}) {
      if (m.find(cause) != std::string::npos) return true;
    }
    return false;
  }
  return false;
}

struct Channel::Impl {
  std::shared_ptr<connConfig> cfg;  // constant after construction (its keep-alive is atomic)
  core::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::shared_ptr<conn> current GUARDED_BY(mu);
  // Owns every connection not yet reaped, including current. One that has been replaced stays
  // until its open calls are done.
  std::vector<std::shared_ptr<conn>> all GUARDED_BY(mu);

  // The connection new calls go to: the current one, or a fresh one when it takes no more calls.
  // nullptr with an empty error: the channel is closed.
  core::Result<std::shared_ptr<conn>> pick() {
    // Declared outside the locked block on purpose: dropping a connection joins its thread, which
    // should not hold up other callers of pick().
    std::vector<std::shared_ptr<conn>> ended;
    std::shared_ptr<conn> c;
    {
      core::MutexLock lock(mu);
      if (closed) return std::shared_ptr<conn>();
      for (auto it = all.begin(); it != all.end();) {
        if ((*it)->Ended() && *it != current) {
          ended.push_back(std::move(*it));
          it = all.erase(it);
        } else {
          ++it;
        }
      }
      if (!current || !current->Accepting()) {
        // Cheap enough to do under the lock, since it only starts a thread; the lock also keeps
        // two callers from each opening a connection.
        auto fresh = conn::Start(cfg);
        if (!fresh.ok()) return fresh.error();
        // The old connection stays in `all` while it drains; it is reaped once it has ended.
        current = std::move(fresh).value();
        all.push_back(current);
      }
      c = current;
    }
    return c;  // `ended` joins finished threads here, outside the lock
  }
};

Channel::Channel(std::string target, std::string host, std::string port, Options options)
    : target_(std::move(target)), impl_(std::make_unique<Impl>()) {
  auto cfg = std::make_shared<connConfig>();
  cfg->host = std::move(host);
  cfg->port = std::move(port);
  cfg->tls = IsTLSTarget(target_);
  cfg->authority = cfg->tls ? target_.substr(kTLSScheme.size()) : target_;
  cfg->content_type = std::string(kContentType);
  // A CodecName of "json" gives "application/grpc+json".
  if (!options.CodecName.empty()) cfg->content_type += "+" + options.CodecName;
  cfg->keepalive_ns.store(options.KeepaliveTime.count());
  // Moved last, because the lines above still read options.
  cfg->options = std::move(options);
  impl_->cfg = std::move(cfg);
}

bool IsTLSTarget(std::string_view target) {
  // Schemes are case-insensitive: "HTTPS://" is TLS as much as "https://".
  return target.size() >= kTLSScheme.size() && core::ToLowerASCII(target.substr(0, kTLSScheme.size())) == kTLSScheme;
}

// Only parses the target. No connection is opened before the first call, so an unreachable server
// shows up in UnaryCall and not here.
core::Result<std::shared_ptr<Channel>> Channel::Dial(std::string_view target, Options options) {
  auto hp = wire::ParseTarget(IsTLSTarget(target) ? target.substr(kTLSScheme.size()) : target);
  if (!hp.ok()) return hp.error();
  return std::shared_ptr<Channel>(new Channel(std::string(target), hp->host, hp->port, std::move(options)));
}

Channel::~Channel() { Close(); }

bool Channel::TLS() const { return impl_->cfg->tls; }

void Channel::Close() {
  std::vector<std::shared_ptr<conn>> conns;
  {
    core::MutexLock lock(impl_->mu);
    impl_->closed = true;
    // Taken out under the lock together with setting closed, so pick() can add no connection that
    // this function would miss. A second Close finds nothing to do.
    conns.swap(impl_->all);
    impl_->current.reset();
  }
  // Every connection is told to stop before any is joined, so they wind down side by side instead
  // of one after another.
  for (auto& c : conns) c->Shutdown();
  for (auto& c : conns) c->Join();
}

core::Result<std::string> Channel::UnaryCall(const core::ContextPtr& ctx_in, std::string_view method,
                                             std::string_view request) {
  core::ContextPtr ctx = ctx_in ? ctx_in : core::Context::Background();
  auto frame = std::make_shared<const std::string>(wire::EncodeFrame(request));
  core::Error last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (ctx->Done()) return contextError(*ctx);
    // Each attempt needs its own state, because a finished call cannot be opened again.
    auto call = std::make_shared<callState>();
    call->path = std::string(method);
    call->frame = frame;
    call->deadline = ctx->Deadline();

    std::shared_ptr<conn> c;
    for (;;) {
      auto picked = impl_->pick();
      if (!picked.ok()) return StatusError(kUnavailable, core::Sprintf(kDialError, picked.error().message()));
      c = std::move(picked).value();
      if (!c) return StatusError(kCanceled, std::string(kClosing));
      // The connection may stop accepting between pick() and Submit; picking again does not use up
      // an attempt.
      if (c->Submit(call)) break;
    }
    // The hook shares ownership of the call and the waker but takes the context as a raw pointer,
    // so the context does not end up owning itself. ctx keeps it alive until the hook is removed
    // below.
    uint64_t hook = ctx->AddDoneHook([call, waker = c->waker(), raw = ctx.get()] {
      if (finishCall(*call, contextError(*raw))) waker->Wake();  // the I/O thread resets the stream
    });
    {
      core::MutexLock lock(call->mu);
      lock.Wait(call->cv, [&]() REQUIRES(call->mu) { return call->done; });
    }
    ctx->RemoveDoneHook(hook);
    c.reset();
    core::MutexLock lock(call->mu);
    if (call->err.ok()) return std::move(call->answer);
    last = call->err;
    // An error from a call the server may have seen is final; only an unprocessed one goes round
    // again, and after the last attempt its error is returned.
    if (!call->unprocessed) break;
  }
  return last;
}

// Codec failures become Internal, while errors from UnaryCall pass through unchanged. response is
// not touched unless the call itself succeeded.
core::Result<void> Channel::Invoke(const core::ContextPtr& ctx, std::string_view method, const Codec& codec,
                                   const Message& request, Message& response) {
  auto body = codec.Marshal(request);
  if (!body.ok()) return StatusError(kInternal, core::Sprintf(kMarshalError, body.error()));
  auto answer = UnaryCall(ctx, method, *body);
  if (!answer.ok()) return answer.error();
  auto r = codec.Unmarshal(*answer, response);
  if (!r.ok()) return StatusError(kInternal, core::Sprintf(kUnmarshalError, r.error()));
  return core::Ok();
}

}  // namespace zelvorant::h2grpc
