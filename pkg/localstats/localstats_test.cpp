/*
 * Exercises LoadMining, AddMining, SaveMining and NormalizeUserKey against real files in a
 * temporary configuration directory. Most tests put a file in place, either through SaveMining or
 * as raw text with writeRaw, call the library, and then check the returned totals as well as the
 * bytes, mode and neighbouring files left on disk. Leftover names matter as much as contents:
 * temporary files must be gone, while damaged files and older originals must still be there. Two
 * tests add contention, one with threads and one with a forked process. The seeds of the fuzz
 * target are replayed here too, through the same checkStatsFile.
 */
#include "pkg/localstats/localstats.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/localstats/fuzz_check.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::localstats {
namespace {

// Every test gets its own configuration directory (XDG_CONFIG_HOME) and home, removed afterwards.
class StatsTest : public ::testing::Test {
 protected:
  // The members, including the temporary home, are constructed before SetUp runs, so root() is
  // usable here. The paths repeat the layout the library builds for itself, so a change of folder
  // or file name there must be made here too.
  void SetUp() override {
    root_ = home_.root();
    dir_ = root_ + "/cfg/zelvorant-helm";
    path_ = dir_ + "/mining_stats.json";
  }
  // Plants file contents without going through the library, which is how damaged, older and newer
  // files get on disk. A failed ASSERT returns only from this helper, so the calling test would
  // carry on with the failure recorded.
  void writeRaw(const std::string& text) {
    ASSERT_TRUE(core::MkdirAll(dir_, 0755).ok());
    ASSERT_TRUE(core::WriteFile(path_, text, 0600).ok());
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed read is
  // recorded as a test failure and yields an empty string, so an empty result alone does not prove
  // the file was empty.
  std::string readRaw() {
    auto r = core::ReadFile(path_);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::string();
  }
  // Names in the folder with the given infix, e.g. ".tmp" or ".damaged-".
  std::vector<std::string> namesWith(const std::string& part) {
    std::vector<std::string> out;
    // directory_iterator throws on a missing directory, and several tests expect the folder not to
    // exist, so that case yields an empty list.
    if (!core::IsDir(dir_)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      // Matches anywhere in the name, so the random or dated part of a temporary or damaged file
      // need not be known.
      if (name.find(part) != std::string::npos) out.push_back(name);
    }
    return out;
  }

  // Declared first and therefore destroyed last, after the umask guard below has gone.
  testsupport::TempHome home_;
  std::string root_, dir_, path_;
  // Fixes the umask for the length of a test, so the 0600 and 0700 checks do not depend on the
  // shell that started it. Under 022 a folder created with 0755 would stay 0755, so seeing 0700
  // shows the library asked for the tighter mode.
  testsupport::UmaskGuard mask_{022};
};

// Covers trimming and case folding together. Folding is not plain lowering: the final sigma
// becomes an ordinary sigma, the long s becomes s, and the Kelvin sign becomes k, so spellings
// that differ only in these letters give one key.
TEST(NormalizeUserKeyTest, TrimsAndLowerCases) {
  struct Case {
    std::string in, want;
  };
  // In the entry with Unicode blanks the literal is split before "Bob" because a hex escape takes
  // as many hex digits as follow: written in one piece, the B would be read as part of the escape.
  const Case cases[] = {
      {"user@example.com", "user@example.com"},
      {"  User@Example.COM \t\n", "user@example.com"},
      {"ÄLICE@Münich.DE", "älice@münich.de"},
      {"ΣΟΦΙΑ@x.gr", "σοφια@x.gr"},
      {"ИВАН@x.ru", "иван@x.ru"},
      {"ԱՐԱ@x.am", "արա@x.am"},                 // beyond the alphabets lowered before
      {"ΟΔΥΣΣΕΥΣ@x.gr", "οδυσσευσ@x.gr"},        // final sigma folds with sigma
      {"οδυσσευς@x.gr", "οδυσσευσ@x.gr"},
      {"Straſſe@x.de", "strasse@x.de"},
      {"İLKER@x.tr", "ilker@x.tr"},              // as keys written by earlier versions have it
      {"\u212aelvin@x", "kelvin@x"},
      {"\xc2\xa0" "Bob@X" "\xe3\x80\x80", "bob@x"},  // Unicode blanks are trimmed too
      {"", ""},
      {" \t ", ""},
  };
  // SCOPED_TRACE adds the input to any failure message, since all cases share one EXPECT line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeUserKey(c.in), c.want);
  }
}

// Pins the file byte for byte, so a change in indentation, member order, key order or the missing
// final newline fails here. The order is by UTF-8 bytes: "_" (0x5f) comes before "a" (0x61), and
// "ä" (first byte 0xc3) comes after "z" (0x7a).
TEST_F(StatsTest, SaveWritesExactFormatSortedByBytes) {
  // Keys outside the normalised form can come from the file itself; all are kept and sorted.
  writeRaw(R"({"users":{"b@x":{"total_tokens":2,"tasks_completed":1},"Z@x":{"total_tokens":9,"tasks_completed":3}}})");
  // The three saves arrive out of order on purpose, so the sorted output cannot come from
  // insertion order. The last one also carries blanks and capitals and must end up under "a@x".
  ASSERT_TRUE(SaveMining("ä@x", 7, 1).ok());
  ASSERT_TRUE(SaveMining("_@x", 0, 0).ok());
  auto r = SaveMining(" A@X ", 1234567890123, 42);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Keys read from the file are written back normalised ("Z@x" becomes "z@x").
  EXPECT_EQ(readRaw(),
            "{\n"
            "  \"version\": 2,\n"
            "  \"users\": {\n"
            "    \"_@x\": {\n"
            "      \"total_tokens\": 0,\n"
            "      \"tasks_completed\": 0\n"
            "    },\n"
            "    \"a@x\": {\n"
            "      \"total_tokens\": 1234567890123,\n"
            "      \"tasks_completed\": 42\n"
            "    },\n"
            "    \"b@x\": {\n"
            "      \"total_tokens\": 2,\n"
            "      \"tasks_completed\": 1\n"
            "    },\n"
            "    \"z@x\": {\n"
            "      \"total_tokens\": 9,\n"
            "      \"tasks_completed\": 3\n"
            "    },\n"
            "    \"ä@x\": {\n"
            "      \"total_tokens\": 7,\n"
            "      \"tasks_completed\": 1\n"
            "    }\n"
            "  }\n"
            "}");
  // The raw file was planted with 0600 as well, so this checks that replacing it does not widen
  // the mode.
  EXPECT_EQ(testsupport::FileMode(path_), 0600u);
  EXPECT_TRUE(namesWith(".tmp").empty());
}

// The smallest complete file, written where no folder existed before, so the mode of the folder
// checked below is the one the library gave it.
TEST_F(StatsTest, OneUserFileLineByLine) {
  ASSERT_TRUE(SaveMining("miner@x.io", 150, 3).ok());
  EXPECT_EQ(readRaw(),
            "{\n  \"version\": 2,\n  \"users\": {\n    \"miner@x.io\": {\n      \"total_tokens\": 150,\n      \"tasks_completed\": 3\n"
            "    }\n  }\n}");
  EXPECT_EQ(testsupport::FileMode(dir_), 0700u) << "the folder also holds the session token";
}

// SaveMining replaces an entry while AddMining adds to it. After 100 and then 30 for the same user
// the file must hold 30, not 130, and the save for b@x in between must survive the later rewrite.
TEST_F(StatsTest, SaveSetsExactlyAndKeepsOthers) {
  ASSERT_TRUE(SaveMining("a@x", 100, 10).ok());
  ASSERT_TRUE(SaveMining("b@x", 5, 1).ok());
  ASSERT_TRUE(SaveMining("A@x", 30, 3).ok());  // replaces, does not add
  ASSERT_TRUE(SaveMining("b@x", 0, 0).ok());   // zero entries stay
  struct Case {
    std::string user;
    int64_t tokens, tasks;
  };
  // Looks up a@x under two spellings, a stored zero entry, and c@x, which was never saved. The
  // last two give the same totals, so the search in the raw text further down is what tells a kept
  // zero entry from a dropped one.
  const Case cases[] = {{"a@x", 30, 3}, {"  A@X  ", 30, 3}, {"b@x", 0, 0}, {"c@x", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto r = LoadMining(c.user);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->TotalTokens, c.tokens);
    EXPECT_EQ(r->TasksCompleted, c.tasks);
  }
  EXPECT_NE(readRaw().find("\"b@x\": {\n      \"total_tokens\": 0,\n      \"tasks_completed\": 0\n    }"),
            std::string::npos);
}

// Table of file contents against the result of a load. Absent or null parts count as zero, whereas
// a present value of the wrong type fails the load.
TEST_F(StatsTest, LoadCases) {
  struct Case {
    const char* name;
    std::string content;
    std::string user;
    bool ok;
    int64_t tokens, tasks;
  };
  // The check covers the whole file, not just the entry asked for: a bad value under you@x fails
  // the load for me@x. Numbers must be written as integers, so 12.0 fails as 12.5 does, and
  // 9223372036854775808 fails because it is one above INT64_MAX. Negative numbers are accepted, as
  // the -1 case shows.
  const Case cases[] = {
      {"stored lower case, asked with blanks and capitals",
       R"({"users":{"user@example.com":{"total_tokens":12,"tasks_completed":2}}})", "  User@Example.COM ", true, 12, 2},
      {"no entry", R"({"users":{"other@x":{"total_tokens":1,"tasks_completed":1}}})", "me@x", true, 0, 0},
      {"missing member counts 0", R"({"users":{"me@x":{"total_tokens":7}}})", "me@x", true, 7, 0},
      {"members in any letter case", R"({"Users":{"me@x":{"Total_Tokens":5,"TASKS_COMPLETED":2}}})", "me@x", true, 5,
       2},
      {"exact member preferred", R"({"users":{"me@x":{"total_tokens":1,"TOTAL_TOKENS":9}}})", "me@x", true, 1, 0},
      {"unknown members ignored", R"({"v":2,"users":{"me@x":{"total_tokens":3,"tasks_completed":4,"x":"y"}}})",
       "me@x", true, 3, 4},
      {"users null", R"({"users":null})", "me@x", true, 0, 0},
      {"empty object", "{}", "me@x", true, 0, 0},
      {"entry null", R"({"users":{"me@x":null}})", "me@x", true, 0, 0},
      {"member null", R"({"users":{"me@x":{"total_tokens":null,"tasks_completed":3}}})", "me@x", true, 0, 3},
      {"largest numbers", R"({"users":{"me@x":{"total_tokens":9223372036854775807,"tasks_completed":-1}}})", "me@x",
       true, INT64_MAX, -1},
      {"fraction", R"({"users":{"me@x":{"total_tokens":12.5}}})", "me@x", false, 0, 0},
      {"whole number written as float", R"({"users":{"me@x":{"total_tokens":12.0}}})", "me@x", false, 0, 0},
      {"number as text", R"({"users":{"me@x":{"total_tokens":"12"}}})", "me@x", false, 0, 0},
      {"too large", R"({"users":{"me@x":{"total_tokens":9223372036854775808}}})", "me@x", false, 0, 0},
      {"bad entry of another user", R"({"users":{"me@x":{},"you@x":{"tasks_completed":true}}})", "me@x", false, 0, 0},
      {"entry not an object", R"({"users":{"me@x":[1,2]}})", "me@x", false, 0, 0},
      {"users not an object", R"({"users":[]})", "me@x", false, 0, 0},
      {"document not an object", R"([{"users":{}}])", "me@x", false, 0, 0},
      {"not JSON", "users: none", "me@x", false, 0, 0},
      {"empty file", "", "me@x", false, 0, 0},
  };
  // Each round overwrites the whole file and only loads, so no case can see what an earlier one
  // left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(c.content);
    auto r = LoadMining(c.user);
    // Must be an ASSERT: the lines after it read either the value or the error, and the wrong one
    // would be accessed if the outcome were not as expected.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "loaded" : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(r->TotalTokens, c.tokens);
      EXPECT_EQ(r->TasksCompleted, c.tasks);
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

// Follows a damaged file through its life: loading reports it and changes nothing, the next save
// moves it aside and starts again, and the save after that behaves normally. It is moved rather
// than deleted so its bytes can still be recovered.
TEST_F(StatsTest, DamagedFileIsMovedAsideOnceAndSavingContinues) {
  // Ranges from broken JSON and wrong types to an empty file and 2 << 20 = 2,097,152 spaces, which
  // is refused for its size. All of them must take the same path.
  const std::string damaged[] = {
      "{\"users\":{\"me@x\":{\"total_tokens\":1}",  // truncated
      R"({"users":{"me@x":{"total_tokens":1.5,"tasks_completed":1}}})",
      R"({"users":"none"})",
      "\x01\x02garbage",
      "",
      std::string(2 << 20, ' '),  // beyond the size cap
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text.substr(0, 40));
    // Clears the folder for each text, so exactly one damaged file can exist per round and the
    // counts below stay at 1.
    ASSERT_EQ(::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    writeRaw(text);
    // Loading has to come before AddMining, which replaces the damaged file with a sound one.
    auto l = LoadMining("me@x");
    ASSERT_FALSE(l.ok()) << "loading reports the damage";
    EXPECT_EQ(readRaw(), text) << "and leaves the file alone";

    // The credit lands; the entry restarts from the figures held in memory.
    auto r = AddMining("me@x", {10, 1}, {510, 6});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Stored.TotalTokens, 510);
    EXPECT_EQ(r->Stored.TasksCompleted, 6);
    auto kept = namesWith(".damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(r->MovedAside, dir_ + "/" + kept[0]);
    // The plain name with only the timestamp can be demanded because the folder was fresh, so no
    // earlier file could already hold that name.
    EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(mining_stats\.json\.damaged-\d{8}T\d{6}Z)"))) << kept[0];
    EXPECT_EQ(*core::ReadFile(r->MovedAside), text) << "the damaged file is kept as it was";
    // The message must name both the original path and the new one, so the user can find the file
    // that was moved.
    EXPECT_NE(r->Notice.find(path_), std::string::npos) << r->Notice;
    EXPECT_NE(r->Notice.find(r->MovedAside), std::string::npos) << r->Notice;
    EXPECT_EQ(LoadMining("me@x")->TotalTokens, 510);

    // Told once: the next save finds a sound file.
    auto again = AddMining("me@x", {5, 1}, {515, 7});
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->MovedAside.empty());
    EXPECT_TRUE(again->Notice.empty());
    EXPECT_EQ(again->Stored.TotalTokens, 515);
    EXPECT_EQ(namesWith(".damaged-").size(), 1u);
    EXPECT_TRUE(namesWith(".tmp").empty());
  }
  // A second damage in the same second gets a name of its own.
  writeRaw("{");
  // The last round of the loop left one damaged file in the folder. These two saves add one each,
  // which makes the 3 expected below even if both fall within the same second and their timestamps
  // are equal.
  ASSERT_TRUE(SaveMining("me@x", 1, 1).ok());
  writeRaw("}");
  ASSERT_TRUE(SaveMining("me@x", 1, 1).ok());
  EXPECT_EQ(namesWith(".damaged-").size(), 3u);
}

// Shows when the third argument counts. With a sound file it is ignored: 100 + 5 = 105 although
// held is zero, and a new user starts at 3 although held says 99. With a blank user nothing is
// stored and held comes back as given, hence 42.
TEST_F(StatsTest, AddMiningAddsToTheStoredEntry) {
  ASSERT_TRUE(SaveMining("a@x", 100, 10).ok());
  ASSERT_TRUE(SaveMining("b@x", 7, 1).ok());
  // `held` only matters for a damaged file; a sound file is added to.
  auto r = AddMining(" A@X ", {5, 1}, {0, 0});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Stored.TotalTokens, 105);
  EXPECT_EQ(r->Stored.TasksCompleted, 11);
  auto n = AddMining("new@x", {3, 1}, {99, 99});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Stored.TotalTokens, 3);
  EXPECT_EQ(LoadMining("b@x")->TotalTokens, 7);
  auto blank = AddMining("  ", {3, 1}, {42, 4});
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->Stored.TotalTokens, 42);
}

