/*
 * Turns a post tree into one text plus a list of styled spans, walking the tree with an explicit
 * stack of frames instead of recursion. render_ast and render_node each build a short-lived
 * Renderer over the caller's RenderedText and character counter. open() emits a leaf or fixed
 * piece at once and pushes a Frame for an element's children; walk() pops frames until none is
 * left or the limit is hit. Each frame holds its own copy of the style its children inherit, made
 * by apply_tag_style and then apply_inline_style, so a change never reaches siblings. Span offsets
 * are read from the shared counter at append time.
 */
#include "common/src/ast/render.h"

#include <span>
#include <utility>

#include "base/text.h"
#include "common/src/ast/html.h"

namespace orvel::common {

// Relaxed ordering is enough because only the uniqueness of each fetched value matters, not its
// order against other memory.
std::atomic<std::uint64_t> SPOILER_ID_COUNTER{1};

namespace {

constexpr std::string_view kLinkColor = "#0088cc";
// Each trailing count is the character count open() passes to append with the constant, so
// changing the text means changing that number too.
constexpr std::string_view kBullet = "\u2022\u00A0";  // 2 characters
constexpr std::string_view kQuoteBar = "  \u258E ";   // 4 characters
constexpr std::string_view kPicture = "\U0001F5BC ";   // 2 characters

// A line feed, 30 light horizontal box-drawing characters and a line feed.
const std::string& rule_line() {
  // Built once on first use; 1 + 30 + 1 = 32 characters, the count open() passes with it.
  static const std::string rule = [] {
    std::string s = "\n";
    for (int i = 0; i < 30; ++i) s += "\u2500";
    s += "\n";
    return s;
  }();
  return rule;
}

// Strings copied from the tree into the output are valid UTF-8.
std::string valid(std::string_view s) {
  // Copies unchanged when valid; otherwise bad sequences are replaced, so the result can be sliced
  // as UTF-8.
  return base::is_valid_utf8(s) ? std::string(s) : base::to_valid_utf8_lossy(s);
}

// Used to drop white space between list items; an empty string counts as blank.
bool is_blank(std::string_view s) {
  return base::is_valid_utf8(s) ? base::trim(s).empty() : base::trim(base::to_valid_utf8_lossy(s)).empty();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Inline declarations only ever set: no declaration clears what the tag or
// an ancestor set.
void apply_inline_style(std::string_view style_attr, SpanStyle& style) {
  const std::string text = valid(style_attr);
  std::string_view rest = text;
  // Splits on ';', then each piece at its first ':'; pieces with no colon or an empty value are
  // skipped. Example: "Font-Weight: BOLD; color: 'Red';" sets bold and colour "red", and the empty
  // piece after the last ';' is ignored.
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = base::trim(rest.substr(0, semi));
    const std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = ascii_lower(base::trim(piece.substr(0, colon)));
      const std::string_view raw_value = base::trim(piece.substr(colon + 1));
      if (!raw_value.empty()) {
        // Keywords are compared lower-cased; color takes the raw value because
        // normalize_color_value lower-cases and strips quotes itself.
        const std::string value = ascii_lower(raw_value);
        if (name == "color") {
          if (std::string c = normalize_color_value(raw_value); !c.empty()) style.color = std::move(c);
        } else if (name == "font-size") {
          // Any value containing "small" counts, so "x-small" and "smaller" dim the text too.
          if (contains(value, "small")) style.dim = true;
        } else if (name == "font-style") {
          if (value == "italic" || value == "oblique") style.italic = true;
        } else if (name == "font-weight") {
          if (value == "700" || value == "800" || value == "900" || value == "bold" || value == "bolder") {
            style.bold = true;
          }
        } else if (name == "text-decoration" || name == "text-decoration-line") {
          if (contains(value, "underline")) style.underline = true;
          if (contains(value, "line-through")) style.strike = true;
        }
      }
    }
    // The final piece is handled before leaving, so a declaration with no trailing ';' still
    // applies.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
}

std::optional<std::string> property(const Element& e, std::string_view key) {
  // The value comes back as valid UTF-8.
  if (auto v = e.properties.get_property(key)) return valid(*v);
  return std::nullopt;
}

// The tag's own changes to the style of its descendants.
void apply_tag_style(const Element& e, SpanStyle& style) {
  const std::string& tag = e.tag_name;
  // An a without href sets link to nothing, replacing any link inherited from an enclosing a.
  if (tag == "a") {
    style.color = std::string(kLinkColor);
    style.underline = true;
    style.link = property(e, "href");
    style.meta_key = "link";
    style.meta_value = "true";
  } else if (tag == "b" || tag == "strong") {
    style.bold = true;
  } else if (tag == "i" || tag == "em") {
    style.italic = true;
  } else if (tag == "u") {
    style.underline = true;
  } else if (tag == "s" || tag == "del" || tag == "strike") {
    style.strike = true;
  } else if (tag == "small") {
    style.dim = true;
  } else if (tag == "code") {
    style.color = "#d63384";
  } else if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
    style.color = "#00adb5";
    style.bold = true;
  } else if (tag == "font") {
    if (auto c = e.properties.get_property("color")) {
      if (std::string v = normalize_color_value(*c); !v.empty()) style.color = std::move(v);
    }
  } else if (tag == "spoiler") {
    // Each spoiler element takes a fresh id, so text in a nested spoiler carries the inner id, not
    // the outer one.
    style.spoiler_id = std::to_string(SPOILER_ID_COUNTER.fetch_add(1, std::memory_order_relaxed));
  } else if (tag == "highlight") {
    style.meta_key = "highlight";
    style.meta_value = "true";
  } else if (tag == "reply-ref") {
    style.color = "#789922";
    style.meta_key = "reply_post_id";
    // Without a ref-id attribute, meta_value is empty while meta_key is still set.
    style.meta_value = property(e, "ref-id");
  } else if (tag == "dice-value") {
    style.color = "salmon";
    style.bold = true;
  } else if (tag == "dice-range") {
    style.color = "salmon";
    style.dim = true;
  }
}

class Renderer {
 public:
  // count is held by reference, so the caller sees how far its counter advanced; the same counter
  // supplies every span offset.
  Renderer(RenderedText& out, bool has_limit, std::uint64_t limit, std::uint64_t& count)
      : out_(out), has_limit_(has_limit), limit_(limit), count_(count) {}

