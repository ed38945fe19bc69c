// Rendering a post tree into plain text with styled spans.
//
// The result is the post as one text for a terminal plus a list of spans
// that say which characters are bold, coloured, links, quotes, spoilers,
// highlights or references; the Python module turns it into the front
// end's styled-text objects. Offsets and the optional limit count
// characters (code points), never bytes.
//
// Layout of the text: `br` is a line feed, `hr` a line feed, a rule of 30
// box-drawing characters and a line feed, a list item a bullet and a
// no-break space (items separated by exactly one line feed), a quote opens
// with a bar "  ▎ ", an image with a picture sign and its address. Every
// other element adds no text of its own and only changes the style of its
// descendants.
//
// With a limit, rendering stops once the text holds that many characters:
// text is cut exactly at the limit, while the fixed pieces above are
// appended whole once started. When anything was left out, `truncated` is
// set and "..." follows the text (in no span, not counted).
//
// The walk keeps its own stack, so the depth of the tree never reaches the
// call stack. Text that is not valid UTF-8 (only hand-built trees hold it)
// is rendered with U+FFFD for each bad sequence, so `plain` is always valid
// UTF-8 and the offsets count what it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/ast/ast.h"

namespace orvel::common {

// The style in force while rendering; an element changes it for its
// descendants only.
struct SpanStyle {
  std::optional<std::string> color;       // a colour name or "#" and six hex digits
  std::optional<std::string> link;        // link target
  std::optional<std::string> meta_key;    // "link", "quote", "quote-bar", "highlight", "reply_post_id"
  std::optional<std::string> meta_value;  // "true", or the referenced post number
  std::optional<std::string> spoiler_id;  // decimal id of the innermost spoiler
  bool bold = false;
  bool italic = false;
  bool dim = false;
  bool strike = false;
  bool underline = false;

  // Nothing to style: no colour, link, spoiler, meta key and no flag.
  bool empty() const;
  friend bool operator==(const SpanStyle&, const SpanStyle&) = default;
};

// One styled stretch [start, end) of the rendered text, in characters.
struct StyledSpan : SpanStyle {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const StyledSpan&, const StyledSpan&) = default;
};

struct RenderedText {
  std::string plain;
  std::vector<StyledSpan> spans;  // in the order they were produced; never overlapping
  bool truncated = false;         // the limit left something out; "..." ends `plain`
};

// Every spoiler rendered in the process takes the next value (from 1), so
// spoiler ids never repeat, across calls and threads alike.
extern std::atomic<std::uint64_t> SPOILER_ID_COUNTER;

RenderedText render_ast(const ContentAst& tree, std::optional<std::uint64_t> limit = std::nullopt);

// Renders one node into `out` under `style`. `count` is the number of
// characters already in out.plain and advances with every append.
// requires: count == the character count of out.plain.
void render_node(const ASTNode& node, RenderedText& out, const SpanStyle& style, bool has_limit,
                 std::uint64_t limit, std::uint64_t& count);

// Trimmed, stripped of surrounding double quotes and apostrophes, trimmed
// again and lower-cased in ASCII: " 'RED' " gives "red".
std::string normalize_color_value(std::string_view value);

}  // namespace orvel::common
