// The documents of a segment that are not deleted, as read from its
// deletes file.
//
//   body  := max_value:u32 LE word:u64 LE*
//
// max_value is the number of document ids covered (the segment's max_doc);
// document d is alive when bit d % 64 of word d / 64 is set. Bits at
// max_value and above carry nothing: they are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvik {

class AliveBitSet {
 public:
  // A body shorter than 4 bytes, with a partial word, or with fewer words
  // than max_value needs is corrupt; the error is the comment saying so.
  static std::expected<AliveBitSet, std::string> open(std::span<const std::uint8_t> body);
  // Every document below max_value alive.
  static AliveBitSet all_alive(std::uint32_t max_value);

  std::uint32_t max_value() const { return max_value_; }
  std::uint32_t num_alive() const { return num_alive_; }
  bool is_alive(std::uint32_t doc) const {
    return doc < max_value_ && (words_[doc / 64] >> (doc % 64) & 1) != 0;
  }
  bool is_deleted(std::uint32_t doc) const { return !is_alive(doc); }
  // The alive documents in increasing order.
  std::vector<std::uint32_t> alive_docs() const;
  // The body of a deletes file holding this set.
  std::vector<std::uint8_t> to_bytes() const;

  // The documents alive in both. requires: equal max_value (a fatal check).
  friend AliveBitSet intersect(const AliveBitSet& a, const AliveBitSet& b);

 private:
  AliveBitSet(std::uint32_t max_value, std::vector<std::uint64_t> words);
  std::uint32_t max_value_;
  std::uint32_t num_alive_ = 0;
  std::vector<std::uint64_t> words_;  // exactly (max_value + 63) / 64
};

// Both absent: nothing; one present: that one; both: their intersection.
std::optional<AliveBitSet> intersect_alive_bitsets(const std::optional<AliveBitSet>& a,
                                                   const std::optional<AliveBitSet>& b);

}  // namespace sorvik