  // Renders the nodes in order under `style`, as the children of the root
  // or of an element with no rule of its own are rendered.
  void run(std::span<const ASTNode> nodes, const SpanStyle& style) {
    // The root's children form a plain frame; walk then drains the stack.
    frames_.push_back(Frame{Kind::kPlain, nodes, {}, style, false});
    walk();
  }

  void run_node(const ASTNode& node, const SpanStyle& style) {
    open(node, style);
    walk();
  }

 private:
  enum class Kind { kPlain, kList };

  // One level of the explicit stack: the siblings still to render and the index of the next one.
  struct Frame {
    Kind kind;
    std::span<const ASTNode> nodes;  // borrowed from the tree, or from `owned`
    std::vector<ASTNode> owned;      // a list item's cleaned children
    SpanStyle style;                 // the style its nodes are rendered under
    bool after_item;                 // list: the previous child was an item
    std::size_t next = 0;
  };

  // Without a limit this never holds, whatever count_ is.
  bool at_limit() const { return has_limit_ && count_ >= limit_; }

  // Once the limit is reached no node is rendered any more and nothing is
  // appended at any level, so the walk ends at the first node still to go.
  void walk() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      // An exhausted frame is popped before the limit check, so filling the limit with the last
      // node leaves truncated unset. Example: limit 3 and one text "abc" renders untruncated,
      // while "abcd" is cut to "abc" with truncated set.
      if (f.next == f.nodes.size()) {
        frames_.pop_back();
        continue;
      }
      if (at_limit()) {
        out_.truncated = true;
        frames_.clear();
        return;
      }
      const ASTNode& node = f.nodes[f.next++];
      // Inside ul or ol, white-space text is dropped, a line feed goes only between consecutive
      // items, and a br gives its own line feed and restarts that pairing. Example: <ul><li>a</li>
      // <li>b</li></ul> gives bullet "a", a line feed, bullet "b".
      if (f.kind == Kind::kList) {
        if (node.is_text() && is_blank(node.as_text().value)) continue;
        if (node.is_element() && node.as_element().tag_name == "li") {
          if (f.after_item) append("\n", 1);
          f.after_item = true;
        } else if (node.is_element() && node.as_element().tag_name == "br") {
          append("\n", 1);
          f.after_item = false;
          continue;
        } else {
          f.after_item = false;
        }
      }
      // This may push a frame and so reallocate frames_; f must not be used after this call.
      open(node, f.style);
    }
  }

  // Renders a leaf at once; an element with children pushes their frame.
  // `style` may live in the top frame: it is read only before the one push.
  void open(const ASTNode& node, const SpanStyle& style) {
    // Checked here as well as in walk so that render_node's direct entry also respects the limit.
    if (at_limit()) {
      out_.truncated = true;
      return;
    }
    if (node.is_text()) {
      append_text(node.as_text().value, style);
      return;
    }
    const Element& e = node.as_element();
    const std::string& tag = e.tag_name;
    if (tag == "br") {
      append("\n", 1);
    } else if (tag == "hr") {
      // 32 = the leading line feed, 30 rule characters and the closing line feed.
      append(rule_line(), 32);
    } else if (tag == "ul" || tag == "ol") {
      frames_.push_back(Frame{Kind::kList, e.children, {}, style, false});
    } else if (tag == "li") {
      append(kBullet, 2);
      // The children are copied so trim_list_item can change them without touching the tree; the
      // copy lives on in the frame as owned.
      std::vector<ASTNode> kids = e.children;
      trim_list_item(kids);
      frames_.push_back(Frame{Kind::kPlain, {}, std::move(kids), style, false});
      // The span is taken only after the move into the frame; taken from kids it would point into
      // a vector whose contents were moved away.
      frames_.back().nodes = frames_.back().owned;
    } else if (tag == "blockquote") {
      // Quoted children inherit the style, made italic and marked "quote", which replaces any
      // inherited meta key such as "link". The bar gets a fresh style with only its meta and the
      // enclosing spoiler id, so it takes no inherited colour or link. A blockquote applies no tag
      // rule and no style attribute.
      SpanStyle quote = style;
      quote.italic = true;
      quote.meta_key = "quote";
      quote.meta_value = "true";
      SpanStyle bar;
      bar.meta_key = "quote-bar";
      bar.meta_value = "true";
      bar.spoiler_id = style.spoiler_id;
      push_span(bar, append(kQuoteBar, 4));
      frames_.push_back(Frame{Kind::kPlain, e.children, {}, std::move(quote), false});
    } else {
      SpanStyle own = style;
      // Order matters: the tag's style comes first, then the picture line for img, styled only
      // with its link and the spoiler id, then the style attribute. Inline declarations therefore
      // add to the tag's flags, and the picture line comes before any children.
      apply_tag_style(e, own);
      if (tag == "img") append_image(e, own);
      if (auto inline_style = e.properties.get_property("style")) apply_inline_style(*inline_style, own);
      frames_.push_back(Frame{Kind::kPlain, e.children, {}, std::move(own), false});
    }
  }

  void append_image(const Element& e, const SpanStyle& style) {
    const auto src = property(e, "src");
    // An img with no src or an empty src adds nothing.
    if (!src || src->empty()) return;
    std::string line(kPicture);
    line += *src;
    SpanStyle pic;
    pic.color = std::string(kLinkColor);
    pic.link = *src;
    pic.underline = true;
    pic.spoiler_id = style.spoiler_id;
    // The picture sign, its space and the address are counted in characters, not bytes.
    push_span(pic, append(line, base::count_chars(line)));
  }

  void append_text(std::string_view raw, const SpanStyle& style) {
    std::string fixed;
    if (!base::is_valid_utf8(raw)) {
      fixed = base::to_valid_utf8_lossy(raw);
      raw = fixed;
    }
    std::uint64_t chars = base::count_chars(raw);
    // open's limit check keeps count_ below limit_ here, so the subtraction cannot wrap. Example:
    // limit 5, count 3, text "héllo": chars becomes 2 and the kept prefix is "hé".
    if (has_limit_ && chars > limit_ - count_) {
      chars = limit_ - count_;
      raw = raw.substr(0, base::prefix_bytes(raw, chars));
      out_.truncated = true;
    }
    const std::uint64_t start = append(raw, chars);
    // Empty text, text cut to nothing and unstyled text leave no span; each styled text leaf gets
    // a span of its own.
    if (chars > 0 && !style.empty()) push_span(style, start);
  }

  // Appends `chars` characters; returns the offset they start at.
  std::uint64_t append(std::string_view s, std::uint64_t chars) {
    // The bytes go to plain, but only the given character count advances count_, so callers must
    // pass the true count.
    const std::uint64_t start = count_;
    out_.plain += s;
    count_ += chars;
    return start;
  }

  void push_span(const SpanStyle& style, std::uint64_t start) {
    StyledSpan span;
    // Assigning through the base reference copies only the style part; start and end are set
    // afterwards.
    static_cast<SpanStyle&>(span) = style;
    span.start = start;
    // end is the counter after the append, so the span covers exactly what was appended since
    // start.
    span.end = count_;
    out_.spans.push_back(std::move(span));
  }

  RenderedText& out_;
  const bool has_limit_;
  const std::uint64_t limit_;
  std::uint64_t& count_;
  std::vector<Frame> frames_;
};

}  // namespace

bool SpanStyle::empty() const {
  // meta_value alone does not make a style non-empty.
  return !color && !link && !spoiler_id && !meta_key && !bold && !italic && !dim && !strike && !underline;
}

std::string normalize_color_value(std::string_view value) {
  const std::string text = valid(value);
  std::string_view v = base::trim(text);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return ascii_lower(base::trim(v));
}

void render_node(const ASTNode& node, RenderedText& out, const SpanStyle& style, bool has_limit,
                 std::uint64_t limit, std::uint64_t& count) {
  // out and count are the caller's, so repeated calls append one after another.
  Renderer(out, has_limit, limit, count).run_node(node, style);
}

RenderedText render_ast(const ContentAst& tree, std::optional<std::uint64_t> limit) {
  RenderedText out;
  std::uint64_t count = 0;
  // Without a limit, has_limit is false and the 0 is never consulted.
  Renderer(out, limit.has_value(), limit.value_or(0), count).run(tree.children, SpanStyle{});
  // Added after rendering, so the three dots are not counted and no span covers them.
  if (out.truncated) out.plain += "...";
  return out;
}

}  // namespace orvel::common
