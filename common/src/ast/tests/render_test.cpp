/*
 * Tests render_ast, which turns a post tree into plain text, styled spans over character offsets
 * and a truncation flag. Most cases parse HTML through render_html, which passes no highlight
 * terms and false for the kaomoji flag, then compare the spans through the compact form that
 * describe builds. Other cases build trees directly with el, tx, props and tree_of to reach shapes
 * the parser does not produce. Further tests cover the shared SPOILER_ID_COUNTER, render_node
 * appending to an existing result, and normalize_color_value.
 */
#include "common/src/ast/render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/src/ast/html.h"
#include "common/src/ast/tests/tree_builders.h"

namespace orvel::common {
namespace {

// A span as "[start,end) attributes", the attributes in a fixed order and
// only when set; ids of spoilers show as "sp".
std::string describe(const StyledSpan& s) {
  std::string d = "[" + std::to_string(s.start) + "," + std::to_string(s.end) + ")";
  if (s.color) d += " c=" + *s.color;
  if (s.link) d += " l=" + *s.link;
  // A key is shown with its value, or "-" when the value is absent, so a key without a value still
  // differs from one with a value.
  if (s.meta_key) d += " m=" + *s.meta_key + ":" + s.meta_value.value_or("-");
  // A value without a key gets its own tag so that it shows in the description.
  if (!s.meta_key && s.meta_value) d += " mv=" + *s.meta_value;
  // Ids come from a global counter and change from run to run, so only their presence is shown
  // here; the tests compare the actual ids separately.
  if (s.spoiler_id) d += " sp";
  if (s.bold) d += " B";
  if (s.italic) d += " I";
  if (s.dim) d += " D";
  if (s.strike) d += " S";
  if (s.underline) d += " U";
  return d;
}

std::string describe(const std::vector<StyledSpan>& spans) {
  std::string d;
  // Spans are joined by single spaces, and an empty list describes as "".
  for (const auto& s : spans) d += (d.empty() ? "" : " ") + describe(s);
  return d;
}

RenderedText render_html(std::string_view html, std::optional<std::uint64_t> limit = std::nullopt) {
  return render_ast(parse_post_html(html, std::nullopt, false), limit);
}

using tree_builders::el;
using tree_builders::tx;
PropertyMap props(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  PropertyMap p;
  for (const auto& [k, v] : pairs) p.set_property(k, v);
  return p;
}
ContentAst tree_of(std::vector<ASTNode> kids) {
  ContentAst t;
  t.children = std::move(kids);
  return t;
}

// Expected text of an <hr>: a line feed, thirty U+2500 characters and another line feed, built
// once by an immediately invoked lambda.
const std::string kRule = "\n" + [] {
  std::string s;
  for (int i = 0; i < 30; ++i) s += "\u2500";
  return s;
}() + "\n";

struct Case {
  const char* html;
  std::string plain;
  const char* spans;
};

// Each post renders whole (no limit) into the text and spans given.
template <std::size_t N>
void expect_renders(const Case (&cases)[N]) {
  // No limit is given, so no case may come back truncated.
  for (const auto& c : cases) {
    const RenderedText r = render_html(c.html);
    EXPECT_EQ(r.plain, c.plain) << c.html;
    EXPECT_EQ(describe(r.spans), c.spans) << c.html;
    EXPECT_FALSE(r.truncated) << c.html;
  }
}

TEST(Render, text_and_spans_by_tag) {
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", ""},
      {"<b>x</b><strong>y</strong>", "xy", "[0,1) B [1,2) B"},
      {"<i>x</i><em>y</em><u>z</u>", "xyz", "[0,1) I [1,2) I [2,3) U"},
      {"<s>a</s><del>b</del><strike>c</strike><small>d</small>", "abcd", "[0,1) S [1,2) S [2,3) S [3,4) D"},
      {"<code>c</code>", "c", "[0,1) c=#d63384"},
      {"<h1>t</h1><h6>u</h6>", "tu", "[0,1) c=#00adb5 B [1,2) c=#00adb5 B"},
      {"<a href=\"https://x.org/\">go</a>", "go", "[0,2) c=#0088cc l=https://x.org/ m=link:true U"},
      {"<a>go</a>", "go", "[0,2) c=#0088cc m=link:true U"},
      {"&gt;&gt;No.123", ">>No.123", "[0,8) c=#789922 m=reply_post_id:123"},
      {"<b>3</b><small>[1,6]</small>", "3[1,6]", "[0,1) c=salmon B [1,6) c=salmon D"},
      {"<p>a</p><div>b</div><span>c</span><script>d</script>", "abcd", ""},
      {"a<br>b", "a\nb", ""},
      {"a<hr>b", "a" + kRule + "b", ""},
      {"<img src=\"https://i/x.png\">", "\U0001F5BC https://i/x.png", "[0,17) c=#0088cc l=https://i/x.png U"},
      {"<img>", "", ""},
      {"<img src=\"\">", "", ""},
      // Offsets count characters: the Chinese text and the emoji are 3 and 4 bytes each.
      {"中文😀<b>粗</b>", "中文😀粗", "[3,4) B"},
  };
  expect_renders(cases);
}

TEST(Render, nesting_combines_styles_and_the_innermost_wins) {
  // Styles of enclosing elements add up, and for colour and link the innermost setting wins. An
  // empty font colour falls back to the code colour around it. Style declarations are read
  // regardless of case. A weight of 600, a normal style and unknown or empty declarations set
  // nothing.
  const Case cases[] = {
      {"<b><i>x</i>y</b>z", "xyz", "[0,1) B I [1,2) B"},
      // A highlight inside a link keeps the link's colour and target.
      {"<a href=\"u\">a<highlight>b</highlight></a>", "ab",
       "[0,1) c=#0088cc l=u m=link:true U [1,2) c=#0088cc l=u m=highlight:true U"},
      {"<code><a href=\"u\">x</a></code>", "x", "[0,1) c=#0088cc l=u m=link:true U"},
      {"<a href=\"u\"><a>x</a></a>", "x", "[0,1) c=#0088cc m=link:true U"},
      {"<font color=\" 'RED' \">r</font>", "r", "[0,1) c=red"},
      {"<code><font color=\"\">x</font></code>", "x", "[0,1) c=#d63384"},
      {"<span style=\"font-weight: bold; color: #FF0000\">x</span>", "x", "[0,1) c=#ff0000 B"},
      {"<b><span style=\"font-weight: normal\">x</span></b>", "x", "[0,1) B"},
      {"<code style=\"color:blue\">x</code>", "x", "[0,1) c=blue"},
      {"<span style=\"FONT-STYLE:Oblique;font-size:x-small;text-decoration:underline line-through\">x</span>", "x",
       "[0,1) I D S U"},
      {"<span style=\"text-decoration-line: underline;font-weight:700\">x</span>", "x", "[0,1) B U"},
      {"<span style=\"font-weight:600;font-style:normal;color:;color: '' ;bogus;width:3px\">x</span>", "x", ""},
  };
  expect_renders(cases);
}

TEST(Render, lists_and_items) {
  // Each item renders as a bullet and U+00A0 before its trimmed text, with a line feed between
  // items. Blank text between items is dropped, but "x" between items is kept inline. The bullet
  // and its space take offsets 0 and 1, so bold inside an item starts at 2.
  const Case cases[] = {
      {"<ul>\n <li>a</li>\n <li>b</li>\n <li>c</li>\n</ul>", "\u2022\u00A0a\n\u2022\u00A0b\n\u2022\u00A0c", ""},
      {"<ol><li>a</li><br><li>b</li></ol>", "\u2022\u00A0a\n\u2022\u00A0b", ""},
      {"<ul><li>a</li>x<li>b</li></ul>", "\u2022\u00A0ax\u2022\u00A0b", ""},
      {"<ul><li><b>a</b></li></ul>", "\u2022\u00A0a", "[2,3) B"},
      {"<b><ul><li>a</li></ul></b>", "\u2022\u00A0a", "[2,3) B"},
      {"<li>  \u3000x  </li>", "\u2022\u00A0\u3000x", ""},
  };
  expect_renders(cases);
  // The item's own children are cleaned on a copy: the tree is unchanged.
  const ContentAst t = tree_of({el("li", {tx("  "), tx(" a "), tx("\n")})});
  // A copy made before rendering shows that render_ast leaves the caller's tree as it was.
  const ContentAst before = t;
  EXPECT_EQ(render_ast(t).plain, "\u2022\u00A0a");
  EXPECT_EQ(t, before);
}

TEST(Render, quote_bar_comes_before_the_quoted_text) {
  // The bar is two spaces, U+258E and a space, which is four characters, so the quoted text starts
  // at offset 4 and is italic.
  const RenderedText r = render_html("<blockquote>q<b>b</b></blockquote>z");
  EXPECT_EQ(r.plain, "  \u258E qbz");
  EXPECT_EQ(describe(r.spans), "[0,4) m=quote-bar:true [4,5) m=quote:true I [5,6) m=quote:true B I");
  // Inside a spoiler the bar carries the spoiler id and nothing else of the style.
  const RenderedText s = render_ast(tree_of({el("spoiler", {el("b", {el("blockquote", {tx("q")})})})}));
  ASSERT_EQ(s.spans.size(), 2u);
  EXPECT_EQ(describe(s.spans), "[0,4) m=quote-bar:true sp [4,5) m=quote:true sp B I");
  EXPECT_EQ(s.spans[0].spoiler_id, s.spans[1].spoiler_id);
}

TEST(Render, spoilers_take_fresh_ids) {
  const ContentAst t = parse_post_html("[h]x[/h][h]y[/h]", std::nullopt, false);
  // Ids are the counter's value as decimal text, taken in document order. The two renders below
  // use next to next+3, so the nested case starts at next+4.
  const std::uint64_t next = SPOILER_ID_COUNTER.load();
  const RenderedText a = render_ast(t);
  const RenderedText b = render_ast(t);
  ASSERT_EQ(a.spans.size(), 2u);
  ASSERT_EQ(b.spans.size(), 2u);
  EXPECT_EQ(a.spans[0].spoiler_id, std::to_string(next));
  EXPECT_EQ(a.spans[1].spoiler_id, std::to_string(next + 1));
  EXPECT_EQ(b.spans[0].spoiler_id, std::to_string(next + 2));
  // The innermost spoiler wins; the image line inside it carries its id.
  const RenderedText n = render_ast(
      tree_of({el("spoiler", {tx("o"), el("spoiler", {tx("i"), el("img", {}, props({{"src", "p"}}))})})}));
  ASSERT_EQ(n.spans.size(), 3u);
  EXPECT_EQ(n.spans[0].spoiler_id, std::to_string(next + 4));
  EXPECT_EQ(n.spans[1].spoiler_id, std::to_string(next + 5));
  EXPECT_EQ(n.spans[2].spoiler_id, std::to_string(next + 5));
  EXPECT_EQ(n.spans[2].link, "p");
}

TEST(Render, spoiler_ids_stay_unique_across_threads) {
  const ContentAst t = parse_post_html("[h]x[/h]", std::nullopt, false);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // 4 threads each render 200 times, and all 800 ids must differ.
      for (int k = 0; k < kEach; ++k) ids[i].push_back(*render_ast(t).spans.at(0).spoiler_id);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

// limit counts characters, not bytes, as the Chinese case shows.
struct LimitCase {
  const char* html;
  std::uint64_t limit;
  std::string plain;
  bool truncated;
  const char* spans;
};

TEST(Render, limit) {
  // Text is cut at the limit and "..." is appended. Filling the limit exactly is no cut unless
  // more nodes follow, even empty ones. The bullet, the rule, the quote bar and the image line are
  // never split: at limit 3, the bullet and U+00A0 take 2 characters and "a" the third. At limit 4
  // the line feed after the first item also fits before "...".
  const LimitCase cases[] = {
      {"", 0, "", false, ""},
      {"a", 0, "...", true, ""},
      {"<b>hello</b>", 3, "hel...", true, "[0,3) B"},
      {"abc", 3, "abc", false, ""},
      {"abc<b></b>", 3, "abc...", true, ""},  // an empty node still left out
      {"中文字符", 2, "中文...", true, ""},
      // Fixed pieces go whole once their node has started.
      {"ab<hr>c", 3, "ab" + kRule + "...", true, ""},
      {"<ul><li>abc</li><li>d</li></ul>", 3, "\u2022\u00A0a...", true, ""},
      {"<ul><li>a</li><li>d</li></ul>", 3, "\u2022\u00A0a...", true, ""},
      {"<ul><li>a</li><li>d</li></ul>", 4, "\u2022\u00A0a\n...", true, ""},
      {"<blockquote>xy</blockquote>", 2, "  \u258E ...", true, "[0,4) m=quote-bar:true"},
      {"<img src=\"abc\">z", 1, "\U0001F5BC abc...", true, "[0,5) c=#0088cc l=abc U"},
      {"<b>ab</b>", 2, "ab", false, "[0,2) B"},
  };
  for (const auto& c : cases) {
    const RenderedText r = render_html(c.html, c.limit);
    EXPECT_EQ(r.plain, c.plain) << c.html << " limit " << c.limit;
    EXPECT_EQ(r.truncated, c.truncated) << c.html << " limit " << c.limit;
    EXPECT_EQ(describe(r.spans), c.spans) << c.html << " limit " << c.limit;
  }
  // Exactly the limit followed by an empty text node is cut.
  EXPECT_EQ(render_ast(tree_of({tx("abc"), tx("")}), 3).plain, "abc...");
  // A blank text in a list is checked against the limit before it is skipped.
  EXPECT_EQ(render_ast(tree_of({el("ul", {el("li", {tx("a")}), tx(" ")})}), 3).plain, "\u2022\u00A0a...");
  // At limit 4 the blank text after the item fits, so nothing is cut.
  EXPECT_EQ(render_ast(tree_of({el("ul", {el("li", {tx("a")}), tx(" ")})}), 4).plain, "\u2022\u00A0a");
  // A spoiler past the limit takes no id.
  const std::uint64_t next = SPOILER_ID_COUNTER.load();
  render_ast(tree_of({tx("abc"), el("spoiler", {tx("x")})}), 3);
  // The counter is read again to show that no id was taken.
  EXPECT_EQ(SPOILER_ID_COUNTER.load(), next);
}

TEST(Render, render_node_appends_and_leaves_the_style) {
  RenderedText out;
  out.plain = "ab";
  std::uint64_t count = 2;
  SpanStyle style;
  style.bold = true;
  const SpanStyle before = style;
  // count holds the characters already in out.plain, 2 for "ab", so new spans start at offset 2.
  // After "c", the line feed and "d", count is 5.
  render_node(el("i", {tx("c"), el("br"), tx("d")}), out, style, false, 0, count);
  EXPECT_EQ(out.plain, "abc\nd");
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(describe(out.spans), "[2,3) B I [4,5) B I");
  // The style passed in is left as it was once the node is done.
  EXPECT_EQ(style, before);
}

TEST(Render, odd_trees_render_without_fault) {
  // Deeper than anything the parser or the reader yields: the walk keeps its own stack.
  ContentAst deep;
  {
    ASTNode inner = tx("x");
    // Builds a chain 5000 levels deep that alternates ul and b around a single text.
    for (int i = 0; i < 5000; ++i) {
      std::vector<ASTNode> kids;
      kids.push_back(std::move(inner));
      inner = el(i % 2 ? "b" : "ul", std::move(kids));
    }
    deep.children.push_back(std::move(inner));
  }
  const RenderedText r = render_ast(deep, 10);
  EXPECT_EQ(r.plain, "x");
  EXPECT_FALSE(r.truncated);
  // Bad UTF-8 in text and attributes shows as U+FFFD and counts as one character each.
  const RenderedText bad = render_ast(tree_of(
      {tx("a\xff"), el("a", {tx("\xe4\xb8")}, props({{"href", "\xc0"}})), el("font", {tx("z")}, props({{"color", "\xe0"}}))}));
  EXPECT_EQ(bad.plain, "a\uFFFD\uFFFD\uFFFDz");
  // The link text takes offsets 2 and 3, after "a" and the replacement for \xff, and its bad href
  // also becomes U+FFFD.
  EXPECT_EQ(describe(bad.spans), "[2,4) c=#0088cc l=\uFFFD m=link:true U [4,5) c=\uFFFD");
  // Repeated attributes: the first one counts.
  PropertyMap twice;
  // push_back keeps both entries, so the map holds the same key twice.
  twice.push_back("href", "first");
  twice.push_back("href", "second");
  EXPECT_EQ(render_ast(tree_of({el("a", {tx("x")}, twice)})).spans.at(0).link, "first");
}

TEST(Render, normalize_color_value) {
  const std::pair<const char*, const char*> cases[] = {
      {" 'RED' ", "red"}, {"\"#FF00aa\"", "#ff00aa"}, {"'\" Blue \"'", "blue"},
      {"''", ""},         {"\u3000Green\u00A0", "green"}, {"", ""},
  };
  // Both kinds of quote are stripped, nested ones too, along with U+3000 and U+00A0, and the
  // result is lowercased. Text that is only quotes yields "".
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_color_value(in), want) << in;
}

}  // namespace
}  // namespace orvel::common
