// The channel over TLS against the real zelvorant-devmaster serving its task service with a
// certificate made for this run by the openssl command.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/h2grpc/h2grpc.hpp"
#include "pkg/masternode/devmaster_peer.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::h2grpc {
namespace {

using masternode::testing::DevMaster;

// The request the calling tests send; the dev master counts it, so its counter tells whether a
// call got past the transport.
constexpr char kRegister[] = "/zelvorant.master.v1.MasterNodeService/RegisterWorker";
constexpr char kRegisterBody[] = R"({"worker_id":"worker-tls","user_id":"tls@example.com","session_id":"","node_id":"n"})";

// A certificate authority, a server certificate it signed for the name "localhost" only, one it
// signed for another name, and a second authority that signed nothing of ours. Made once for all
// tests of this file.
class Certificates {
 public:
  // The static is built on first use, so the openssl steps run once per process; a failed build is
  // kept as well, and later callers see the same error.
  static const Certificates& Get() {
    static const Certificates certs;
    return certs;
  }
  std::string dir, ca, otherCA, serverCert, serverKey, otherNameCert, otherNameKey;
  std::string error;  // why they could not be made

 private:
  testsupport::TempDir tmp_;  // removed at exit with the certificates in it
  // Writes the extension files, then runs the openssl steps, and stops at the first failure with
  // error set. The paths are filled in before the files exist, so a caller must find error empty
  // before using them.
  Certificates() {
    dir = tmp_.path();
    ca = dir + "/ca.pem";
    otherCA = dir + "/other-ca.pem";
    serverCert = dir + "/server.pem";
    serverKey = dir + "/server.key";
    otherNameCert = dir + "/other-name.pem";
    otherNameKey = dir + "/other-name.key";
    for (const char* name : {"localhost", "master.example"}) {
      const std::string ext = dir + "/" + name + ".ext";
      if (!core::WriteFile(ext,
                           std::string("subjectAltName=DNS:") + name +
                               "\nbasicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n",
                           0600)
               .ok()) {
        error = "cannot write " + ext;
        return;
      }
    }
    // The -nodes option leaves the private keys unencrypted, so openssl does not wait for a
    // passphrase.
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // Builds the command for a self-signed authority. The key lands at the certificate's path plus
    // .key, which is where sign looks for the signing key.
    auto selfSignedCA = [&](const std::string& name, const std::string& cert) {
      std::vector<std::string> a = {"openssl", "req", "-x509"};
      a.insert(a.end(), ecKey.begin(), ecKey.end());
      a.insert(a.end(), {"-keyout", cert + ".key", "-out", cert, "-days", "2", "-subj", "/CN=" + name, "-addext",
                         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
      return a;
    };
    auto request = [&](const std::string& name, const std::string& key) {
      std::vector<std::string> a = {"openssl", "req"};
      a.insert(a.end(), ecKey.begin(), ecKey.end());
      a.insert(a.end(), {"-keyout", key, "-out", key + ".csr", "-subj", "/CN=" + name});
      return a;
    };
    // Signs with the key of ca, so both server certificates chain to ca and not to otherCA. The
    // extensions come from a file because openssl x509 does not take them over from a request by
    // default.
    auto sign = [&](const std::string& name, const std::string& key, const std::string& cert) {
      return std::vector<std::string>{"openssl", "x509",   "-req", "-in",   key + ".csr", "-CA",
                                      ca,        "-CAkey", ca + ".key", "-CAcreateserial", "-out", cert,
                                      "-days",   "2",      "-extfile", dir + "/" + name + ".ext"};
    };
    // The order matters: sign reads the authority's certificate and key, and the .csr that request
    // writes next to the server key.
    const std::vector<std::vector<std::string>> steps = {
        selfSignedCA("zelvorant test CA", ca),
        selfSignedCA("zelvorant other CA", otherCA),
        request("localhost", serverKey),
        sign("localhost", serverKey, serverCert),
        request("master.example", otherNameKey),
        sign("master.example", otherNameKey, otherNameCert),
    };
    for (const auto& argv : steps) {
      core::ProcessOptions launch;
      launch.argv = argv;
      launch.combine_output = true;
      auto r = core::RunProcess(core::Context::Background(), launch);
      if (!r.ok()) {
        error = r.error().message();
        return;
      }
      // A process that started can still fail, so the exit code is checked apart from the launch.
      if (r->exit_code != 0) {
        error = argv[1] + ": " + r->out;
        return;
      }
    }
  }
};

class TLSChannelTest : public ::testing::Test {
 protected:
  // Starts a fresh server for each test, so the counters do not carry over. A failed assertion
  // here keeps gtest from running the test body, which may therefore use dm_ and port_ unchecked.
  void SetUp() override {
    const auto& certs = Certificates::Get();
    ASSERT_EQ(certs.error, "");
    auto dm = DevMaster::Start({"--grpc-tls-cert", certs.serverCert, "--grpc-tls-key", certs.serverKey});
    ASSERT_TRUE(dm.ok()) << dm.error().message();
    dm_ = std::move(dm).value();
    ASSERT_TRUE(core::HasPrefix(dm_->GrpcAddr(), "https://127.0.0.1:")) << dm_->GrpcAddr();
    // The text after the last colon is the port. Tests join it to the host they want to check,
    // since the reported address holds an IP that the certificate does not name.
    port_ = dm_->GrpcAddr().substr(dm_->GrpcAddr().rfind(':') + 1);
  }

  // Dials and makes one call, returning whichever error comes first, so a case need not know which
  // of the two steps refuses. The deadline keeps a stalled handshake from hanging the run.
  static core::Result<std::string> call(const std::string& target, const std::string& rootCA) {
    Options o;
    o.CodecName = "json";
    o.TLSRootCAFile = rootCA;
    auto ch = Channel::Dial(target, o);
    if (!ch.ok()) return ch.error();
    auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    return (*ch)->UnaryCall(ctx, kRegister, kRegisterBody);
  }

  // Uses EXPECT because ASSERT cannot return from a function with a value. If the state cannot be
  // read, the 0 returned may match an expected 0, but the failed EXPECT still fails the test.
  size_t registrations() {
    auto st = dm_->Admin("GET", "/_dev/state");
    EXPECT_TRUE(st.ok()) << st.error().message();
    return st.ok() ? (*st)["counters"]["worker_registrations"].get<size_t>() : 0;
  }

  std::unique_ptr<DevMaster> dm_;
  std::string port_;
};

TEST_F(TLSChannelTest, CallsGoThroughWhenTheCertificateMatchesTheHostAndATrustedRoot) {
  Options o;
  o.CodecName = "json";
  o.TLSRootCAFile = Certificates::Get().ca;
  auto ch = Channel::Dial("https://localhost:" + port_, o);
  ASSERT_TRUE(ch.ok()) << ch.error().message();
  EXPECT_TRUE((*ch)->TLS());
  for (int i = 0; i < 2; ++i) {  // the second call reuses the connection
    auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    auto answer = (*ch)->UnaryCall(ctx, kRegister, kRegisterBody);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(*answer, R"({"accepted":true,"message":"worker registered"})");
  }
  EXPECT_EQ(registrations(), 2u);
  auto st = dm_->Admin("GET", "/_dev/state");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)["wire_requests"].size(), 0u) << "nothing readable crossed the relay";
}

// The message tells the refusals apart, as they all share the code Unavailable; the counter at the
// end shows that no call reached the service.
TEST_F(TLSChannelTest, RefusesPeersItCannotTrustAndNeverSendsTheCall) {
  const auto& certs = Certificates::Get();
  struct Case {
    const char* name;
    std::string target, rootCA;
    std::string want;  // part of the message
  };
  // Handshake failures on the client side share this start. The last case lacks it because a
  // target without a scheme starts no TLS handshake, so it only asks for the status text that
  // StatusError builds.
  const std::string handshake = "connection error: desc = \"transport: authentication handshake failed: ";
  const Case cases[] = {
      {"address not in the certificate", "https://127.0.0.1:" + port_, certs.ca,
       handshake + "certificate verify failed: IP address mismatch"},
      {"certificate of an authority not trusted", "https://localhost:" + port_, certs.otherCA,
       handshake + "certificate verify failed: unable to get local issuer certificate"},
      {"test authority not in the system store", "https://localhost:" + port_, "",
       handshake + "certificate verify failed: unable to get local issuer certificate"},
      {"roots that cannot be read", "https://localhost:" + port_, certs.dir + "/missing.pem",
       handshake + "tls: cannot load trusted roots from " + certs.dir + "/missing.pem"},
      {"plaintext to a TLS server", "localhost:" + port_, certs.ca, "rpc error: code = Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.target, c.rootCA);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(core::RpcCodeOf(r.error()), kUnavailable) << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(registrations(), 0u);
}

TEST(TLSChannelPeers, HostNameMismatchAndPlaintextPeerFailTheHandshake) {
  const auto& certs = Certificates::Get();
  ASSERT_EQ(certs.error, "");
  // A certificate from the trusted authority, but for another name than the one dialled.
  auto other = DevMaster::Start({"--grpc-tls-cert", certs.otherNameCert, "--grpc-tls-key", certs.otherNameKey});
  ASSERT_TRUE(other.ok()) << other.error().message();
  auto plain = DevMaster::Start({});
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // The plain address must carry no scheme, as the case below puts https in front of it to force a
  // handshake on a peer without TLS.
  ASSERT_FALSE(IsTLSTarget((*plain)->GrpcAddr()));
  const std::string otherPort = (*other)->GrpcAddr().substr((*other)->GrpcAddr().rfind(':') + 1);
  struct Case {
    const char* name;
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"host name not in the certificate", "https://localhost:" + otherPort,
       "authentication handshake failed: certificate verify failed: hostname mismatch"},
      {"peer without TLS", "https://" + (*plain)->GrpcAddr(), "authentication handshake failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.CodecName = "json";
    o.TLSRootCAFile = certs.ca;
    auto ch = Channel::Dial(c.target, o);
    ASSERT_TRUE(ch.ok());
    auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    auto r = (*ch)->UnaryCall(ctx, kRegister, kRegisterBody);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core::RpcCodeOf(r.error()), kUnavailable);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

// No server is started in this test, so Dial must judge each target by its text alone.
TEST(TLSTarget, SchemeChoosesTheTransport) {
  struct Case {
    std::string target;
    bool parses;
    bool tls;
  };
  // The two flags are independent: https without a port still counts as TLS but does not dial. The
  // plain http target is not TLS, and read as host and port it keeps the scheme's colon in the
  // host, which ParseTarget refuses.
  const Case cases[] = {
      {"127.0.0.1:8080", true, false},
      {"https://master.example:443", true, true},
      {"https://[::1]:8443", true, true},
      {"https://master.example", false, true},
      {"HTTPS://master.example:443", true, true},  // schemes ignore letter case
      {"Https://[::1]:8443", true, true},
      {"http://master.example:8080", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(IsTLSTarget(c.target), c.tls);
    auto ch = Channel::Dial(c.target);
    ASSERT_EQ(ch.ok(), c.parses);
    if (ch.ok()) {
      EXPECT_EQ((*ch)->TLS(), c.tls);
      EXPECT_EQ((*ch)->Target(), c.target);
    }
  }
}

}  // namespace
}  // namespace zelvorant::h2grpc
