/*
 * Pins down the .env syntax with tables of small texts: which pairs the strict reading yields or
 * which exact message it fails with, and which lines the lenient reading skips. The strict tables
 * go through runCases, while the lenient ones also check that the strict reading fails on the same
 * texts. Further tests read a real file, fix the contents of the embedded defaults and run the
 * fuzz seeds through checkDotenv. Pairs is a vector, so each comparison checks the order of keys
 * as well as their values.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "pkg/core/files.hpp"
#include "pkg/envloader/envloader.hpp"
#include "pkg/envloader/fuzz_check.hpp"

namespace zelvorant::envloader {
namespace {

// One text with its expected outcome. Setting error selects the failure branch of runCases, and
// want is then not looked at.
struct Case {
  const char* name;
  std::string text;
  Pairs want;                       // when error is empty
  std::optional<std::string> error;  // the whole message
};

// Checks every case through the strict reading. ASSERT_* returns from this function on failure,
// which keeps the code from taking pairs out of a failed result or an error out of a good one, but
// also leaves the remaining cases of that table unchecked. The trace puts the case name into each
// failure.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseDotenv(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << "parsed into " << r->size() << " pairs";
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Covers what surrounds a value: blanks, comments, "export", both separators and line ends.
// "export" is a prefix only when a blank and a key follow, so "export=1" defines a key of that
// name. For "A=1\nB=2\nA=3" the result is A=3 and then B=2, since a repeated key keeps its first
// place. Only the first separator splits, which leaves the colons and "=" of a URL in the value.
TEST(ParseDotenvTest, StatementsKeysAndSeparators) {
  runCases({
      {"empty text", "", {}, {}},
      {"only blanks and comments", "\n  \t\n# a comment\n   # indented comment\n", {}, {}},
      {"simple", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}, {}},
      {"colon separator", "A: 1\nB:2", {{"A", "1"}, {"B", "2"}}, {}},
      {"blanks before separator dropped", "A  =1\nB\t: 2", {{"A", "1"}, {"B", "2"}}, {}},
      {"blanks after separator skipped", "A=   1", {{"A", "1"}}, {}},
      {"indented statement", "   A=1", {{"A", "1"}}, {}},
      {"export prefix", "export ZELVORANT_OLLAMA_TIMEOUT=45m", {{"ZELVORANT_OLLAMA_TIMEOUT", "45m"}}, {}},
      {"export with tab and blanks", "export \t A=1", {{"A", "1"}}, {}},
      {"export as a key", "export=1\nexportX=2", {{"export", "1"}, {"exportX", "2"}}, {}},
      {"key characters", "a.b_C9=x\n9lives=y", {{"a.b_C9", "x"}, {"9lives", "y"}}, {}},
      {"separator alone gives empty", "A=\nB=\n", {{"A", ""}, {"B", ""}}, {}},
      {"separator alone at end", "A=", {{"A", ""}}, {}},
      {"later value wins, first position kept", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}, {}},
      {"CRLF lines", "A=1\r\nB=\"x\"\r\n# c\r\nC=3\r\n", {{"A", "1"}, {"B", "x"}, {"C", "3"}}, {}},
      {"lone CR ends a value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}, {}},
      {"value keeps colons and equals", "URL=http://h:8080/a?b=c", {{"URL", "http://h:8080/a?b=c"}}, {}},
      {"UTF-8 value", "T=héllo — …", {{"T", "héllo — …"}}, {}},
  });
}

// The text after "near" starts at the faulty statement, not at the start of the input:
// "GOOD=1\nBAD-KEY=2\n" reports BAD-KEY=2\n. The offending character is quoted whole when it is
// valid UTF-8, as with É, and as \xff when the byte is not. An "export" prefix is already consumed
// by then, so "export  " reports an empty rest. Texts with a NUL need an explicit length, because
// a plain literal would end at that byte.
TEST(ParseDotenvTest, KeyErrors) {
  runCases({
      {"hyphen in key", "GOOD=1\nBAD-KEY=2\n", {}, R"(unexpected character "-" in variable name near "BAD-KEY=2\n")"},
      {"blank inside key", "A B=1", {}, R"(unexpected character "B" in variable name near "A B=1")"},
      {"no separator before line feed", "JUSTAWORD\nA=1", {},
       R"(unexpected character "\n" in variable name near "JUSTAWORD\nA=1")"},
      {"non-ASCII letter", "CAFÉ=1", {}, R"(unexpected character "É" in variable name near "CAFÉ=1")"},
      {"invalid byte", "A\xff=1", {}, R"(unexpected character "\xff" in variable name near "A\xff=1")"},
      {"quote in key", "\"A\"=1", {}, R"(unexpected character "\"" in variable name near "\"A\"=1")"},
      {"no separator at end", "A=1\nLAST", {}, R"(missing "=" after variable name near "LAST")"},
      {"empty key", "A=1\n=value\n", {}, R"(empty variable name near "=value\n")"},
      {"NUL in key", std::string("A\0B=1", 5), {}, R"(unexpected character "\x00" in variable name near "A\x00B=1")"},
      {"NUL in value", std::string("A=x\0y\nB=1", 10), {}, "NUL byte in the value of A"},
      {"export then nothing", "export  ", {}, R"(missing "=" after variable name near "")"},
  });
}

// A "#" starts a comment only after a blank that follows some value text: "value # comment" is cut
// to "value", while "abc#def" and "=#notacomment" stay whole. A backslash has no escape meaning
// here, so C:\dir\n keeps its last two characters instead of gaining a line feed; the one
// exception, a backslash before "$", is covered with the references.
TEST(ParseDotenvTest, UnquotedValues) {
  runCases({
      {"trimmed", "A=  padded value \t", {{"A", "padded value"}}, {}},
      {"comment after blank cut", "A=value # comment", {{"A", "value"}}, {}},
      {"comment after tab cut", "A=value\t#comment", {{"A", "value"}}, {}},
      {"first comment wins", "A=a #b #c", {{"A", "a"}}, {}},
      {"hash inside value kept", "A=abc#def", {{"A", "abc#def"}}, {}},
      {"hash right after separator kept", "A=#notacomment", {{"A", "#notacomment"}}, {}},
      {"backslashes kept", R"(A=C:\dir\n)", {{"A", R"(C:\dir\n)"}}, {}},
      {"single quote inside kept", "A=it's", {{"A", "it's"}}, {}},
  });
}

// The two quote styles treat a backslash differently. In double quotes \n and \r become control
// characters and other escapes just lose the backslash, so \t gives a plain t. In single quotes a
// backslash keeps the next quote from closing the value but stays in it: 'it\'s' gives it\'s. A
// closing quote ends the value, so a comment or even another statement may follow on the same
// line.
TEST(ParseDotenvTest, QuotedValues) {
  runCases({
      {"single quoted literal", R"(A='a\nb $X #c')", {{"A", R"(a\nb $X #c)"}}, {}},
      {"single quoted escaped quote", R"(A='it\'s')", {{"A", R"(it\'s)"}}, {}},
      {"double quoted escapes", R"(A="l1\nl2\rx\"q\"\\b\t")", {{"A", "l1\nl2\rx\"q\"\\bt"}}, {}},
      {"double quoted keeps blanks and hash", "A=\"  a # b  \"", {{"A", "  a # b  "}}, {}},
      {"double quoted spans lines", "A=\"one\ntwo\"\nB=3", {{"A", "one\ntwo"}, {"B", "3"}}, {}},
      {"empty quotes", "A=\"\"\nB=''", {{"A", ""}, {"B", ""}}, {}},
      {"comment after closing quote", "A=\"x\" # note\nB='y'# tight", {{"A", "x"}, {"B", "y"}}, {}},
      {"escaped backslash before closing quote", R"(A="dir\\")", {{"A", "dir\\"}}, {}},
      {"two statements on one line", "A=\"x\" B=y", {{"A", "x"}, {"B", "y"}}, {}},
      {"CRLF inside double quotes", "A=\"a\r\nb\"", {{"A", "a\nb"}}, {}},
  });
}

// The message shows the value from its opening quote to the end of that line only: "A=\"abc\nB=1"
// reports "abc without the B line. An escaped quote does not close the value in either style, so a
// path ending in a backslash before the closing quote lands here.
TEST(ParseDotenvTest, UnterminatedQuotes) {
  runCases({
      {"double", "A=\"abc\nB=1", {}, R"(unterminated quoted value "abc)"},
      {"single at end", "A=1\nB='abc", {}, "unterminated quoted value 'abc"},
      {"escaped closing quote", R"(A="abc\")", {}, R"(unterminated quoted value "abc\")"},
      {"single quote escaped", R"(A='abc\')", {}, R"(unterminated quoted value 'abc\')"},
  });
}

// A reference sees only what stands above it in the same text, with the latest value at that
// point: "A=a\nA=${A}b" gives ab. A bare name takes as many upper-case letters, digits and
// underscores as it can, so $A_B looks up A_B and yields nothing even though A is set; braces are
// needed to end a name earlier, as in ${A}2. An unknown name becomes empty, whereas text that does
// not form a reference, such as "$a", "${A" or a lone "$", stays as written.
TEST(ParseDotenvTest, References) {
  runCases({
      {"braced followed by digit", "A=1\nB=${A}2", {{"A", "1"}, {"B", "12"}}, {}},
      {"single quotes stay literal", "A=1\nB='${A}2'", {{"A", "1"}, {"B", "${A}2"}}, {}},
      {"bare name", "A=x\nB=$A/y", {{"A", "x"}, {"B", "x/y"}}, {}},
      {"bare name runs over upper case, digits and underscore", "A=x\nB=$A_B", {{"A", "x"}, {"B", ""}}, {}},
      {"double quoted", "A=x\nB=\"<$A ${A}>\"", {{"A", "x"}, {"B", "<x x>"}}, {}},
      {"unknown name is empty", "B=[${NOPE}]", {{"B", "[]"}}, {}},
      {"process environment not consulted", "B=$HOME", {{"B", ""}}, {}},
      {"later definition not visible", "B=$A\nA=1", {{"B", ""}, {"A", "1"}}, {}},
      {"latest earlier value used", "A=1\nA=2\nB=$A", {{"A", "2"}, {"B", "2"}}, {}},
      {"escaped dollar unquoted", "A=1\nB=\\$A", {{"A", "1"}, {"B", "$A"}}, {}},
      {"escaped dollar double quoted", "A=1\nB=\"\\${A}\"", {{"A", "1"}, {"B", "${A}"}}, {}},
      {"lower-case name is literal", "a=1\nB=$a", {{"a", "1"}, {"B", "$a"}}, {}},
      {"unclosed brace is literal", "A=1\nB=${A", {{"A", "1"}, {"B", "${A"}}, {}},
      {"lone dollar", "B=cost $ 5$", {{"B", "cost $ 5$"}}, {}},
      {"dollar brace nothing", "B=${}", {{"B", "${}"}}, {}},
      {"self reference", "A=a\nA=${A}b", {{"A", "ab"}}, {}},
  });
}

// Users' files: a statement that cannot be a variable is skipped with the rest of its line and
// recorded with its line number; everything else applies.
TEST(ParseDotenvLinesTest, SkipsOnlyTheLinesThatCannotBeVariables) {
  using namespace std::string_literals;
  // Like the outer Case, but the lenient reading has no overall failure, so a case lists the pairs
  // that survive next to the line and reason of each skipped statement.
  struct Case {
    const char* name;
    std::string text;
    Pairs want;
    std::vector<std::pair<int, std::string>> skipped;
  };
  const Case cases[] = {
      {"clean text", "A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}, {}},
      {"empty key first", "=x\nA=1\n", {{"A", "1"}}, {{1, "empty variable name"}}},
      {"empty quoted value of empty key spans lines", "=\"a\nb\"\nA=1", {{"A", "1"}}, {{1, "empty variable name"}}},
      {"line without separator", "A=1\nJUSTAWORD\nB=2", {{"A", "1"}, {"B", "2"}},
       {{2, R"(unexpected character "\n" in variable name)"}}},
      {"hyphen in key", "GOOD=1\nBAD-KEY=secret\nLAST=3\n", {{"GOOD", "1"}, {"LAST", "3"}},
       {{2, R"(unexpected character "-" in variable name)"}}},
      {"NUL in key", "A\0B=1\nC=2\n"s, {{"C", "2"}}, {{1, R"(unexpected character "\x00" in variable name)"}}},
      {"NUL in value keeps later keys", "A=1\nN=a\0b\nZ=26\n"s, {{"A", "1"}, {"Z", "26"}}, {{2, "NUL byte in value"}}},
      {"NUL in double quotes", "N=\"a\0b\" M=2\nZ=3"s, {{"M", "2"}, {"Z", "3"}}, {{1, "NUL byte in value"}}},
      {"unterminated quote skips its line only", "A=1\nQ=\"open\nB=2\n", {{"A", "1"}, {"B", "2"}},
       {{2, "unterminated quoted value"}}},
      {"unterminated single quote at end", "A=1\r\nQ='open", {{"A", "1"}}, {{2, "unterminated quoted value"}}},
      {"missing separator at the end", "A=1\n\nexport LAST", {{"A", "1"}}, {{3, R"(missing "=" after variable name)"}}},
      {"line numbers after a quoted value over lines", "A=\"x\ny\"\nB C=1\nD=2", {{"A", "x\ny"}, {"D", "2"}},
       {{3, R"(unexpected character "C" in variable name)"}}},
      {"several bad lines", "-=1\nA=1\n=2\nB=${A}\n\xff=3\n", {{"A", "1"}, {"B", "1"}},
       {{1, R"(unexpected character "-" in variable name)"}, {3, "empty variable name"},
        {5, R"(unexpected character "\xff" in variable name)"}}},
      {"a skipped line defines nothing for references", "X-Y=1\nB=${X}.", {{"B", "."}},
       {{1, R"(unexpected character "-" in variable name)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DotenvLines got = ParseDotenvLines(c.text);
    EXPECT_EQ(got.pairs, c.want);
    // SkippedLine defines no equality, so its two fields are copied into pairs that can be
    // compared as a whole.
    std::vector<std::pair<int, std::string>> skipped;
    for (const auto& s : got.skipped) skipped.emplace_back(s.line, s.reason);
    EXPECT_EQ(skipped, c.skipped);
    // The strict reading fails exactly when a line is skipped.
    EXPECT_EQ(ParseDotenv(c.text).ok(), c.skipped.empty());
  }
}

// Checks the file reader on a text with one bad line out of three. The report must name the path,
// the line and the reason but not the value, since the skipped line may hold a secret.
TEST(ParseDotenvLinesTest, ReadDotenvFileNamesTheFileAndLine) {
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/dotenv_read_test.env";
  ASSERT_TRUE(core::WriteFile(path, "A=1\nTOKEN-X=s3cret\nB=2\n", 0600).ok());
  std::vector<std::string> reports;
  auto pairs = ReadDotenvFile(path, [&](const std::string& m) { reports.push_back(m); });
  ASSERT_TRUE(pairs.ok()) << pairs.error().message();
  EXPECT_EQ(*pairs, (Pairs{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(reports, (std::vector<std::string>{path + R"(: line 2 skipped: unexpected character "-" in variable name)"}));
  EXPECT_EQ(reports[0].find("s3cret"), std::string::npos) << "the skipped line's value stays out of the log";
  // A missing file is an error of the call itself, unlike a bad line. Passing no report function
  // is allowed.
  EXPECT_FALSE(ReadDotenvFile(dir + "/no-such.env", nullptr).ok());
  std::remove(path.c_str());
}

TEST(ParseDotenvTest, EmbeddedDefaultsParse) {
  auto r = ParseDotenv(EmbeddedDefaults());
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *r) keys.push_back(k);
  // The exact order matters beyond this check: the positions used below depend on it, with 2 being
  // the signup token and 5 the model.
  EXPECT_EQ(keys, (std::vector<std::string>{"ZELVORANT_MASTER_NODE_API_URL", "ZELVORANT_MASTER_NODE_GRPC_URL",
                                            "ZELVORANT_DESKTOP_SIGNUP_TOKEN", "ZELVORANT_MLM_COMPLETE_REGISTRATION_URL",
                                            "ZELVORANT_SKIP_MLM_LIGHT_REGISTER", "ZELVORANT_OLLAMA_MODEL"}));
  EXPECT_EQ((*r)[2].second, "");
  EXPECT_EQ((*r)[4].second, "0");
  EXPECT_EQ((*r)[5].second, "deepseek-r1:8b");
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ((*r)[0].second.rfind("https://", 0), 0u) << (*r)[0].second;
  EXPECT_NE((*r)[1].second.find(":8080"), std::string::npos) << (*r)[1].second;
  // The build-time page is available both as a default variable and through the accessor, and the
  // two must not drift apart.
  EXPECT_EQ((*r)[3].second, BuiltInCompleteRegistrationURL());
  EXPECT_NE(BuiltInCompleteRegistrationURL().find("/complete-registration"), std::string::npos);

  std::string_view text = EmbeddedDefaults();
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n# 0 = live MLM proxy active (default). Set to 1 for offline dev only.\n"
                      "ZELVORANT_SKIP_MLM_LIGHT_REGISTER=0\n"),
            std::string_view::npos);
  int header = 0;
  // Each step moves to the character behind the next line feed and stops at the first line that
  // does not begin with "#". It relies on the closing line feed checked above: without one, find
  // could return npos, and adding 1 would wrap to 0 and count again from the start.
  for (size_t pos = 0; pos < text.size() && text[pos] == '#'; pos = text.find('\n', pos) + 1) ++header;
  EXPECT_EQ(header, 4) << "four header comment lines";
}

// Gives the fuzz seeds a run in the ordinary test suite, so a broken property shows up without a
// fuzzer build. The directory is found through a path set at compile time.
TEST(ParseDotenvTest, FuzzSeedCorpusHoldsItsProperties) {
  const std::filesystem::path dir = std::filesystem::path(ZV_SOURCE_DIR) / "pkg/envloader/testdata/fuzz";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    auto text = core::ReadFile(entry.path().string());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(checkDotenv(*text), "");
    ++seen;
  }
  // An empty directory would pass the loop without checking anything.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace zelvorant::envloader
