// What one search may ask of the index.
//
// A search's work grows with its distinct clauses: each word is a clause
// over every chosen field, and a word, and a quoted phrase, is also
// matched character by character as a phrase on the character fields. A
// character repeated in a word costs no more than once, and a word
// repeated costs no more than once, but every distinct word, and every OR
// term, is one more walk over the documents that hold it. A query past one
// of these bounds is refused whole, with a text that names the bound; what
// a person types or pastes into the search box (a few hundred characters)
// stays inside them and is searched as it always was.
//
// Characters are Unicode scalar values (a bad UTF-8 sequence counts as one,
// as the search reads it). Words are the runs between Unicode white space,
// quotes included; the operators OR, AND and NOT are words too, so that
// terms joined by OR are bounded with the words.
//
// Text written without spaces is one word, and a word costs what its
// distinct characters cost, so no bound of its own is kept for one word or
// one quoted phrase: the length bound covers it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::core::storage::search {

// Measured on 200,000 posts (bench_search_rpc, Costly): at these bounds the
// costliest families (the most common character as every word, the most
// OR terms of frequent words) answer in well under 100 ms.
inline constexpr std::size_t kMaxQueryChars = 500;
inline constexpr std::size_t kMaxQueryWords = 100;

// The refusal of a query past a bound, checked in this order: its length
// ("搜索内容过长：<n> 个字符，最多 500 个"), its words ("搜索词过多：<n> 个，
// 最多 100 个"); nothing when it is inside both. Pure.
std::optional<std::string> query_bounds_refusal(std::string_view query);

}  // namespace orvel::core::storage::search
