/*
 * Checks Scan against a table of texts with either the expected references or the exact error, and
 * the case-sensitive lookup of built-in names.
 */
#include "manifest/refs/refs.h"

#include <gtest/gtest.h>

namespace zemko::manifest::refs {
namespace {

TEST(Scan, FindsReferencesAndRefusesMalformedOnes) {
  struct Case {
    std::string text;
    std::vector<Ref> want;
    std::string err;
  };
  // An empty err marks a text that must scan. The refused ones cover a missing brace, an
  // upper-case service name, a variable starting with a digit, and a bare marker after a valid
  // reference.
  const Case cases[] = {
      {"plain value", {}, ""},
      {"${{ self.PORT }}", {{"self", "PORT"}}, ""},
      {"postgres://${{db.USER}}:${{db.PASSWORD}}@${{db.host}}/app",
       {{"db", "USER"}, {"db", "PASSWORD"}, {"db", "host"}},
       ""},
      {"${{\t\nweb-1_a.X_1\r\f}}", {{"web-1_a", "X_1"}}, ""},
      {"${{self.PORT}",
       {},
       R"(malformed reference at "${{self.PORT}" — expected ${{service.VAR}} or ${{self.VAR}})"},
      {"x ${{Api.PORT}} and a long tail",
       {},
       R"(malformed reference at "${{Api.PORT}} and a long" — expected ${{service.VAR}} or ${{self.VAR}})"},
      {"${{db.1X}}",
       {},
       R"(malformed reference at "${{db.1X}}" — expected ${{service.VAR}} or ${{self.VAR}})"},
      {"${{ok.A}} ${{",
       {},
       R"(malformed reference at "${{" — expected ${{service.VAR}} or ${{self.VAR}})"},
  };
  for (const Case& c : cases) {
    auto got = Scan(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // The quoted excerpt stops after 24 bytes, which is why the "Api" case ends at "a long" and
      // loses " tail".
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  EXPECT_TRUE(IsBuiltin("host"));
  EXPECT_FALSE(IsBuiltin("HOST"));
}

}  // namespace
}  // namespace zemko::manifest::refs
