/*
 * Brings the parts of the local Master Node up and down as one unit. Task clients connect to the
 * wire tap, which relays to a gRPC server on an internal port and passes the requests it observes
 * to State. The HTTP server runs on its own thread, works on the same State and reaches the tap
 * through hooks. Start reports errors as text in its Outcome, and the address getters are
 * meaningful once it has succeeded.
 */
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "tools/devmaster/devmaster.hpp"
#include "tools/devmaster/http_api.hpp"
#include "tools/devmaster/state.hpp"
#include "tools/devmaster/task_service.hpp"
#include "tools/devmaster/wire_tap.hpp"

namespace zelvorant::devmaster {
namespace {

constexpr char kPortalPath[] = "/complete-registration";
constexpr char kInternalGrpcAddr[] = "127.0.0.1:0";
constexpr auto kShutdownGrace = std::chrono::seconds(2);
// The client pings every 30 s, also between calls; the library's default policy would
// answer that with GOAWAY too_many_pings.
constexpr int kMinRecvPingIntervalMs = 1000;

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port", "[v6]:port". Returns an error text or empty.
std::string splitHostPort(const std::string& addr, HostPort& out) {
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives host "::1" and port 8080.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return "address " + addr + " lacks a port";
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return "address " + addr + " lacks a host";
  std::string portText = addr.substr(colon + 1);
  int port = -1;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The ptr test refuses trailing characters such as "80x". Port 0 is valid and lets the system
  // choose.
  if (ec != std::errc() || ptr != portText.data() + portText.size() || port < 0 || port > 65535)
    return "address " + addr + " has no valid port";
  out = HostPort{host, port};
  return {};
}

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Plaintext, or TLS with the given PEM files (the wire tap then relays the encrypted bytes as
// they are). Returns an error text or empty.
std::string grpcCredentials(const Options& o, std::shared_ptr<grpc::ServerCredentials>& out) {
  if (o.grpcTlsCertFile.empty() && o.grpcTlsKeyFile.empty()) {
    out = grpc::InsecureServerCredentials();
    return {};
  }
  // Reached with at least one file named, so an empty name here means that the other half of the
  // pair is missing.
  if (o.grpcTlsCertFile.empty() || o.grpcTlsKeyFile.empty()) return "TLS needs both a certificate and a key";
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!readWhole(o.grpcTlsKeyFile, pair.private_key)) return "cannot read " + o.grpcTlsKeyFile;
  if (!readWhole(o.grpcTlsCertFile, pair.cert_chain)) return "cannot read " + o.grpcTlsCertFile;
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back(std::move(pair));
  out = grpc::SslServerCredentials(ssl);
  return {};
}

// Puts back the brackets that splitHostPort removed, so the result can be parsed again.
std::string joinHostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

// Members are destroyed in reverse order, so the order here matters: the HTTP thread goes before
// its server, and the tap and the gRPC server go before the service and the State they use.
struct Server::Impl {
  Options options;
  std::unique_ptr<State> state;
  std::unique_ptr<TaskService> tasks;
  std::unique_ptr<grpc::Server> grpcServer;
  WireTap tap;
  httplib::Server http;
  std::jthread httpThread;
  std::string httpAddr, grpcAddr, portalUrl;
  bool running = false;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() { Stop(); }

Outcome Server::Start(const Options& options) {
  Impl& m = *impl_;
  if (m.running) return {"already started"};
  m.options = options;
  HostPort httpHP, grpcHP;
  if (std::string err = splitHostPort(options.httpAddr, httpHP); !err.empty()) return {"--http: " + err};
  if (std::string err = splitHostPort(options.grpcAddr, grpcHP); !err.empty()) return {"--grpc: " + err};

  FeedOptions feed{options.tasks, options.endless, options.prompts, options.activeWindowSeconds, options.keep};
  m.state = std::make_unique<State>(feed, options.faults);
  m.tasks = std::make_unique<TaskService>(*m.state);

  // The gRPC server listens on an internal loopback port behind the wire tap.
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (std::string err = grpcCredentials(options, credentials); !err.empty()) return {"--grpc-tls: " + err};
  grpc::ServerBuilder builder;
  int internalPort = 0;
  // BuildAndStart fills in internalPort with the port chosen by the system; it stays 0 if binding
  // failed.
  builder.AddListeningPort(kInternalGrpcAddr, credentials, &internalPort);
  builder.RegisterCallbackGenericService(m.tasks.get());
  if (!options.strictPings) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               kMinRecvPingIntervalMs);
    // Zero strikes means that no number of early pings closes the connection.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  }
  m.grpcServer = builder.BuildAndStart();
  if (!m.grpcServer || internalPort == 0) return {"gRPC server did not start"};

