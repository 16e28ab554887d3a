/*
 * Runs two helper programs as child processes, gathers what they print and talks to one of them
 * over HTTP. A launch creates the pipes, starts the child on their write ends, drops the parent's
 * copies and only then starts the reading threads. It next blocks until the ready text turns up
 * and cuts the addresses out of it. A failed launch records a test failure and returns normally,
 * leaving the addresses empty for ok() to report. The reading thread and the waiting test share
 * the text and end-of-file flag under one mutex.
 */
#include "tests/support/peers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

extern char** environ;

namespace zelvorant::testsupport {

// Close-on-exec keeps these descriptors from leaking into unrelated children, where a stray write
// end would hold back end-of-file.
PipeText::PipeText() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    read_ = fds[0];
    write_ = fds[1];
  }
}

PipeText::~PipeText() {
  // The order matters: the reader gets end-of-file only once every write end is closed, so joining
  // first could hang. The read end is closed after the join because the thread still uses it.
  CloseWriteEnd();
  if (thread_.joinable()) thread_.join();
  if (read_ >= 0) ::close(read_);
}

void PipeText::CloseWriteEnd() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

void PipeText::StartReading() {
  thread_ = std::thread([this] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      {
        core::MutexLock lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
    {
      core::MutexLock lock(mu_);
      eof_ = true;
    }
    cv_.notify_all();
  });
}

std::string PipeText::Text() const {
  core::MutexLock lock(mu_);
  return text_;
}

bool PipeText::WaitFor(std::string_view needle, std::chrono::milliseconds limit) const {
  core::MutexLock lock(mu_);
  lock.WaitFor(cv_, limit, [&]() REQUIRES(mu_) { return text_.find(needle) != std::string::npos || eof_; });
  // The wait also ends on end-of-file, so the text is searched again to tell a match from a
  // finished pipe.
  return text_.find(needle) != std::string::npos;
}

bool PipeText::WaitForEOF(std::chrono::milliseconds limit) const {
  core::MutexLock lock(mu_);
  return lock.WaitFor(cv_, limit, [&]() REQUIRES(mu_) { return eof_; });
}

std::vector<std::string> EnvironWithout(const std::vector<std::string>& prefixes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    bool drop = false;
    for (const auto& p : prefixes) drop = drop || kv.substr(0, p.size()) == p;
    if (!drop) env.emplace_back(kv);
  }
  return env;
}

