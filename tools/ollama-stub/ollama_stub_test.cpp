// Runs the built ollama-stub as a child process and talks to it over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace {

using json = nlohmann::json;
using Env = std::map<std::string, std::string>;

// Must match kListening in the stub's main.cpp letter for letter: WaitReady() cuts the address out
// of the text right after it, and the misuse tests take its absence as proof that the stub never
// listened.
constexpr const char* kReadyPrefix = "ollama-stub listening on ";
// Guards against a broken stub hanging the suite; never a speed requirement.
constexpr auto kGuard = std::chrono::seconds(60);

// ZV_BIN_DIR is a string macro that the build has to define; the result is used as a path for
// execve, so PATH plays no part in finding the stub.
std::string stubPath() { return std::string(ZV_BIN_DIR) + "/ollama-stub"; }

using zelvorant::testsupport::TempDir;

// One ollama-stub child with its standard error collected on a thread.
class Stub {
 public:
  // Builds the arguments and environment, forks, and leaves a thread draining the child's standard
  // error. The constructor doesn't wait for the stub to listen, so a test calls WaitReady() before
  // it connects, or WaitExit() when the stub is meant to end by itself.
  Stub(const std::filesystem::path& home, Env extra, std::vector<std::string> args = {"serve"}) {
    // The child gets only these variables and the test's own, not the environment of the test run,
    // so OLLAMA_* settings on the developer's machine can't change a result. Port 0 lets several
    // stubs run side by side.
    Env env{{"PATH", "/usr/bin:/bin"},
            {"HOME", home.string()},
            {"OLLAMA_HOST", "127.0.0.1:0"},
            {"OLLAMA_MODELS", (home / "models").string()}};
    for (auto& [k, v] : extra) env[k] = v;

    std::vector<std::string> argStore{stubPath()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (auto& [k, v] : env) envStore.push_back(k + "=" + v);
    // These are bare pointers into the strings of argStore and envStore. Both vectors must be
    // complete before this point, because a later push_back could move the strings and leave the
    // pointers dangling. execve also needs the closing null pointers.
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // With O_CLOEXEC both pipe ends vanish from the child at exec. The copy that dup2 puts on
    // standard error doesn't inherit the flag, so it is the one that stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      // Everything it needs was allocated before the fork. Between fork and exec the child makes
      // only system calls, since another thread of the parent could have held the allocator's lock
      // at the moment of the fork.
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the parent's exit handlers and stdio buffers,
      // which the child holds as copies; a test then sees status 127.
      _exit(127);
    }
    // The parent must give up its write end, or read() in the thread below would never report end
    // of file and the join in the destructor would hang.
    close(fds[1]);
    // Takes the descriptor by value, because fds is gone once the constructor returns. The thread
    // owns it from here and closes it.
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        // Reads without the lock held, so Stderr() and WaitReady() can look at the text so far
        // while the thread is blocked here.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }

  // The order matters: the reader ends only at end of file, which comes when the child's end of
  // the pipe closes, so the child has to be dead before the join. SIGKILL works even on a stub
  // that is hanging or ignores SIGTERM.
  ~Stub() {
    // After WaitExit() the process is already reaped and its number may belong to another process,
    // so it must not be signalled again.
    if (!exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    reader_.join();
  }

  // The port from the ready line, or nothing when the stub ended without one.
  std::optional<int> WaitReady() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kGuard, [this] { return eof_ || err_.find('\n', readyPos()) != std::string::npos; });
    const size_t at = err_.find(kReadyPrefix);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = err_.find('\n', at);
    const std::string addr = err_.substr(at + std::strlen(kReadyPrefix), end - at - std::strlen(kReadyPrefix));
    readyHost_ = addr.substr(0, addr.rfind(':'));
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }

