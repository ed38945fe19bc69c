/*
 * Implements the bit-per-id set. The constructors size the word vector from max_value, and
 * from_words masks the last word and counts its bits so that len_ starts exact. insert, remove and
 * intersect_update each keep len_ equal to the popcount of the words, which len() and the reserve
 * in members() depend on.
 */
#include "search/common/bit_set.h"

#include <algorithm>

#include "base/panic.h"

namespace sorvik {

namespace {

// Rounds up: max_value 70 needs 2 words, 64 needs 1 and 0 needs none. Widening to size_t first
// keeps the + 63 from wrapping near the u32 maximum.
std::size_t num_words(std::uint32_t max_value) { return (std::size_t{max_value} + 63) / 64; }

}  // namespace

BitSet::BitSet(std::uint32_t max_value) : words_(num_words(max_value), 0), max_value_(max_value) {}

BitSet BitSet::full(std::uint32_t max_value) {
  return from_words(max_value, std::vector<std::uint64_t>(num_words(max_value), ~std::uint64_t{0}));
}

BitSet BitSet::from_words(std::uint32_t max_value, std::vector<std::uint64_t> words) {
  ORVEL_CHECK(words.size() >= num_words(max_value));
  BitSet set(0);
  set.max_value_ = max_value;
  set.words_ = std::move(words);
  set.words_.resize(num_words(max_value));
  // Clears the bits at max_value and above. For max_value 70, 70 % 64 = 6 gives mask 0x3F on the
  // second word, so full(70) counts 64 + 6 = 70.
  if (max_value % 64 != 0) set.words_.back() &= (std::uint64_t{1} << (max_value % 64)) - 1;
  for (const std::uint64_t w : set.words_) set.len_ += static_cast<std::uint64_t>(std::popcount(w));
  return set;
}

bool BitSet::insert(std::uint32_t d) {
  ORVEL_CHECK(d < max_value_);
  std::uint64_t& word = words_[d / 64];
  const std::uint64_t bit = std::uint64_t{1} << (d % 64);
  const bool was_clear = (word & bit) == 0;
  word |= bit;
  len_ += was_clear ? 1 : 0;
  return was_clear;
}

bool BitSet::remove(std::uint32_t d) {
  ORVEL_CHECK(d < max_value_);
  std::uint64_t& word = words_[d / 64];
  const std::uint64_t bit = std::uint64_t{1} << (d % 64);
  const bool was_set = (word & bit) != 0;
  word &= ~bit;
  len_ -= was_set ? 1 : 0;
  return was_set;
}

void BitSet::intersect_update(const BitSet& other) {
  const std::size_t shared = std::min(words_.size(), other.words_.size());
  len_ = 0;
  for (std::size_t i = 0; i < shared; ++i) {
    words_[i] &= other.words_[i];
    len_ += static_cast<std::uint64_t>(std::popcount(words_[i]));
  }
  std::fill(words_.begin() + static_cast<std::ptrdiff_t>(shared), words_.end(), 0);
}

std::vector<std::uint32_t> BitSet::members() const {
  std::vector<std::uint32_t> out;
  out.reserve(len_);
  for (std::size_t i = 0; i < words_.size(); ++i) {
    // w &= w - 1 drops the lowest set bit, so each pass yields one member: word 1 holding 0b101
    // gives ids 64 and 66.
    for (std::uint64_t w = words_[i]; w != 0; w &= w - 1) {
      out.push_back(static_cast<std::uint32_t>(64 * i + static_cast<std::size_t>(std::countr_zero(w))));
    }
  }
  return out;
}

}  // namespace sorvik
