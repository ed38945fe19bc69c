#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "common/src/ast/html.h"
#include "common/src/ast/link_finder.h"
#include "common/src/ast/nesting.h"
#include "common/src/ast/plain_text.h"

namespace orvel::common {
namespace {

std::string golden_path(std::string_view extension = "jsonl") {
  const char* src = std::getenv("ORVEL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/common/src/ast/tests/golden_post_html." + std::string(extension);
}

// Each line: {"name", "html", optional "kaomoji", optional "terms", "ast"}.
// golden_post_html.md says where each case comes from and how its tree was
// checked; it lists every case as "<number>. <name>", in file order.
TEST(PostHtml, golden_corpus) {
  std::ifstream in(golden_path());
  ASSERT_TRUE(in) << golden_path();
  std::ifstream source_in(golden_path("md"));
  ASSERT_TRUE(source_in) << golden_path("md");
  std::stringstream sources;
  sources << source_in.rdbuf();
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    auto c = base::parse_json(line);
    ASSERT_TRUE(c) << line;
    const std::string name = c->find("name")->as_string();
    std::optional<std::vector<std::string>> terms;
    if (const auto* t = c->find("terms")) {
      terms.emplace();
      for (const auto& term : t->as_array()) terms->push_back(term.as_string());
    }
    const bool kaomoji = c->find("kaomoji") && c->find("kaomoji")->as_bool();
    const ContentAst tree = parse_post_html(c->find("html")->as_string(), terms, kaomoji);
    EXPECT_EQ(write_content_ast_json(tree), base::to_json_compact(*c->find("ast"))) << name;
    ++cases;
    EXPECT_NE(sources.str().find("\n" + std::to_string(cases) + ". " + name), std::string::npos)
        << "golden_post_html.md does not list case " << cases << ", " << name;
  }
  EXPECT_GE(cases, 40);
}

// Parsing shares only the compiled patterns: threads racing through the
// same inputs get the same trees as one thread alone.
TEST(PostHtml, parses_on_many_threads_at_once) {
  const std::vector<std::string> inputs = {"&gt;&gt;No.1 <b>2</b><small>[1,6]</small> https://x.org",
                                           "[h]a[/h]<br />\nb ( a b )", "<ul> <li> x </li></ul>"};
  std::vector<std::string> want;
  for (const auto& html : inputs) {
    want.push_back(write_content_ast_json(parse_post_html(html, std::vector<std::string>{"a"}, true)));
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          const auto tree = parse_post_html(inputs[i], std::vector<std::string>{"a"}, true);
          if (write_content_ast_json(tree) != want[i]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(PostHtml, spoiler_tags) {
  const std::pair<const char*, const char*> cases[] = {
      {"no brackets", "no brackets"},
      {"[h]x[/h]", "<spoiler>x</spoiler>"},
      {"[ \t/ \nH\r]", "[ \t/ \nH\r]"},
      {"[h]a[ / H ]", "<spoiler>a</spoiler>"},
      {"[h]a[h]b[/h]c[/h]", "<spoiler>a<spoiler>b</spoiler>c</spoiler>"},
      {"[h]a[h]b[/h]", "[h]a<spoiler>b</spoiler>"},
      {"[/h]x[h]", "[/h]x[h]"},
      {"[[h]x[/h]]", "[<spoiler>x</spoiler>]"},
      {"[hh]x[/h]", "[hh]x[/h]"},
      {"[\u3000h]x[/h]", "[\u3000h]x[/h]"},  // only ASCII white space inside the tag
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(convert_spoiler_tags(in), want) << in;
}

TEST(PostHtml, kaomoji_spaces) {
  const std::pair<const char*, const char*> cases[] = {
      {"( ^ ^ )", "(\u00a0^\u00a0^\u00a0)"},
      {"(ab)", "(ab)"},
      {"((a b)", "((a\u00a0b)"},
      {"(a b", "(a b"},
      {"(w <a href=\"x y\">z w</a>)", "(w\u00a0<a href=\"x y\">z\u00a0w</a>)"},
      {"(a\nb c)", "(a\nb\u00a0c)"},
      {"(a\u3000b\tc)", "(a\u3000b\tc)"},
      {"(a b)(c d)", "(a\u00a0b)(c\u00a0d)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fix_kaomoji_spaces(in), want) << in;
}

TEST(PostHtml, trimming_keeps_no_break_and_ideographic_spaces) {
  EXPECT_EQ(trim_keeping_nbsp(" \t\u2003\u00a0x\u3000 \r"), "\u00a0x\u3000");
  EXPECT_EQ(trim_start_keeping_nbsp("  x  "), "x  ");
  EXPECT_EQ(trim_end_keeping_nbsp("  x \u2028"), "  x");
  EXPECT_EQ(trim_keeping_nbsp(" \u0085 "), "");
}

TEST(PostHtml, list_item_trimming) {
  std::vector<ASTNode> kids;
  kids.push_back(ASTNode::text("  "));
  kids.push_back(ASTNode::text(" \u3000a "));
  kids.push_back(ASTNode::element("b"));
  kids.push_back(ASTNode::text(" c  "));
  kids.push_back(ASTNode::text("\n"));
  trim_list_item(kids);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].as_text().value, "\u3000a ");
  EXPECT_EQ(kids[2].as_text().value, " c");
  std::vector<ASTNode> only_space;
  only_space.push_back(ASTNode::text(" "));
  trim_list_item(only_space);
  EXPECT_TRUE(only_space.empty());
}

TEST(PostHtml, has_highlight_follows_the_term_list) {
  EXPECT_FALSE(parse_post_html("x", std::nullopt, true).has_highlight);
  EXPECT_FALSE(parse_post_html("x", std::vector<std::string>{}, true).has_highlight);
  EXPECT_TRUE(parse_post_html("x", std::vector<std::string>{""}, true).has_highlight);
  EXPECT_TRUE(parse_post_html("", std::vector<std::string>{"zz"}, true).has_highlight);
}

TEST(PostHtml, batch_keeps_item_order_and_treats_empty_terms_as_none) {
  const std::vector<HtmlItem> items = {
      {"a", {"a"}},
      {"b", {}},
      {"<p>c</p>", {"x"}},
  };
  const auto out = parse_html_item_to_ast_json(items, true);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0],
            R"({"type":"root","has_highlight":true,"children":[{"type":"element","tag_name":"highlight","properties":{},"children":[{"type":"text","value":"a"}]}]})");
  EXPECT_EQ(out[1], R"({"type":"root","children":[{"type":"text","value":"b"}]})");
  EXPECT_EQ(out[2],
            R"({"type":"root","has_highlight":true,"children":[{"type":"element","tag_name":"p","properties":{},"children":[{"type":"text","value":"c"}]}]})");
}

TEST(PostHtml, invalid_utf8_reads_as_replacement_characters) {
  const ContentAst tree = parse_post_html(std::string("a\xff" "b\xe4"), std::nullopt, false);
  ASSERT_EQ(tree.children.size(), 1u);
  EXPECT_EQ(tree.children[0].as_text().value, "a\uFFFDb\uFFFD");
}

// The HTML parser decodes a numeric reference beyond its int to a lone lead
// byte; the tree holds U+FFFD there instead, in text and attribute values
// alike, and the highlighter reads past it to the term.
TEST(PostHtml, oversized_character_references_read_as_replacement_characters) {
  const ContentAst tree = parse_post_html("<span title=\"x&#88999999988;\">&#88999999988;a</span>",
                                          std::vector<std::string>{"a"}, false);
  ASSERT_EQ(tree.children.size(), 1u);
  const auto& span = tree.children[0].as_element();
  EXPECT_EQ(span.properties.get_property("title"), "x\uFFFD");
  ASSERT_EQ(span.children.size(), 2u);
  EXPECT_EQ(span.children[0].as_text().value, "\uFFFD");
  EXPECT_EQ(span.children[1].as_element().tag_name, "highlight");
}

std::string link_texts(std::string_view text) {
  std::string out;
  for (const Link& l : find_links(text)) {
    if (!out.empty()) out += '|';
    out += l.kind == LinkKind::kUrl ? "url:" : "mail:";
    out += text.substr(l.start, l.end - l.start);
  }
  return out;
}

TEST(LinkFinder, finds_addresses_in_running_text) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain words, no links.", ""},
      {"go to https://a.example.org/x?y=1#z now", "url:https://a.example.org/x?y=1#z"},
      {"http://example.com中文", "url:http://example.com"},
      {"中文example.com/a中文", "url:example.com/a"},
      {"see www.example.com.", "url:www.example.com"},
      {"(https://x.org/a_(b)), ok", "url:https://x.org/a_(b)"},
      {"[https://x.org/a]", "url:https://x.org/a"},
      {"'https://x.org/a'!", "url:https://x.org/a"},
      {"mail me@example.com!", "mail:me@example.com"},
      {"host:8080/p and x.org:99", "url:x.org:99"},
      {"e.g. 3.14 v1.2 a.b No.123 ...", ""},
      {"http:// nothing", ""},
      {"ftp://files.x.org/a b.cn", "url:ftp://files.x.org/a|url:b.cn"},
      {"友情链接：x.com。", "url:x.com"},
      {"-bad-.com good-one.com", "url:good-one.com"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(link_texts(in), want) << in;
}

TEST(NestingCap, leaves_ordinary_markup_alone) {
  const char* cases[] = {
      "<p>a</p><div><b>x</b></div>",
      "<ul><li>a<li>b<li>c</ul>",
      "<p>a<p>b<p>c",
      "<a title='x>y'>q</a><!-- <div><div> --><!DOCTYPE html>",
  };
  for (const char* c : cases) EXPECT_FALSE(cap_tag_nesting(c, 4)) << c;
}

TEST(NestingCap, escapes_start_tags_beyond_the_cap) {
  EXPECT_EQ(cap_tag_nesting("<i><i><i>x</i></i></i>", 2), "<i><i>&lt;i>x</i></i></i>");
  // Tags inside comments and quoted attribute values are not tags.
  EXPECT_EQ(cap_tag_nesting("<b t=\"<b><b>\"><!--<b>--><b><b>", 2), "<b t=\"<b><b>\"><!--<b>--><b>&lt;b>");
  // "<!-->" ends the comment at once: the tags after it count.
  EXPECT_EQ(cap_tag_nesting("<!--><b><b><b>", 2), "<!--><b><b>&lt;b>");
  // Script text is skipped, but only up to its own end tag.
  EXPECT_EQ(cap_tag_nesting("<script>'<b><b><b>'</script><b><b><b>", 2),
            "<script>'<b><b><b>'</script><b><b>&lt;b>");
  // An end tag that the parser would ignore does not close anything.
  EXPECT_EQ(cap_tag_nesting("<span><div></span><span><div></span>", 3),
            "<span><div></span><span>&lt;div></span>");
  // Inside svg, "col" is no void element and nothing closes implicitly;
  // only self-closing tags open nothing.
  EXPECT_EQ(cap_tag_nesting("<svg><g/><col><li><li>", 3), "<svg><g/><col><li>&lt;li>");
  // Ruby text elements nest when no ruby is open: an end tag cannot reach
  // past them.
  EXPECT_EQ(cap_tag_nesting("<h1><rt><rt></h1><b><b>", 4), "<h1><rt><rt></h1><b>&lt;b>");
}

std::size_t depth_of(const std::vector<ASTNode>& nodes) {
  std::size_t d = 0;
  for (const auto& n : nodes) {
    if (n.is_element()) d = std::max(d, 1 + depth_of(n.as_element().children));
  }
  return d;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Formatting elements closed by other end tags are re-opened by the parser
// before later text, so only a few may be pending at a time.
TEST(NestingCap, bounds_pending_formatting_elements) {
  EXPECT_EQ(cap_tag_nesting(repeat("<b>", 16) + "</i><b>"), repeat("<b>", 16) + "</i>&lt;b>");
  EXPECT_FALSE(cap_tag_nesting(repeat("<b>", 16) + "</b><b>"));
  EXPECT_FALSE(cap_tag_nesting(repeat("<a>x", 40)));  // each "a" closes the one before
  // A post that keeps closing and re-opening them grows no more than linearly.
  auto json_size = [](int cycles) {
    std::string churn;
    for (int i = 0; i < cycles; ++i) churn += "<u y=" + std::to_string(i % 1000) + "><li>t";
    return write_content_ast_json(parse_post_html(churn, std::nullopt, false)).size();
  };
  EXPECT_LT(json_size(4000), 2.2 * json_size(2000));
}

// A post of a hundred thousand open tags of every troublesome kind parses
// quickly and without exhausting the stack.
TEST(NestingCap, hundred_thousand_nested_tags_parse) {
  const char* openers[] = {"<div>",     "<b>",       "<table>",         "<span><div></span>", "<font><div></font>",
                           "<ul><li>",  "<svg><g>",  "<a>",             "<template>",         "<table><tr><td>",
                           "<svg><li>", "<rt></h1>", "<math><col><li>", "<h1><rt></h1>",      "<li><rt></li>"};
  for (const char* open : openers) {
    std::string html;
    for (int i = 0; i < 100000; ++i) html += open;
    html += "x";
    const ContentAst tree = parse_post_html(html, std::vector<std::string>{"x"}, true);
    EXPECT_FALSE(tree.children.empty()) << open;
    // The estimate of open elements keeps the parser's tree shallow by
    // itself; the converter's own depth limit is never reached.
    EXPECT_LE(depth_of(tree.children), 2 * kMaxOpenTags) << open;
  }
}

// Markup found by fuzzing that makes the parser re-open and move formatting
// elements until the tree is deeper than the estimate: the converter's own
// limit holds, and the text is kept.
TEST(NestingCap, converter_bounds_depth_the_estimate_misses) {
  const char* src = std::getenv("ORVEL_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/common/src/ast/tests/reopened_formatting.bin", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string unit = bytes.str().substr(1);  // first byte: fuzzer options
  const std::string html = repeat(unit, 16);
  const ContentAst tree = parse_post_html(html, std::nullopt, false);
  EXPECT_LE(depth_of(tree.children), kMaxAstDepth);
  std::string plain;
  for (const auto& n : tree.children) append_plain_text(n, plain);
  EXPECT_GT(plain.size(), 16u * 20);

  // Every walk over such a tree fits in a small thread stack.
  struct Job {
    const std::string* html;
    std::size_t json_size = 0;
  } job{&html};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  const ContentAst t = parse_post_html(*j->html, std::vector<std::string>{"x", "a"}, true);
                  const ContentAst first = first_line_of_ast(t);
                  j->json_size = write_content_ast_json(t).size() + write_content_ast_json(first).size();
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_GT(job.json_size, 0u);
}

// Tag soup drawn from the elements whose nesting rules are most irregular
// (formatting elements, tables, lists, ruby, foreign content, raw text)
// never yields a tree deeper than the estimate allows.
TEST(NestingCap, random_tag_soup_stays_shallow) {
  const char* names[] = {"div", "span", "b", "i", "p", "li", "ul", "table", "tr", "td", "font", "a",
                         "svg", "math", "template", "select", "option", "object", "button", "nobr",
                         "dl", "dd", "caption", "colgroup", "col", "h1", "marquee", "desc", "textarea",
                         "style", "rt", "ruby", "image", "pre", "code", "li", "mi"};
  std::mt19937 rng(2024);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> tokens;
    for (int k = 2 + rng() % 5; k > 0; --k) {
      const std::string name = names[rng() % std::size(names)];
      tokens.push_back(rng() % 3 == 0 ? "</" + name + ">" : "<" + name + (rng() % 3 == 0 ? " x=1>" : ">"));
    }
    std::string html;
    for (int j = 0; j < 3000; ++j) {
      html += tokens[rng() % tokens.size()];
      if (rng() % 7 == 0) html += "t";
    }
    const ContentAst tree = parse_post_html(html, std::nullopt, false);
    EXPECT_LE(depth_of(tree.children), 2 * kMaxOpenTags) << html.substr(0, 200);
  }
}

}  // namespace
}  // namespace orvel::common