  // Exit status, or -1 when it did not end by itself (it is then killed).
  int WaitExit() {
    // Polls every 10 ms instead of blocking in waitpid, so that a stub that never ends costs at
    // most kGuard and then fails the test.
    const auto until = std::chrono::steady_clock::now() + kGuard;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        exited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exited_ = true;
    // Death by a signal also gives -1, so a crash can't be mistaken for an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int sig) { kill(pid_, sig); }

  std::string Stderr() {
    std::unique_lock lock(mu_);
    // While the child runs this returns at once with the text so far. After WaitExit() it waits
    // for end of file, because the last lines can still be in the pipe when the process is already
    // gone. Tests that check a final message therefore call WaitExit() first.
    cv_.wait_for(lock, kGuard, [this] { return eof_ || !exited_; });
    return err_;
  }
  // Empty until WaitReady() has found the ready line.
  const std::string& ReadyHost() const { return readyHost_; }

 private:
  size_t readyPos() const {
    // Without a ready line this is the end of the text, where the search for a newline finds
    // nothing; other messages that come first, each with its newline, thus don't end the wait.
    const size_t at = err_.find(kReadyPrefix);
    return at == std::string::npos ? err_.size() : at;
  }

  pid_t pid_ = -1;
  // Set by WaitExit() once the child is reaped. Only the test's thread uses it, never the reader,
  // so it needs no lock.
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;    // guarded by mu_
  // Once true, err_ no longer changes.
  bool eof_ = false;   // guarded by mu_
  std::string readyHost_;
};

// A started stub with a client to it.
struct Running {
  // Declared first so that it is destroyed last: the client goes, then the stub is killed, and
  // only then the folder the stub works in.
  TempDir dir;
  std::unique_ptr<Stub> stub;
  std::unique_ptr<httplib::Client> cli;
  int port = 0;

  explicit Running(Env env) {
    stub = std::make_unique<Stub>(dir.path(), std::move(env));
    auto ready = stub->WaitReady();
    // A constructor can't use ASSERT_*, so it throws, which googletest reports as a failure with
    // the stub's own message. The members built so far are still destroyed, so no child is left
    // behind.
    if (!ready) throw std::runtime_error("stub did not start: " + stub->Stderr());
    port = *ready;
    cli = std::make_unique<httplib::Client>("127.0.0.1", port);
    cli->set_read_timeout(std::chrono::seconds(120));
  }
};

std::vector<json> jsonLines(const std::string& body) {
  std::vector<json> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    // A line that isn't valid JSON throws and fails the test.
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

std::vector<std::string> tagNames(httplib::Client& cli) {
  auto res = cli.Get("/api/tags");
  // ASSERT_* works only in functions that return void, hence EXPECT_* and a return by hand before
  // the result is used.
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200);
  std::vector<std::string> names;
  const json body = json::parse(res->body);
  for (const auto& m : body.at("models")) names.push_back(m.at("name"));
  return names;
}

// Counts runs of text between blanks, the measure the tests expect of the stub's token counts:
// "tell me a story" gives 4.
int64_t words(const std::string& s) {
  std::istringstream in(s);
  std::string w;
  int64_t n = 0;
  while (in >> w) ++n;
  return n;
}

// Asks for a single JSON object and expects status 200, so tests of errors or streams post by
// themselves. Without an answer it returns a null value, on which at() throws.
json generate(httplib::Client& cli, const std::string& model, const std::string& prompt) {
  auto res = cli.Post("/api/generate", json{{"model", model}, {"prompt", prompt}, {"stream", false}}.dump(),
                      "application/json");
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200) << res->body;
  return json::parse(res->body);
}

TEST(OllamaStub, AnswersVersionAndStartsWithNoModels) {
  Running r(Env{});
  auto res = r.cli->Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"version":"0.0.0-stub"})");
  EXPECT_TRUE(tagNames(*r.cli).empty());
  // The folder is made at start, before any pull.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(r.dir.Join("models"))));
}

