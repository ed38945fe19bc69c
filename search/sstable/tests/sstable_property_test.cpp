// Random tables against simple oracles: key sets against std::set (the
// empty key, shared prefixes, 0xFF bytes, long keys, CJK text), range
// tables against std::map, and version-2 indexes against the version-3
// index of the same blocks.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/common/coding.h"
#include "search/sstable/leb128.h"
#include "search/sstable/sstable.h"
#include "search/sstable/sstable_writer.h"
#include "search/sstable/tests/sstable_test_util.h"

namespace sorvik {
namespace {

using testing::Bytes;
using testing::key_of;
using testing::open;
using Key = std::string;

// Builds keys from a fixed list of fragments (NUL, 0xFF, 0x7F, multi-byte UTF-8 text). Keys often
// share prefixes or are prefixes of one another, and a fixed seed replays the same keys.
class KeyGen {
 public:
  explicit KeyGen(std::uint32_t seed) : rng_(seed) {}

  Key key() {
    static const std::string pieces[] = {"a", "b", "ab", "\xFF", "\xFF\xFF", std::string(1, '\0'), "z",
                                         "中", "文", "搜索", "key", "\x7F"};
    std::string k;
    // One draw in twenty gives the empty key and one gives a long key of 50 to 449 fragments; the
    // rest take 0 to 11 fragments, so this path can also yield the empty key.
    const int kind = pick(20);
    if (kind == 0) return "";
    const int n = kind == 1 ? 50 + pick(400) : pick(12);  // now and then a long key
    for (int i = 0; i < n; ++i) k += pieces[pick(std::size(pieces))];
    return k;
  }

  // Draws until n distinct keys are held, since the set drops duplicates.
  std::set<Key> keys(std::size_t n) {
    std::set<Key> out;
    while (out.size() < n) out.insert(key());
    return out;
  }

  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }

 private:
  std::mt19937 rng_;
};

// Inserts in the set's ascending order. A failed insert or finish is recorded by EXPECT, but the
// image is still returned.
Bytes write_void(const std::set<Key>& keys) {
  Bytes out;
  SSTableWriter<VoidValues> writer(sstable_vector_sink(out));
  for (const auto& k : keys) EXPECT_TRUE(writer.insert(key_of(k)).has_value());
  EXPECT_TRUE(std::move(writer).finish().has_value());
  return out;
}

// Reads the u64 that starts 28 bytes before the end, just ahead of the index offset read 20 bytes
// from the end; a nonzero value marks the table as indexed.
std::uint64_t fst_len_of(const Bytes& image) { return read_u64_le(image.data() + image.size() - 28); }

// What a lookup must answer: the key's rank, exact or not; past every key,
// 2^64 - 1 once the table has an index, else the key count.
TermOrdHit oracle_hit(const std::vector<Key>& sorted, const Key& probe, bool indexed) {
  // Example: with sorted {"a","b"}, probe "ab" lands on "b" and gives next(1), probe "b" gives
  // exact(1), and probe "c" runs off the end, giving next(2^64 - 1) or next(2).
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), probe);
  const auto ord = static_cast<std::uint64_t>(it - sorted.begin());
  if (it == sorted.end()) return TermOrdHit::next(indexed ? std::numeric_limits<std::uint64_t>::max() : ord);
  return *it == probe ? TermOrdHit::exact(ord) : TermOrdHit::next(ord);
}

SSTableBound bound(int kind, const Key& k) {
  if (kind == 0) return SSTableBound::unbounded();
  return kind == 1 ? SSTableBound::included(key_of(k)) : SSTableBound::excluded(key_of(k));
}

// std::string ranks char bytes as unsigned, the same order the sets use, so 0xFF fragments sort
// after ASCII. An unbounded side never excludes a key.
bool inside(const Key& k, const SSTableBound& lo, const SSTableBound& hi) {
  const std::string_view lo_key(reinterpret_cast<const char*>(lo.key.data()), lo.key.size());
  const std::string_view hi_key(reinterpret_cast<const char*>(hi.key.data()), hi.key.size());
  if (lo.kind == SSTableBound::Kind::Included && k < lo_key) return false;
  if (lo.kind == SSTableBound::Kind::Excluded && k <= lo_key) return false;
  if (hi.kind == SSTableBound::Kind::Included && k > hi_key) return false;
  if (hi.kind == SSTableBound::Kind::Excluded && k >= hi_key) return false;
  return true;
}

