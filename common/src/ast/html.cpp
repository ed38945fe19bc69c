/*
 * Turns a post's HTML into the tree. parse_post_html first repairs the UTF-8 and runs a fixed
 * series of text rewrites: escaped line breaks, spoiler tags, optional kaomoji spacing, line
 * breaks after <br>, line trimming, dice rolls, reply references and the nesting cap. It then
 * parses the result as a body fragment into a GumboArena. Converter walks each top-level parse
 * node with an explicit stack: elements become Element nodes, and text outside links is split into
 * text and `a` nodes for the URLs found. When terms are given they are highlighted, and links,
 * lists and list items are cleaned as each element closes. parse_html_item_to_ast_json runs this
 * for a batch and writes each tree as JSON.
 */
#include "common/src/ast/html.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "common/src/ast/gumbo_support.h"
#include "common/src/ast/highlight.h"
#include "common/src/ast/link_finder.h"
#include "common/src/ast/nesting.h"

namespace orvel::common {
namespace {

// ---- white space ----

bool is_line_space(char32_t c) { return c != 0xA0 && c != 0x3000 && base::is_unicode_whitespace(c); }

// Returns the byte length of the leading code points that satisfy pred. The result always falls on
// a character boundary.
template <typename Pred>
std::size_t skip_start(std::string_view s, Pred pred) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!pred(base::decode_utf8(s, next))) break;
    i = next;
  }
  return i;
}

// Walks backwards one code point at a time by stepping over continuation bytes, never going below
// floor. trim_keeping_nbsp passes its start offset as the floor, so an all-space piece gives an
// empty range instead of crossing its own start.
template <typename Pred>
std::size_t skip_end(std::string_view s, std::size_t floor, Pred pred) {
  std::size_t end = s.size();
  while (end > floor) {
    std::size_t start = end - 1;
    while (start > floor && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!pred(base::decode_utf8(s, p))) break;
    end = start;
  }
  return end;
}

std::string_view trim_end_full(std::string_view s) {
  return s.substr(0, skip_end(s, 0, base::is_unicode_whitespace));
}

bool all_space(std::string_view s) { return base::trim(s).empty(); }

// ---- patterns ----
//
// Digits and white space are the Unicode classes (any decimal digit, any
// White_Space character), spelled out because the engine's \d and \s are
// ASCII-only.
#define ORVEL_DIGIT "\\p{Nd}"

// Matches the forum's rendered roll. Group 1 is the integer value; group 2 is the range "min,max"
// without its brackets.
const RE2& dice_re() {
  static const RE2 re("(?i)<b>(-?" ORVEL_DIGIT "+)</b><small>\\[(-?" ORVEL_DIGIT "+,-?" ORVEL_DIGIT
                      "+)\\]</small>");
  return re;
}

// reply_ref is the whole marker, either ">>123" or "&gt;&gt;No.123" in any case; ref_id is only
// its digits.
const RE2& ref_re() {
  static const RE2 re("(?i)(?P<reply_ref>(?:&gt;&gt;|>>)(?:No\\.)?(?P<ref_id>" ORVEL_DIGIT "+))");
  return re;
}

// Replaces every match of `re` in `text`, left to right without overlap, by
// what `emit` appends for the match's groups (group 0 is the whole match).
template <int kGroups, typename Emit>
bool replace_all(std::string& text, const RE2& re, Emit emit) {
  re2::StringPiece groups[kGroups];
  re2::StringPiece input(text);
  std::size_t pos = 0;
  std::string out;
  bool any = false;
  // Each search starts where the previous match ended, so matches never overlap. The output copy
  // is built only once a first match exists.
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, kGroups)) {
    const std::size_t at = static_cast<std::size_t>(groups[0].data() - text.data());
    if (!any) out.reserve(text.size() + 64);
    any = true;
    out.append(text, pos, at - pos);
    emit(out, groups);
    pos = at + groups[0].size();
    // Without this guard, an empty match would repeat forever at the same position.
    if (groups[0].empty()) break;  // the patterns never match empty text
  }
  // With no match, `text` is left untouched and false is returned.
  if (!any) return false;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
  return true;
}

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// ORing in 0x20 folds an ASCII capital letter to lower case, so lower_b must already be lower
// case. For example, ieq('B', 'b') holds.
bool ieq(char a, char lower_b) { return (a | 0x20) == lower_b; }