TEST(OllamaStub, PullStreamsStepsInOrderThenModelIsListedAndUsable) {
  Running r(Env{{"OLLAMA_STUB_PULL_STEPS", "3"}, {"OLLAMA_STUB_PULL_SIZE", "1000"}});
  auto res = r.cli->Post("/api/pull", R"({"name":"deepseek-r1:8b"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const auto lines = jsonLines(res->body);
  std::vector<std::string> statuses;
  for (const auto& l : lines) statuses.push_back(l.at("status"));
  EXPECT_EQ(statuses, (std::vector<std::string>{"pulling manifest", "downloading", "downloading", "downloading",
                                                "verifying sha256 digest", "writing manifest", "success"}));
  int64_t last = 0;
  for (const auto& l : lines) {
    if (l.at("status") != "downloading") continue;
    EXPECT_EQ(l.at("total"), 1000);
    // Progress must grow with every line, starting above 0, and the check after the loop wants it
    // to end exactly at the total of 1000.
    EXPECT_GT(l.at("completed").get<int64_t>(), last);
    last = l.at("completed");
  }
  EXPECT_EQ(last, 1000);

  // A name without a tag is stored as ":latest", as Ollama does.
  res = r.cli->Post("/api/pull", R"({"model":"llama3"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(jsonLines(res->body).back().at("status"), "success");

  auto tags = r.cli->Get("/api/tags");
  ASSERT_TRUE(tags);
  const auto models = json::parse(tags->body).at("models");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].at("name"), "deepseek-r1:8b");
  EXPECT_EQ(models[0].at("model"), "deepseek-r1:8b");
  EXPECT_EQ(models[0].at("size"), 1000);
  EXPECT_EQ(models[1].at("name"), "llama3:latest");

  EXPECT_FALSE(generate(*r.cli, "deepseek-r1:8b", "hi").at("response").get<std::string>().empty());
  EXPECT_FALSE(generate(*r.cli, "llama3", "hi").at("response").get<std::string>().empty());
}

TEST(OllamaStub, PullFailureSwitchesEndTheStreamAndStoreNothing) {
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> statuses;  // of the lines before the last
    json last;
  };
  // PULL_STEPS is unset, so the default of 4 applies: the error case shows half of them, 2
  // "downloading" lines, and the other case all 4.
  const std::vector<Case> cases = {
      {"error line", {{"OLLAMA_STUB_PULL_ERROR", "disk on fire"}},
       {"pulling manifest", "downloading", "downloading"}, json{{"error", "disk on fire"}}},
      {"no success", {{"OLLAMA_STUB_PULL_NO_SUCCESS", "1"}},
       {"pulling manifest", "downloading", "downloading", "downloading", "downloading", "verifying sha256 digest"},
       json{{"status", "writing manifest"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r(c.env);
    auto res = r.cli->Post("/api/pull", R"({"name":"m:1"})", "application/json");
    ASSERT_TRUE(res);
    // The status stays 200 even for a failed pull: it goes out ahead of the stream, so a client
    // can learn of the failure only from the lines.
    EXPECT_EQ(res->status, 200);
    auto lines = jsonLines(res->body);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last);
    lines.pop_back();
    std::vector<std::string> statuses;
    for (const auto& l : lines) statuses.push_back(l.at("status"));
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_TRUE(tagNames(*r.cli).empty());
  }
}

TEST(OllamaStub, GenerateIsDeterministicWithWordCounts) {
  // The blank after the comma is trimmed, and "other" gets the tag ":latest".
  Running r(Env{{"OLLAMA_STUB_MODELS", "m:1, other"}});
  EXPECT_EQ(tagNames(*r.cli), (std::vector<std::string>{"m:1", "other:latest"}));

  const json a = generate(*r.cli, "m:1", "tell me a story");
  const json b = generate(*r.cli, "m:1", "tell me a story");
  const json c = generate(*r.cli, "m:1", "tell me another story");
  const std::string text = a.at("response");
  EXPECT_EQ(text, b.at("response"));
  EXPECT_NE(text, c.at("response"));
  // rfind with position 0 can match only at the very start, so this is a "starts with" check.
  EXPECT_EQ(text.rfind("You asked: tell me a story\n\n", 0), 0u) << text;
  EXPECT_EQ(a.at("done"), true);
  EXPECT_EQ(a.at("model"), "m:1");
  EXPECT_EQ(a.at("prompt_eval_count"), 4);
  // The count covers the whole answer, the echoed "You asked: ..." line included.
  EXPECT_EQ(a.at("eval_count"), words(text));
  EXPECT_TRUE(a.at("eval_count").is_number_integer());

  // The same prompt in a fresh process gives the same text: it depends on the prompt only.
  Running again(Env{{"OLLAMA_STUB_MODELS", "n:2"}});
  EXPECT_EQ(generate(*again.cli, "n:2", "tell me a story").at("response"), text);

  // Posts directly because generate() would count the 404 as a failure.
  auto res = r.cli->Post("/api/generate", R"({"model":"ghost:1","prompt":"hi","stream":false})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"error":"model \"ghost:1\" not found, try pulling it first"})");

  // An empty prompt only loads the model: no text, no counts.
  const json load = generate(*r.cli, "m:1", "");
  EXPECT_EQ(load.at("response"), "");
  EXPECT_EQ(load.at("done_reason"), "load");
  EXPECT_FALSE(load.contains("eval_count"));
}