// Compares the table with the sorted keys by full stream, point lookups, bounded streams, ordinal
// ranges and limited delta reads; gen supplies the random probes and bounds.
void check_against_oracle(const SSTableDictionary& table, const std::set<Key>& keys, bool indexed, KeyGen& gen) {
  const std::vector<Key> sorted(keys.begin(), keys.end());
  ASSERT_EQ(table.num_terms(), sorted.size());

  // The whole table, in order, with ordinals.
  auto all = table.stream();
  ASSERT_TRUE(all.has_value());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    auto more = all->advance();
    ASSERT_TRUE(more.has_value() && *more) << i;
    ASSERT_EQ(Key(all->key().begin(), all->key().end()), sorted[i]);
    ASSERT_EQ(all->term_ordinal(), i);
  }
  ASSERT_FALSE(all->advance().value());

  // Probes: every key, its neighbours, and random keys.
  std::vector<Key> probes;
  // Samples at most about 300 keys; with 12000 keys the step is 41. Each sampled key adds its 0xFF
  // extension, its immediate successor (NUL appended) and its one-byte-shorter prefix.
  for (std::size_t i = 0; i < sorted.size(); i += 1 + sorted.size() / 300) {
    probes.push_back(sorted[i]);
    probes.push_back(sorted[i] + "\xFF");
    probes.push_back(sorted[i] + std::string(1, '\0'));
    if (!sorted[i].empty()) probes.push_back(sorted[i].substr(0, sorted[i].size() - 1));
  }
  // Extending the largest key puts one probe past every key.
  if (!sorted.empty()) probes.push_back(sorted.back() + "a");
  for (int i = 0; i < 100; ++i) probes.push_back(gen.key());
  for (const auto& p : probes) {
    auto hit = table.term_ord_or_next(key_of(p));
    ASSERT_TRUE(hit.has_value()) << hit.error().display();
    ASSERT_EQ(*hit, oracle_hit(sorted, p, indexed));
  }

  // Bounds, as ordinal bounds and as streams.
  for (int i = 0; i < 60; ++i) {
    const Key a = probes[static_cast<std::size_t>(gen.pick(probes.size()))];
    const Key b = probes[static_cast<std::size_t>(gen.pick(probes.size()))];
    // Taking min and max keeps lo at or below hi. Equal keys with an exclusive side still give an
    // empty range.
    const SSTableBound lo = bound(gen.pick(3), std::min(a, b)), hi = bound(gen.pick(3), std::max(a, b));
    std::vector<std::pair<Key, std::uint64_t>> want;
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      if (inside(sorted[j], lo, hi)) want.push_back({sorted[j], j});
    }
    auto s = table.stream(lo, hi);
    ASSERT_TRUE(s.has_value());
    std::vector<std::pair<Key, std::uint64_t>> got;
    while (true) {
      auto more = s->advance();
      ASSERT_TRUE(more.has_value());
      if (!*more) break;
      got.push_back({Key(s->key().begin(), s->key().end()), s->term_ordinal()});
    }
    ASSERT_EQ(got, want);

    auto range = table.term_bounds_to_ordinal_range(lo, hi);
    ASSERT_TRUE(range.has_value());
    // Every wanted key's ordinal lies inside the ordinal bounds, and no
    // other key's does.
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      const auto& [l, h] = *range;
      bool in = true;
      if (l.kind == OrdinalBound::Kind::Included) in &= j >= l.ordinal;
      if (l.kind == OrdinalBound::Kind::Excluded) in &= j > l.ordinal;
      if (h.kind == OrdinalBound::Kind::Included) in &= j <= h.ordinal;
      if (h.kind == OrdinalBound::Kind::Excluded) in &= j < h.ordinal;
      ASSERT_EQ(in, inside(sorted[j], lo, hi)) << j;
    }

    // A limited read starts at the lower bound's block and still holds the
    // first `limit` keys of the range.
    const std::uint64_t limit = static_cast<std::uint64_t>(gen.pick(500));
    auto reader = table.delta_reader_for_key_range(lo, SSTableBound::unbounded(), limit);
    ASSERT_TRUE(reader.has_value());
    std::vector<Key> read;
    Key current;
    while (true) {
      auto more = reader->advance();
      ASSERT_TRUE(more.has_value());
      if (!*more) break;
      // Each entry keeps a prefix of the previous key and adds a suffix, so the key is rebuilt in
      // place. Keys before lo can come from the start of the block and are filtered out.
      current.resize(reader->keep());
      current.append(reader->suffix().begin(), reader->suffix().end());
      if (inside(current, lo, SSTableBound::unbounded())) read.push_back(current);
    }
    std::vector<Key> first;
    for (std::size_t j = 0; j < sorted.size() && first.size() < limit; ++j) {
      if (inside(sorted[j], lo, SSTableBound::unbounded())) first.push_back(sorted[j]);
    }
    // The reader may return more than limit keys, so only the front of read is compared; a limit
    // of 0 checks nothing but success.
    ASSERT_GE(read.size(), first.size());
    ASSERT_TRUE(std::equal(first.begin(), first.end(), read.begin()));
  }
}