// ---- the text rewrites ----

// "\r" and "\n" written out as two characters become the control characters.
void unescape_line_breaks(std::string& s) {
  // The string is compacted in place with a write index that never passes the read index, because
  // each two-byte escape (a backslash and "n") shrinks to one LF byte.
  if (s.find('\\') == std::string::npos) return;
  std::size_t w = 0;
  for (std::size_t r = 0; r < s.size(); ++r) {
    if (s[r] == '\\' && r + 1 < s.size() && (s[r + 1] == 'r' || s[r + 1] == 'n')) {
      s[w++] = s[r + 1] == 'r' ? '\r' : '\n';
      ++r;
    } else {
      s[w++] = s[r];
    }
  }
  s.resize(w);
}

// A line-break tag in any case, "<br>", "<br/>" or "<br />" with any white
// space before the slash, followed by an optional CR and a LF: the tag
// becomes "<br>" and the line break after it goes.
void fold_br_line_breaks(std::string& s) {
  // Text with no LF has nothing to fold.
  if (s.find('\n') == std::string::npos) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t lt = s.find('<'); lt != std::string::npos; lt = s.find('<', lt + 1)) {
    // A candidate needs "<br" in any case plus at least one byte after it; anything else is
    // skipped.
    if (lt + 3 >= s.size() || !ieq(s[lt + 1], 'b') || !ieq(s[lt + 2], 'r')) continue;
    std::size_t i = lt + 3;
    while (i < s.size()) {
      std::size_t next = i;
      if (!base::is_unicode_whitespace(base::decode_utf8(s, next))) break;
      i = next;
    }
    if (i < s.size() && s[i] == '/') ++i;
    if (i >= s.size() || s[i] != '>') continue;
    ++i;
    if (i < s.size() && s[i] == '\r') ++i;
    if (i >= s.size() || s[i] != '\n') continue;
    out.append(s, from, lt - from);
    out.append("<br>");
    from = i + 1;
    // The search resumes past the consumed LF, so the removed line break is never read again.
    lt = i;
  }
  // from stays 0 only when nothing was folded, and then s is unchanged.
  if (from == 0) return;
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

// Every piece between "<br>" and line feeds is trimmed with the line set.
// Trimming only removes characters, so the text is compacted in place.
void trim_lines(std::string& s) {
  // `seg` marks the start of the current piece and `w` the write position. Each piece is trimmed,
  // moved down to w, and followed by a copy of its separator ("\n" or "<br>"). For example, " a
  // <br> b\n" becomes "a<br>b\n". memmove is needed because source and destination overlap.
  std::size_t w = 0, seg = 0;
  auto flush = [&](std::size_t end, std::size_t sep_len) {
    const std::string_view piece = trim_keeping_nbsp(std::string_view(s).substr(seg, end - seg));
    const std::size_t from = static_cast<std::size_t>(piece.data() - s.data());
    std::memmove(s.data() + w, s.data() + from, piece.size());
    w += piece.size();
    std::memmove(s.data() + w, s.data() + end, sep_len);
    w += sep_len;
    seg = end + sep_len;
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\n') {
      flush(i, 1);
      i = seg;
    } else if (s[i] == '<' && s.compare(i, 4, "<br>") == 0) {
      flush(i, 4);
      i = seg;
    } else {
      ++i;
    }
  }
  // The piece after the last separator is trimmed too, and gets no separator.
  flush(s.size(), 0);
  s.resize(w);
}

void rewrite_dice(std::string& s) {
  // This is a cheap pre-check: the regex runs only if a lower- or upper-case "<b>" tag is present.
  if (s.find("<b>") == std::string::npos && s.find("<B>") == std::string::npos) return;
  // A roll such as "<b>4</b><small>[0,6]</small>" becomes
  // "<dice-value>4</dice-value><dice-range>[0,6]</dice-range>".
  replace_all<3>(s, dice_re(), [](std::string& out, const re2::StringPiece* g) {
    out.append("<dice-value>");
    out.append(sv(g[1]));
    out.append("</dice-value><dice-range>[");
    out.append(sv(g[2]));
    out.append("]</dice-range>");
  });
}

