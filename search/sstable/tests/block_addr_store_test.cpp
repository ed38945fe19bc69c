// The fitted-line store of block addresses: what it writes for regular
// blocks, and that any increasing addresses decode back exactly.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "search/common/coding.h"
#include "search/sstable/block_addr_store.h"

namespace sorvik {
namespace {

// Holds the two byte streams serialize_block appends to; open builds a store over them.
struct Store {
  std::vector<std::uint8_t> metas, data;
  BlockAddrStore open() const { return BlockAddrStore(OwnedBytes(metas), OwnedBytes(data)); }
};

Store store_of(const std::vector<BlockAddr>& addrs) {
  Store s;
  // Splits the addresses into groups of kBlockAddrGroup with a short last group, the same way
  // serialize_v3 groups them.
  for (std::size_t i = 0; i < addrs.size(); i += kBlockAddrGroup) {
    const std::size_t n = std::min(kBlockAddrGroup, addrs.size() - i);
    EXPECT_TRUE(BlockAddrStore::serialize_block(std::span(addrs).subspan(i, n), s.metas, s.data).has_value());
  }
  return s;
}

// Lays blocks end to end from start; each pair gives a block's byte size and its key count, so
// first ordinals are running key counts. For example, {{10, 2}, {5, 3}} from 0 gives {0, 10, 0}
// and {10, 15, 2}.
std::vector<BlockAddr> chain(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes_and_counts,
                             std::uint64_t start = 0) {
  std::vector<BlockAddr> addrs;
  std::uint64_t ord = 0;
  for (const auto& [size, count] : sizes_and_counts) {
    addrs.push_back({start, start + size, ord});
    start += size;
    ord += count;
  }
  return addrs;
}

TEST(BlockAddrStore, regular_blocks_store_a_line_and_unit_residuals) {
  // 128 blocks of 4100 bytes and 300 keys each, starting at byte 1000, make one group whose line
  // fits every block.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes(128, {4100, 300});
  const auto addrs = chain(sizes, 1000);
  const Store s = store_of(addrs);
  ASSERT_EQ(s.metas.size(), kBlockAddrMetaLen);
  EXPECT_EQ(read_u64_le(s.metas.data()), 0u);            // offset
  EXPECT_EQ(read_u64_le(s.metas.data() + 8), 1000u);     // ref start
  EXPECT_EQ(read_u64_le(s.metas.data() + 16), 0u);       // ref ordinal
  EXPECT_EQ(read_u32_le(s.metas.data() + 24), 4100u);    // range slope
  EXPECT_EQ(read_u32_le(s.metas.data() + 28), 300u);     // ordinal slope
  EXPECT_EQ(s.metas[32], 1);                              // ordinal width
  EXPECT_EQ(s.metas[33], 1);                              // range width
  // Bytes 34 and 35 hold the block count minus one, little-endian: 127 for 128 blocks.
  EXPECT_EQ(s.metas[34] | s.metas[35] << 8, 127);         // blocks - 1
  // 127 pairs and a final range residual, one bit each and all ones.
  ASSERT_EQ(s.data.size(), (127 * 2 + 1 + 7) / 8u);
  // 255 residual bits fill 31 bytes and 7 bits of the 32nd, hence all-ones bytes followed by 0x7F.
  for (std::size_t i = 0; i + 1 < s.data.size(); ++i) EXPECT_EQ(s.data[i], 0xFF);
  EXPECT_EQ(s.data.back(), 0x7F);
  const auto store = s.open();
  for (std::size_t b = 0; b < addrs.size(); ++b) EXPECT_EQ(store.get(b), addrs[b]) << b;
}

TEST(BlockAddrStore, any_increasing_addresses_decode_back) {
  std::mt19937_64 rng(42);
  // The counts sit around group boundaries: one to three blocks, just under, at and over one and
  // two groups, and many groups.
  for (const std::size_t n : {1u, 2u, 3u, 127u, 128u, 129u, 200u, 256u, 257u, 1000u}) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
    for (std::size_t i = 0; i < n; ++i) {
      // About one block in ten is far larger and holds far more keys, so the fitted lines miss
      // badly and residuals need wide fields.
      const bool odd = rng() % 10 == 0;
      sizes.push_back({5 + rng() % (odd ? 200000 : 5000), 1 + rng() % (odd ? 10000 : 50)});
    }
    const auto addrs = chain(sizes, rng() % 100);
    const Store s = store_of(addrs);
    // There is one meta per started group, so 129 blocks need two.
    EXPECT_EQ(s.metas.size(), (n + 127) / 128 * kBlockAddrMetaLen);
    const auto store = s.open();
    for (std::size_t b = 0; b < n; ++b) ASSERT_EQ(store.get(b), addrs[b]) << n << " " << b;
    // Block numbers past the end, up to the largest u64, must answer nothing.
    EXPECT_FALSE(store.get(n).has_value());
    EXPECT_FALSE(store.get(~0ull).has_value());
    // The block of an ordinal: exact first ordinals and ordinals inside.
    for (std::size_t b = 0; b < n; ++b) {
      // Each block is probed at its first ordinal and halfway to the next block's. For the last
      // block the index b + (b + 1 < n) stays b, so delta is 0 both times.
      for (std::uint64_t delta : {std::uint64_t{0}, (addrs[b + (b + 1 < n)].first_ordinal - addrs[b].first_ordinal) / 2}) {
        const std::uint64_t ord = addrs[b].first_ordinal + delta;
        const auto found = store.binary_search_ord(ord);
        ASSERT_TRUE(found.has_value());
        std::size_t want = b;
        while (want + 1 < n && addrs[want + 1].first_ordinal <= ord) ++want;
        EXPECT_EQ(found->first, want) << n << " ord " << ord;
        EXPECT_EQ(found->second, addrs[want]);
      }
    }
    // An ordinal far past every key answers the last block, not nothing.
    const auto past = store.binary_search_ord(addrs.back().first_ordinal + 1000000);
    ASSERT_TRUE(past.has_value());
    EXPECT_EQ(past->first, n - 1);
  }
}

TEST(BlockAddrStore, cut_stores_find_no_block) {
  // 300 blocks make three groups, of 128, 128 and 44 blocks.
  const auto addrs = chain(std::vector<std::pair<std::uint64_t, std::uint64_t>>(300, {4321, 77}));
  Store s = store_of(addrs);
  Store cut_data = s;
  // With the data cut to a third, blocks whose residuals lie past the cut must answer nothing, and
  // at least one block is such a block.
  cut_data.data.resize(cut_data.data.size() / 3);
  Store cut_metas = s;
  // With the metas cut to one whole meta plus 10 bytes, no block from 128 on has a complete meta.
  cut_metas.metas.resize(kBlockAddrMetaLen + 10);
  const auto data_store = cut_data.open();
  const auto metas_store = cut_metas.open();
  bool some_missing = false;
  for (std::size_t b = 0; b < addrs.size(); ++b) {
    const auto got = data_store.get(b);
    if (!got) some_missing = true;
    if (b >= 128) {
      EXPECT_FALSE(metas_store.get(b).has_value());
    }
  }
  EXPECT_TRUE(some_missing);
  // A meta whose widths are impossible.
  Store wide = s;
  // Byte 33 is the range width, and both 57 and 0 must make the lookup answer nothing.
  wide.metas[33] = 57;
  EXPECT_FALSE(wide.open().get(3).has_value());
  wide.metas[33] = 0;
  EXPECT_FALSE(wide.open().get(3).has_value());
  // A meta whose data offset lies past the data.
  Store far = s;
  // The first u64 of a meta is its data offset. Setting its low byte and its high byte in the
  // second meta puts the offset far past the data, so block 130 answers nothing.
  far.metas[kBlockAddrMetaLen] = 0xFF;
  far.metas[kBlockAddrMetaLen + 7] = 0x7F;
  EXPECT_FALSE(far.open().get(130).has_value());
}

TEST(BlockAddrStore, deviations_beyond_56_bits_are_refused) {
  // A block ending near 2^60 among 10-byte blocks cannot fit the store's widths, and
  // serialize_block must answer InvalidInput.
  const std::vector<BlockAddr> addrs = {{0, 10, 0}, {10, 20, 1}, {20, std::uint64_t{1} << 60, 2}};
  std::vector<std::uint8_t> metas, data;
  const auto r = BlockAddrStore::serialize_block(addrs, metas, data);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace sorvik