// Each process adds 10 tokens and 1 task 60 times. If one process read the file between the
// other's read and write, an addition would be lost and the sums below would fall short of 1200
// and 120.
TEST_F(StatsTest, TwoProcessesOnOneAccountAddUp) {
  constexpr int kRounds = 60;
  ASSERT_TRUE(SaveMining("me@x", 0, 0).ok());
  // Counts failures instead of asserting, because an assertion that fails in the child would not
  // be seen by the parent. The child's count is passed back as its exit status.
  auto credit = [] {
    int failures = 0;
    for (int k = 0; k < kRounds; ++k) {
      if (!AddMining("me@x", {10, 1}, {0, 0}).ok()) ++failures;
    }
    return failures;
  };
  // A real second process: only the advisory lock orders it with this one.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and exit handlers. With a normal return the child would run the
  // fixture's teardown and remove the temporary home while the parent still uses it, and it would
  // go on to run the remaining tests.
  if (child == 0) ::_exit(credit() == 0 ? 0 : 1);
  int failures = credit();
  int status = 0;
  // Reaps the child and waits for its last save. The totals may be read only after this.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process's saves failed";
  EXPECT_EQ(failures, 0);
  auto r = LoadMining("me@x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->TasksCompleted, 2 * kRounds);
  EXPECT_EQ(r->TotalTokens, 20 * kRounds);
  EXPECT_TRUE(namesWith(".tmp").empty());
}

// The lowering of earlier versions, which wrote the keys now on disk.
char32_t legacyLowerRune(char32_t r) {
  // Latin capitals lie 32 below their small letters: U+0041 becomes U+0061.
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  // U+00D7 is the multiplication sign in the middle of the capital letters and has no small form.
  if ((r >= 0xc0 && r <= 0xde && r != 0xd7)) return r + 32;
  // In this block capitals and small letters alternate, mostly with the capital on the even code:
  // U+0100 becomes U+0101. Two stretches have the capital on the odd code instead, so U+0139
  // becomes U+013A. The exceptions must be tested first, since the final even and odd rule would
  // change them wrongly.
  if (r >= 0x100 && r <= 0x17f) {
    if (r == 0x130) return 'i';
    if (r == 0x138 || r == 0x149 || r == 0x17f) return r;
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17e)) return (r % 2 == 1) ? r + 1 : r;
    if (r == 0x178) return 0xff;
    return (r % 2 == 0) ? r + 1 : r;
  }
  // Greek capitals, again 32 below the small letters: U+0391 becomes U+03B1. U+03A2 is unassigned.
  if (r >= 0x391 && r <= 0x3ab && r != 0x3a2) return r + 32;
  // Cyrillic uses two distances: U+0410 to U+042F move by 32, while U+0400 to U+040F move by 80,
  // so U+0401 becomes U+0451.
  if (r >= 0x410 && r <= 0x42f) return r + 32;
  if (r >= 0x400 && r <= 0x40f) return r + 80;
  // Everything else was left unchanged, Armenian for instance, which is why stored keys must be
  // normalised again when read.
  return r;
}