// Filters text before the regex runs: it passes on a literal ">>", or on an "&" followed by "g" in
// either case, which is how "&gt;" begins.
bool may_hold_reference(std::string_view s) {
  if (s.find(">>") != std::string_view::npos) return true;
  for (std::size_t a = s.find('&'); a != std::string_view::npos; a = s.find('&', a + 1)) {
    if (a + 1 < s.size() && ieq(s[a + 1], 'g')) return true;
  }
  return false;
}

void rewrite_references(std::string& s) {
  if (!may_hold_reference(s)) return;
  // For example, ">>No.42" becomes a reply-ref element with ref-id "42" whose text is the marker
  // exactly as written.
  replace_all<3>(s, ref_re(), [](std::string& out, const re2::StringPiece* g) {
    out.append("<reply-ref ref-id=\"");
    out.append(sv(g[2]));
    out.append("\">");
    out.append(sv(g[1]));
    out.append("</reply-ref>");
  });
}

// ---- the HTML parse ----

class Converter {
 public:
  // A null terms pointer means no highlighting. Otherwise the terms must outlive the converter.
  explicit Converter(const HighlightTerms* terms) : terms_(terms) {}

  // Converts a top-level node and appends the results. The walk keeps its
  // own stack of open elements, so the call stack does not grow with the
  // depth of the document; at kMaxAstDepth only the text below an element
  // is kept (markup that passed the nesting estimate rarely gets there).
  void convert(const GumboNode* top, std::vector<ASTNode>& out) {
    // Each frame holds an element being built, the parse node it came from, the index of its next
    // child to visit, and whether its children lie inside a link.
    struct Frame {
      const GumboNode* node;
      Element element;
      unsigned next_child;
      bool child_in_link;
    };
    std::vector<Frame> open;
    // Converted nodes go to the innermost open element, or to `out` when no element is open.
    auto target = [&]() -> std::vector<ASTNode>& { return open.empty() ? out : open.back().element.children; };
    auto visit = [&](const GumboNode* node, bool in_link) {
      switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          convert_text(node->v.text.text, in_link, target());
          return;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
          break;
        default:
          return;  // document, comment
      }
      // One level stays free for the links found in the flattened text.
      if (open.size() + 1 >= kMaxAstDepth) {
        // Past the depth limit, only the text below the element is kept; it goes into the current
        // parent.
        flatten(node, in_link, target());
        return;
      }
      Element e = start_element(node);
      const bool child_in_link = in_link || e.tag_name == "a";
      // Only elements are pushed. Text goes straight into the current target, so the loop below
      // only sees element frames.
      open.push_back(Frame{node, std::move(e), 0, child_in_link});
    };
    visit(top, false);
    while (!open.empty()) {
      Frame& f = open.back();
      const GumboVector& kids = f.node->v.element.children;
      if (f.next_child < kids.length) {
        const auto* child = static_cast<const GumboNode*>(kids.data[f.next_child++]);
        visit(child, f.child_in_link);  // may push: `f` is not used after this
        continue;
      }
      // Once all its children are done, the element is cleaned by tag and appended to its parent,
      // which is now the top frame, or to `out`.
      Element done = std::move(f.element);
      open.pop_back();
      finish_element(done);
      target().emplace_back(std::move(done));
    }
  }

 private:
  // Attribute values are repaired to UTF-8 and trimmed. A repeated attribute name keeps its first
  // position and takes the later value.
  static Element start_element(const GumboNode* node) {
    const GumboElement& el = node->v.element;
    Element e;
    e.tag_name = gumbo_tag_name(node);
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      std::string value = attr->value;
      repair_gumbo_utf8(value);
      e.properties.set_property(attr->name, base::trim(value));
    }
    e.children.reserve(el.children.length);
    return e;
  }

  // Clean-up by tag once the children are converted.
  static void finish_element(Element& e) {
    if (e.tag_name == "a") {
      clean_link(e);
    } else if (e.tag_name == "ul" || e.tag_name == "ol") {
      // Whitespace-only text between list items is dropped.
      std::erase_if(e.children, [](const ASTNode& n) { return n.is_text() && all_space(n.as_text().value); });
    } else if (e.tag_name == "li") {
      trim_list_item(e.children);
    }
  }

  // Keeps only the text below an element too deep to convert, walking with
  // a stack of its own so that no depth of input reaches the call stack.
  void flatten(const GumboNode* root, bool in_link, std::vector<ASTNode>& out) {
    // Children are pushed in reverse so that they pop in document order. The link flag travels
    // with each entry, so text under any `a` skips link detection.
    std::vector<std::pair<const GumboNode*, bool>> stack{{root, in_link}};
    while (!stack.empty()) {
      const auto [node, link] = stack.back();
      stack.pop_back();
      if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
        convert_text(node->v.text.text, link, out);
        continue;
      }
      if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
      const GumboVector& kids = node->v.element.children;
      const bool child_link = link || node->v.element.tag == GUMBO_TAG_A;
      for (unsigned i = kids.length; i-- > 0;) stack.emplace_back(static_cast<const GumboNode*>(kids.data[i]), child_link);
    }
  }

  // Text inside a link is kept whole. Elsewhere, each URL found becomes an `a` element whose href
  // and text are both the URL, and the text between URLs stays as plain text nodes. Other kinds of
  // link stay plain text.
  void convert_text(const char* raw, bool in_link, std::vector<ASTNode>& out) {
    std::string value = bullets_to_nbsp(raw);
    repair_gumbo_utf8(value);
    if (in_link) {
      push(ASTNode::text(std::move(value)), out);
      return;
    }
    std::vector<ASTNode> pieces;
    std::size_t from = 0;
    for (const Link& link : find_links(value)) {
      if (link.kind != LinkKind::kUrl) continue;
      if (link.start > from) pieces.push_back(ASTNode::text(value.substr(from, link.start - from)));
      std::string href = value.substr(link.start, link.end - link.start);
      PropertyMap props;
      props.set_property("href", href);
      std::vector<ASTNode> kids;
      kids.push_back(ASTNode::text(std::move(href)));
      pieces.push_back(ASTNode::element("a", std::move(props), std::move(kids)));
      from = link.end;
    }
    // If no URL consumed anything, the whole value is moved in; an empty value adds no node.
    if (from == 0 && !value.empty()) {
      pieces.push_back(ASTNode::text(std::move(value)));
    } else if (from < value.size()) {
      pieces.push_back(ASTNode::text(value.substr(from)));
    }
    // The pieces are highlighted together, so a term that spans text and a new link is still
    // found.
    if (terms_) pieces = apply_highlight(std::move(pieces), *terms_);
    for (auto& p : pieces) out.push_back(std::move(p));
  }

  void push(ASTNode n, std::vector<ASTNode>& out) {
    // A text node inside a link is highlighted on its own.
    if (terms_) {
      std::vector<ASTNode> one;
      one.push_back(std::move(n));
      for (auto& p : apply_highlight(std::move(one), *terms_)) out.push_back(std::move(p));
    } else {
      out.push_back(std::move(n));
    }
  }

  // "•" followed by white space keeps exactly one no-break space.
  static std::string bullets_to_nbsp(std::string_view s) {
    static constexpr std::string_view kBullet = "\xE2\x80\xA2";
    std::size_t b = s.find(kBullet);
    if (b == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t from = 0;
    // Each bullet followed by white space has that whole run of white-space code points replaced
    // by one no-break space; "•   x" becomes the bullet, one NBSP, then "x". A bullet with no
    // space after it is copied as is, and the search moves past it.
    for (; b != std::string_view::npos; b = s.find(kBullet, b)) {
      std::size_t i = b + kBullet.size();
      const std::size_t ws = i;
      while (i < s.size()) {
        std::size_t next = i;
        if (!base::is_unicode_whitespace(base::decode_utf8(s, next))) break;
        i = next;
      }
      if (i == ws) {
        b = i;
        continue;
      }
      out.append(s.substr(from, b - from));
      out.append(kBullet);
      out.append("\xC2\xA0");
      from = b = i;
    }
    out.append(s.substr(from));
    return out;
  }

  static void clean_link(Element& a) {
    auto& kids = a.children;
    // The first text child is trimmed at both ends. The last text child is trimmed at its end
    // only, and only when it is a different child from the first.
    if (!kids.empty() && kids.front().is_text()) {
      auto& v = kids.front().as_text().value;
      v = std::string(base::trim(v));
    }
    if (kids.size() >= 2 && kids.back().is_text()) {
      auto& v = kids.back().as_text().value;
      v.resize(trim_end_full(v).size());
    }
    // An href beginning with "/" is made absolute by prefixing FORUM_WEB_ORIGIN.
    if (auto href = a.properties.get_property("href"); href && !href->empty() && href->front() == '/') {
      std::string absolute(FORUM_WEB_ORIGIN);
      absolute.append(*href);
      a.properties.set_property("href", absolute);
    }
  }

  const HighlightTerms* terms_;
};

}  // namespace

