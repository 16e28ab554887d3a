/*
 * Runs the session functions against real files and checks the exact bytes, permission bits and
 * error texts that result. The fixture builds the path of session.json itself, so a change of
 * folder or file name fails here too. Damaged, oversized, older and newer files are put in place
 * directly and then go through Load, Save or Clear. The configuration directory comes from
 * environment variables, which belong to the whole process, so two of these tests must not run at
 * once in one process.
 */
#include "pkg/localsession/localsession.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/localsession/fuzz_check.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::localsession {
namespace {

// Every test gets its own configuration directory (XDG_CONFIG_HOME) and home, removed afterwards.
class SessionTest : public ::testing::Test {
 protected:
  // Only works out paths and creates nothing, so a test can still see which mode Save gives a
  // folder it has to create.
  void SetUp() override {
    root_ = home_.root();
    dir_ = root_ + "/cfg/zelvorant-helm";
    path_ = dir_ + "/session.json";
  }
  // A failed ASSERT here leaves only this helper: the test is marked failed but carries on.
  void writeRaw(const std::string& text) {
    ASSERT_TRUE(core::MkdirAll(dir_, 0755).ok());
    ASSERT_TRUE(core::WriteFile(path_, text, 0600).ok());
  }
  // Names in the folder that end in ".tmp".
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    // The iterator throws when the folder is missing, so call this only after something has
    // created dir_.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (core::HasSuffix(e.path().filename().string(), ".tmp")) out.push_back(e.path().filename().string());
    }
    return out;
  }

  testsupport::TempHome home_;
  std::string root_, dir_, path_;
  // A fixed mask makes the mode checks mean something: a file created 0666 would end as 0644 under
  // 022 and fail, while an inherited 077 would turn it into 0600 and hide the mistake.
  testsupport::UmaskGuard mask_{022};
};

TEST_F(SessionTest, SaveWritesTrimmedTokenInExactForm) {
  auto r = Save("  tok-123 \n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto text = core::ReadFile(path_);
  ASSERT_TRUE(text.ok());
  // Byte for byte: version comes first, the indent is two spaces and no newline ends the file.
  EXPECT_EQ(*text, "{\n  \"version\": 2,\n  \"session_token\": \"tok-123\"\n}");
  EXPECT_EQ(testsupport::FileMode(path_), 0600u);
  EXPECT_EQ(testsupport::FileMode(dir_), 0700u) << "the folder of the token is the owner's only";
  EXPECT_TRUE(temporaries().empty());
  auto back = Load();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "tok-123");
}

TEST_F(SessionTest, SaveReplacesAndEscapes) {
  ASSERT_TRUE(Save("first").ok());
  ASSERT_TRUE(Save("a<b>&\"c\"").ok());
  EXPECT_EQ(*core::ReadFile(path_), "{\n  \"version\": 2,\n  \"session_token\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\"\n}");
  EXPECT_EQ(*Load(), "a<b>&\"c\"");
  EXPECT_EQ(testsupport::FileMode(path_), 0600u);
}

// A local sign-in and a token take turns in the one file: whichever was saved last is the one
// read back, and the other reads as absent, so a cloud session never inherits a local e-mail.
TEST_F(SessionTest, LocalSignInAndTokenReplaceEachOther) {
  ASSERT_TRUE(SaveLocalSignIn("  ada@example.com ").ok());
  EXPECT_EQ(*core::ReadFile(path_), "{\n  \"version\": 2,\n  \"local_email\": \"ada@example.com\"\n}");
  EXPECT_EQ(testsupport::FileMode(path_), 0600u);
  EXPECT_EQ(*LoadLocalSignIn(), "ada@example.com");
  EXPECT_EQ(*Load(), "") << "a local sign-in has no token to restore";

  ASSERT_TRUE(Save("tok").ok());
  EXPECT_EQ(*LoadLocalSignIn(), "");
  EXPECT_EQ(*Load(), "tok");

  ASSERT_TRUE(SaveLocalSignIn("bob@example.com").ok());
  // Clear goes through the token's key, yet it removes the whole file, so the local sign-in goes
  // with it.
  ASSERT_TRUE(Clear().ok());
  EXPECT_FALSE(core::IsFile(path_));
  EXPECT_EQ(*LoadLocalSignIn(), "");
}

