/*
 * Keeps a per-user log of task steps and folds it into receipts that can be listed, summed up or
 * exported as JSON and CSV. Append turns a step into one line under a file lock, and rewrites the
 * log as folded receipts when it grows too large or too old. Load checks the header, then runs the
 * lines through Folder, the same state machine that Fold and the rewrite use, so file and memory
 * give the same receipts. Folder depends on order: later steps of a task update its newest
 * receipt. Summarize, ToJSON and ToCSV work on the folded result and touch no file.
 */
#include "pkg/receipts/receipts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include "pkg/core/files.hpp"
#include "pkg/core/format.hpp"
#include "pkg/core/json.hpp"
#include "pkg/core/strings.hpp"
#include "pkg/core/sys.hpp"
#include "pkg/localstats/localstats.hpp"

namespace zelvorant::receipts {

namespace {

constexpr char kAppDirName[] = "zelvorant-helm";
constexpr char kDirName[] = "receipts";
constexpr char kFilePrefix[] = "receipts-";
constexpr char kFileSuffix[] = ".log";
constexpr char kLockSuffix[] = ".lock";
constexpr char kHeaderPrefix[] = "zelvorant-receipts 1 ";
// Not among the names isKnownStep accepts, so Append refuses it as a step kind and a single step
// cannot pose as a whole receipt.
constexpr char kFolded[] = "receipt";  // a compaction's line: a whole receipt
// Owner access only, for the directory here and for the log below.
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
// Far above what the bounds leave; a larger file is not one this program wrote.
constexpr size_t kMaxReadBytes = size_t{64} << 20;
// How much of the file's start is read to find its oldest line's time.
constexpr size_t kHeadProbe = 4096;

// The limits are spelled out in the text, so a change to kMinDays or kMaxDays needs a change here
// too.
constexpr char kErrDays[] = "days must be a whole number from 1 to 90";
constexpr char kErrNoUser[] = "no user to keep receipts for";
constexpr char kErrOtherFile[] = "receipts file %s is not this user's receipts";
constexpr char kErrOpen[] = "open receipts file %s: %s";
constexpr char kErrWrite[] = "write receipts file %s: %s";
constexpr char kErrStep[] = "receipt step needs a task id and a known step, got %q";

// The eleven columns stand in the order in which ToCSV writes its cells; change both together.
constexpr char kCSVHeader[] =
    "taskId,state,receivedAt,settledAt,promptTokens,completionTokens,computeMs,attempts,reason,model,tasksComplete\n";

// Used on step kinds and on receipt states alike, since a settling step's name becomes the state.
// A new ending must be added here and in Summarize, which would otherwise count it as pending.
bool isSettlement(std::string_view kind) {
  return kind == kCredited || kind == kAlreadyCredited || kind == kRefused || kind == kGivenBack || kind == kLost;
}

bool isKnownStep(std::string_view kind) {
  return isSettlement(kind) || kind == kReceived || kind == kComputed || kind == kKept || kind == kSubmitted;
}

// FNV-1a, as the history names its files: the user key (an email address) never becomes part of a path.
std::string fileKey(std::string_view key) {
  // The multiplication wraps modulo 2^64, as the hash requires. The result names the file, so any
  // change to this function leaves existing receipts under names that are no longer looked up.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen hex digits and the terminating zero; the zero padding gives every name the same
  // length.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Load and Append compare the file's first bytes with this exact text, so the key must already be
// normalised, and a change in prefix or quoting makes existing files count as someone else's.
std::string headerLine(std::string_view key) { return kHeaderPrefix + core::JsonQuote(key) + "\n"; }

// Fields that do not belong to the step's kind are left out, and Folder::Line fills them with
// defaults. An unknown tasksComplete (-1) is also left out and reads back as -1, while a real
// count of 0 is written.
std::string stepLine(const Step& s) {
  core::JsonWriter w;
  w.BeginObject().Member("t", s.TaskID).Member("e", s.Kind).Member("at", s.AtMs);
  if (s.Kind == kReceived) w.Member("model", s.Model).Member("promptBytes", s.PromptBytes);
  if (s.Kind == kComputed) {
    w.Member("promptTokens", s.PromptTokens)
        .Member("completionTokens", s.CompletionTokens)
        .Member("computeMs", s.ComputeMillis);
  }
  if (s.TasksComplete >= 0) w.Member("tasksComplete", s.TasksComplete);
  if (!s.Text.empty()) w.Member("text", s.Text);
  w.EndObject();
  return w.Take() + "\n";
}

// Must carry every field that Folder::Line restores: after a compaction this line is all that
// remains of the receipt, so a field added to Receipt but not to both places is lost then.
std::string foldedLine(const Receipt& r) {
  core::JsonWriter w;
  w.BeginObject()
      .Member("t", r.TaskID)
      .Member("e", kFolded)
      .Member("state", r.State)
      .Member("model", r.Model)
      .Member("promptBytes", r.PromptBytes)
      .Member("receivedAt", r.ReceivedAtMs)
      .Member("keptAt", r.KeptAtMs)
      .Member("settledAt", r.SettledAtMs)
      .Member("promptTokens", r.PromptTokens)
      .Member("completionTokens", r.CompletionTokens)
      .Member("computeMs", r.ComputeMillis)
      .Member("tasksComplete", r.TasksComplete)
      .Member("reason", r.Reason);
  w.Key("submissions").BeginArray();
  for (const auto& a : r.Attempts) w.BeginObject().Member("at", a.AtMs).Member("outcome", a.Outcome).EndObject();
  w.EndArray().EndObject();
  return w.Take() + "\n";
}

// A missing key and a value that is not an integer are treated alike, so one odd field does not
// cost the whole line.
int64_t intOr(const core::Json& o, const char* key, int64_t fallback) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return fallback;
  return it->get<int64_t>();
}

std::string textOr(const core::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Folds complete lines of body into receipts, in order of first appearance. A torn last line, or
// a line that is no step, counts for nothing.
class Folder {
 public:
  // Bad lines are skipped without an error, so one damaged line does not hide the rest of the log.
  void Line(std::string_view line) {
    auto doc = core::ParseJson(line);
    if (!doc.ok() || !doc->is_object()) return;
    const core::Json& o = *doc;
    std::string id = textOr(o, "t"), kind = textOr(o, "e");
    if (id.empty()) return;
    if (kind == kFolded) {
      // A folded line starts a new receipt even when the id is known. A task refused once and then
      // handed out again has two folded lines, and both must survive reading.
      Receipt& r = fresh(id);
      r.State = textOr(o, "state");
      r.Model = textOr(o, "model");
      r.PromptBytes = intOr(o, "promptBytes", 0);
      r.ReceivedAtMs = intOr(o, "receivedAt", 0);
      r.KeptAtMs = intOr(o, "keptAt", 0);
      r.SettledAtMs = intOr(o, "settledAt", 0);
      r.PromptTokens = intOr(o, "promptTokens", 0);
      r.CompletionTokens = intOr(o, "completionTokens", 0);
      r.ComputeMillis = intOr(o, "computeMs", 0);
      r.TasksComplete = intOr(o, "tasksComplete", -1);
      r.Reason = textOr(o, "reason");
      r.Attempts.clear();
      if (auto it = o.find("submissions"); it != o.end() && it->is_array()) {
        for (const auto& a : *it) {
          if (a.is_object()) r.Attempts.push_back(Attempt{intOr(a, "at", 0), textOr(a, "outcome")});
        }
      }
      return;
    }
    // Checked before Apply, because looking up the task there would create an empty receipt for an
    // unknown step.
    if (!isKnownStep(kind)) return;
    Step s;
    s.TaskID = id;
    s.Kind = kind;
    s.AtMs = intOr(o, "at", 0);
    s.Model = textOr(o, "model");
    s.PromptBytes = intOr(o, "promptBytes", 0);
    s.PromptTokens = intOr(o, "promptTokens", 0);
    s.CompletionTokens = intOr(o, "completionTokens", 0);
    s.ComputeMillis = intOr(o, "computeMs", 0);
    s.TasksComplete = intOr(o, "tasksComplete", -1);
    s.Text = textOr(o, "text");
    Apply(s);
  }

  // Kind must be a known step, since the last branch takes any other kind as a settlement.
  // Example: received at 10, refused at 30, received at 40 gives two receipts for one task, the
  // first refused with SettledAtMs 30, the second received at 40.
  void Apply(const Step& s) {
    // A task handed out again after it settled (given back, refused) starts a new receipt: each
    // time the Master Node handed it out is one life with its own ending.
    Receipt& r = s.Kind == kReceived && known(s.TaskID) && at(s.TaskID).Settled() ? fresh(s.TaskID) : at(s.TaskID);
    const bool settled = r.Settled();
    if (s.Kind == kReceived) {
      r.Model = s.Model;
      r.PromptBytes = s.PromptBytes;
      r.ReceivedAtMs = s.AtMs;
      if (!r.Settled()) r.State = kReceived;
    } else if (s.Kind == kComputed) {
      r.PromptTokens = s.PromptTokens;
      r.CompletionTokens = s.CompletionTokens;
      r.ComputeMillis = s.ComputeMillis;
      // The received step may be absent, for example when its receipt was dropped by age; the
      // state is then filled in rather than left empty.
      if (r.State.empty()) r.State = kReceived;
    } else if (s.Kind == kKept) {
      // A kept step that arrives after the settlement still records its time but does not reopen
      // the receipt.
      r.KeptAtMs = s.AtMs;
      if (!settled) r.State = kKept;
    } else if (s.Kind == kSubmitted) {
      // Attempts are recorded even after settlement, in the order the steps arrive.
      r.Attempts.push_back(Attempt{s.AtMs, s.Text});
      if (r.State.empty()) r.State = kKept;
    } else {
      // The last word wins: a result dropped here may still be credited by another process.
      r.State = s.Kind;
      r.SettledAtMs = s.AtMs;
      r.Reason = s.Text;
      // A settlement without a count leaves an earlier count in place instead of resetting it to
      // -1.
      if (s.TasksComplete >= 0) r.TasksComplete = s.TasksComplete;
    }
  }

  // Empties list_ but not index_, so the folder must not be used afterwards.
  std::vector<Receipt> Take() { return std::move(list_); }

 private:
  bool known(const std::string& id) const { return index_.count(id) != 0; }
  // A new receipt for id, which later steps of id update.
  Receipt& fresh(const std::string& id) {
    // Points the id at the new entry; the earlier receipt stays in list_ but gets no more updates.
    index_[id] = list_.size();
    list_.emplace_back();
    list_.back().TaskID = id;
    return list_.back();
  }
  // Finds the newest receipt of id or adds one. The reference holds until the next receipt is
  // added, because the vector may then move its elements.
  Receipt& at(const std::string& id) {
    auto [it, fresh] = index_.try_emplace(id, list_.size());
    if (fresh) {
      list_.emplace_back();
      list_.back().TaskID = id;
    }
    return list_[it->second];
  }

  std::vector<Receipt> list_;
  // Maps a task id to the position of its newest receipt in list_. Positions stay valid as the
  // vector grows, where pointers would not.
  std::map<std::string, size_t> index_;
};

// Expects the text after the header. "a\nb\nc" passes on "a" and "b"; "c" has no newline and is
// left out.
std::vector<Receipt> parseBody(std::string_view body) {
  Folder f;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    if (nl == std::string_view::npos) break;  // torn last line
    f.Line(body.substr(0, nl));
    body.remove_prefix(nl + 1);
  }
  return f.Take();
}

// Zero or less means unknown and gives an empty cell. Milliseconds are cut off: 1500 becomes
// 1970-01-01T00:00:01Z.
std::string utcTime(int64_t ms) {
  if (ms <= 0) return {};
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string csvField(std::string_view s) {
  std::string v(s);
  // A cell that begins like a formula is text to a person, not a program for the spreadsheet.
  if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@')) v.insert(0, "'");
  // Runs after the apostrophe is added, so that it ends up inside the quotes: =a,b becomes
  // "'=a,b". Inner quotes are doubled, so a"b becomes "a""b".
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Reads errno, so call it straight after the failed system call, before anything else can change
// it. The format takes the path first, then the error text.
core::Error errnoError(const char* fmt, const std::string& path) {
  return core::Error::New(core::Sprintf(fmt, path, core::ErrnoText(errno)));
}

// Closes the descriptor on every way out of Append, including the early error returns.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads at a given offset without moving the file position. Short reads are continued; at the end
// of the file the result is simply shorter than n.
core::Result<std::string> preadAll(int fd, size_t from, size_t n, const std::string& path) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errnoError(kErrOpen, path);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

// Writes at the current file position, so the caller must seek first. A partial write goes on with
// the remaining bytes.
core::Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t r = ::write(fd, data.data(), data.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errnoError(kErrWrite, path);
    data.remove_prefix(static_cast<size_t>(r));
  }
  return core::Ok();
}

// The time of the first complete line after the header, or -1 when there is none to read.
int64_t oldestLineAt(std::string_view head) {
  size_t nl = head.find('\n');
  if (nl == std::string_view::npos) return -1;
  auto doc = core::ParseJson(head.substr(0, nl));
  if (!doc.ok() || !doc->is_object()) return -1;
  // A folded line has no "at" of its own, so its time comes from the same rule that later decides
  // which receipts are dropped.
  if (textOr(*doc, "e") == kFolded) {
    Receipt r;
    r.ReceivedAtMs = intOr(*doc, "receivedAt", 0);
    r.KeptAtMs = intOr(*doc, "keptAt", 0);
    r.SettledAtMs = intOr(*doc, "settledAt", 0);
    return r.FirstAtMs();
  }
  return intOr(*doc, "at", -1);
}

}  // namespace

bool Receipt::Settled() const { return isSettlement(State); }

// A fixed order of preference, not a minimum; the first submission attempt comes between kept and
// settled. The result is 0 when none of these times is known, and a computed step's time is not
// stored.
int64_t Receipt::FirstAtMs() const {
  if (ReceivedAtMs > 0) return ReceivedAtMs;
  if (KeptAtMs > 0) return KeptAtMs;
  if (!Attempts.empty() && Attempts.front().AtMs > 0) return Attempts.front().AtMs;
  return SettledAtMs;
}

// "attempts" is the number of submissions; "submissions" is the list itself.
std::string Receipt::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject()
      .Member("taskId", TaskID)
      .Member("state", State)
      .Member("receivedAt", ReceivedAtMs)
      .Member("settledAt", SettledAtMs)
      .Member("promptTokens", PromptTokens)
      .Member("completionTokens", CompletionTokens)
      .Member("computeMs", ComputeMillis)
      .Member("attempts", static_cast<int64_t>(Attempts.size()))
      .Member("reason", Reason)
      .Member("model", Model)
      .Member("promptBytes", PromptBytes)
      .Member("keptAt", KeptAtMs)
      .Member("tasksComplete", TasksComplete);
  w.Key("submissions").BeginArray();
  for (const auto& a : Attempts) w.BeginObject().Member("at", a.AtMs).Member("outcome", a.Outcome).EndObject();
  w.EndArray().EndObject();
  return w.Take();
}

std::string Summary::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject()
      .Member("credited", Credited)
      .Member("creditedTokens", CreditedTokens)
      .Member("pending", Pending)
      .Member("refused", Refused)
      .Member("givenBack", GivenBack)
      .Member("lost", Lost)
      .Member("masterTasksComplete", MasterTasksComplete)
      .EndObject();
  return w.Take();
}