// ---- public pieces ----

std::string_view trim_start_keeping_nbsp(std::string_view s) { return s.substr(skip_start(s, is_line_space)); }

std::string_view trim_end_keeping_nbsp(std::string_view s) { return s.substr(0, skip_end(s, 0, is_line_space)); }

// The end is trimmed with the start offset as its floor, so an all-space string gives an empty
// view.
std::string_view trim_keeping_nbsp(std::string_view s) {
  const std::size_t b = skip_start(s, is_line_space);
  return s.substr(b, skip_end(s, b, is_line_space) - b);
}

// Scans for "[h]" and "[/h]", allowing optional ASCII space around each part and either case of
// "h". Openings are stacked, and each closing pairs with the latest unclosed opening, so in
// "[h]a[h]b[/h]" only the inner pair becomes spoiler tags. Unpaired tags stay as written.
std::string convert_spoiler_tags(std::string_view text) {
  if (text.find('[') == std::string_view::npos) return std::string(text);
  auto ascii_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  struct Tag {
    std::size_t start, end;
  };
  struct Replacement {
    std::size_t start, end;
    bool open;
  };
  std::vector<Tag> open;
  std::vector<Replacement> reps;
  std::size_t i = 0;
  while ((i = text.find('[', i)) != std::string_view::npos) {
    std::size_t k = i + 1;
    while (k < text.size() && ascii_space(text[k])) ++k;
    bool closing = false;
    if (k < text.size() && text[k] == '/') {
      closing = true;
      ++k;
      while (k < text.size() && ascii_space(text[k])) ++k;
    }
    // A "[" that does not begin a tag is stepped over by one byte, so a later "[" inside it can
    // still start a tag.
    if (k >= text.size() || (text[k] != 'h' && text[k] != 'H')) {
      ++i;
      continue;
    }
    ++k;
    while (k < text.size() && ascii_space(text[k])) ++k;
    if (k >= text.size() || text[k] != ']') {
      ++i;
      continue;
    }
    const Tag tag{i, k + 1};
    if (!closing) {
      open.push_back(tag);
    } else if (!open.empty()) {
      reps.push_back({open.back().start, open.back().end, true});
      reps.push_back({tag.start, tag.end, false});
      open.pop_back();
    }
    i = k + 1;
  }
  if (reps.empty()) return std::string(text);
  // Pairs are recorded when they close, so they must be sorted by start before splicing in text
  // order.
  std::sort(reps.begin(), reps.end(), [](const Replacement& a, const Replacement& b) { return a.start < b.start; });
  std::string out;
  out.reserve(text.size() + reps.size() * 8);
  std::size_t from = 0;
  for (const auto& r : reps) {
    out.append(text.substr(from, r.start - from));
    out.append(r.open ? "<spoiler>" : "</spoiler>");
    from = r.end;
  }
  out.append(text.substr(from));
  return out;
}

