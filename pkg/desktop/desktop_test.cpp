/*
 * Checks start at login through real files under a temporary home, and the entry text and folder
 * refusal directly. The expected file name and Exec lines are those of the Linux entry.
 */
#include "pkg/desktop/desktop.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace zelvorant::desktop {
namespace {

using testsupport::TempHome;

TEST(AutostartTest, OnWritesTheEntryOffRemovesIt) {
  // Comes before any path is asked for, as the expected path lies under its root.
  TempHome home;
  auto path = AutostartPath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, home.root() + "/cfg/autostart/com.zelvorant.helm.desktop");
  EXPECT_FALSE(AutostartEnabled());
  ASSERT_TRUE(SetAutostart(false, "/usr/bin/zelvorant-helm").ok()) << "off when already off";

  ASSERT_TRUE(SetAutostart(true, "/opt/Zel Helm/bin/zelvorant-helm").ok());
  EXPECT_TRUE(AutostartEnabled());
  auto text = core::ReadFile(*path);
  ASSERT_TRUE(text.ok());
  // The line feeds on both sides make this match the whole Exec line, with the space kept inside
  // the quotes.
  EXPECT_NE(text->find("\nExec=\"/opt/Zel Helm/bin/zelvorant-helm\"\n"), std::string::npos) << *text;
  EXPECT_EQ(testsupport::FileMode(*path), 0644u);

  ASSERT_TRUE(SetAutostart(false, "").ok());
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_FALSE(core::IsFile(*path));
}

TEST(AutostartTest, EntryKeepsOddPathsInsideItsOneLine) {
  struct Case {
    std::string program, exec_line;
  };
  const Case cases[] = {
      {"/usr/bin/zelvorant-helm", "Exec=\"/usr/bin/zelvorant-helm\""},
      {"/a/$HOME/`x`/\"q\"\\", "Exec=\"/a/\\$HOME/\\`x\\`/\\\"q\\\"\\\\\""},
      {"/a\nHidden=true", "Exec=\"/a Hidden=true\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::string entry = AutostartEntry(c.program);
    EXPECT_NE(entry.find("\n" + c.exec_line + "\n"), std::string::npos) << entry;
    // The third case has a line break before "Hidden=true"; it must turn into a space, or the text
    // would become a key of its own.
    EXPECT_EQ(entry.find("\nHidden="), std::string::npos);
  }
  // Keeps the real home untouched should the call wrongly succeed.
  TempHome home;
  EXPECT_FALSE(SetAutostart(true, "zelvorant-helm").ok()) << "a relative program would start anything on PATH";
}

TEST(OpenFolderTest, OnlyAnExistingFolder) {
  testsupport::TempDir tmp;
  // The folder check runs before the opener is looked up, so this needs no xdg-open and starts no
  // file manager.
  EXPECT_EQ(OpenFolder(tmp.Join("missing")).error().message(), "not a folder: " + tmp.Join("missing"));
}

}  // namespace
}  // namespace zelvorant::desktop