TEST_F(SessionTest, BlankTokenRemovesFile) {
  struct Case {
    const char* name;
    bool fileBefore;
    bool viaClear;
    std::string token;
  };
  const Case cases[] = {
      {"blank Save removes", true, false, " \t\r\n "},
      {"empty Save removes", true, false, ""},
      {"Clear removes", true, true, ""},
      {"Clear without file", false, true, ""},
      {"blank Save without file", false, false, "   "},
  };
  // The cases share one folder. Each ends with no session.json, which is what the two cases
  // without a file need at their start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fileBefore) {
      ASSERT_TRUE(Save("tok").ok());
      ASSERT_TRUE(core::IsFile(path_));
    }
    auto r = c.viaClear ? Clear() : Save(c.token);
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(core::IsFile(path_));
    EXPECT_TRUE(core::IsDir(dir_)) << "the directory is created for removal too";
    auto loaded = Load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, "");
  }
}

TEST_F(SessionTest, LoadCases) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool ok;
    std::string token;
  };
  // The bare document {"session_token":"t"} is 21 bytes long. Padding it with 65536 - 21 spaces
  // gives exactly 65536 bytes, which still loads; one space more gives 65537 and is refused.
  const Case cases[] = {
      {"no file", std::nullopt, true, ""},
      {"plain", R"({"session_token":"abc"})", true, "abc"},
      {"surrounding spaces trimmed", "{\"session_token\":\"  abc \\n\"}", true, "abc"},
      {"other letter case", R"({"Session_Token":"abc"})", true, "abc"},
      {"other members ignored", R"({"email":"a@b.c","session_token":"t","x":[1]})", true, "t"},
      {"missing member", R"({"other":1})", true, ""},
      {"null member", R"({"session_token":null})", true, ""},
      {"empty object", "{}", true, ""},
      {"null document", "null", true, ""},
      {"indented as written", "{\n  \"session_token\": \"w\"\n}", true, "w"},
      {"not JSON", "session_token=abc", false, ""},
      {"truncated", R"({"session_token":"ab)", false, ""},
      {"trailing garbage", R"({"session_token":"a"} x)", false, ""},
      {"number token", R"({"session_token":5})", false, ""},
      {"array document", R"(["abc"])", false, ""},
      {"empty file", "", false, ""},
      {"exactly the size cap", "{\"session_token\":\"t\"}" + std::string(65536 - 21, ' '), true, "t"},
      {"beyond the size cap", "{\"session_token\":\"t\"}" + std::string(65536 - 20, ' '), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    if (c.content) writeRaw(*c.content);
    auto r = Load();
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(*r, c.token);
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
    if (c.content) {
      auto still = core::ReadFile(path_);
      ASSERT_TRUE(still.ok()) << "Load never removes the file";
      // Migration needs a token to carry over. A file such as {} or null loads without error but
      // has none, so it must stay byte for byte as it was, like the files that fail to load.
      if (c.ok && !c.token.empty()) {
        // A file of version 1 (no "version") is rewritten, the original kept beside it.
        EXPECT_EQ(*still, "{\n  \"version\": 2,\n  \"session_token\": \"" + c.token + "\"\n}");
        // The kept copy has to go before the next case, because Load does not overwrite an
        // existing one: the case after "plain" would otherwise find the text of "plain" here.
        EXPECT_EQ(*core::ReadFile(path_ + ".v1"), *c.content);
        ::unlink((path_ + ".v1").c_str());
      } else {
        EXPECT_EQ(*still, *c.content);
      }
    } else {
      EXPECT_FALSE(core::IsFile(path_)) << "Load creates nothing";
    }
  }
}

TEST_F(SessionTest, UnreadableFileIsAnError) {
  ASSERT_TRUE(core::MkdirAll(path_, 0755).ok());  // a directory where the file should be
  auto r = Load();
  ASSERT_FALSE(r.ok());
  // Only a missing file counts as having no session; other read errors reach the caller.
  EXPECT_EQ(r.error().message(), "read " + path_ + ": is a directory");

  // A huge file is refused with a message naming it, not read whole.
  ASSERT_EQ(::rmdir(path_.c_str()), 0);
  ASSERT_TRUE(core::WriteFile(path_, "", 0600).ok());
  // Extends the empty file to 52428800 bytes without writing any data, far above the cap of 65536.
  ASSERT_EQ(::truncate(path_.c_str(), 50 << 20), 0);
  auto big = Load();
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "read " + path_ + ": file is larger than 65536 bytes");
}