Summary Summarize(const std::vector<Receipt>& receipts) {
  Summary s;
  // Starts below 0 so that a count on a receipt with SettledAtMs 0 can still be taken.
  int64_t last_at = -1;
  for (const auto& r : receipts) {
    if (r.State == kCredited || r.State == kAlreadyCredited) {
      ++s.Credited;
      s.CreditedTokens += r.PromptTokens + r.CompletionTokens;
    } else if (r.State == kRefused) {
      ++s.Refused;
    } else if (r.State == kGivenBack) {
      ++s.GivenBack;
    } else if (r.State == kLost) {
      ++s.Lost;
    } else {
      // Everything that is not a known ending lands here, an empty state included.
      ++s.Pending;
    }
    // The Master Node's latest count is the one it gave last.
    if (r.TasksComplete >= 0 && r.SettledAtMs >= last_at) {
      // The latest settlement wins, not the highest count: 7 settled at 100 and 5 settled at 200
      // give 5. On equal times the later receipt in the list wins.
      last_at = r.SettledAtMs;
      s.MasterTasksComplete = r.TasksComplete;
    }
  }
  return s;
}

std::string ToJSON(const std::vector<Receipt>& receipts, const Summary& summary) {
  core::JsonWriter w;
  w.BeginObject().Key("receipts").BeginArray();
  // The receipt is already JSON text, so it goes in raw instead of as a quoted string.
  for (const auto& r : receipts) w.Raw(r.ToJSON());
  w.EndArray().Key("summary").Raw(summary.ToJSON()).EndObject();
  return w.Take();
}

