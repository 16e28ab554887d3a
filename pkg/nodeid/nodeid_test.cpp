/*
 * Tests Ensure on real files: a test prepares node_id or its directory, calls Ensure, and then
 * looks at the returned text and at the file's content, inode and mode. Inode and mode tell a file
 * left alone from one replaced by the same text. The fixture supplies the directory and the umask,
 * so the tests do not depend on one another. The last test runs the fuzz corpus through
 * checkNodeIdFile, whose definition therefore has to be linked in.
 */
#include "pkg/nodeid/nodeid.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/nodeid/fuzz_check.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::nodeid {
namespace {

// A random UUID as RFC 4122 lays it out: version digit 4, then 8, 9, a or b as the variant. It is
// used with regex_match, which needs the whole text to fit, so a line feed at the end would fail.
const std::regex kFreshId("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Every test gets its own configuration directory (XDG_CONFIG_HOME) and home, removed afterwards.
class NodeIdTest : public ::testing::Test {
 protected:
  // Only names are set here; a test creates the directory and file it needs.
  void SetUp() override {
    root_ = home_.root();
    dir_ = root_ + "/cfg/ZELVORANT-HELM";
    path_ = dir_ + "/node_id";
  }
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  }

  testsupport::TempHome home_;
  std::string root_, dir_, path_;
  // With 022 the modes used here, 0700, 0755, 0600 and 0644, are not reduced, so the checks do not
  // depend on the umask of whoever runs them.
  testsupport::UmaskGuard mask_{022};
};

// Accepted forms come back without being normalised, apart from the blanks around them. The last
// row holds a version 1 UUID: stored identifiers need not be of the kind Ensure itself creates.
TEST_F(NodeIdTest, StoredIdentifierIsReturnedAsStored) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"line feed dropped", "123e4567-e89b-42d3-a456-426614174000\n", "123e4567-e89b-42d3-a456-426614174000"},
      {"upper case kept", "123E4567-E89B-42D3-A456-426614174000", "123E4567-E89B-42D3-A456-426614174000"},
      {"braces kept", "{123e4567-e89b-42d3-a456-426614174000}", "{123e4567-e89b-42d3-a456-426614174000}"},
      {"urn form kept", "URN:uuid:123e4567-e89b-42d3-a456-426614174000",
       "URN:uuid:123e4567-e89b-42d3-a456-426614174000"},
      {"32 hex digits kept", "123e4567e89b42d3a456426614174000", "123e4567e89b42d3a456426614174000"},
      {"surrounding blanks trimmed", " \t123e4567-e89b-12d3-a456-426614174000 \r\n",
       "123e4567-e89b-12d3-a456-426614174000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::MkdirAll(dir_, 0700).ok());
    // 0644 differs from the 0600 that Ensure writes, so a rewritten file would show in the mode.
    ASSERT_TRUE(core::WriteFile(path_, c.content, 0644).ok());
    ino_t before = statOf(path_).st_ino;
    auto r = Ensure();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(*core::ReadFile(path_), c.content) << "a valid file is not rewritten";
    EXPECT_EQ(statOf(path_).st_ino, before);
    EXPECT_EQ(statOf(path_).st_mode & 0777, 0644u);
  }
}

// Blanks are trimmed only at the ends, so a second line after a valid UUID makes the whole content
// invalid.
TEST_F(NodeIdTest, DamagedFileIsReplaced) {
  const std::string contents[] = {
      "",
      " \n\t",
      "not-a-uuid",
      "123e4567-e89b-42d3-a456-42661417400",                 // one digit short
      "123e4567-e89b-42d3-a456-426614174000\n123e4567",      // two lines
      "123e4567 e89b 42d3 a456 426614174000",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(core::MkdirAll(dir_, 0700).ok());
    ASSERT_TRUE(core::WriteFile(path_, content, 0600).ok());
    auto r = Ensure();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(std::regex_match(*r, kFreshId)) << *r;
    EXPECT_EQ(*core::ReadFile(path_), *r) << "36 characters, no line feed";
    EXPECT_EQ(statOf(path_).st_mode & 0777, 0600u);
  }
}

