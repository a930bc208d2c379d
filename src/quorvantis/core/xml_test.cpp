#include "quorvantis/core/xml.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace quorvantis::core {
namespace {

TEST(XmlWriter, NestedElementsWithEscaping) {
  XmlWriter w;
  w.open("a");
  w.text_element_attrs("b", {{"k", "say \"hi\" & 'bye'"}}, "1 < 2");
  w.close("a");
  EXPECT_EQ(std::move(w).finish(), "<a>\n  <b k=\"say &quot;hi&quot; &amp; &apos;bye&apos;\">1 &lt; 2</b>\n</a>");
}

TEST(XmlWriter, GoldenDocument) {
  XmlWriter w;
  const std::vector<std::pair<std::string, std::string>> owned = {{"path", "/tmp/x"}, {"mode", "rw"}};
  w.open_attrs("context", {{"version", "1"}});
  w.empty_element_attrs("mount", owned);
  w.empty_element_attrs("none", std::vector<XmlAttribute>{});
  w.text_block_element_attrs("notes", {}, "line 1\nline <2>\n");
  w.text_block_element_attrs("empty", {}, "");
  w.text_block_element_attrs("raw", {}, "no newline");
  w.close("context");
  EXPECT_EQ(std::move(w).finish(),
            "<context version=\"1\">\n"
            "  <mount path=\"/tmp/x\" mode=\"rw\" />\n"
            "  <none />\n"
            "  <notes>\n"
            "line 1\n"
            "line &lt;2&gt;\n"
            "  </notes>\n"
            "  <empty>\n"
            "  </empty>\n"
            "  <raw>\n"
            "no newline\n"
            "  </raw>\n"
            "</context>");
}

TEST(XmlWriter, CloseAtDepthZeroAndFinish) {
  XmlWriter w;
  w.close("x");
  EXPECT_EQ(w.depth(), 0u);
  w.write_attrs({{"a", "1"}});
  EXPECT_EQ(std::move(w).finish(), "</x>\n a=\"1\"");
  EXPECT_EQ(XmlWriter().finish(), "");
  XmlWriter two;
  two.open("a");
  two.text_block_element_attrs("b", {}, "t\n\n");
  EXPECT_EQ(std::move(two).finish(), "<a>\n  <b>\nt\n\n  </b>");
}

TEST(XmlEscaping, ExistingEntitiesAreEscapedAgain) {
  EXPECT_EQ(escape_xml_text("&lt; \"q\" 'a'"), "&amp;lt; \"q\" 'a'");
  EXPECT_EQ(escape_xml_attribute("&lt; \"q\" 'a' <>"), "&amp;lt; &quot;q&quot; &apos;a&apos; &lt;&gt;");
}

// A long run of characters that all need an entity: each is written once, in one pass.
TEST(XmlEscaping, LongRunsOfEscapedCharacters) {
  constexpr std::size_t kSize = 400'000;
  const std::vector<std::tuple<char, std::string, std::string>> cases = {
      {'<', "&lt;", "&lt;"}, {'&', "&amp;", "&amp;"}, {'"', "\"", "&quot;"}, {'\'', "'", "&apos;"}};
  for (const auto& [c, in_text, in_attribute] : cases) {
    const std::string input(kSize, c);
    const std::string text = escape_xml_text(input);
    const std::string attribute = escape_xml_attribute(input);
    ASSERT_EQ(text.size(), kSize * in_text.size()) << c;
    ASSERT_EQ(attribute.size(), kSize * in_attribute.size()) << c;
    EXPECT_EQ(text.substr(text.size() - in_text.size()), in_text) << c;
    EXPECT_EQ(attribute.substr(0, in_attribute.size()), in_attribute) << c;
  }
}

}  // namespace
}  // namespace quorvantis::core
