// docs/bridge.md, the bindings and the interface's one caller (frontend/src/bridge.ts) must tell
// the same story: every method the interface calls is bound with the argument count it passes,
// and every bound method is written down with the arguments it takes.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "app/bindings.hpp"
#include "pkg/core/core.hpp"

namespace zelvorant::app {
namespace {

std::string sourceFile(const std::string& rel) {
  auto text = core::ReadFile(std::string(ZV_SOURCE_DIR) + "/" + rel);
  EXPECT_TRUE(text.ok()) << rel;
  return text.ok() ? *text : std::string();
}

// Arguments after the name in a call's text ("'Login', email, password)"): the top-level commas.
size_t argumentsAfterName(std::string_view text, size_t from) {
  int depth = 0;
  size_t args = 0;
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') {
      if (depth == 0) return args;
      --depth;
    }
    if (c == ',' && depth == 0) ++args;
  }
  return args;
}

// The calls the interface makes: call<T>('Name', args…) in bridge.ts, by name, with their counts.
std::map<std::string, size_t> interfaceCalls(const std::string& ts) {
  std::map<std::string, size_t> out;
  static const std::regex kCall(R"(call<[^>]*>\('([A-Za-z]+)')");
  for (auto it = std::sregex_iterator(ts.begin(), ts.end(), kCall); it != std::sregex_iterator(); ++it) {
    size_t after = static_cast<size_t>(it->position(0) + it->length(0));
    out[(*it)[1].str()] = argumentsAfterName(ts, after);
  }
  return out;
}

// The documented methods: table rows "| `Name` | a, b | …" (— for none).
std::map<std::string, size_t> documentedMethods(const std::string& md) {
  std::map<std::string, size_t> out;
  auto start = md.find("### Methods");
  auto end = md.find("\n## ", start);
  static const std::regex kRow(R"(\n\| `([A-Za-z]+)` \| ([^|]*) \|)");
  std::string section = md.substr(start, end - start);
  for (auto it = std::sregex_iterator(section.begin(), section.end(), kRow); it != std::sregex_iterator(); ++it) {
    std::string args = core::TrimSpaceCopy((*it)[2].str());
    out[(*it)[1].str()] = args == "—" ? 0 : core::Split(args, ',').size();
  }
  return out;
}

TEST(BridgeContract, InterfaceBindingsAndDocumentAgree) {
  const auto calls = interfaceCalls(sourceFile("frontend/src/bridge.ts"));
  const auto documented = documentedMethods(sourceFile("docs/bridge.md"));
  ASSERT_FALSE(calls.empty()) << "no calls found: the parser no longer fits bridge.ts";
  ASSERT_FALSE(documented.empty()) << "no methods found: the parser no longer fits docs/bridge.md";
  const auto& bound = BoundMethodNames();
  const std::set<std::string> boundSet(bound.begin(), bound.end());

  for (const auto& [name, args] : calls) {
    SCOPED_TRACE("the interface calls " + name);
    EXPECT_TRUE(boundSet.count(name)) << "not bound";
    EXPECT_EQ(args, BoundMethodArity(name)) << "argument count differs from the binding";
  }
  for (const auto& name : bound) {
    SCOPED_TRACE("bound " + name);
    auto doc = documented.find(name);
    ASSERT_NE(doc, documented.end()) << "missing from docs/bridge.md";
    EXPECT_EQ(doc->second, BoundMethodArity(name)) << "docs/bridge.md lists another argument count";
  }
  for (const auto& [name, args] : documented) {
    EXPECT_TRUE(boundSet.count(name)) << "docs/bridge.md lists " << name << ", which is not bound";
  }
}

// The checks themselves catch what they are for.
TEST(BridgeContract, ParsersSeeWhatTheyCheck) {
  auto calls = interfaceCalls(
      "A: (e: string, p: string) => call<void>('Login', e, p),\n"
      "B: () => call<X>('Session'),\n"
      "C: (s: S) => call<S>('SetMiningSettings', {a: 1, b: [2, 3]}),\n"
      "D: (d: number) => call<H>('GetMiningHistory', String(d, 10)),\n");
  EXPECT_EQ(calls, (std::map<std::string, size_t>{{"Login", 2}, {"Session", 0}, {"SetMiningSettings", 1}, {"GetMiningHistory", 1}}));
  auto docs = documentedMethods("### Methods\n\n| method | arguments |\n| --- | --- |\n| `Login` | email, password | null |\n"
                                "| `Logout` | — | null |\n\n## Events\n| `Nope` | a | b |\n");
  EXPECT_EQ(docs, (std::map<std::string, size_t>{{"Login", 2}, {"Logout", 0}}));
  EXPECT_EQ(BoundMethodArity("NoSuchMethod"), 0u);
}

}  // namespace
}  // namespace zelvorant::app
