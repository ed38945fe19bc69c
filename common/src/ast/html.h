// Post HTML to tree.
//
// A post body is HTML with the forum's own conventions on top: spoilers
// written [h]...[/h], dice results as a bold number and a small bracketed
// range, references to other posts as ">>No.123" (often escaped as
// "&gt;&gt;"), line-break tags followed by a newline, literal "\n" escapes,
// and kaomoji whose inner spaces should not break. parse_post_html first
// rewrites that markup into custom elements (spoiler, dice-value,
// dice-range, reply-ref), then parses the result as an HTML fragment in a
// body context and converts the document, finding links in the text and
// marking search terms on the way.
//
// Every input yields a tree; nothing here fails. Input that is not valid
// UTF-8 is read with U+FFFD in place of each bad sequence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/ast/ast.h"
#include "common/src/util/forum_hosts.h"

namespace orvel::common {

// The forum's web site, against which site-relative links ("/t/123") are
// made absolute.
inline constexpr std::string_view FORUM_WEB_ORIGIN = kForumWebOrigin;

ContentAst parse_post_html(std::string_view html, const std::optional<std::vector<std::string>>& highlight_terms,
                           bool kaomoji_fix);

// The individual rewrites, applied by parse_post_html in this order.
std::string convert_spoiler_tags(std::string_view text);  // [h]..[/h] -> <spoiler>..</spoiler>
std::string fix_kaomoji_spaces(std::string_view text);    // spaces in (..) -> U+00A0

// Removes white-space-only text at both ends of a list item's children and
// trims the outer text ends, keeping no-break and ideographic spaces.
void trim_list_item(std::vector<ASTNode>& children);

// Trimming with every Unicode white-space character except U+00A0 and
// U+3000, which posts use on purpose (kaomoji, bullets, indented lines).
std::string_view trim_keeping_nbsp(std::string_view s);
std::string_view trim_start_keeping_nbsp(std::string_view s);
std::string_view trim_end_keeping_nbsp(std::string_view s);

// One JSON text per (html, terms) item, in item order; an empty term list
// means no highlighting.
using HtmlItem = std::pair<std::string, std::vector<std::string>>;
std::vector<std::string> parse_html_item_to_ast_json(const std::vector<HtmlItem>& items, bool kaomoji_fix);

}  // namespace orvel::common
