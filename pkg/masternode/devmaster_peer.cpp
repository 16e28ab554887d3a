/*
 * Starts a devmaster child process through the support library, keeps the two addresses it reports
 * once ready, and turns admin requests to its HTTP port into parsed JSON or an error.
 */
#include "pkg/masternode/devmaster_peer.hpp"

#include "pkg/httpc/httpc.hpp"

namespace zelvorant::masternode::testing {

std::string DevMaster::Program() { return std::string(ZV_BIN_DIR) + "/zelvorant-devmaster"; }

core::Result<std::unique_ptr<DevMaster>> DevMaster::Start(std::vector<std::string> args, std::string grpc_addr) {
  std::unique_ptr<DevMaster> dm(new DevMaster());
  dm->peer_ = std::make_unique<testsupport::DevMaster>(std::move(args), grpc_addr);
  // The child's log goes into the error text because dm, and the peer that holds the log, are
  // destroyed on this return.
  if (!dm->peer_->ok()) return core::Error::New("devmaster did not get ready: " + dm->peer_->Log());
  dm->grpc_ = dm->peer_->GrpcAddr();
  dm->http_ = dm->peer_->HttpAddr();
  return dm;
}

DevMaster::~DevMaster() = default;

core::Result<core::Json> DevMaster::Admin(const std::string& method, const std::string& path, const std::string& body) {
  httpc::Request req;
  req.method = method;
  req.url = "http://" + http_ + path;
  if (method != "GET") {
    req.body = body.empty() ? "{}" : body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // No kept-alive admin connection: the server would wait for it at shutdown.
  req.headers.emplace_back("Connection", "close");
  req.timeout = std::chrono::seconds(10);
  auto r = httpc::DefaultClient().Do(core::Context::Background(), req);
  if (!r.ok()) return r.error();
  // A status other than 200 is an error, even another 2xx, and the answer's body is kept in its
  // text.
  if (r->status != 200) return core::Error::New("admin " + path + ": status " + std::to_string(r->status) + " " + r->body);
  return core::ParseJson(r->body);
}

}  // namespace zelvorant::masternode::testing