// Proves for every code point that a key lowered the old way and then normalised equals the typed
// character normalised directly. Without this, a user with an older entry would appear to start
// from zero.
TEST(NormalizeUserKeyTest, KeysWrittenByEarlierVersionsStillMatch) {
  for (char32_t r = 0; r <= 0x10ffff; ++r) {
    // Surrogates are not characters of their own and have no valid UTF-8 form.
    if (r >= 0xd800 && r <= 0xdfff) continue;
    std::string typed, stored;
    core::AppendRune(typed, r);
    core::AppendRune(stored, legacyLowerRune(r));
    ASSERT_EQ(NormalizeUserKey(stored), NormalizeUserKey(typed)) << std::hex << static_cast<uint32_t>(r);
  }
}

// Both spellings fold to one key, so their entries are summed: 5 + 7 = 12 tokens and 1 + 2 = 3
// tasks. The load does this in memory only.
TEST_F(StatsTest, StoredKeysAreNormalisedAndMerged) {
  // Two entries an earlier version kept apart are one user now.
  writeRaw(R"({"users":{"ԱՐԱ@x":{"total_tokens":5,"tasks_completed":1},"արա@x":{"total_tokens":7,"tasks_completed":2},)"
           R"("ada@x":{"total_tokens":1,"tasks_completed":1}}})");
  auto r = LoadMining("Արա@X");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->TotalTokens, 12);
  EXPECT_EQ(r->TasksCompleted, 3);
  // Saves a different user on purpose: rewriting the file must also write the merged entry, not
  // only the one being credited.
  ASSERT_TRUE(AddMining("ada@x", {1, 1}, {0, 0}).ok());
  EXPECT_EQ(readRaw(),
            "{\n  \"version\": 2,\n  \"users\": {\n    \"ada@x\": {\n      \"total_tokens\": 2,\n      \"tasks_completed\": 2\n    },\n"
            "    \"արա@x\": {\n      \"total_tokens\": 12,\n      \"tasks_completed\": 3\n    }\n  }\n}");
}

