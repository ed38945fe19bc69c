// The documents of a BitSet in increasing order, as a cursor: what the
// queries that gather many posting lists into one set per segment (range,
// automaton, term-set) walk.
#pragma once

#include <cstdint>

#include "search/common/bit_set.h"
#include "search/src/postings/doc_cursor.h"

namespace sorvik {

class BitSetCursor final : public DocCursor {
 public:
  // Stands on the smallest member, or on TERMINATED without any.
  explicit BitSetCursor(BitSet set);

  DocId advance() override;
  // Jumps straight to the target's word and masks the bits below it.
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  // The set's size, whatever the cursor has passed already.
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(set_.len()); }
  std::uint64_t cost() const override { return set_.len(); }

 private:
  // Moves to the first member in a word after bucket_, or to TERMINATED.
  DocId next_word();
  // Takes the lowest member of word_, which is not zero.
  DocId take_lowest();

  BitSet set_;
  std::uint64_t word_ = 0;  // members of the current word not yet reported
  std::uint32_t bucket_ = 0;
  DocId doc_ = TERMINATED;
};

}  // namespace sorvik