std::string ToCSV(const std::vector<Receipt>& receipts) {
  std::string out = kCSVHeader;
  for (const auto& r : receipts) {
    out += csvField(r.TaskID) + "," + r.State + "," + utcTime(r.ReceivedAtMs) + "," + utcTime(r.SettledAtMs) + "," +
           std::to_string(r.PromptTokens) + "," + std::to_string(r.CompletionTokens) + "," +
           std::to_string(r.ComputeMillis) + "," + std::to_string(r.Attempts.size()) + "," + csvField(r.Reason) +
           "," + csvField(r.Model) + "," + (r.TasksComplete >= 0 ? std::to_string(r.TasksComplete) : "") + "\n";
  }
  return out;
}

core::Result<int> ParseDays(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "30d" stops early and fails, as do " 30" and "+30", while
  // "007" gives 7. A number too large for int is reported through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < kMinDays || v > kMaxDays) {
    return core::Error::New(kErrDays);
  }
  return v;
}

std::vector<Receipt> Fold(const std::vector<Step>& steps) {
  Folder f;
  for (const auto& s : steps) f.Apply(s);
  return f.Take();
}

core::Result<std::string> Store::dir() const {
  if (!dir_.empty()) return dir_;
  auto cfg = core::UserConfigDir();
  if (!cfg.ok()) return cfg.error();
  return core::JoinPath(core::JoinPath(*cfg, kAppDirName), kDirName);
}

