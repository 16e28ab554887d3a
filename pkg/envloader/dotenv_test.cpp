#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "pkg/core/files.hpp"
#include "pkg/envloader/envloader.hpp"
#include "pkg/envloader/fuzz_check.hpp"

namespace zelvorant::envloader {
namespace {

struct Case {
  const char* name;
  std::string text;
  Pairs want;                       // when error is empty
  std::optional<std::string> error;  // the whole message
};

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
      {"empty key is parsed", "=value", {{"", "value"}}, {}},
      {"later value wins, first position kept", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}, {}},
      {"CRLF lines", "A=1\r\nB=\"x\"\r\n# c\r\nC=3\r\n", {{"A", "1"}, {"B", "x"}, {"C", "3"}}, {}},
      {"lone CR ends a value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}, {}},
      {"value keeps colons and equals", "URL=http://h:8080/a?b=c", {{"URL", "http://h:8080/a?b=c"}}, {}},
      {"UTF-8 value", "T=héllo — …", {{"T", "héllo — …"}}, {}},
  });
}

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
      {"export then nothing", "export  ", {}, R"(missing "=" after variable name near "")"},
  });
}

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

TEST(ParseDotenvTest, UnterminatedQuotes) {
  runCases({
      {"double", "A=\"abc\nB=1", {}, R"(unterminated quoted value "abc)"},
      {"single at end", "A=1\nB='abc", {}, "unterminated quoted value 'abc"},
      {"escaped closing quote", R"(A="abc\")", {}, R"(unterminated quoted value "abc\")"},
      {"single quote escaped", R"(A='abc\')", {}, R"(unterminated quoted value 'abc\')"},
  });
}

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

TEST(ParseDotenvTest, EmbeddedDefaultsParse) {
  auto r = ParseDotenv(EmbeddedDefaults());
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *r) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ZELVORANT_MASTER_NODE_API_URL", "ZELVORANT_MASTER_NODE_GRPC_URL",
                                            "ZELVORANT_DESKTOP_SIGNUP_TOKEN", "ZELVORANT_MLM_COMPLETE_REGISTRATION_URL",
                                            "ZELVORANT_SKIP_MLM_LIGHT_REGISTER", "ZELVORANT_OLLAMA_MODEL"}));
  EXPECT_EQ((*r)[2].second, "");
  EXPECT_EQ((*r)[4].second, "0");
  EXPECT_EQ((*r)[5].second, "deepseek-r1:8b");
  EXPECT_EQ((*r)[0].second.rfind("https://", 0), 0u) << (*r)[0].second;
  EXPECT_NE((*r)[1].second.find(":8080"), std::string::npos) << (*r)[1].second;
  EXPECT_EQ((*r)[3].second, BuiltInCompleteRegistrationURL());
  EXPECT_NE(BuiltInCompleteRegistrationURL().find("/complete-registration"), std::string::npos);

  std::string_view text = EmbeddedDefaults();
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n# 0 = live MLM proxy active (default). Set to 1 for offline dev only.\n"
                      "ZELVORANT_SKIP_MLM_LIGHT_REGISTER=0\n"),
            std::string_view::npos);
  int header = 0;
  for (size_t pos = 0; pos < text.size() && text[pos] == '#'; pos = text.find('\n', pos) + 1) ++header;
  EXPECT_EQ(header, 4) << "four header comment lines";
}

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
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace zelvorant::envloader
