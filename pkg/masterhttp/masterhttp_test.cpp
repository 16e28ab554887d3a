/*
 * Checks the shared request and decoding helpers on plain values, with no server involved. The
 * header and request tests run tables whose rows are named by SCOPED_TRACE when they fail.
 */
#include "pkg/masterhttp/masterhttp.hpp"

#include <gtest/gtest.h>

namespace zelvorant::masterhttp {
namespace {

TEST(CanonicalHeaderKey, GoForm) {
  // "bad name" must come back untouched because of its space, and the empty name must pass through
  // both loops without harm.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"AUTHORIZATION", "Authorization"}, {"x-a-b", "X-A-B"},
      {"x--y", "X--Y"},                 {"bad name", "bad name"},           {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(NewRequest, JsonTypeThenBearerOnlyWhenGiven) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> json;
    Headers want;
  } cases[] = {
      {"body and token", " t-1 \n", "{}", {{"Content-Type", "application/json"}, {"Authorization", "Bearer t-1"}}},
      {"token only", "t-2", std::nullopt, {{"Authorization", "Bearer t-2"}}},
      {"blank token", "  ", "{}", {{"Content-Type", "application/json"}}},
      {"neither", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpc::Request req = NewRequest("PATCH", "http://h/p", c.token, c.json, std::chrono::seconds(7), 99);
    EXPECT_EQ(req.method, "PATCH");
    EXPECT_EQ(req.url, "http://h/p");
    // Comparing whole vectors checks the order of the headers as well as their values, and that no
    // extra header was added.
    EXPECT_EQ(req.headers, c.want);
    // Compares optionals, so a request without JSON must have an absent body, not an empty one.
    EXPECT_EQ(req.body, c.json);
    EXPECT_EQ(req.timeout, std::chrono::seconds(7));
    EXPECT_EQ(req.max_body, 99u);
  }
}

TEST(DecodeObject, ObjectOrNullOnly) {
  EXPECT_TRUE(DecodeObject(R"({"a":1})", "T").ok());
  auto null = DecodeObject("null", "T");
  ASSERT_TRUE(null.ok());
  // A null body must arrive as an object, so callers can look up members without a separate null
  // check.
  EXPECT_TRUE(null->is_object());
  auto list = DecodeObject("[1]", "T");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "json: cannot unmarshal array into value of type T");
}

}  // namespace
}  // namespace zelvorant::masterhttp
