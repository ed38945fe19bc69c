// A range of Unicode scalar values as the UTF-8 byte sequences that encode
// exactly its members: each sequence is one to four byte ranges, and
// sequences come in increasing order of the values they cover.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sorvik {

struct Utf8Sequence {
  std::uint8_t len = 0;  // 1 to 4
  std::array<std::pair<std::uint8_t, std::uint8_t>, 4> ranges{};
};

// requires: start <= end; surrogates inside the range are skipped.
std::vector<Utf8Sequence> utf8_sequences(char32_t start, char32_t end);

}  // namespace sorvik
