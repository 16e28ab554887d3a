/*
 * Tables of inputs and expected results fix how a base URL is trimmed, how an address is cut
 * around its query, and how a query is rewritten. The query cases run ParseQuery and EncodeQuery
 * back to back, so they check the combined text, not the map in between.
 */
#include "pkg/core/url.hpp"

#include <gtest/gtest.h>

namespace zelvorant::core {
namespace {

TEST(PrepareBaseURL, TrimsAndDropsOneSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://h:1", "http://h:1"},       {"  http://h:1/ \n", "http://h:1"}, {"http://h:1//", "http://h:1/"},
      {"http://h/api/", "http://h/api"}, {" / ", ""},                         {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PrepareBaseURL(c.in), c.want);
  }
}

TEST(SplitURL, FrontQueryAndFragmentGiveTheAddressBack) {
  struct Case {
    const char* in;
    const char* front;
    const char* query;
    const char* fragment;
    bool cut;
  } cases[] = {
      {"http://h/a", "http://h/a", "", "", false},
      {"http://h/a?x=1&y", "http://h/a", "x=1&y", "", true},
      {"http://h/a?x=1#f?g", "http://h/a", "x=1", "#f?g", true},
      {"http://h/a#f?x=1", "http://h/a", "", "#f?x=1", true},
      {"http://h/?", "http://h/", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    URLParts p = SplitURL(c.in);
    EXPECT_EQ(p.front, c.front);
    EXPECT_EQ(p.query, c.query);
    EXPECT_EQ(p.fragment, c.fragment);
    EXPECT_EQ(p.cut, c.cut);
  }
}

TEST(Query, ParsedThenWrittenInTheStandardForm) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"z=9&a=1", "a=1&z=9"},
      {"q=a%20b&r=x+y&t=%7e", "q=a+b&r=x+y&t=~"},
      {"k=2&k=1&j", "j=&k=2&k=1"},
      {"bad=%zz&k=v&semi=1;2&&cut=%4", "k=v"},
      {"\u00fc=%2F%26%3D&e=a%2Bb%40c.d", "e=a%2Bb%40c.d&%C3%BC=%2F%26%3D"},  // sorted by the decoded names
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(EncodeQuery(ParseQuery(c.raw)), c.want);
  }
  QueryParams p = ParseQuery("email=old&lang=en");
  // Assignment replaces the parsed value "old", so the output has one email pair.
  p["email"] = {"a b+c@d"};
  EXPECT_EQ(EncodeQuery(p), "email=a+b%2Bc%40d&lang=en");
}

}  // namespace
}  // namespace zelvorant::core