// Puts a non-empty directory where the file belongs, so it can be neither read as a file nor
// replaced by a rename. The save must fail, remove any temporary file and leave the directory in
// place.
TEST_F(StatsTest, FailedRenameKeepsPreviousFile) {
  ASSERT_TRUE(core::MkdirAll(path_ + "/inner", 0755).ok());
  auto r = SaveMining("me@x", 1, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::IsDir(path_ + "/inner"));
  EXPECT_TRUE(namesWith(".tmp").empty());
  EXPECT_TRUE(namesWith(".damaged-").empty()) << "a file that cannot be read is not damaged";
}

// A missing file is the normal first run, so it loads as zero totals and not as an error. The
// first save then creates both the folder and the file.
TEST_F(StatsTest, MissingFile) {
  auto r = LoadMining("me@x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->TotalTokens, 0);
  EXPECT_EQ(r->TasksCompleted, 0);
  EXPECT_FALSE(core::IsDir(dir_)) << "loading creates neither directory nor file";
  ASSERT_TRUE(SaveMining("me@x", 3, 1).ok());
  EXPECT_TRUE(core::IsFile(path_));
  EXPECT_EQ(LoadMining("me@x")->TotalTokens, 3);
}

// Users that normalise to an empty key are checked in three settings: no folder, an unreadable
// file, and no configuration directory at all. Calls with such a key succeed in each.
TEST_F(StatsTest, EmptyOrBlankUserDoesNothing) {
  for (const std::string user : {"", "   ", "\t\n"}) {
    SCOPED_TRACE("[" + user + "]");
    EXPECT_TRUE(SaveMining(user, 5, 5).ok());
    EXPECT_FALSE(core::IsDir(dir_));
    auto r = LoadMining(user);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->TotalTokens, 0);
  }
  // This text cannot be parsed, so a successful load shows that the file was not opened, and the
  // unchanged text shows the same for the save.
  writeRaw("not json");
  EXPECT_TRUE(LoadMining(" ").ok()) << "an empty key never reads the file";
  EXPECT_TRUE(SaveMining("", 1, 1).ok());
  EXPECT_EQ(readRaw(), "not json");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With both variables unset the directory lookup fails, as NoConfigurationDirectory shows, so
  // success here means the key is tested before the directory is looked up.
  EXPECT_TRUE(LoadMining("").ok());
  EXPECT_TRUE(SaveMining("", 1, 1).ok());
}

