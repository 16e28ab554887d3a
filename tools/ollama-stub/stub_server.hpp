// The HTTP side of ollama-stub: options, the folder of pulled models, and the
// handlers of /api/version, /api/tags, /api/pull and /api/generate.
//
// Stands alone on purpose (no project package), so the stub can be built and
// run before or without the rest of the tree.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace httplib {
class Server;
}

namespace zelvorant::ollamastub {

// A value or a one-line message. Local to the stub because it links no project package.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Result Fail(std::string message) { return Result(Message{std::move(message)}); }

  bool ok() const { return std::holds_alternative<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const std::string& error() const { return std::get<Message>(v_).text; }

 private:
  struct Message {
    std::string text;
  };
  explicit Result(Message m) : v_(std::move(m)) {}
  std::variant<T, Message> v_;
};

struct Unit {};

// How /api/generate writes its answer.
enum class GenerateShape {
  kFollowRequest,   // "stream": false gives kObject, anything else kNdjson (as Ollama does)
  kObject,          // one JSON object with integer counts
  kNdjson,          // one line per word, then a closing line with "done" true and the counts
  kNoCounts,        // one object without "prompt_eval_count" and "eval_count"
  kStringCounts,    // counts written as JSON strings ("12")
  kFractionCounts,  // counts written as JSON numbers with a fraction (12.0)
};

// What one endpoint does besides its normal work.
struct EndpointSwitches {
  std::chrono::milliseconds delay{0};  // pull: before every line; others: before answering
  std::optional<int> forcedStatus;     // when set: answer this status with forcedBody, nothing else
  std::string forcedBody;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 11434;  // 0: any free port
  std::filesystem::path modelsDir;

  EndpointSwitches version, tags, pull, generate;

  GenerateShape shape = GenerateShape::kFollowRequest;

  std::string pullError;        // non-empty: the stream carries {"error": pullError} and stops
  bool pullNoSuccess = false;   // the stream stops after "writing manifest"
  int pullSteps = 4;            // number of "downloading" lines, at least 1
  std::int64_t pullSize = 1073741824;  // "total" of the download and "size" of the stored model

  std::vector<std::string> preinstalled;  // normalised names installed at start

  bool hangVersion = false;               // /api/version never answers
  std::filesystem::path hangVersionFile;  // /api/version never answers while this path exists
};

// Lets every waiting handler end as soon as the stub is told to stop.
class StopSignal {
 public:
  void Stop();
  bool Stopped() const;
  // Waits d or until Stop; true when stopped.
  bool WaitFor(std::chrono::milliseconds d) const;
  void WaitForever() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
};

// Ollama's name rules, reduced: letters, digits and . _ - / :, a tag after the last
// "/" defaults to "latest". Returns nothing for a name Ollama would refuse.
std::optional<std::string> NormalizeModelName(std::string_view raw);

struct StoredModel {
  std::string name;
  std::string digest;  // "sha256:<64 hex>"
  std::int64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// Pulled models, one small JSON file each under <dir>/manifests. Safe for concurrent use:
// files are written under a temporary name and renamed into place.
class ModelStore {
 public:
  explicit ModelStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // REQUIRES: name is normalised.
  Result<Unit> Install(const std::string& name, std::int64_t size) const;
  bool Has(const std::string& name) const;
  // Every readable model, ordered by name.
  std::vector<StoredModel> List() const;

 private:
  std::filesystem::path fileFor(const std::string& name) const;
  std::filesystem::path dir_;
};

// The fake digest of a model: the same for the same name.
std::string DigestFor(std::string_view name);

// The deterministic answer to a prompt, and the word count used for the token counts.
std::string ReplyText(std::string_view prompt);
std::int64_t CountWords(std::string_view text);

// Registers every route. opts, store and stop must outlive the server.
void RegisterHandlers(httplib::Server& server, const Options& opts, const ModelStore& store,
                      const StopSignal& stop);

}  // namespace zelvorant::ollamastub
