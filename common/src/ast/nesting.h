// Bounds how deeply markup can nest before it reaches the HTML parser.
//
// The parser's cost grows with the square of the nesting depth and its own
// teardown recurses once per level, so a post of a hundred thousand open
// tags must never reach it as such. This pass tokenizes the markup the way
// an HTML tokenizer does (tags, quoted attribute values, comments, doctype,
// bogus comments, raw text) and keeps an estimate of the open elements that
// errs on the high side for ordinary markup: start tags of non-void
// elements push, an end tag pops only when the parser is certain to close
// that element too. It also counts formatting elements still pending, which
// the parser re-opens before later text. A start tag that would take either
// count past its bound is turned into text by escaping its "<", so its
// characters stay visible and nothing is lost.
//
// The estimate is a cost bound, not a proof: crafted markup that makes the
// parser re-open and move formatting elements can still nest deeper than
// it. The tree converter therefore keeps its own depth limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::common {

inline constexpr std::size_t kMaxOpenTags = 128;

// The escaped text, or nothing when no tag had to be escaped.
std::optional<std::string> cap_tag_nesting(std::string_view html, std::size_t max_open = kMaxOpenTags);

}  // namespace orvel::common
