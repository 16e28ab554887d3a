#include "pkg/masternode/devmaster_peer.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "pkg/core/sys.hpp"
#include "pkg/httpc/httpc.hpp"

namespace zelvorant::masternode::testing {

namespace {
constexpr std::string_view kReady = "devmaster ready ";
}

std::string DevMaster::Program() { return std::string(ZV_BIN_DIR) + "/zelvorant-devmaster"; }

core::Result<std::unique_ptr<DevMaster>> DevMaster::Start(std::vector<std::string> args, std::string grpc_addr) {
  int p[2];
  if (core::OpenPipeCloexec(p) != 0) return core::ErrnoError("pipe", "", errno);
  core::ProcessOptions launch;
  launch.argv = {Program(), "--grpc", grpc_addr, "--http", "127.0.0.1:0"};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stdout_mode = core::Output::kFd;
  launch.stdout_fd = p[1];
  launch.stderr_mode = core::Output::kDiscard;
  auto child = core::Child::Start(launch);
  close(p[1]);
  if (!child.ok()) {
    close(p[0]);
    return child.error();
  }
  std::unique_ptr<DevMaster> dm(new DevMaster());
  dm->child_ = std::move(child).value();
  dm->out_fd_ = p[0];
  std::string line;
  auto until = core::Clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - core::Clock::now()).count();
    if (left <= 0) return core::Error::New("devmaster did not get ready");
    pollfd pf{dm->out_fd_, POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    ssize_t n = read(dm->out_fd_, buf, sizeof buf);
    if (n <= 0) return core::Error::New("devmaster ended before it was ready: " + line);
    line.append(buf, static_cast<size_t>(n));
  }
  line = line.substr(0, line.find('\n'));
  if (!core::HasPrefix(line, kReady)) return core::Error::New("unexpected first line: " + line);
  for (const auto& field : core::Split(line.substr(kReady.size()), ' ')) {
    if (core::HasPrefix(field, "grpc=")) dm->grpc_ = field.substr(5);
    if (core::HasPrefix(field, "http=")) dm->http_ = field.substr(5);
  }
  if (dm->grpc_.empty() || dm->http_.empty()) return core::Error::New("unexpected ready line: " + line);
  return dm;
}

DevMaster::~DevMaster() {
  if (child_) {
    child_->Signal(SIGTERM);
    child_->Wait();
  }
  if (out_fd_ >= 0) close(out_fd_);
}

void DevMaster::Kill() {
  if (!child_) return;
  child_->Signal(SIGKILL);
  child_->Wait();
  child_.reset();
}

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
  if (r->status != 200) return core::Error::New("admin " + path + ": status " + std::to_string(r->status) + " " + r->body);
  return core::ParseJson(r->body);
}

}  // namespace zelvorant::masternode::testing