// Handles each "(...)" that has no parenthesis inside: if it contains a space, every space outside
// a "<...>" tag becomes a no-break space. For example, "(^ _ ^)" gets two NBSPs. A span without a
// space is copied unchanged.
std::string fix_kaomoji_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t from = 0;
  std::size_t open = text.find('(');
  while (open != std::string_view::npos) {
    const std::size_t stop = text.find_first_of("()", open + 1);
    if (stop == std::string_view::npos) break;
    if (text[stop] == '(') {  // no match starts here; the next "(" may
      open = stop;
      continue;
    }
    const std::string_view inner = text.substr(open + 1, stop - open - 1);
    if (inner.find(' ') != std::string_view::npos) {
      out.append(text.substr(from, open + 1 - from));
      bool in_tag = false;
      for (char c : inner) {
        if (c == '<') in_tag = true;
        if (c == '>') in_tag = false;
        if (c == ' ' && !in_tag) {
          out.append("\xC2\xA0");
        } else {
          out.push_back(c);
        }
      }
      out.push_back(')');
      from = stop + 1;
    }
    // Searching resumes after the closing parenthesis, so the same span is never rewritten twice.
    open = text.find('(', stop + 1);
  }
  out.append(text.substr(from));
  return out;
}

// Strips leading line space from the first text children and trailing line space from the last
// ones. Text nodes that become empty are dropped until a node with content, or an element, is
// reached. No-break and ideographic spaces stay.
void trim_list_item(std::vector<ASTNode>& children) {
  while (!children.empty() && children.front().is_text()) {
    auto& v = children.front().as_text().value;
    const std::string_view t = trim_start_keeping_nbsp(v);
    if (!t.empty()) {
      v.erase(0, v.size() - t.size());
      break;
    }
    children.erase(children.begin());
  }
  while (!children.empty() && children.back().is_text()) {
    auto& v = children.back().as_text().value;
    const std::string_view t = trim_end_keeping_nbsp(v);
    if (!t.empty()) {
      v.resize(t.size());
      break;
    }
    children.pop_back();
  }
}