// Normalises before hashing, so different spellings of one user lead to the same file. It only
// works out the path and creates nothing.
core::Result<std::string> Store::PathFor(std::string_view user) const {
  std::string key = localstats::NormalizeUserKey(user);
  if (key.empty()) return core::Error::New(kErrNoUser);
  auto d = dir();
  if (!d.ok()) return d.error();
  return core::JoinPath(*d, kFilePrefix + fileKey(key) + kFileSuffix);
}

core::Result<std::vector<Receipt>> Store::Load(std::string_view user, int64_t since_ms) const {
  auto path = PathFor(user);
  if (!path.ok()) return path.error();
  auto text = core::ReadFileCapped(*path, kMaxReadBytes);
  if (!text.ok()) {
    if (core::IsNotExist(text.error())) return std::vector<Receipt>{};
    return text.error();
  }
  const std::string header = headerLine(localstats::NormalizeUserKey(user));
  std::string_view body = *text;
  // An empty file or the beginning of a header is a log whose creation did not finish. As this
  // read takes no lock, it can meet that state while Append is creating the file, so it counts as
  // no receipts.
  if (body.size() < header.size() && header.compare(0, body.size(), body) == 0) return std::vector<Receipt>{};
  if (body.substr(0, header.size()) != header) return core::Errorf(kErrOtherFile, *path);
  body.remove_prefix(header.size());
  auto all = parseBody(body);
  // Without a time limit, receipts with no known time are returned too; a positive since_ms drops
  // them, as their FirstAtMs is 0.
  if (since_ms <= 0) return all;
  std::vector<Receipt> out;
  for (auto& r : all) {
    if (r.FirstAtMs() >= since_ms) out.push_back(std::move(r));
  }
  return out;
}

