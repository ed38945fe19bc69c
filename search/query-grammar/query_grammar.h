// The query text grammar: turns what the user typed into a UserInputAst.
// It knows nothing of the index: field names are taken as written, values
// stay text, no tokenizer runs.
//
//   query          := ws expression ws <end>
//   expression     := ws (term_sequence | signed_term) ws
//   term_sequence  := signed_term ws+ joined_term+
//   joined_term    := ["AND " | "OR "] ws signed_term ws
//   signed_term    := ["+" | "-"] boosted_term
//   boosted_term   := term ["^" decimal]
//   term           := "(" expression ")" | "*" &(ws+ | ")" | <end>)
//                   | "NOT" ws+ term | field_term
//   field_term     := [field ws ":" ws] value | field ws ":" ws "(" expression ")"
//   value          := comparison_range | bracket_range | in_set
//                   | exists_mark (after a field only) | regex | simple_text [suffix]
//   simple_text    := minus_number | 'quoted' | "quoted" | bare_word
//   suffix         := "*" | "~" digits (at most 4294967295)
//
// Alternatives are tried in the order written and the first that matches
// wins; an optional part that matched is never retried as absent. White
// space (ws) is space, tab, carriage return and line feed only: other
// Unicode white space neither separates terms nor belongs to a word.
//
// Nesting of brackets, field groups and NOT is bounded (kMaxQueryNesting);
// deeper text fails as a whole rather than growing the stack. Parsing is
// linear in the length of the text: no production is re-read from a
// position it has already been read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "search/query-grammar/user_input_ast.h"

namespace sorvik {

// Far beyond what a person types, and shallow enough for any thread's stack.
inline constexpr std::size_t kMaxQueryNesting = 128;

// Why a text has no tree. The caller reports the whole text either way.
enum class QuerySyntaxError : std::uint8_t {
  Syntax,       // the text as a whole is not a query
  TooDeep,      // more than kMaxQueryNesting nested brackets, groups or NOTs
  InvalidUtf8,  // the text is not well-formed UTF-8
};

// Work done by one parse, in characters examined: lets tests check that
// the parse stays linear without timing it.
struct QueryParseStats {
  std::uint64_t steps = 0;
};

// A tree, or no tree when the text is empty or only white space, or the
// reason the text does not parse. Keeps no state between calls.
std::expected<std::optional<UserInputAst>, QuerySyntaxError> parse_user_query(
    std::string_view text, QueryParseStats* stats = nullptr);

}  // namespace sorvik