TEST_F(SessionTest, FailedRenameKeepsPreviousEntry) {
  // A non-empty directory in place of session.json makes the final rename fail.
  ASSERT_TRUE(core::MkdirAll(path_, 0755).ok());
  ASSERT_TRUE(core::WriteFile(path_ + "/keep", "old", 0600).ok());
  // Save gets as far as the rename because its look at the old entry fails on a directory, and
  // only an entry it can read as newer stops it earlier.
  auto r = Save("new-token");
  ASSERT_FALSE(r.ok());
  // The temporary file sits in the same folder under the final name plus 12 hex digits, so the
  // rename stays within one directory.
  EXPECT_TRUE(std::regex_search(r.error().message(),
                                std::regex("^rename " + path_ + "\\.[0-9a-f]{12}\\.tmp " + path_ + ": ")))
      << r.error().message();
  EXPECT_EQ(*core::ReadFile(path_ + "/keep"), "old");
  // A failed Save must also clean up its temporary file, which holds the token.
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(SessionTest, NoConfigurationDirectory) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // Clear fails as well, since the path is worked out before the value is looked at.
  for (auto r : {Save("tok"), Clear()}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  auto l = Load();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST_F(SessionTest, DirectoryThatCannotBeCreated) {
  ASSERT_TRUE(core::WriteFile(root_ + "/plainfile", "x", 0600).ok());
  ::setenv("XDG_CONFIG_HOME", (root_ + "/plainfile").c_str(), 1);
  auto r = Save("tok");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::HasPrefix(r.error().message(), "mkdir ")) << r.error().message();
  // Clear creates the folder before it removes anything, so it meets the same obstacle as Save.
  EXPECT_FALSE(Clear().ok());
}

TEST_F(SessionTest, ConcurrentSavesAndLoadsSeeWholeTokens) {
  std::set<std::string> tokens;
  // Each token is "token-" and 200 copies of one letter, so a read that mixed two writes or was
  // cut short would not be in the set.
  for (int i = 0; i < 4; ++i) tokens.insert("token-" + std::string(200, static_cast<char>('a' + i)));
  std::atomic<int> bad{0};
  {
    // The threads join when this block ends, so the count below is final. They only read the set
    // of tokens, which therefore needs no lock.
    std::vector<std::jthread> threads;
    for (const auto& t : tokens) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 30; ++i) {
          if (!Save(t).ok()) bad++;
          auto l = Load();
          // Another thread may have saved between this thread's Save and Load, so any token of the
          // set is right, not just its own.
          if (!l.ok() || tokens.count(*l) == 0) bad++;
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(SessionTest, FuzzSeedCorpusHoldsItsProperties) {
  const std::filesystem::path dir = std::filesystem::path(ZV_SOURCE_DIR) / "pkg/localsession/testdata/fuzz";
  // Without the count, an empty corpus folder would pass with nothing checked.
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    auto text = core::ReadFile(entry.path().string());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(checkSessionFile(*text), "");
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

// Fixtures of the file as released: version 1 (no "version") is migrated when loaded, the original
// kept as session.json.v1; a newer file is neither read, replaced nor removed.
TEST_F(SessionTest, FilesOfEachVersionAsReleased) {
  const std::string data = std::string(ZV_SOURCE_DIR) + "/pkg/localsession/testdata/";
  const std::string v1 = *core::ReadFile(data + "session.v1.json");
  writeRaw(v1);
  auto token = Load();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(*token, "tok-from-v1");
  EXPECT_EQ(*core::ReadFile(path_), "{\n  \"version\": 2,\n  \"session_token\": \"tok-from-v1\"\n}");
  EXPECT_EQ(*core::ReadFile(path_ + ".v1"), v1);
  EXPECT_EQ(testsupport::FileMode(path_ + ".v1"), 0600u);
  // This second Load takes the path for the current version and migrates nothing.
  EXPECT_EQ(*Load(), "tok-from-v1") << "the migrated file reads the same";

  const std::string v3 = *core::ReadFile(data + "session.v3.json");
  writeRaw(v3);
  const std::string newer = "session file " + path_ + " was written by a newer version (3; this one writes 2); left untouched";
  struct Case {
    const char* name;
    // Load and Save return different result types; taking the error out lets one table hold them
    // all.
    std::function<core::Error()> op;
  } cases[] = {
      {"load", [] { return Load().error(); }},
      {"save", [] { return Save("mine").error(); }},
      {"clear", [] { return Clear().error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error err = c.op();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), newer);
    EXPECT_TRUE(core::Is(err, core::ErrorKind::kConflict));
    // Checked after each operation, because all three work on the same file and a change made by
    // one would spoil the next.
    EXPECT_EQ(*core::ReadFile(path_), v3);
  }
}

}  // namespace
}  // namespace zelvorant::localsession
