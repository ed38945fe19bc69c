// The documents of a segment that are not deleted, as read from its
// deletes file.
//
//   body  := max_value:u32 LE word:u64 LE*
//
// max_value is the number of document ids covered (the segment's max_doc);
// document d is alive when bit d % 64 of word d / 64 is set. Bits at
// max_value and above carry nothing: they are ignored. In memory the
// alive documents are a BitSet whose members are the alive ids.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "search/common/bit_set.h"

namespace sorvik {

// A body shorter than 4 bytes, with a partial word, or with fewer words
// than max_value needs is corrupt; the error is the comment saying so.
std::expected<BitSet, std::string> read_alive_bitset(std::span<const std::uint8_t> body);

// The body of a deletes file holding the alive set.
std::vector<std::uint8_t> alive_bitset_bytes(const BitSet& alive);

// Both absent: nothing; one present: that one; both: their intersection.
// requires: equal max_value when both are present (a fatal check).
std::optional<BitSet> intersect_alive_bitsets(const std::optional<BitSet>& a, const std::optional<BitSet>& b);

}  // namespace sorvik
