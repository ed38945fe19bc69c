// Where a document lives in a searcher: the position of its segment among
// the searcher's segment readers, and its id inside that segment.
#pragma once

#include <compare>
#include <cstdint>

namespace sorvik {

struct DocAddress {
  std::uint32_t segment_ord = 0;
  std::uint32_t doc_id = 0;
  friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

}  // namespace sorvik
