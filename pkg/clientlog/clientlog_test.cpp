#include "pkg/clientlog/clientlog.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace zelvorant::clientlog {
namespace {

using testsupport::FileMode;
using testsupport::TempDir;

TEST(ScrubTest, SecretsBecomeHidden) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"GET /api/me Authorization: Bearer eyJhbGci.x-y_z", "GET /api/me Authorization: Bearer [hidden]"},
      {R"({"session_token":"abc\"def","email":"ada@example.com"})",
       R"({"session_token":"[hidden]","email":"ada@example.com"})"},
      {R"(login {"Password": "correct horse"})", R"(login {"Password": "[hidden]"})"},
      {"env ZELVORANT_PASSWORD=hunter2 next", "env ZELVORANT_PASSWORD=[hidden] next"},
      {"GET /complete?signup_token=s3cr3t&x=1", "GET /complete?signup_token=[hidden]&x=1"},
      {"dial https://ada:pw@master.example:443/api", "dial https://ada:[hidden]@master.example:443/api"},
      // Nothing secret: unchanged, the user's own e-mail and host:port included.
      {"[ZELVORANT] signed in as Ada@Example.com", "[ZELVORANT] signed in as Ada@Example.com"},
      {"dial 127.0.0.1:8080 ok; tokens 12 + 40", "dial 127.0.0.1:8080 ok; tokens 12 + 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Scrub(c.in), c.want);
  }
}

TEST(LogFileTest, OwnerOnlyAndRotatedKeepingThree) {
  TempDir tmp;
  const std::string dir = tmp.Join("zelvorant-helm/logs");
  auto file = LogFile::Open(dir, 100);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(FileMode(dir), 0700u);
  EXPECT_EQ(FileMode((*file)->path()), 0600u);
  // 40 bytes a line: two lines fit in 100, the third starts a new file.
  for (int i = 0; i < 12; ++i) (*file)->Write("line " + std::to_string(100 + i) + std::string(30, '.'));
  auto current = core::ReadFile((*file)->path());
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->find("line 110"), 0u) << *current;
  EXPECT_NE(current->find("line 111"), std::string::npos);
  for (int i = 1; i <= kKeep; ++i) {
    SCOPED_TRACE(i);
    std::string older = (*file)->path() + "." + std::to_string(i);
    ASSERT_TRUE(core::IsFile(older));
    EXPECT_EQ(core::ReadFile(older)->find("line " + std::to_string(110 - 2 * i)), 0u);
    EXPECT_EQ(FileMode(older), 0600u);
  }
  EXPECT_FALSE(core::IsFile((*file)->path() + ".4"));
}

TEST(LogFileTest, LoggerLinesReachTheFileScrubbedAtTheirLevel) {
  TempDir tmp;
  auto file = LogFile::Open(tmp.Join("logs"));
  ASSERT_TRUE(file.ok());
  core::Logger logger(nullptr, "[test] ", false);
  std::string terminal;
  Attach(*file, logger, [&](std::string_view line) { terminal += line; });
  logger.SetLevel(core::LogLevel::kWarn);
  logger.Print("an info line");
  logger.PrintAt(core::LogLevel::kError, "refused: password=hunter2");
  logger.PrintAt(core::LogLevel::kDebug, "a debug line");
  auto text = core::ReadFile((*file)->path());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("info line"), std::string::npos);
  EXPECT_EQ(text->find("debug line"), std::string::npos);
  EXPECT_NE(text->find("error: refused: password=[hidden]\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("hunter2"), std::string::npos);
  EXPECT_EQ(terminal.find("hunter2"), std::string::npos);
  EXPECT_NE(terminal.find("[test] "), std::string::npos);
}

}  // namespace
}  // namespace zelvorant::clientlog