// Takes one of three ways: start the file with header and line, compact it with the step folded
// in, or add the line at the end.
core::Result<void> Store::Append(std::string_view user, const Step& step, int64_t now_ms) const {
  const std::string key = localstats::NormalizeUserKey(user);
  if (key.empty()) return core::Ok();
  if (step.TaskID.empty() || !isKnownStep(step.Kind)) return core::Errorf(kErrStep, step.Kind);
  auto path = PathFor(user);
  if (!path.ok()) return path.error();
  if (auto r = core::MkdirAll(core::DirName(*path), kDirMode); !r.ok()) return r.error();
  // Held from before the open until return, so the size and content read below stay true until the
  // write. The lock sits on a companion file because a compaction replaces the log by rename, and
  // a lock on the log would stay with the replaced file.
  auto lock = core::FileLock::Acquire(*path + kLockSuffix);
  if (!lock.ok()) return lock.error();

  Fd f;
  // No O_TRUNC or O_APPEND: the existing content is examined first, and the write position is set
  // explicitly later.
  f.fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (f.fd < 0) return errnoError(kErrOpen, *path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errnoError(kErrOpen, *path);
  size_t size = static_cast<size_t>(st.st_size);

  const std::string header = headerLine(key);
  const std::string line = stepLine(step);
  auto head = preadAll(f.fd, 0, std::min(size, header.size() + kHeadProbe), *path);
  if (!head.ok()) return head.error();
  std::string_view h = *head;
  if (h.substr(0, header.size()) != header) {
    // Only a header torn while the file was created may be replaced; anything else is kept.
    if (h.size() >= header.size() || header.compare(0, h.size(), h) != 0) return core::Errorf(kErrOtherFile, *path);
    // Sends a torn header down the same path as a new file. An empty file gets here too, since
    // empty text is a prefix of any header.
    size = 0;
  }
  if (size == 0) {
    if (::ftruncate(f.fd, 0) != 0) return errnoError(kErrWrite, *path);
    if (::lseek(f.fd, 0, SEEK_SET) < 0) return errnoError(kErrWrite, *path);
    return writeAll(f.fd, header + line, *path);
  }

  // With the default of 90 days this is now_ms minus 7,776,000,000.
  const int64_t cutoff = now_ms - static_cast<int64_t>(bounds_.MaxAge.count());
  const int64_t oldest = oldestLineAt(h.substr(header.size()));
  if (size + line.size() > bounds_.MaxBytes || (oldest >= 0 && oldest < cutoff)) {
    auto all = preadAll(f.fd, 0, size, *path);
    if (!all.ok()) return all.error();
    Folder folder;
    for (auto& r : parseBody(std::string_view(*all).substr(header.size()))) {
      // Goes through Line so that two receipts of the same task stay separate. Filtering by the
      // receipt's first time means an old task goes as a whole, even if it settled recently.
      if (r.FirstAtMs() >= cutoff) folder.Line(foldedLine(r));
    }
    // Applied after the age filter, which therefore never drops the new step. If its task was just
    // dropped, the step starts a new receipt.
    folder.Apply(step);
    std::vector<Receipt> kept = folder.Take();
    std::vector<std::string> lines;
    // Counts the header as well. With MaxBytes 1000, a header of 100 and three lines of 200, the
    // total is 700; dropping the oldest line gives 500, which is not above half, so two remain.
    // The last receipt is kept even if it alone exceeds half.
    size_t total = header.size();
    for (const auto& r : kept) {
      lines.push_back(foldedLine(r));
      total += lines.back().size();
    }
    // Oldest first, down to half the bound, so the next compaction is far off.
    size_t first = 0;
    while (first + 1 < lines.size() && total > bounds_.MaxBytes / 2) total -= lines[first++].size();
    std::string out = header;
    for (size_t i = first; i < lines.size(); ++i) out += lines[i];
    // The open descriptor refers to the replaced file after this, so nothing may be written
    // through it; the step is already in the new content.
    return core::WriteFileAtomic(*path, out, kFileMode);
  }

  // A line torn by a crash ends without its newline: cut it off before adding.
  auto last = preadAll(f.fd, size - 1, 1, *path);
  if (!last.ok()) return last.error();
  if (*last != "\n") {
    // Used when no newline is found after the header: the whole body is then one torn line.
    size_t keep = header.size();
    const size_t chunk = 4096;
    // Searches backwards in blocks for the last newline. With a size of 10000 and a header of 50,
    // it reads 5904 to 10000, then 1808 to 5904, then 50 to 1808, and stops at the first block
    // that holds a newline.
    for (size_t end = size; end > header.size();) {
      size_t from = end > header.size() + chunk ? end - chunk : header.size();
      auto part = preadAll(f.fd, from, end - from, *path);
      if (!part.ok()) return part.error();
      size_t nl = part->rfind('\n');
      if (nl != std::string::npos) {
        keep = from + nl + 1;
        break;
      }
      end = from;
    }
    // Must come before the write; otherwise the new step would join the fragment and both would be
    // unreadable as one line.
    if (::ftruncate(f.fd, static_cast<off_t>(keep)) != 0) return errnoError(kErrWrite, *path);
    size = keep;
  }
  // The reads above did not move the file position, which is still 0; without this seek the line
  // would overwrite the header.
  if (::lseek(f.fd, static_cast<off_t>(size), SEEK_SET) < 0) return errnoError(kErrWrite, *path);
  return writeAll(f.fd, line, *path);
}

}  // namespace zelvorant::receipts
