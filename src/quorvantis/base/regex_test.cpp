#include "quorvantis/base/regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvantis::base {
namespace {

TEST(Regex, SearchesAndReportsEngineErrors) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool match;
  };
  const Case cases[] = {
      {"\\.rs$", "src/a.rs", true},     {"\\.rs$", "src/a.rsx", false}, {"(?<=a)b", "ab", true},
      {"(?<=a)b", "cb", false},         {"^b", "a\nb", false},          {"h.llo", "h\xc3\xa9llo", true},
      {"x", "\xff\xfex\xff", true},     {"^.x", "\xffx", false},        {"", "", true},
  };
  for (const auto& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex.has_value()) << c.pattern;
    EXPECT_EQ(regex->search(c.subject), c.match) << c.pattern << " on " << c.subject;
  }
  auto multiline = Regex::compile("^b", {.multiline = true});
  EXPECT_EQ(multiline->search("a\nb"), true);
  auto caseless = Regex::compile("ABC", {.case_insensitive = true});
  EXPECT_EQ(caseless->search("xabcx"), true);

  auto found = Regex::compile("b+")->find("abbbcb", 0);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->start, 1u);
  EXPECT_EQ((*found)->end, 4u);
  EXPECT_EQ(Regex::compile("b+")->find("abbbcb", 4).value()->start, 5u);

  EXPECT_EQ(Regex::compile("(").error(), "missing closing parenthesis at offset 1");
  EXPECT_EQ(Regex::compile("a[").error(), "missing terminating ] for character class at offset 2");
  EXPECT_FALSE(Regex::compile("\xff").has_value());
}

TEST(Regex, PathologicalPatternEndsInAnError) {
  auto regex = Regex::compile("(a+)+$");
  ASSERT_TRUE(regex.has_value());
  const std::string subject(40, 'a');
  auto result = regex->search(subject + "!");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("limit"), std::string::npos) << result.error();
  EXPECT_EQ(regex->pattern(), "(a+)+$");
}

}  // namespace
}  // namespace quorvantis::base