  State* state = m.state.get();
  if (std::string err = m.tap.Start(grpcHP.host, grpcHP.port, internalPort,
                                    [state](WireRequest w) { state->RecordWire(std::move(w)); });
      !err.empty()) {
    // running is still false here, so Stop would return at once; a failing Start has to shut down
    // by itself what it already started.
    m.grpcServer->Shutdown();
    return {"--grpc: " + err};
  }
  m.tap.SetFrozen(options.faults.freezeGrpc);
  m.grpcAddr = joinHostPort(grpcHP.host, m.tap.Port());
  if (!options.grpcTlsCertFile.empty()) m.grpcAddr = "https://" + m.grpcAddr;

  HttpHooks hooks;
  hooks.signupToken = options.signupToken;
  // Reads the address at call time, because portalUrl is filled in further down, once the HTTP
  // port is known.
  hooks.portalUrl = [this] { return impl_->portalUrl; };
  hooks.grpcConnections = [this] { return impl_->tap.OpenConnections(); };
  hooks.dropConnections = [this] { return impl_->tap.DropAll(); };
  hooks.setFrozen = [this](bool frozen) { impl_->tap.SetFrozen(frozen); };
  InstallHttpApi(m.http, *m.state, std::move(hooks));
  // Small answers on kept-alive connections: no Nagle wait for the client's delayed ACK.
  m.http.set_tcp_nodelay(true);
  int httpPort = httpHP.port;
  if (httpPort == 0) {
    httpPort = m.http.bind_to_any_port(httpHP.host);
  } else if (!m.http.bind_to_port(httpHP.host, httpPort)) {
    // Gives a failed fixed port the same negative result as bind_to_any_port, so one test covers
    // both.
    httpPort = -1;
  }
  if (httpPort <= 0) {
    m.tap.Stop();
    m.grpcServer->Shutdown();
    return {"--http: cannot listen on " + options.httpAddr};
  }
  m.httpAddr = joinHostPort(httpHP.host, httpPort);
  std::string base = options.portalUrlBase.empty() ? "http://" + m.httpAddr : options.portalUrlBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  m.portalUrl = base + kPortalPath;
  // Binding happened above, so the port and any failure are known before the thread exists, and
  // the addresses are set before a handler can read them.
  m.httpThread = std::jthread([this] { impl_->http.listen_after_bind(); });
  m.running = true;
  return {};
}

void Server::Stop() {
  Impl& m = *impl_;
  // Makes a second call harmless, such as the one from the destructor after an explicit Stop.
  if (!m.running) return;
  m.running = false;
  // HTTP ends first and its thread is joined, because its handlers may still call into the tap
  // through the hooks.
  m.http.stop();
  if (m.httpThread.joinable()) m.httpThread.join();
  m.tap.Stop();
  m.tasks->StopDelays();
  // Calls still open when the grace period ends are cancelled, so Wait does not hang on a slow
  // one.
  m.grpcServer->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  m.grpcServer->Wait();
  m.grpcServer.reset();
}

std::string Server::HttpAddress() const { return impl_->httpAddr; }
std::string Server::GrpcAddress() const { return impl_->grpcAddr; }
std::string Server::PortalUrl() const { return impl_->portalUrl; }

}  // namespace zelvorant::devmaster
