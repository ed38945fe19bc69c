/*
 * Walks a BitSet word by word: bucket_ is the index of the current 64-bit word and word_ holds its
 * bits not yet reported. take_lowest clears each bit as it reports it, so advance is a bit
 * operation within a word, and next_word scans forward to the next nonzero word.
 */
#include "search/src/query/bit_set_cursor.h"

#include <bit>

namespace sorvik {

BitSetCursor::BitSetCursor(BitSet set) : set_(std::move(set)) {
  if (set_.words().empty()) return;
  word_ = set_.words()[0];
  if (word_ != 0) {
    take_lowest();
    return;
  }
  next_word();
}

DocId BitSetCursor::take_lowest() {
  const auto bit = static_cast<DocId>(std::countr_zero(word_));
  // Clears the lowest set bit: the word 0b1100 in bucket 2 reports 64 * 2 + 2 = 130 and leaves
  // 0b1000.
  word_ &= word_ - 1;
  doc_ = 64 * bucket_ + bit;
  return doc_;
}

DocId BitSetCursor::next_word() {
  const auto words = set_.words();
  for (std::size_t i = std::size_t{bucket_} + 1; i < words.size(); ++i) {
    if (words[i] != 0) {
      bucket_ = static_cast<std::uint32_t>(i);
      word_ = words[i];
      return take_lowest();
    }
  }
  doc_ = TERMINATED;
  return doc_;
}

DocId BitSetCursor::advance() {
  if (doc_ == TERMINATED) return doc_;
  if (word_ != 0) return take_lowest();
  return next_word();
}

DocId BitSetCursor::seek(DocId target) {
  if (doc_ == TERMINATED || doc_ >= target) return doc_;
  // A target at or past max_value ends the cursor, which also keeps the word index below in range.
  if (target >= set_.max_value()) {
    doc_ = TERMINATED;
    return doc_;
  }
  const std::uint32_t t = target / 64;
  // The target is in the current word: step bit by bit until reaching it.
  if (t <= bucket_) {
    while (doc_ < target) advance();
    return doc_;
  }
  bucket_ = t;
  // A later word: the bits below the target are masked off, so target 70 keeps bits 6 and up of
  // word 1.
  word_ = set_.words()[t] & (~std::uint64_t{0} << (target % 64));
  if (word_ != 0) return take_lowest();
  return next_word();
}

}  // namespace sorvik