TEST_F(NodeIdTest, FileThatCannotBeReadIsAnErrorAndKept) {
  struct Case {
    const char* name;
    // An ASSERT inside these functions leaves only the function, not the test; the lstat after the
    // call stops the test if nothing was put in place.
    std::function<void()> setUp;
    std::string wantPart;
  };
  // In the last row 36 + 5000 = 5036 bytes would trim to this valid UUID, so the refusal shows
  // that the cap applies before trimming.
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  const Case cases[] = {
      {"a directory in its place", [&] { ASSERT_TRUE(core::MkdirAll(path_ + "/inner", 0700).ok()); },
       "is a directory"},
      {"a symbolic link loop", [&] { ASSERT_EQ(::symlink("node_id", path_.c_str()), 0); },
       "too many levels of symbolic links"},
      {"larger than the cap", [&] { ASSERT_TRUE(core::WriteFile(path_, id + std::string(5000, ' '), 0600).ok()); },
       "file is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before may have left a directory or a link at the path, which the next set-up could
    // not simply write over.
    ASSERT_EQ(::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    ASSERT_TRUE(core::MkdirAll(dir_, 0700).ok());
    c.setUp();
    struct stat before {};
    // lstat looks at the link itself; stat would follow the loop and fail.
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
    auto r = Ensure();
    ASSERT_FALSE(r.ok()) << "got a new identifier: " << *r;
    EXPECT_TRUE(core::HasPrefix(r.error().message(), "node id file cannot be read: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(path_), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(c.wantPart), std::string::npos) << r.error().message();
    struct stat after {};
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file is left alone";
  }
  // Root may read a file whatever its mode, so the case would not fail for that user. Mode 0200
  // lets the owner write but not read.
  if (::geteuid() != 0) {
    SCOPED_TRACE("no read permission");
    ASSERT_EQ(::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    ASSERT_TRUE(core::MkdirAll(dir_, 0700).ok());
    ASSERT_TRUE(core::WriteFile(path_, id, 0200).ok());
    auto r = Ensure();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("permission denied"), std::string::npos) << r.error().message();
  }
}

// Starts without a stored identifier and checks everything a first call leaves behind, then that
// the second call returns the same value from the file.
TEST_F(NodeIdTest, FirstCallCreatesAndLaterCallsAgree) {
  auto first = Ensure();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(std::regex_match(*first, kFreshId)) << *first;
  EXPECT_EQ(statOf(dir_).st_mode & 0777, 0700u);
  EXPECT_EQ(statOf(path_).st_mode & 0777, 0600u);
  EXPECT_EQ(*core::ReadFile(path_), *first);
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string(), "node_id") << "nothing but the file, no temporary left";
  }
  EXPECT_FALSE(core::IsDir(root_ + "/cfg/zelvorant-helm")) << "the upper-case directory is its own on Linux";
  auto second = Ensure();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
}

// 0700 applies only to a directory Ensure creates; one that exists with 0755 is used as it is.
TEST_F(NodeIdTest, ExistingDirectoryKeepsItsMode) {
  ASSERT_TRUE(core::MkdirAll(dir_, 0755).ok());
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(statOf(dir_).st_mode & 0777, 0755u);
}

TEST_F(NodeIdTest, EveryCallReadsTheFile) {
  auto first = Ensure();
  ASSERT_TRUE(first.ok());
  // A valid UUID, since anything else would be replaced and not returned.
  const std::string other = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  ASSERT_TRUE(core::WriteFile(path_, other, 0600).ok());
  EXPECT_EQ(*Ensure(), other);
}

TEST_F(NodeIdTest, ConcurrentFirstCallsAgree) {
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<std::string> got(8);
  {
    // A jthread joins when destroyed, so the end of this block guarantees that all results are in
    // before they are compared.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&got, i] {
        auto r = Ensure();
        got[i] = r.ok() ? *r : "error: " + r.error().message();
      });
    }
  }
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u) << got[0];
  // Also catches eight equal error texts, which the set would count as one value.
  EXPECT_EQ(*core::ReadFile(path_), got[0]);
}

// The blocks run in order and change the environment for those after them; the last one points
// XDG_CONFIG_HOME back at the fixture's directory so that path_ is right again.
TEST_F(NodeIdTest, Failures) {
  {
    SCOPED_TRACE("no configuration directory");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    auto r = Ensure();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  {
    SCOPED_TRACE("directory cannot be created");
    // A plain file as configuration directory: nothing can be created below it, so the failure
    // comes from MkdirAll, before node_id is looked at.
    ASSERT_TRUE(core::WriteFile(root_ + "/plainfile", "x", 0600).ok());
    ::setenv("XDG_CONFIG_HOME", (root_ + "/plainfile").c_str(), 1);
    auto r = Ensure();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::HasPrefix(r.error().message(), "mkdir ")) << r.error().message();
  }
  {
    SCOPED_TRACE("a directory in place of the file");
    ::setenv("XDG_CONFIG_HOME", (root_ + "/cfg").c_str(), 1);
    ASSERT_TRUE(core::MkdirAll(path_ + "/inner", 0700).ok());
    auto r = Ensure();
    ASSERT_FALSE(r.ok());
    // The inner directory must survive, which shows that Ensure did not clear the obstacle to make
    // room for a new file.
    EXPECT_TRUE(core::IsDir(path_ + "/inner"));
  }
}

TEST_F(NodeIdTest, FuzzSeedCorpusHoldsItsProperties) {
  const std::filesystem::path dir = std::filesystem::path(ZV_SOURCE_DIR) / "pkg/nodeid/testdata/fuzz";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    auto text = core::ReadFile(entry.path().string());
    ASSERT_TRUE(text.ok());
    // checkNodeIdFile writes its input over the file first, so the order in which the corpus is
    // listed does not matter.
    EXPECT_EQ(checkNodeIdFile(*text), "");
    ++seen;
  }
  // Without this an empty corpus directory would pass with nothing checked.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace zelvorant::nodeid
