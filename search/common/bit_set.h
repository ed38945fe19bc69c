// A set of document ids below a bound, one bit per id.
//
//   words := word:u64{(max_value + 63) / 64}
//
// Id d is a member when bit d % 64 (least significant first) of word d / 64
// is set. Bits at max_value and above are always clear, so that counting
// whole words counts members. The segment's alive documents, the documents
// a delete matched and the documents of a multi-term query are all held in
// this one type.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvik {

class BitSet {
 public:
  // Every id below max_value absent; no words at all for max_value 0.
  explicit BitSet(std::uint32_t max_value);
  // Every id below max_value present.
  static BitSet full(std::uint32_t max_value);
  // The set of the given words; bits at max_value and above are dropped.
  // requires: at least (max_value + 63) / 64 words (extra words are dropped).
  static BitSet from_words(std::uint32_t max_value, std::vector<std::uint64_t> words);

  // Adds d and answers whether it was absent before.
  // requires: d < max_value (a fatal check: a bit past the words would
  // write outside the set).
  bool insert(std::uint32_t d);
  // Removes d and answers whether it was present before. requires: d < max_value.
  bool remove(std::uint32_t d);
  bool contains(std::uint32_t d) const {
    return d < max_value_ && ((words_[d / 64] >> (d % 64)) & 1) != 0;
  }

  // The number of members.
  std::uint64_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::uint32_t max_value() const { return max_value_; }
  std::span<const std::uint64_t> words() const { return words_; }

  // Keeps the members that other holds too. Only the words both sets have
  // are compared; words of this set beyond other's are cleared.
  void intersect_update(const BitSet& other);

  // The members in increasing order.
  std::vector<std::uint32_t> members() const;

  friend bool operator==(const BitSet&, const BitSet&) = default;

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t len_ = 0;
  std::uint32_t max_value_;
};

}  // namespace sorvik