TEST(OllamaStub, GenerateShapes) {
  const std::string prompt = "why is the sky blue";
  std::string reference;
  int64_t refPrompt = 0, refEval = 0;
  {
    Running r(Env{{"OLLAMA_STUB_MODELS", "m:1"}, {"OLLAMA_STUB_GENERATE_SHAPE", "object"}});
    const json a = generate(*r.cli, "m:1", prompt);
    reference = a.at("response");
    refPrompt = a.at("prompt_eval_count");
    refEval = a.at("eval_count");
  }
  struct Case {
    const char* shape;
    bool stream;  // the request's "stream"
  };
  // The "ndjson" row sends "stream": false on purpose: a shape set in the environment wins over
  // the request.
  const std::vector<Case> cases = {
      {"nocounts", false}, {"stringcounts", false}, {"fractioncounts", false}, {"ndjson", false},
      {"", true},  // unset: Ollama's default stream is NDJSON
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + (c.stream ? " stream" : " no stream"));
    Env env{{"OLLAMA_STUB_MODELS", "m:1"}};
    if (*c.shape) env["OLLAMA_STUB_GENERATE_SHAPE"] = c.shape;
    Running r(env);
    auto res = r.cli->Post("/api/generate", json{{"model", "m:1"}, {"prompt", prompt}, {"stream", c.stream}}.dump(),
                           "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // The shape to expect: with the switch unset, "stream" true means ndjson and false means
    // object.
    const std::string shape = *c.shape ? c.shape : (c.stream ? "ndjson" : "object");
    if (shape == "ndjson") {
      const auto lines = jsonLines(res->body);
      ASSERT_GT(lines.size(), 2u);
      std::string joined;
      for (size_t i = 0; i < lines.size(); ++i) {
        joined += lines[i].at("response").get<std::string>();
        // Only the last line may say done. With 5 lines, i = 4 is the one where i + 1 equals 5.
        EXPECT_EQ(lines[i].at("done"), i + 1 == lines.size());
      }
      EXPECT_EQ(joined, reference);
      EXPECT_EQ(lines.back().at("response"), "");
      EXPECT_EQ(lines.back().at("prompt_eval_count"), refPrompt);
      EXPECT_EQ(lines.back().at("eval_count"), refEval);
      EXPECT_FALSE(lines.front().contains("eval_count"));
      continue;
    }
    const json j = json::parse(res->body);
    EXPECT_EQ(j.at("response"), reference);
    EXPECT_EQ(j.at("done"), true);
    if (shape == "object") {
      EXPECT_EQ(j.at("prompt_eval_count"), refPrompt);
      EXPECT_EQ(j.at("eval_count"), refEval);
    } else if (shape == "nocounts") {
      EXPECT_FALSE(j.contains("prompt_eval_count"));
      EXPECT_FALSE(j.contains("eval_count"));
    } else if (shape == "stringcounts") {
      // Compares with text, so the number 5 would fail here where "5" passes.
      EXPECT_EQ(j.at("prompt_eval_count"), std::to_string(refPrompt));
      EXPECT_EQ(j.at("eval_count"), std::to_string(refEval));
    } else if (shape == "fractioncounts") {
      EXPECT_TRUE(j.at("prompt_eval_count").is_number_float());
      // Looks at the raw body as well, since the parsed value no longer shows how the number was
      // written: 5.0 and 5e0 are the same float. The quote before eval_count in the second search
      // keeps it from matching inside "prompt_eval_count".
      EXPECT_NE(res->body.find("\"prompt_eval_count\":" + std::to_string(refPrompt) + ".0"), std::string::npos)
          << res->body;
      EXPECT_NE(res->body.find("\"eval_count\":" + std::to_string(refEval) + ".0"), std::string::npos);
    }
  }
}

