#include "search/src/index/alive_bitset.h"

#include <bit>

#include "base/panic.h"
#include "search/common/coding.h"

namespace sorvik {

AliveBitSet::AliveBitSet(std::uint32_t max_value, std::vector<std::uint64_t> words)
    : max_value_(max_value), words_(std::move(words)) {
  words_.resize((std::uint64_t{max_value} + 63) / 64);
  if (max_value % 64 != 0) words_.back() &= (std::uint64_t{1} << (max_value % 64)) - 1;
  for (std::uint64_t w : words_) num_alive_ += static_cast<std::uint32_t>(std::popcount(w));
}

std::expected<AliveBitSet, std::string> AliveBitSet::open(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return std::unexpected(std::string("Deletes file is shorter than its 4-byte header"));
  const std::uint32_t max_value = read_u32_le(body.data());
  const auto words_bytes = body.subspan(4);
  if (words_bytes.size() % 8 != 0) {
    return std::unexpected(std::string("Deletes file does not hold a whole number of 64-bit words"));
  }
  if (words_bytes.size() / 8 < (std::uint64_t{max_value} + 63) / 64) {
    return std::unexpected("Deletes file covers fewer documents than the " + std::to_string(max_value) +
                           " it claims");
  }
  std::vector<std::uint64_t> words(words_bytes.size() / 8);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = read_u64_le(words_bytes.data() + 8 * i);
  return AliveBitSet(max_value, std::move(words));
}

AliveBitSet AliveBitSet::all_alive(std::uint32_t max_value) {
  return AliveBitSet(max_value, std::vector<std::uint64_t>((std::uint64_t{max_value} + 63) / 64, ~std::uint64_t{0}));
}

std::vector<std::uint32_t> AliveBitSet::alive_docs() const {
  std::vector<std::uint32_t> docs;
  docs.reserve(num_alive_);
  for (std::size_t i = 0; i < words_.size(); ++i) {
    for (std::uint64_t w = words_[i]; w != 0; w &= w - 1) {
      docs.push_back(static_cast<std::uint32_t>(i * 64 + static_cast<std::size_t>(std::countr_zero(w))));
    }
  }
  return docs;
}

std::vector<std::uint8_t> AliveBitSet::to_bytes() const {
  std::vector<std::uint8_t> out(4 + 8 * words_.size());
  put_u32_le(out.data(), max_value_);
  for (std::size_t i = 0; i < words_.size(); ++i) put_u64_le(out.data() + 4 + 8 * i, words_[i]);
  return out;
}

AliveBitSet intersect(const AliveBitSet& a, const AliveBitSet& b) {
  ORVEL_CHECK(a.max_value_ == b.max_value_);
  std::vector<std::uint64_t> words(a.words_.size());
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = a.words_[i] & b.words_[i];
  return AliveBitSet(a.max_value_, std::move(words));
}

std::optional<AliveBitSet> intersect_alive_bitsets(const std::optional<AliveBitSet>& a,
                                                   const std::optional<AliveBitSet>& b) {
  if (a && b) return intersect(*a, *b);
  return a ? a : b;
}

}  // namespace sorvik
