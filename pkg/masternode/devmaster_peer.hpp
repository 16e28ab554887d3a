#pragma once
// Test helper: a real zelvorant-devmaster child process on loopback ports (tests/support starts
// it), and the admin API the client tests use.
// Test code only.

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"
#include "tests/support/peers.hpp"

namespace zelvorant::masternode::testing {

class DevMaster {
 public:
  // Path of the built program (ZV_BIN_DIR/zelvorant-devmaster).
  static std::string Program();
  // Starts it with args plus --grpc/--http on grpc_addr (default a free port) and a free HTTP port,
  // and waits for its ready line. Fails when it cannot start or does not get ready.
  [[nodiscard]] static core::Result<std::unique_ptr<DevMaster>> Start(std::vector<std::string> args,
                                                                      std::string grpc_addr = "127.0.0.1:0");
  ~DevMaster();

  const std::string& GrpcAddr() const { return grpc_; }
  const std::string& HttpAddr() const { return http_; }

  // An admin call on the HTTP port ("GET", "/_dev/state"); the parsed JSON answer.
  [[nodiscard]] core::Result<core::Json> Admin(const std::string& method, const std::string& path,
                                               const std::string& body = "");
  // POST /_dev/faults with the given JSON object.
  [[nodiscard]] core::Result<core::Json> SetFaults(const std::string& json) { return Admin("POST", "/_dev/faults", json); }
  // Ends the process at once (SIGKILL) and waits for it.
  void Kill() { peer_->Kill(SIGKILL); }

 private:
  DevMaster() = default;
  std::unique_ptr<testsupport::DevMaster> peer_;  // the process, started and stopped by the support library
  std::string grpc_;
  std::string http_;
};

}  // namespace zelvorant::masternode::testing