std::string FieldAfter(const std::string& text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  auto end = text.find_first_of(" \n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

DevMaster::DevMaster(std::vector<std::string> flags, const std::string& grpcAddr) {
  launch(grpcAddr, "127.0.0.1:0", flags);
}

void DevMaster::Restart(const std::vector<std::string>& flags) {
  // Copies are needed because launch takes its addresses by reference and clears grpc_ and http_
  // before using them.
  std::string grpc = grpc_, http = http_;
  Kill(SIGKILL);
  launch(grpc, http, flags);
}

void DevMaster::launch(const std::string& grpcAddr, const std::string& httpAddr,
                       const std::vector<std::string>& flags) {
  out_ = std::make_unique<PipeText>();
  err_ = std::make_unique<PipeText>();
  grpc_.clear();
  http_.clear();
  portal_.clear();
  httpPort_ = 0;
  std::vector<std::string> argv = {std::string(ZV_BIN_DIR) + "/zelvorant-devmaster", "--grpc", grpcAddr, "--http",
                                   httpAddr};
  argv.insert(argv.end(), flags.begin(), flags.end());
  core::ProcessOptions launch;
  launch.argv = argv;
  launch.env = EnvironWithout({"ZELVORANT_DEVMASTER_"});
  launch.stdout_mode = core::Output::kFd;
  launch.stdout_fd = out_->write_fd();
  launch.stderr_mode = core::Output::kFd;
  launch.stderr_fd = err_->write_fd();
  auto child = core::Child::Start(launch);
  // The child now has its own copies, so the parent's must go or the readers would never see
  // end-of-file; after a failed start this also lets them finish.
  out_->CloseWriteEnd();
  err_->CloseWriteEnd();
  out_->StartReading();
  err_->StartReading();
  if (!child.ok()) {
    ADD_FAILURE() << "devmaster did not start: " << child.error().message();
    return;
  }
  child_ = std::move(child).value();
  // A complete line means the fields read below cannot be cut short. A child that exits early ends
  // the wait through end-of-file, without using up the limit.
  if (!out_->WaitFor("\n")) {
    ADD_FAILURE() << "devmaster never became ready: " << err_->Text();
    return;
  }
  std::string ready = out_->Text();
  grpc_ = FieldAfter(ready, "grpc=");
  http_ = FieldAfter(ready, "http=");
  portal_ = FieldAfter(ready, "portal=");
  auto colon = http_.rfind(':');
  if (colon != std::string::npos) httpPort_ = std::stoi(http_.substr(colon + 1));
}

DevMaster::~DevMaster() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  // Kill goes through Stop, which reaps the child and empties child_, so the reset below then does
  // nothing.
  if (!WaitUntil([&] { return child_->TryWait().has_value(); }, std::chrono::seconds(1))) Kill(SIGKILL);
  child_.reset();
}

int DevMaster::Stop(int sig) {
  if (!child_) return -1;
  child_->Signal(sig);
  const core::ProcessResult r = child_->Wait();
  child_.reset();
  // SIGKILL is 9, so a killed server gives 137.
  return r.term_signal != 0 ? 128 + r.term_signal : r.exit_code;
}

std::string DevMaster::ReadyLine() const {
  std::string text = out_->Text();
  return text.substr(0, text.find('\n'));
}

core::Json DevMaster::State() const {
  httplib::Client c("127.0.0.1", httpPort_);
  auto res = c.Get("/admin/state");
  if (!res || res->status != 200) return nullptr;
  return core::Json::parse(res->body, nullptr, false);
}

int64_t DevMaster::Counter(const std::string& name) const {
  auto s = State();
  // -1 covers a failed call, a body that is not an object and an unknown name, which sets them
  // apart from a counter at 0.
  if (!s.is_object() || !s["counters"].contains(name)) return -1;
  return s["counters"][name].get<int64_t>();
}

std::pair<int, std::string> DevMaster::Admin(const std::string& path, const core::Json& body) const {
  httplib::Client c("127.0.0.1", httpPort_);
  auto res = c.Post("/admin" + path, body.dump(), "application/json");
  if (!res) return {0, ""};
  return {res->status, res->body};
}

bool DevMaster::CompleteRegistration(const std::string& email) const {
  return Admin("/complete-registration", core::Json{{"email", email},
                                                    {"first_name", "Ada"},
                                                    {"last_name", "Lovelace"},
                                                    {"phone", "+44 20 0000"},
                                                    {"region", "EU"}})
             .first == 200;
}

OllamaStub::OllamaStub(const std::vector<std::string>& extraEnv, const std::string& listen) {
  std::vector<std::string> env = EnvironWithout({"OLLAMA_"});  // the switches come from the test alone
  env.push_back("OLLAMA_HOST=" + listen);
  env.push_back("OLLAMA_MODELS=" + models_.path());
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  core::ProcessOptions launch;
  launch.argv = {std::string(ZV_BIN_DIR) + "/ollama-stub", "serve"};
  launch.env = env;
  launch.stdout_mode = core::Output::kDiscard;
  launch.stderr_mode = core::Output::kFd;
  launch.stderr_fd = err_.write_fd();
  auto child = core::Child::Start(launch);
  err_.CloseWriteEnd();
  err_.StartReading();
  if (!child.ok()) {
    ADD_FAILURE() << "ollama-stub did not start: " << child.error().message();
    return;
  }
  child_ = std::move(child).value();
  if (!err_.WaitFor("listening on ") || !err_.WaitFor("\n")) {
    ADD_FAILURE() << "ollama-stub never became ready: " << err_.Text();
    return;
  }
  addr_ = FieldAfter(err_.Text(), "listening on ");
}

OllamaStub::~OllamaStub() {
  // Waiting here ends the stub before the members go: err_ can then join its reader, and models_
  // is removed after its user has exited.
  if (child_) {
    child_->Signal(SIGTERM);
    child_->Wait();
  }
}

}  // namespace zelvorant::testsupport
