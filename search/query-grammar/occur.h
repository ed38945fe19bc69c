// How a clause of a boolean combination takes part in the match.
#pragma once

#include <cstdint>
#include <string_view>

namespace sorvik {

// The codes are stable: they order clauses and appear in debug texts.
enum class Occur : std::uint8_t {
  Should = 0,   // may match; contributes to the score
  Must = 1,     // has to match
  MustNot = 2,  // must not match; never scores
};

std::string_view occur_name(Occur occur);

}  // namespace sorvik
