// What tokenizer tests compare: each token's text, byte offsets and position.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "search/src/schema/token_stream.h"

namespace sorvik::testing {

struct Seen {
  std::string text;
  std::uint64_t from, to, position;
  friend bool operator==(const Seen&, const Seen&) = default;
};

inline void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{\"" << s.text << "\", " << s.from << ", " << s.to << ", " << s.position << "}";
}

// Every remaining token of the stream.
inline std::vector<Seen> collect(TokenStream& stream) {
  std::vector<Seen> out;
  stream.process([&](const Token& t) { out.push_back({t.text, t.offset_from, t.offset_to, t.position}); });
  return out;
}

}  // namespace sorvik::testing
