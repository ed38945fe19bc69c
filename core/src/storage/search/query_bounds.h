// What one search may ask of the index.
//
// A search's work grows with its words and with the characters of each: a
// word, and a quoted phrase, is also matched character by character as a
// phrase on the character fields, one postings cursor per character and
// field. A query past one of these bounds is refused whole, with a text
// that names the bound; what a person types into the search box stays far
// inside them and is searched as it always was.
//
// Characters are Unicode scalar values (a bad UTF-8 sequence counts as one,
// as the search reads it). Words are the runs between Unicode white space,
// quotes included; the operators OR, AND and NOT are words too, so that
// terms joined by OR are bounded with the words. A phrase's characters are
// those between its quotes that are not white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::core::storage::search {

// Each character of a word is a postings cursor of its own on every text
// field: a long query of one very common character ("的" in almost every
// post) costs about 0.6 ms a character over 200,000 posts.
inline constexpr std::size_t kMaxQueryChars = 96;
inline constexpr std::size_t kMaxQueryWords = 24;
// Of one word (its quotes not counted) and of one quoted phrase.
inline constexpr std::size_t kMaxQueryWordChars = 64;

// The refusal of a query past a bound, checked in this order: its length
// ("搜索内容过长：<n> 个字符，最多 96 个"), its words ("搜索词过多：<n> 个，
// 最多 24 个"), a word or a phrase ("搜索词过长：<n> 个字符，一个词或引号内的
// 短语最多 64 个"); nothing when it is inside them all. Pure.
std::optional<std::string> query_bounds_refusal(std::string_view query);

}  // namespace orvel::core::storage::search