ContentAst parse_post_html(std::string_view html, const std::optional<std::vector<std::string>>& highlight_terms,
                           bool kaomoji_fix) {
  ContentAst tree;
  // has_highlight records that terms were asked for, whether or not any of them matched.
  tree.has_highlight = highlight_terms && !highlight_terms->empty();
  std::optional<HighlightTerms> terms;
  if (highlight_terms) terms.emplace(*highlight_terms);

  // UTF-8 is repaired before the rewrites, several of which decode code points.
  std::string text = base::is_valid_utf8(html) ? std::string(html) : base::to_valid_utf8_lossy(html);
  unescape_line_breaks(text);
  // Escaped line breaks must be real LFs before fold_br_line_breaks and trim_lines look for them.
  // Dice and references are rewritten after trimming, and the nesting cap runs last so that it
  // sees every inserted tag.
  if (text.find('[') != std::string::npos) text = convert_spoiler_tags(text);
  if (kaomoji_fix && text.find('(') != std::string::npos) text = fix_kaomoji_spaces(text);
  fold_br_line_breaks(text);
  trim_lines(text);
  rewrite_dice(text);
  rewrite_references(text);
  // A returned text replaces the input; when nothing is returned, the text stays as it is.
  if (auto capped = cap_tag_nesting(text)) text = std::move(*capped);

  GumboArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &GumboArena::alloc_cb;
  options.deallocator = &GumboArena::free_cb;
  options.userdata = &arena;
  // No parse errors are recorded. The text is parsed as the content of an HTML body element.
  options.max_errors = 0;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // Freed with the arena: the parser's own teardown would recurse once per level.
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());

  // The fragment's nodes sit under an html element when one exists. Otherwise the document's own
  // children serve as the top level.
  const GumboNode* doc = output->document;
  const GumboVector* top = &doc->v.document.children;
  for (unsigned i = 0; i < doc->v.document.children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(doc->v.document.children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_HTML) {
      top = &child->v.element.children;
      break;
    }
  }
  // Top-level nodes are appended one by one, in document order, to the tree's children.
  Converter converter(terms ? &*terms : nullptr);
  tree.children.reserve(top->length);
  for (unsigned i = 0; i < top->length; ++i) {
    converter.convert(static_cast<const GumboNode*>(top->data[i]), tree.children);
  }
  return tree;
}

std::vector<std::string> parse_html_item_to_ast_json(const std::vector<HtmlItem>& items, bool kaomoji_fix) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& [html, terms] : items) {
    // An empty term list means no highlighting, so has_highlight stays false for that item.
    const std::optional<std::vector<std::string>> t =
        terms.empty() ? std::nullopt : std::optional<std::vector<std::string>>(terms);
    const ContentAst tree = parse_post_html(html, t, kaomoji_fix);
    std::string json;
    json.reserve(128);
    write_content_ast_json(tree, json);
    out.push_back(std::move(json));
  }
  return out;
}

}  // namespace orvel::common