TEST(SSTableProperty, random_key_sets_match_a_set) {
  KeyGen gen(2026);
  // Sizes 0 to 3 cover empty and tiny tables, the larger sizes many blocks. Whether an index
  // exists is read from the image.
  for (const std::size_t n : {0u, 1u, 2u, 3u, 50u, 400u, 3000u, 12000u}) {
    const auto keys = gen.keys(n);
    const Bytes image = write_void(keys);
    const bool indexed = fst_len_of(image) != 0;
    SCOPED_TRACE(n);
    check_against_oracle(open<VoidValues>(image), keys, indexed, gen);
  }
}

TEST(SSTableProperty, block_counts_at_the_group_edges) {
  // Keys of 420 bytes sharing 7 with the key before close a block every
  // 10 keys: 2 blocks make one group of 2, 129 blocks two groups.
  KeyGen gen(9);
  for (const std::size_t blocks : {2u, 128u, 129u}) {
    std::set<Key> keys;
    for (std::size_t i = 0; i < blocks * 10; ++i) {
      // %08zu zero-pads the counter, so string order equals numeric order and each key is 8 + 412
      // = 420 bytes.
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "%08zu", i);
      keys.insert(prefix + std::string(412, 'x'));
    }
    const Bytes image = write_void(keys);
    const auto table = open<VoidValues>(image);
    // The index region runs from the index offset to the 20-byte tail, and the metas length is the
    // u64 right after the fst bytes.
    const std::uint64_t index_offset = read_u64_le(image.data() + image.size() - 20);
    const Bytes region(image.begin() + static_cast<std::ptrdiff_t>(index_offset), image.end() - 20);
    const std::uint64_t metas_len = read_u64_le(region.data() + fst_len_of(image));
    // 129 blocks give (129 + 127) / 128 = 2 metas; 2 and 128 blocks give 1.
    EXPECT_EQ(metas_len, (blocks + 127) / 128 * kBlockAddrMetaLen);
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const auto addr = table.index().get_block(b);
      ASSERT_TRUE(addr.has_value()) << b;
      EXPECT_EQ(addr->first_ordinal, b * 10);
    }
    EXPECT_FALSE(table.index().get_block(blocks).has_value());
    check_against_oracle(table, keys, true, gen);
  }
}

