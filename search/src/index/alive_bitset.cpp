/*
 * Reads and writes the deletes-file body of a segment and merges two alive sets. Reading checks
 * the header, the word alignment and that enough words cover max_value before building the BitSet.
 */
#include "search/src/index/alive_bitset.h"

#include "base/panic.h"
#include "search/common/coding.h"

namespace sorvik {

std::expected<BitSet, std::string> read_alive_bitset(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return std::unexpected(std::string("Deletes file is shorter than its 4-byte header"));
  const std::uint32_t max_value = read_u32_le(body.data());
  const auto words_bytes = body.subspan(4);
  if (words_bytes.size() % 8 != 0) {
    return std::unexpected(std::string("Deletes file does not hold a whole number of 64-bit words"));
  }
  // For max_value 130, (130 + 63) / 64 = 3 words are needed, so a body under 28 bytes fails; the
  // widening keeps the sum from wrapping near 2^32. Extra words beyond the needed count are
  // accepted.
  if (words_bytes.size() / 8 < (std::uint64_t{max_value} + 63) / 64) {
    return std::unexpected("Deletes file covers fewer documents than the " + std::to_string(max_value) +
                           " it claims");
  }
  std::vector<std::uint64_t> words(words_bytes.size() / 8);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = read_u64_le(words_bytes.data() + 8 * i);
  return BitSet::from_words(max_value, std::move(words));
}

std::vector<std::uint8_t> alive_bitset_bytes(const BitSet& alive) {
  const auto words = alive.words();
  std::vector<std::uint8_t> out(4 + 8 * words.size());
  put_u32_le(out.data(), alive.max_value());
  for (std::size_t i = 0; i < words.size(); ++i) put_u64_le(out.data() + 4 + 8 * i, words[i]);
  return out;
}

std::optional<BitSet> intersect_alive_bitsets(const std::optional<BitSet>& a, const std::optional<BitSet>& b) {
  // When either input is absent, the other one, possibly also absent, is returned.
  if (!a || !b) return a ? a : b;
  ORVEL_CHECK(a->max_value() == b->max_value());
  BitSet both = *a;
  both.intersect_update(*b);
  return both;
}

}  // namespace sorvik
