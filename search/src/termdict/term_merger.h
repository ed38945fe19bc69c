// Walks the terms of one field over several segments, each term once in
// increasing byte order, with the segments that hold it and its ordinal
// in each: what a merge needs to rewrite the field's postings.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "search/common/io_error.h"
#include "search/fst/union_stream.h"
#include "search/src/termdict/term_dictionary.h"

namespace sorvik {

struct SegmentTermOrdinal {
  std::uint32_t segment;  // the dictionary's position in the input list
  std::uint64_t term_ordinal;
  friend bool operator==(const SegmentTermOrdinal&, const SegmentTermOrdinal&) = default;
};

class TermMerger {
 public:
  // One dictionary per input segment, in segment order.
  explicit TermMerger(std::vector<TermDictionary> dictionaries);

  // Moves to the next term: true when there is one. A damaged dictionary
  // is InvalidData.
  std::expected<bool, IoError> advance();
  std::span<const std::uint8_t> key() const { return key_; }
  // The current term's holders, in increasing segment order.
  std::span<const SegmentTermOrdinal> matching_segments() const { return segments_; }
  const TermDictionary& dictionary(std::uint32_t segment) const { return dictionaries_[segment]; }

 private:
  std::vector<TermDictionary> dictionaries_;
  FstUnionStream union_;
  std::vector<std::uint8_t> key_;
  std::vector<SegmentTermOrdinal> segments_;
};

}  // namespace sorvik
