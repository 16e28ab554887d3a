/*
 * Writes a bundle to disk and unpacks it with two independent readers, then checks that e-mail
 * addresses leave the text and that their tags are stable. Reading with tar as well matters
 * because Encode and Decode could share the same layout mistake and still agree. The first test
 * needs a tar program that the process launcher can find.
 */
#include "pkg/diagbundle/diagbundle.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace zelvorant::diagbundle {
namespace {

// The archive is read back by the system's own tar, not only by Decode.
TEST(BundleTest, SystemTarReadsWhatWasWritten) {
  testsupport::TempDir tmp;
  Bundle b("zelvorant-diagnostics-x", 1700000000);
  b.Add("versions.txt", "zelvorant-node 1.0.0\n");
  // 70000 characters plus the 6 of "\nlast\n" give the 70006 expected below. That is more than
  // Decode's 65536-byte buffer, so inflating takes several rounds, and it is no multiple of 512,
  // so padding is needed.
  b.Add("logs/client.log", std::string(70000, 'x') + "\nlast\n");
  // An empty file is a header with no data block; a wrong padding sum would shift whatever
  // follows.
  b.Add("empty.txt", "");
  const std::string path = tmp.Join("bundle.tar.gz");
  ASSERT_TRUE(b.WriteTo(path).ok());
  EXPECT_EQ(testsupport::FileMode(path), 0600u);

  core::ProcessOptions launch;
  launch.argv = {"tar", "-xzf", path, "-C", tmp.path()};
  auto r = core::RunProcess(core::Context::Background(), launch);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(*core::ReadFile(tmp.Join("zelvorant-diagnostics-x/versions.txt")), "zelvorant-node 1.0.0\n");
  EXPECT_EQ(core::ReadFile(tmp.Join("zelvorant-diagnostics-x/logs/client.log"))->size(), 70006u);
  EXPECT_TRUE(core::IsFile(tmp.Join("zelvorant-diagnostics-x/empty.txt")));

  auto back = Decode(*core::ReadFile(path));
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].first, "zelvorant-diagnostics-x/versions.txt");
}

// Covers an address in plain text, one inside JSON, a host without a dot, and a lone "@" between
// spaces, which must come back unchanged.
TEST(HideEmailsTest, AddressesBecomeOneStableTag) {
  struct Case {
    std::string in;
    bool changed;
  };
  const Case cases[] = {
      {"signed in as Ada@Example.com now", true},
      {R"({"email":"ada.lovelace+x@mail.example.org"})", true},
      {"dial 127.0.0.1:8080 and user@host", true},
      {"no address here: a @ b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = HideEmails(c.in);
    EXPECT_EQ(out != c.in, c.changed) << out;
    EXPECT_EQ(out.find("Example.com"), std::string::npos);
    EXPECT_EQ(out.find("lovelace"), std::string::npos);
  }
  // Same person, any case: the same tag; another person: another.
  EXPECT_EQ(HideEmails("Ada@Example.com"), HideEmails("ada@example.com"));
  EXPECT_NE(HideEmails("ada@example.com"), HideEmails("bob@example.com"));
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(HideEmails("ada@example.com").rfind("<email sha256:", 0), 0u);
}

}  // namespace
}  // namespace zelvorant::diagbundle
