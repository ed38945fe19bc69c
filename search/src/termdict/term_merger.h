// Walks the terms of one field over several segments, each term once in
// increasing byte order, with the segments that hold it and its ordinal
// in each: what a merge needs to rewrite the field's postings. Beside it,
// the document order of a merge: the inputs' live documents, whose
// positions become the merged segment's document ids.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "search/common/bit_set.h"
#include "search/common/doc_address.h"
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

// The documents of one merge input: its document count and, when it has
// deletes, its alive set (the members are the live documents).
struct MergeInputDocs {
  std::uint32_t max_doc = 0;
  const BitSet* alive = nullptr;  // borrowed; nullptr: every document alive
};

// Appends (input position, document) for every live document, input after
// input, ids increasing. Alive bits at or past max_doc and documents past
// the bits' end count as deleted.
void collect_alive_doc_addresses(std::span<const MergeInputDocs> inputs, std::vector<DocAddress>& out);

}  // namespace sorvik