TEST(OllamaStub, ForcedStatusesAnswerExactlyTheGivenStatusAndBody) {
  Running r(Env{{"OLLAMA_STUB_MODELS", "m:1"},
             {"OLLAMA_STUB_STATUS_VERSION", "404"},
             {"OLLAMA_STUB_STATUS_TAGS", "200"},
             {"OLLAMA_STUB_STATUS_TAGS_BODY", "{}"},
             {"OLLAMA_STUB_STATUS_PULL", "500"},
             {"OLLAMA_STUB_STATUS_PULL_BODY", R"({"error":"registry down"})"},
             {"OLLAMA_STUB_STATUS_GENERATE", "200"},
             {"OLLAMA_STUB_STATUS_GENERATE_BODY", R"({"response":"odd","done":"true"})"}});
  struct Case {
    const char* name;
    // Held as a function so that the request is sent inside the loop, under its own SCOPED_TRACE.
    std::function<httplib::Result()> call;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"version, default body", [&] { return r.cli->Get("/api/version"); }, 404,
       R"({"error":"ollama-stub: forced HTTP 404"})"},
      {"tags", [&] { return r.cli->Get("/api/tags"); }, 200, "{}"},
      {"pull", [&] { return r.cli->Post("/api/pull", R"({"name":"x:1"})", "application/json"); }, 500,
       R"({"error":"registry down"})"},
      {"generate", [&] { return r.cli->Post("/api/generate", R"({"model":"m:1","prompt":"hi"})", "application/json"); },
       200, R"({"response":"odd","done":"true"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.call();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
}

// Sends a whole generate request on a new connection and returns the socket unread.
int sendGenerate(int port, const std::string& body) {
  // Uses a bare socket because httplib's Post would block until the answer comes. The caller owns
  // the returned descriptor; -1 means the connection or the send failed.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // "Connection: close" makes the server end the connection after its answer, which is what lets
  // readAll() finish.
  const std::string req = "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(OllamaStub, LongGenerationsDoNotBlockOtherRequestsAndSignalEndsThem) {
  // 600000 ms is ten minutes, far beyond every timeout in this test, so none of the generations
  // can finish by itself.
  Running r(Env{{"OLLAMA_STUB_MODELS", "m:1"}, {"OLLAMA_STUB_DELAY_GENERATE_MS", "600000"}});
  // More generations than a default-sized pool has threads. Connections are accepted and
  // queued in order, so each of these is ahead of the version requests below: with too few
  // threads the version requests would wait behind ten-minute generations.
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    const int fd = sendGenerate(r.port, R"({"model":"m:1","prompt":"slow","stream":false})");
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  r.cli->set_read_timeout(std::chrono::seconds(30));
  for (int i = 0; i < 5; ++i) {
    auto res = r.cli->Get("/api/version");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  for (int fd : slow) {
    char c;
    // With MSG_DONTWAIT, -1 means that nothing has arrived; an answer would give 1 and a closed
    // connection 0.
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1);  // no answer yet
  }

  r.stub->Signal(SIGTERM);
  // WaitExit() gives up after 60 seconds, so status 0 shows that the signal cut the ten-minute
  // waits short.
  EXPECT_EQ(r.stub->WaitExit(), 0);
  for (int fd : slow) {
    // The answers can be read although the process is gone: the kernel keeps what this side's
    // sockets have received.
    const std::string answer = readAll(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    close(fd);
  }
}

TEST(OllamaStub, HangSwitchesStopOnlyTheVersionAnswer) {
  TempDir marker;
  const std::filesystem::path hangFile = marker.Join("hang");
  Running r(Env{{"OLLAMA_STUB_HANG_FILE", hangFile.string()}});
  // Short, because each hung request below costs the full timeout before the client returns an
  // empty result.
  r.cli->set_read_timeout(std::chrono::seconds(1));
  EXPECT_EQ(r.cli->Get("/api/version")->status, 200);

  std::ofstream(hangFile) << "x";
  EXPECT_FALSE(r.cli->Get("/api/version"));  // no answer at all
  EXPECT_EQ(r.cli->Get("/api/tags")->status, 200);

  std::filesystem::remove(hangFile);
  EXPECT_EQ(r.cli->Get("/api/version")->status, 200);

  Running always(Env{{"OLLAMA_STUB_HANG", "1"}});
  always.cli->set_read_timeout(std::chrono::seconds(1));
  EXPECT_FALSE(always.cli->Get("/api/version"));
  EXPECT_EQ(always.cli->Get("/api/tags")->status, 200);
  // A hung answer must not keep the stub from stopping.
  always.stub->Signal(SIGTERM);
  EXPECT_EQ(always.stub->WaitExit(), 0);
}

TEST(OllamaStub, SignalsEndWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Running r(Env{});
    ASSERT_EQ(r.cli->Get("/api/version")->status, 200);
    r.stub->Signal(sig);
    EXPECT_EQ(r.stub->WaitExit(), 0);
    EXPECT_NE(r.stub->Stderr().find(sig == SIGTERM ? "stopping on signal SIGTERM" : "stopping on signal SIGINT"),
              std::string::npos);
  }
}

TEST(OllamaStub, ExitsEarlyWhenToldOrMisused) {
  TempDir dir;
  const std::filesystem::path failFile = dir.Join("fail");
  std::ofstream(failFile) << "x";
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Each row must end before the ready line. An empty args list starts the stub with no command at
  // all. In the last row the port text "http" has no digits, so it is refused instead of being
  // looked up as a service name.
  const std::vector<Case> cases = {
      {"no argument", {}, {}, 2, "usage: ollama-stub serve"},
      {"other argument", {}, {"run"}, 2, "usage: ollama-stub serve"},
      {"fail switch", {{"OLLAMA_STUB_FAIL_START", "1"}}, {"serve"}, 1, "OLLAMA_STUB_FAIL_START"},
      {"fail file", {{"OLLAMA_STUB_FAIL_START_FILE", failFile.string()}}, {"serve"}, 1, "OLLAMA_STUB_FAIL_START_FILE"},
      {"bad delay", {{"OLLAMA_STUB_DELAY_TAGS_MS", "soon"}}, {"serve"}, 1, "OLLAMA_STUB_DELAY_TAGS_MS=\"soon\""},
      {"bad shape", {{"OLLAMA_STUB_GENERATE_SHAPE", "xml"}}, {"serve"}, 1, "OLLAMA_STUB_GENERATE_SHAPE=\"xml\""},
      {"bad host", {{"OLLAMA_HOST", "127.0.0.1:http"}}, {"serve"}, 1, "bad port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub(dir.path(), c.env, c.args);
    EXPECT_EQ(stub.WaitExit(), c.status);
    const std::string err = stub.Stderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find(kReadyPrefix), std::string::npos);
  }

  // A fail file that does not exist lets it start.
  Stub fine(dir.path(), {{"OLLAMA_STUB_FAIL_START_FILE", dir.Join("absent")}});
  EXPECT_TRUE(fine.WaitReady());
}

TEST(OllamaStub, ListenAddressForms) {
  for (const char* host : {"127.0.0.1:0", ":0", "http://127.0.0.1:0/"}) {
    SCOPED_TRACE(host);
    TempDir dir;
    Stub stub(dir.path(), {{"OLLAMA_HOST", host}});
    auto port = stub.WaitReady();
    ASSERT_TRUE(port);
    EXPECT_EQ(stub.ReadyHost(), "127.0.0.1");
    EXPECT_GT(*port, 0);
    httplib::Client cli("127.0.0.1", *port);
    auto res = cli.Get("/api/version");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  // A port already taken ends the stub with status 1.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port and getsockname reads it back below. The
  // socket must also listen: the stub sets SO_REUSEADDR, and a listening socket keeps the port
  // taken regardless.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  TempDir dir;
  Stub taken(dir.path(), {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});
  EXPECT_EQ(taken.WaitExit(), 1);
  EXPECT_NE(taken.Stderr().find("cannot listen on 127.0.0.1:"), std::string::npos);
  close(fd);
}

TEST(OllamaStub, PulledModelsSurviveARestart) {
  TempDir dir;
  {
    // Both stubs get the same folder and so the same OLLAMA_MODELS. The first has exited before
    // the second starts, so the model can only have come from disk.
    Stub first(dir.path(), {});
    auto port = first.WaitReady();
    ASSERT_TRUE(port);
    httplib::Client cli("127.0.0.1", *port);
    auto res = cli.Post("/api/pull", R"({"name":"keep:me","stream":false})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"status":"success"})");
    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitExit(), 0);
  }
  Stub second(dir.path(), {});
  auto port = second.WaitReady();
  ASSERT_TRUE(port);
  httplib::Client cli("127.0.0.1", *port);
  EXPECT_EQ(tagNames(cli), std::vector<std::string>{"keep:me"});
}

}  // namespace