// An object without "users" is valid and empty, not damaged: it loads as zeros, and the next save
// fills in the version and the users.
TEST_F(StatsTest, EmptyObjectGainsUsersOnNextSave) {
  writeRaw("{}");
  auto r = LoadMining("me@x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->TotalTokens, 0);
  ASSERT_TRUE(SaveMining("me@x", 1, 1).ok());
  EXPECT_TRUE(core::HasPrefix(readRaw(), "{\n  \"version\": 2,\n  \"users\": {\n    \"me@x\": {"));
}

// With neither variable set there is no place for the file. Both calls must return the lookup's
// own message, since this text is compared whole.
TEST_F(StatsTest, NoConfigurationDirectory) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto l = LoadMining("me@x");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  auto s = SaveMining("me@x", 1, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

// Six threads rewrite the same file, each for its own user. Every save has to carry over the other
// five entries, so a save built on an outdated read would drop another thread's progress.
TEST_F(StatsTest, ConcurrentSavesLoseNoUser) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  // Shared by all threads, hence atomic. They count failures here and leave the checking to the
  // main thread.
  std::atomic<int> failures{0};
  {
    // jthread joins in its destructor, so the closing brace of this block waits for all threads
    // before the results are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        std::string user = "user" + std::to_string(t) + "@x";
        for (int k = 1; k <= kRounds; ++k) {
          // Load followed by save is two separate steps, and another writer could come between
          // them. It adds up here only because each user belongs to one thread; for a shared user
          // AddMining does the read and the write under one lock.
          auto cur = LoadMining(user);
          if (!cur.ok() || !SaveMining(user, cur->TotalTokens + 10, cur->TasksCompleted + 1).ok()) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    auto r = LoadMining("user" + std::to_string(t) + "@x");
    ASSERT_TRUE(r.ok());
    // Each user gets 15 rounds of 10 tokens, so 150 tokens and 15 tasks.
    EXPECT_EQ(r->TotalTokens, 10 * kRounds);
    EXPECT_EQ(r->TasksCompleted, kRounds);
  }
}

// Runs the stored fuzz inputs as an ordinary test, so their properties are checked without a
// fuzzing build. An empty string from checkStatsFile means that no property was broken.
TEST_F(StatsTest, FuzzSeedCorpusHoldsItsProperties) {
  const std::filesystem::path dir = std::filesystem::path(ZV_SOURCE_DIR) / "pkg/localstats/testdata/fuzz";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    auto text = core::ReadFile(entry.path().string());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(checkStatsFile(*text), "");
    ++seen;
  }
  // Without this an empty seed folder would let the test pass with nothing checked.
  EXPECT_GT(seen, 0);
}

// Fixtures of the file as released: version 1 (no "version") is rewritten by the next save with
// the original kept as mining_stats.json.v1; a newer file is neither read nor overwritten (and is
// not taken for a damaged one).
TEST_F(StatsTest, FilesOfEachVersionAsReleased) {
  // The fixtures stand for files already on users' disks, so they should stay as they are when the
  // format changes; a new format needs a fixture of its own.
  const std::string data = std::string(ZV_SOURCE_DIR) + "/pkg/localstats/testdata/";
  const std::string v1 = *core::ReadFile(data + "mining_stats.v1.json");
  writeRaw(v1);
  auto ada = LoadMining("Ada@Example.com");
  ASSERT_TRUE(ada.ok()) << ada.error().message();
  EXPECT_EQ(ada->TotalTokens, 1200);
  EXPECT_EQ(ada->TasksCompleted, 7);
  // The held totals are zero, so 1200 + 10 = 1210 can only come from the old file. An older layout
  // is read and upgraded, not treated as damaged.
  auto saved = AddMining("ada@example.com", {10, 1}, {});
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->Stored.TotalTokens, 1210);
  EXPECT_EQ(*core::ReadFile(path_ + ".v1"), v1);
  const std::string now = readRaw();
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(now.rfind("{\n  \"version\": 2,\n  \"users\": {\n", 0), 0u) << now;
  EXPECT_EQ(LoadMining("grace@example.com")->TotalTokens, 5) << "other users kept";
  // The file is already in the current layout, so this second save must not replace the .v1 copy
  // with upgraded contents.
  ASSERT_TRUE(AddMining("grace@example.com", {1, 1}, {}).ok());
  EXPECT_EQ(*core::ReadFile(path_ + ".v1"), v1) << "the first original stays";

  const std::string v3 = *core::ReadFile(data + "mining_stats.v3.json");
  writeRaw(v3);
  const std::string newer =
      "mining totals file " + path_ + " was written by a newer version (3; this one writes 2); left untouched";
  auto load = LoadMining("ada@example.com");
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().message(), newer);
  // The held totals of 5 would be stored if the file were taken for a damaged one. The save must
  // refuse instead, since moving the file aside would hide the newer program's data from it.
  auto add = AddMining("ada@example.com", {1, 1}, {5, 5});
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message(), newer);
  EXPECT_TRUE(core::Is(add.error(), core::ErrorKind::kConflict));
  EXPECT_EQ(readRaw(), v3);
  EXPECT_TRUE(namesWith(".damaged-").empty());
}

}  // namespace
}  // namespace zelvorant::localstats
