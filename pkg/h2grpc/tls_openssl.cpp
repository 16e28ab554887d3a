/*
 * Runs the client side of TLS on a non-blocking socket, with OpenSSL reaching the socket through a
 * custom BIO. Handshake builds the context and session, repeats SSL_connect between polls, and
 * hands out a Client only once the peer has chosen h2. After that SendSome and RecvSome turn
 * OpenSSL's outcomes into byte counts, end of stream or an error, using the socket state the BIO
 * left behind. The error queue is cleared before each TLS operation because SSL_get_error also
 * looks at it, and stale entries would distort the result.
 */
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <string_view>

#include "pkg/h2grpc/tls.hpp"

namespace zelvorant::h2grpc::tls {

namespace {

// ALPN wire form: a length byte of 2, then the name. sizeof counts 4 with the closing NUL, hence
// the - 1 where it is passed on.
constexpr char kALPN[] = "\x02h2";
constexpr std::string_view kH2 = "h2";
constexpr char kNoContext[] = "tls: cannot create a context: %s";
constexpr char kLoadRoots[] = "tls: cannot load trusted roots from %s: %s";
constexpr char kVerifyFailed[] = "certificate verify failed: %s";
constexpr char kNoALPN[] = "server did not select HTTP/2 (ALPN h2)";
constexpr char kHandshakeTimeout[] = "TLS handshake timed out";
constexpr char kHandshakeAbandoned[] = "operation was canceled";
constexpr char kClosedInHandshake[] = "connection closed during the TLS handshake";
constexpr char kTLSError[] = "tls: %s";

// The socket seen by OpenSSL: every read and write goes through core::sock::, so the same flags
// (no SIGPIPE) and error texts apply as on a plaintext connection.
struct socketBio {
  int fd = -1;
  core::Error err;  // the last socket error, for the message
  bool eof = false;
};

int bioWrite(BIO* b, const char* data, int len) {
  auto* s = static_cast<socketBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto n = core::sock::SendSome(s->fd, data, static_cast<size_t>(len));
  if (!n.ok()) {
    s->err = n.error();
    return -1;
  }
  // The retry flag makes SSL_get_error report WANT_WRITE; without it a full socket would look like
  // a failure.
  if (*n == 0) {
    BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(*n);
}

int bioRead(BIO* b, char* data, int len) {
  auto* s = static_cast<socketBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  bool eof = false;
  auto n = core::sock::RecvSome(s->fd, data, static_cast<size_t>(len), &eof);
  if (!n.ok()) {
    s->err = n.error();
    return -1;
  }
  // Tested before the zero count, so that the end of the stream is not taken for a socket with
  // nothing ready.
  if (eof) {
    s->eof = true;
    return 0;
  }
  if (*n == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(*n);
}

// OpenSSL flushes after handshake messages and treats a result of 0 as failure. Nothing is
// buffered here, so a flush has succeeded already; other commands are declined.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketBioMethod() {
  // Built once, on first use, and shared by every session for the life of the process.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelvorant socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// The reason OpenSSL gives for the last failure on this thread, or fallback.
std::string opensslReason(std::string_view fallback) {
  // Takes the earliest queued entry and drops the rest, so a second call for the same failure gets
  // the fallback.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool isIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

struct Client::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  socketBio bio;
  // A failure or the end of the stream seen after some bytes were already returned.
  core::Error pending_err;
  bool pending_eof = false;

  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);  // frees the BIO too
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  // Why the last operation failed with SSL_get_error code e.
  std::string failure(int e) {
    // The order goes from specific to general: a rejected certificate also surfaces as
    // SSL_ERROR_SSL, so the verify result comes first to name the actual cause.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return core::Sprintf(kVerifyFailed, X509_verify_cert_error_string(verify));
    if (bio.err) return bio.err.message();
    if (e == SSL_ERROR_SSL) return core::Sprintf(kTLSError, opensslReason("protocol error"));
    if (bio.eof || e == SSL_ERROR_ZERO_RETURN) return "EOF";
    return core::Sprintf(kTLSError, opensslReason("I/O error"));
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

core::Result<std::unique_ptr<Client>> Client::Handshake(int fd, const Config& cfg, core::Duration timeout,
                                                        core::sock::Waker& waker,
                                                        const std::function<bool()>& abandon) {
  // The deadline is fixed once, so repeated waits and wakes cannot stretch the timeout.
  auto until = core::Clock::now() + std::chrono::duration_cast<core::Clock::duration>(timeout);
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->bio.fd = fd;
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (impl->ctx == nullptr) return core::Errorf(kNoContext, opensslReason("out of memory"));
  // HTTP/2 forbids TLS below 1.2; renegotiation would stall the one-direction waits below.
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(impl->ctx, SSL_OP_NO_RENEGOTIATION);
  // Partial writes let a call return after one record, so 40000 bytes offered may give 16384. The
  // moving-buffer mode allows a retry from another address, as long as the bytes are the same.
  SSL_CTX_set_mode(impl->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  if (cfg.root_ca_file.empty()) {
    SSL_CTX_set_default_verify_paths(impl->ctx);
  } else if (SSL_CTX_load_verify_locations(impl->ctx, cfg.root_ca_file.c_str(), nullptr) != 1) {
    return core::Errorf(kLoadRoots, cfg.root_ca_file, opensslReason("unreadable"));
  }

  impl->ssl = SSL_new(impl->ctx);
  BIO* bio = impl->ssl ? BIO_new(socketBioMethod()) : nullptr;
  if (bio == nullptr) return core::Errorf(kNoContext, opensslReason("out of memory"));
  // The BIO points into Impl, which stays at its heap address when the unique_ptr moves into the
  // Client.
  BIO_set_data(bio, &impl->bio);
  SSL_set_bio(impl->ssl, bio, bio);
  // SNI carries only DNS names, so an address is just checked against the certificate. For names,
  // "*.example.com" may still match, but "f*.example.com" may not.
  if (isIPAddress(cfg.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), cfg.host.c_str());
  } else {
    SSL_set_tlsext_host_name(impl->ssl, cfg.host.c_str());
    SSL_set_hostflags(impl->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(impl->ssl, cfg.host.c_str());
  }
  SSL_set_alpn_protos(impl->ssl, reinterpret_cast<const unsigned char*>(kALPN), sizeof kALPN - 1);

  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(impl->ssl);
    if (rc == 1) break;
    int e = SSL_get_error(impl->ssl, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      if (impl->bio.eof && SSL_get_verify_result(impl->ssl) == X509_V_OK) {
        return core::Error::New(kClosedInHandshake);
      }
      return core::Error::New(impl->failure(e));
    }
    // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - core::Clock::now()).count();
    if (left <= 0) return core::Error::New(kHandshakeTimeout);
    auto pr = core::sock::Poll(fd, e == SSL_ERROR_WANT_WRITE, waker, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (pr.woken) {
      // Drained before abandon is asked, so an old wake does not end the next poll at once. If the
      // answer is no, the handshake resumes.
      waker.Drain();
      if (abandon()) return core::Error::New(kHandshakeAbandoned);
    }
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(impl->ssl, &proto, &len);
  // A server that ignores ALPN still completes the handshake and leaves proto null, so the choice
  // has to be checked here.
  if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) != kH2) {
    return core::Error::New(kNoALPN);
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

core::Result<size_t> Client::SendSome(const char* data, size_t n) {
  Impl& m = *impl_;
  ERR_clear_error();
  size_t written = 0;
  int rc = SSL_write_ex(m.ssl, data, n, &written);
  if (rc == 1) return written;
  int e = SSL_get_error(m.ssl, rc);
  // Either direction can block a write; both count as nothing taken.
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return size_t{0};
  if (m.bio.err) return m.bio.err;
  return core::Error::New(m.failure(e));
}

core::Result<size_t> Client::RecvSome(char* data, size_t n, bool* eof) {
  Impl& m = *impl_;
  *eof = false;
  // A stored failure or end of stream is final: later calls return it without touching OpenSSL
  // again.
  if (m.pending_err) return m.pending_err;
  if (m.pending_eof) {
    *eof = true;
    return size_t{0};
  }
  // Read until the socket runs dry: bytes OpenSSL holds back would not wake a poll().
  size_t total = 0;
  // When the buffer fills first, OpenSSL may still hold decrypted bytes, so a caller that gets n
  // bytes should read again before it polls.
  while (total < n) {
    ERR_clear_error();
    size_t got = 0;
    int rc = SSL_read_ex(m.ssl, data + total, n - total, &got);
    if (rc == 1) {
      total += got;
      continue;
    }
    int e = SSL_get_error(m.ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    // close_notify, or the peer simply closed the socket: both end the stream; HTTP/2 decides
    // whether that was orderly.
    if (e == SSL_ERROR_ZERO_RETURN || (m.bio.eof && !m.bio.err)) {
      m.pending_eof = true;
    } else {
      m.pending_err = m.bio.err ? m.bio.err : core::Error::New(m.failure(e));
    }
    break;
  }
  // Bytes already read go out first. With 300 bytes followed by a close, this call returns 300
  // with *eof false and the next returns 0 with *eof true.
  if (total > 0) return total;
  if (m.pending_err) return m.pending_err;
  *eof = m.pending_eof;
  return size_t{0};
}

void Client::Shutdown() {
  ERR_clear_error();
  // Called once, so it does not wait for the peer's close_notify. The clear after it keeps a
  // failure here out of the thread's later OpenSSL calls.
  SSL_shutdown(impl_->ssl);
  ERR_clear_error();
}

}  // namespace zelvorant::h2grpc::tls