// Each range starts where the previous one ended, as the range writer requires; about a third are
// empty, so zero deltas get written and read back.
TEST(SSTableProperty, range_tables_match_a_map) {
  KeyGen gen(77);
  for (const std::size_t n : {0u, 1u, 30u, 5000u}) {
    const auto keys = gen.keys(n);
    std::map<Key, ByteRange> map;
    std::uint64_t at = 0;
    for (const auto& k : keys) {
      const std::uint64_t len = static_cast<std::uint64_t>(gen.pick(3) == 0 ? 0 : gen.pick(100000));
      map[k] = {at, at + len};
      at += len;
    }
    Bytes out;
    SSTableWriter<RangeValues> writer(sstable_vector_sink(out));
    for (const auto& [k, r] : map) ASSERT_TRUE(writer.insert(key_of(k), r).has_value());
    ASSERT_TRUE(std::move(writer).finish().has_value());
    const auto table = open<RangeValues>(out);
    auto s = table.stream();
    ASSERT_TRUE(s.has_value());
    for (const auto& [k, r] : map) {
      ASSERT_TRUE(s->advance().value());
      ASSERT_EQ(Key(s->key().begin(), s->key().end()), k);
      ASSERT_EQ(s->value(), r);
    }
    ASSERT_FALSE(s->advance().value());
  }
}

// The version-2 form of the index a version-3 table has: one block of
// (separator, block address) entries.
Bytes as_version_2(const Bytes& v3, const SSTableDictionary& table, const std::vector<Key>& separators) {
  const std::uint64_t index_offset = read_u64_le(v3.data() + v3.size() - 20);
  Bytes values, keys;
  // Block-address layout: the count, a start of 0, then each block's length and ordinal delta.
  // Starts are rebuilt by summing lengths, so the copied blocks must lie back to back from 0.
  write_vint_sstable(separators.size(), values);
  write_vint_sstable(0, values);
  std::uint64_t previous_ordinal = 0;
  for (std::size_t b = 0; b < separators.size(); ++b) {
    const auto addr = *table.index().get_block(b);
    write_vint_sstable(addr.end - addr.start, values);
    // The first delta is block 0's own first ordinal; each later one is the gap from the block
    // before.
    write_vint_sstable(addr.first_ordinal - previous_ordinal, values);
    previous_ordinal = addr.first_ordinal;
    // Each key entry is a 0x01 byte, a shared length of 0, and the full separator with its length.
    keys.push_back(0x01);
    write_vint_sstable(0, keys);
    write_vint_sstable(separators[b].size(), keys);
    keys.insert(keys.end(), separators[b].begin(), separators[b].end());
  }
  Bytes image(v3.begin(), v3.begin() + static_cast<std::ptrdiff_t>(index_offset));
  // The length also counts the zero byte pushed next.
  append_u32_le(image, static_cast<std::uint32_t>(values.size() + keys.size() + 1));
  image.push_back(0);
  image.insert(image.end(), values.begin(), values.end());
  image.insert(image.end(), keys.begin(), keys.end());
  append_u32_le(image, 0);
  // The index offset sits 20 bytes from the end, as in the version-3 image, followed by the term
  // count and version 2.
  append_u64_le(image, index_offset);
  append_u64_le(image, table.num_terms());
  append_u32_le(image, 2);
  return image;
}

TEST(SSTableProperty, version_2_indexes_answer_like_version_3) {
  KeyGen gen(5);
  const auto keys = gen.keys(6000);
  const Bytes v3 = write_void(keys);
  const auto table = open<VoidValues>(v3);
  // Each block's last key serves as its separator.
  std::vector<Key> separators;
  std::vector<Key> sorted(keys.begin(), keys.end());
  for (std::uint64_t b = 0;; ++b) {
    const auto addr = table.index().get_block(b);
    if (!addr) break;
    const auto next = table.index().get_block(b + 1);
    // A block's last key lies just before the next block's first ordinal, or is the final key for
    // the last block. If the next block starts at ordinal 37, this block's separator is
    // sorted[36].
    separators.push_back(sorted[(next ? next->first_ordinal : sorted.size()) - 1]);
  }
  ASSERT_GT(separators.size(), 2u);
  const auto v2 = open<VoidValues>(as_version_2(v3, table, separators));
  EXPECT_EQ(v2.version(), 2u);
  // indexed is true, so lookups past every key must answer 2^64 - 1, as in version 3.
  check_against_oracle(v2, keys, true, gen);
}

}  // namespace
}  // namespace sorvik
