#include "quorvantis/bundles/web/web_markdown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvantis::bundles {
namespace {

TEST(HtmlToMarkdown, EdgeCasesGolden) {
  struct Case {
    std::string_view html;
    std::string_view markdown;
  };
  const Case cases[] = {
      {"<h1>Title</h1><p>A &amp; B</p>", "Title\n\nA & B"},
      {"<ul><li>A</li><li>B</li></ul>", "- A\n-\n- B\n-"},
      {"a<br/>b", "ab"},
      {"a<br />b", "a\nb"},
      {"<li class=\"x\">A", "- A"},
      {"before<script>var x = 1;", "before"},
      {"a<SCRIPT>x()</SCRIPT>b<Style>p{}</STYLE>c", "abc"},
      {"a<scripts>x</script>b", "ab"},
      {"&amp;lt; &#60; &nbsp;&quot;&#39;&gt;", "< &#60;  \"'>"},
      {"<p>one</p>\n\n\n\n<p>two</p>", "one\n\ntwo"},
      {"\n\n  \n<div>x</div>", "x"},
      {"a<b", "a"},
      {"<H2 id=x>Head</H2>text", "Head\n\ntext"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html), c.markdown) << c.html;
}

// The converter keeps no stack of open elements, so nesting needs no limit: 100,000 levels of
// markup, some left open, read like one.
TEST(HtmlToMarkdown, DeepNestingReadsLikeFlat) {
  std::string html;
  for (int i = 0; i < 100'000; ++i) html += "<div><span>";
  html += "deep &amp; inside";
  for (int i = 0; i < 50'000; ++i) html += "</span></div>";
  EXPECT_EQ(html_to_markdown(html), "deep & inside");
}

TEST(HtmlToMarkdown, TitleAndHtmlDetection) {
  EXPECT_EQ(extract_title("plain text <title> A &amp; B </title> more"), "A & B");
  EXPECT_EQ(extract_title("<titlebar>Bar</title>"), "Bar");
  EXPECT_EQ(extract_title("<TITLE>Up</TITLE>"), "Up");
  EXPECT_EQ(extract_title("<title>  </title>"), std::nullopt);
  EXPECT_EQ(extract_title("<title>open"), std::nullopt);
  EXPECT_TRUE(is_html(std::string("Text/HTML; charset=utf-8"), ""));
  EXPECT_TRUE(is_html(std::nullopt, "<!DOCTYPE HTML><p>x"));
  EXPECT_FALSE(is_html(std::string("text/plain"), "<p>x</p>"));
}

}  // namespace
}  // namespace quorvantis::bundles
