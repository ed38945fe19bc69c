// The selector matcher: which selectors it reads, which element it picks,
// and the text it gives.
#include "common/src/ast/select.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::common {
namespace {

// Each case gives the number of compounds the parser should yield, with 0 meaning parse returned
// no value. Only tags, classes, ids, the star and the descendant space are read. Empty or blank
// input, a dangling dot or hash, and combinators, lists, attributes and pseudo-classes are
// refused.
TEST(Selector, reads_tags_classes_ids_and_descendants_and_refuses_the_rest) {
  const struct {
    std::string text;
    std::size_t compounds;  // 0: refused
  } cases[] = {
      {"p.success", 1}, {"P.error", 1},     {"*", 1},         {".a.b", 1},          {"#id", 1},
      {"div p.x", 2},   {"  a  b  ", 2},    {"p.成功", 1},    {"", 0},              {"   ", 0},
      {"p.", 0},        {"p > a", 0},       {"p,a", 0},       {"a[href]", 0},       {"p:first-child", 0},
      {"..a", 0},       {"#", 0},           {"p.a.", 0},
  };
  for (const auto& c : cases) {
    auto s = Selector::parse(c.text);
    // A refused parse counts as zero, so one comparison covers both outcomes.
    EXPECT_EQ(s ? s->compounds().size() : 0u, c.compounds) << c.text;
  }
  // The tag name is lower-cased but the class keeps its case, which the case-sensitive class match
  // in the next test relies on.
  EXPECT_EQ(Selector::parse("P.Error")->compounds()[0].tag, "p");
  EXPECT_EQ(Selector::parse("P.Error")->compounds()[0].classes, std::vector<std::string>{"Error"});
}

// The tag must match as well as the class, so an outer div with the class is skipped. The text
// joins all text below the match and drops comments. Script content is not markup, and an empty
// match gives an empty string rather than no value.
TEST(HtmlDocument, gives_the_text_below_the_first_match_in_document_order) {
  const struct {
    std::string html;
    std::string selector;
    std::optional<std::string> text;
  } cases[] = {
      {"<p class=success>发串成功</p>", "p.success", "发串成功"},
      {"<div><p class='x success  y'> a <b>b<i>c</i></b><!-- no -->d </p></div>", "p.success", " a bcd "},
      {"<P CLASS=success>upper tag</P>", "p.success", "upper tag"},
      {"<p class=Success>case</p>", "p.success", std::nullopt},
      {"<p class=error>first</p><p class=error>second</p>", "p.error", "first"},
      {"<div class=error><p class=error>inner</p></div>", "p.error", "inner"},
      {"<p class=error></p>", "p.error", ""},
      {"<p>x</p><section class=box><div><p>deep</p></div></section>", ".box p", "deep"},
      {"<p>x</p>", ".box p", std::nullopt},
      {"<p id=a>by id</p>", "#a", "by id"},
      {"<span class=success>not a paragraph</span>", "p.success", std::nullopt},
      {"<script>var p='<p class=success>no</p>'</script>", "p.success", std::nullopt},
      {"<p class=success>\xFF\xFEok</p>", "p.success", "\xEF\xBF\xBD\xEF\xBF\xBDok"},
      // The parser leaves a lone lead byte for a reference beyond its int.
      {"<p class=success>&#88999999988;ok</p>", "p.success", "\xEF\xBF\xBDok"},
  };
  for (const auto& c : cases) {
    auto doc = HtmlDocument::parse(c.html);
    // Every selector in the table must parse; nullopt means no element matched.
    EXPECT_EQ(doc.first_match_text(*Selector::parse(c.selector)), c.text) << c.html;
  }
}

TEST(HtmlDocument, deep_nesting_is_answered_without_exhausting_the_stack) {
  std::string html;
  // A hundred thousand unclosed divs put the paragraph far below any nesting cap.
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += "<p class=error>deep</p>";
  auto doc = HtmlDocument::parse(html);
  // The text of a tag past the nesting cap stays text; no crash either way.
  (void)doc.first_match_text(*Selector::parse("p.error"));
  // A match near the top, ahead of the deep tail, is still found first.
  auto shallow = HtmlDocument::parse("<div><div><p class=error>near</p></div></div>" + html);
  EXPECT_EQ(shallow.first_match_text(*Selector::parse("p.error")), "near");
}

}  // namespace
}  // namespace orvel::common
