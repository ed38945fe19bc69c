// The bytes a table is made of, the writer's rules (prefix coding, block
// closing and compression, separator keys) and the reader's answers on
// tables of one block, on documented examples and on damaged tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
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


// Answers the string's bytes, without a terminator.
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Writes the entries in order into a vector sink and answers the whole image; insert or finish
// failures count as test failures.
template <class V = VoidValues>
Bytes write_table(const std::vector<std::pair<std::string, typename V::Value>>& entries) {
  Bytes out;
  SSTableWriter<V> writer(sstable_vector_sink(out));
  for (const auto& [k, v] : entries) EXPECT_TRUE(writer.insert(key_of(k), v).has_value());
  EXPECT_TRUE(std::move(writer).finish().has_value());
  return out;
}

// A VoidValues table holding the given keys.
Bytes write_keys(const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, VoidValues::Value>> entries;
  for (const auto& k : keys) entries.push_back({k, {}});
  return write_table(entries);
}

// The 28-byte trailer the writer ends every table with.
Bytes trailer(std::uint64_t fst_len, std::uint64_t index_offset, std::uint64_t num_terms, std::uint32_t version) {
  Bytes out;
  append_u64_le(out, fst_len);
  append_u64_le(out, index_offset);
  append_u64_le(out, num_terms);
  append_u32_le(out, version);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Streams the table between the bounds and collects every key; a read error fails the test and
// ends the loop.
template <class V>
std::vector<std::string> stream_all(const SSTable<V>& table, SSTableBound lower = {}, SSTableBound upper = {}) {
  auto s = table.stream(std::move(lower), std::move(upper));
  EXPECT_TRUE(s.has_value());
  std::vector<std::string> keys;
  while (true) {
    auto more = s->advance();
    EXPECT_TRUE(more.has_value()) << more.error().display();
    if (!more || !*more) break;
    keys.emplace_back(s->key().begin(), s->key().end());
  }
  return keys;
}

TEST(SSTableFormat, golden_images) {
  // No keys: the end marker and the trailer.
  EXPECT_EQ(write_keys({}), concat({{0, 0, 0, 0}, trailer(0, 4, 0, 3)}));
  // One key with one byte range: value section 02 00 0A, entry 0x10 'a'.
  const Bytes one = write_table<RangeValues>({{"a", ByteRange{0, 10}}});
  // The block is 10 bytes: length 6 (5 payload bytes plus the compression byte), compression 0,
  // values 02 00 0A, then key header 0x10 (add 1, keep 0) and 'a'. The end marker follows at 10,
  // so index_offset is 14, and 14 + 28 = 42.
  EXPECT_EQ(one, concat({{6, 0, 0, 0, 0, 2, 0, 10, 0x10, 'a'}, {0, 0, 0, 0}, trailer(0, 14, 1, 3)}));
  EXPECT_EQ(one.size(), 42u);
  // Shared prefixes inside a block.
  EXPECT_EQ(write_keys({"ab", "abc", "abd"}),
            concat({{8, 0, 0, 0, 0, 0x20, 'a', 'b', 0x12, 'c', 0x12, 'd'}, {0, 0, 0, 0}, trailer(0, 16, 3, 3)}));
  // Touching ranges keep the first start and every end.
  EXPECT_EQ(write_table<RangeValues>({{"a", {0, 10}}, {"b", {10, 25}}, {"c", {25, 25}}}),
            concat({{12, 0, 0, 0, 0, 4, 0, 10, 15, 0, 0x10, 'a', 0x10, 'b', 0x10, 'c'},
                    {0, 0, 0, 0},
                    trailer(0, 20, 3, 3)}));
}

// Each case writes one key of add bytes of 'x' into a block with no values. Everything after the
// 5-byte block header is therefore the key section: the header, then the suffix.
TEST(SSTableFormat, key_entry_headers) {
  struct Case {
    std::size_t keep, add;
    Bytes header;
  };
  // Keep and add up to 15 fit the one-byte form, so 15 and 15 give 0xFF. A 16 in either forces
  // 0x01 followed by both as LEB128, where 200 takes two bytes, C8 01.
  const Case cases[] = {
      {0, 0, {0x00}},
      {15, 15, {0xFF}},
      {16, 3, {0x01, 0x10, 0x03}},
      {3, 16, {0x01, 0x03, 0x10}},
      {200, 1, {0x01, 0xC8, 0x01, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    SSTableDeltaWriter writer(sstable_vector_sink(out));
    writer.write_key(c.keep, Bytes(c.add, 'x'));
    Bytes values;
    ASSERT_TRUE(writer.flush_block(values).has_value());
    ASSERT_TRUE(writer.flush().has_value());
    const Bytes payload(out.begin() + 5, out.end());
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header)
        << c.keep << "/" << c.add;
    EXPECT_EQ(payload.size(), c.header.size() + c.add);
  }
}

TEST(SSTableFormat, leb128_round_trips_and_rejects_overlong) {
  // Values from 0 to the largest u64 must come back, each reading its input to the end.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 1ull << 35, ~0ull}) {
    Bytes out;
    write_vint_sstable(v, out);
    std::span<const std::uint8_t> in(out);
    EXPECT_EQ(read_vint_sstable(&in), v);
    EXPECT_TRUE(in.empty());
  }
  Bytes le300;
  write_vint_sstable(300, le300);
  EXPECT_EQ(le300, (Bytes{0xAC, 0x02}));
  // These must be refused: a continuation byte with nothing after it, empty input, ten
  // continuation bytes, and a tenth byte of 0x02, whose set bit lies above the 64 that nine bytes
  // of 7 bits plus one bit can carry.
  const Bytes bad[] = {{0x80}, {}, Bytes(10, 0xFF), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}};
  for (const auto& b : bad) {
    std::span<const std::uint8_t> in(b);
    EXPECT_FALSE(read_vint_sstable(&in).has_value());
  }
}

TEST(SSTableFormat, blocks_compress_only_above_2048_bytes_and_when_smaller) {
  struct Case {
    std::size_t add;  // one key: header 0x01 0x00 <2-byte add> then the suffix
    bool random;
    std::uint8_t compression;
  };
  // The payload is 4 header bytes plus add, so 2044 lands exactly on the 2048-byte threshold and
  // 2045 is one byte over it.
  const Case cases[] = {
      {2044, false, 0},  // payload of exactly 2048 bytes: never compressed
      {2045, false, 1},  // 2049 bytes that compress
      {2045, true, 0},   // 2049 bytes that do not
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    Bytes suffix(c.add, 'q');
    if (c.random) {
      for (auto& b : suffix) b = static_cast<std::uint8_t>(rng());
    }
    Bytes out;
    SSTableDeltaWriter writer(sstable_vector_sink(out));
    writer.write_key(0, suffix);
    Bytes values;
    auto range = writer.flush_block(values);
    ASSERT_TRUE(range.has_value() && range->has_value());
    ASSERT_TRUE(writer.flush().has_value());
    // out[4] is the compression byte that follows the 4-byte length.
    EXPECT_EQ(out[4], c.compression) << c.add;
    // The block is the whole output, so its range ends at the output's size.
    EXPECT_EQ((*range)->end, out.size());
    if (c.compression == 0) {
      // A raw block's length field is the payload, 4 + add, plus the compression byte.
      EXPECT_EQ(read_u32_le(out.data()), 4 + c.add + 1);
    }
    // Either way the block reads back.
    SSTableDeltaReader<VoidValues> reader{OwnedBytes(out)};
    auto more = reader.advance();
    ASSERT_TRUE(more.has_value() && *more);
    EXPECT_EQ(Bytes(reader.suffix().begin(), reader.suffix().end()), suffix);
  }
}

TEST(SSTableFormat, separator_keys) {
  struct Case {
    Bytes last, next, separator;
  };
  // abcdef/abz: 'd' becomes 'e' and the key is cut, giving abce. ab/abc: a prefix of next, kept. a
  // FF FF/b: every byte after the first differing one is 0xFF, kept. abcx/abd: 'x' becomes 'y'.
  // abc/abd: no byte after the differing one, kept. ab FF FF/ac: all 0xFF, kept. ab FF 07/ac: the
  // 0xFF is skipped and 07 becomes 08.
  const Case cases[] = {
      {bytes("abcdef"), bytes("abz"), bytes("abce")},
      {bytes("ab"), bytes("abc"), bytes("ab")},
      {{'a', 0xFF, 0xFF}, bytes("b"), {'a', 0xFF, 0xFF}},
      {bytes("abcx"), bytes("abd"), bytes("abcy")},
      {bytes("abc"), bytes("abd"), bytes("abc")},
      {{'a', 'b', 0xFF, 0xFF}, bytes("ac"), {'a', 'b', 0xFF, 0xFF}},
      {{'a', 'b', 0xFF, 0x07}, bytes("ac"), {'a', 'b', 0xFF, 0x08}},
  };
  for (const auto& c : cases) {
    Bytes last = c.last;
    shorten_separator_key(last, c.next);
    EXPECT_EQ(last, c.separator);
  }
}

// Equal keys are refused as well as falling ones. The third case trips the range-value check,
// because the second range starts at 11, not at the 10 where the first ended.
TEST(SSTableFormatDeathTest, keys_out_of_order_are_fatal) {
  EXPECT_DEATH(write_keys({"b", "a"}), "Keys should be increasing");
  EXPECT_DEATH(write_keys({"a", "a"}), "Keys should be increasing");
  EXPECT_DEATH(write_table<RangeValues>({{"a", {0, 10}}, {"b", {11, 12}}}), "contiguous");
}

// Over keys "b" and "d", exact(n) is a hit at ordinal n and next(n) gives the ordinal of the first
// key above the probe. Probes above every key answer next(2), one past the last ordinal.
TEST(SSTableDictionary, documented_lookups) {
  const auto table = open(write_keys({"b", "d"}));
  struct Case {
    std::string key;
    TermOrdHit hit;
  };
  const Case cases[] = {
      {"a", TermOrdHit::next(0)}, {"b", TermOrdHit::exact(0)}, {"c", TermOrdHit::next(1)},
      {"d", TermOrdHit::exact(1)}, {"e", TermOrdHit::next(2)}, {"", TermOrdHit::next(0)},
      {"bb", TermOrdHit::next(1)}, {"d\xFF", TermOrdHit::next(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(table.term_ord_or_next(key_of(c.key)), c.hit) << c.key;

  // With keys that are prefixes of one another, "abb" sorts between "ab" and "abc", and "abcd"
  // sorts after both.
  const auto prefixed = open(write_keys({"ab", "abc"}));
  EXPECT_EQ(prefixed.term_ord_or_next(key_of("a")), TermOrdHit::next(0));
  EXPECT_EQ(prefixed.term_ord_or_next(key_of("abb")), TermOrdHit::next(1));
  EXPECT_EQ(prefixed.term_ord_or_next(key_of("abcd")), TermOrdHit::next(2));

  using B = SSTableBound;
  // Included "b" starts at ordinal 0. The absent "c", included, ends before ordinal 1, the first
  // key above it.
  auto range = table.term_bounds_to_ordinal_range(B::included(key_of("b")), B::included(key_of("c")));
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->first, OrdinalBound::included(0));
  EXPECT_EQ(range->second, OrdinalBound::excluded(1));
  // Excluding "b" excludes its ordinal 0, and an open upper bound stays open.
  range = table.term_bounds_to_ordinal_range(B::excluded(key_of("b")), B::unbounded());
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->first, OrdinalBound::excluded(0));
  EXPECT_EQ(range->second, OrdinalBound::unbounded());

  // A table with no keys has no blocks, answers next(0) for any probe and streams nothing.
  const auto empty = open(write_keys({}));
  EXPECT_EQ(empty.num_terms(), 0u);
  EXPECT_EQ(empty.term_ord_or_next(key_of("x")), TermOrdHit::next(0));
  EXPECT_TRUE(stream_all(empty).empty());

  // The empty key is a real key, with ordinal 0.
  const auto with_empty_key = open(write_keys({"", "a"}));
  EXPECT_EQ(with_empty_key.term_ord_or_next(key_of("")), TermOrdHit::exact(0));
  EXPECT_EQ(stream_all(with_empty_key), (std::vector<std::string>{"", "a"}));
}

TEST(SSTableDictionary, streams_keys_between_bounds) {
  const auto table = open(write_keys({"a", "b", "c", "d"}));
  using B = SSTableBound;
  EXPECT_EQ(stream_all(table, B::included(key_of("b")), B::excluded(key_of("d"))),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(stream_all(table, B::excluded(key_of("b")), B::included(key_of("d"))),
            (std::vector<std::string>{"c", "d"}));
  // A lower bound between keys starts at the next key.
  EXPECT_EQ(stream_all(table, B::included(key_of("bb")), B::unbounded()), (std::vector<std::string>{"c", "d"}));
  // Excluding the last key leaves nothing to stream.
  EXPECT_TRUE(stream_all(table, B::excluded(key_of("d")), B::unbounded()).empty());
  // Ordinals count from the table's first key whatever the bound.
  auto s = table.stream(B::included(key_of("c")));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->advance().value());
  // The first key streamed, "c", reports its ordinal in the whole table, 2.
  EXPECT_EQ(s->term_ordinal(), 2u);
}

// Accepts the keys that start with a prefix.
struct PrefixAutomaton {
  std::string prefix;
  using State = std::optional<std::size_t>;  // bytes of the prefix matched; none once off it
  State start() const { return std::size_t{0}; }
  // Once the whole prefix is matched, every further byte keeps the match; a byte that differs from
  // the prefix moves to the dead state, which then stays dead.
  State accept(State s, std::uint8_t b) const {
    if (!s) return s;
    if (*s >= prefix.size()) return s;
    return static_cast<std::uint8_t>(prefix[*s]) == b ? State(*s + 1) : State();
  }
  bool is_match(State s) const { return s && *s >= prefix.size(); }
  // can_match is false only once a byte has left the prefix.
  bool can_match(State s) const { return s.has_value(); }
};

// The keys and ordinals a range stream yields.
template <class A>
std::vector<std::pair<std::string, std::uint64_t>> range_stream(const SSTableDictionary& table, SSTableBound lower,
                                                                SSTableBound upper, std::optional<std::uint64_t> limit,
                                                                const A& automaton) {
  auto s = table.open_range_stream(std::move(lower), std::move(upper), limit, automaton);
  EXPECT_TRUE(s.has_value());
  std::vector<std::pair<std::string, std::uint64_t>> out;
  while (s && s->advance().value()) out.emplace_back(std::string(s->key().begin(), s->key().end()), s->term_ordinal());
  return out;
}

// Keys of about 200 bytes with little in common: about twenty to a block.
TEST(SSTableDictionary, range_streams_carry_true_ordinals_from_the_block_index) {
  std::vector<std::string> keys;
  std::uint32_t x = 12345;
  // Each key is a five-digit number followed by 200 letters from a linear congruential generator.
  // Keys therefore sort by their numbers, and a block's key section passes 4000 bytes after a
  // score or so of keys.
  for (int i = 0; i < 150; ++i) {
    char head[8];
    std::snprintf(head, sizeof head, "%05d", i);
    std::string k = head;
    for (int j = 0; j < 200; ++j) {
      x = x * 1103515245u + 12345u;
      k.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    keys.push_back(std::move(k));
  }
  const auto table = open(write_keys(keys));
  // The test needs at least four blocks and a third block that does not start at ordinal 0.
  const auto third = table.index().get_block(2);
  ASSERT_TRUE(third && table.index().get_block(3));  // at least four blocks
  ASSERT_GT(third->first_ordinal, 0u);
  using B = SSTableBound;
  const auto all = [&](std::size_t from, std::size_t to) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (std::size_t i = from; i < to; ++i) out.emplace_back(keys[i], i);
    return out;
  };
  // This is the third block's second key, so lower bounds land inside that block rather than at
  // its start.
  const std::size_t in_third = third->first_ordinal + 1;

  // Both bounds open: every key, from ordinal 0.
  EXPECT_EQ(range_stream(table, B::unbounded(), B::unbounded(), std::nullopt, AcceptAll{}), all(0, keys.size()));
  // A lower bound in the third block counts on from that block's first ordinal.
  EXPECT_EQ(range_stream(table, B::included(key_of(keys[in_third])), B::unbounded(), std::nullopt, AcceptAll{}),
            all(in_third, keys.size()));
  EXPECT_EQ(range_stream(table, B::excluded(key_of(keys[in_third])), B::excluded(key_of(keys[in_third + 5])),
                         std::nullopt, AcceptAll{}),
            all(in_third + 1, in_third + 5));
  // A lower bound exactly on a block's first key starts there, and an included upper bound keeps
  // its own key.
  EXPECT_EQ(range_stream(table, B::included(key_of(keys[third->first_ordinal])),
                         B::included(key_of(keys[in_third + 5])), std::nullopt, AcceptAll{}),
            all(third->first_ordinal, in_third + 6));
  // A bound between keys: the next key on.
  EXPECT_EQ(range_stream(table, B::included(key_of(keys[in_third] + "~")), B::unbounded(), std::nullopt, AcceptAll{}),
            all(in_third + 1, keys.size()));
  // Above every key: nothing.
  EXPECT_TRUE(range_stream(table, B::included(key_of("99999")), B::unbounded(), std::nullopt, AcceptAll{}).empty());

  // A limit reads fewer blocks but never fewer keys than it asks.
  for (const std::uint64_t limit : {0u, 1u, 3u, 30u}) {
    SCOPED_TRACE(limit);
    // With no lower bound, reading stops after whole blocks, so at least limit keys come back but
    // never the whole table.
    const auto limited = range_stream(table, B::unbounded(), B::unbounded(), limit, AcceptAll{});
    ASSERT_GE(limited.size(), limit);
    EXPECT_LT(limited.size(), keys.size());
    EXPECT_EQ(limited, all(0, limited.size()));
  }
  // The limit counts from the block after the lower bound's block and cuts
  // the read at the end of the block that holds that ordinal plus the
  // limit: whole blocks, so the stream runs on to that block's last key,
  // and an upper bound before the cut still ends it.
  std::vector<std::uint64_t> block_starts;
  // Collects each block's first ordinal until get_block answers nothing past the last block.
  for (std::uint64_t b = 0; const auto addr = table.index().get_block(b); ++b) block_starts.push_back(addr->first_ordinal);
  ASSERT_GE(block_starts.size(), 6u);
  // Answers the first ordinal of the block after the one holding ordinal, which is one past that
  // block's last key, or the key count for the last block.
  const auto end_of_block_holding = [&](std::uint64_t ordinal) -> std::size_t {
    for (const std::uint64_t start : block_starts) {
      if (start > ordinal) return start;
    }
    return keys.size();
  };
  for (const std::uint64_t limit : {0u, 1u, 25u, 45u}) {
    SCOPED_TRACE(limit);
    // The lower bound lies in block 2, so the limit counts from block 3's first ordinal; for
    // example, limit 0 cuts at the end of block 3.
    const std::size_t cut = end_of_block_holding(block_starts[3] + limit);
    ASSERT_LT(cut, keys.size());
    EXPECT_EQ(range_stream(table, B::included(key_of(keys[in_third])), B::unbounded(), limit, AcceptAll{}),
              all(in_third, cut));
    // An upper bound beyond the cut does not extend the read.
    EXPECT_EQ(range_stream(table, B::excluded(key_of(keys[in_third])), B::included(key_of(keys[cut + 3])), limit,
                           AcceptAll{}),
              all(in_third + 1, cut));
    // An upper bound before the cut ends the stream first.
    EXPECT_EQ(range_stream(table, B::included(key_of(keys[in_third])), B::excluded(key_of(keys[in_third + 3])), limit,
                           AcceptAll{}),
              all(in_third, in_third + 3));
  }

  // The automaton keeps the keys it matches, with their true ordinals.
  EXPECT_EQ(range_stream(table, B::unbounded(), B::unbounded(), std::nullopt, PrefixAutomaton{"0004"}),
            all(40, 50));
  // The lower bound and the automaton combine, leaving 45 to 49.
  EXPECT_EQ(range_stream(table, B::included(key_of(keys[45])), B::unbounded(), std::nullopt, PrefixAutomaton{"0004"}),
            all(45, 50));
  // No key starts with "x", so nothing is streamed.
  EXPECT_TRUE(range_stream(table, B::unbounded(), B::unbounded(), std::nullopt, PrefixAutomaton{"x"}).empty());
}

// A table cut or altered in one place; every one answers an error or, for
// damage the format cannot see, wrong keys, and never reads outside.
TEST(SSTableCorruption, damaged_tables_answer_errors) {
  // The layout is a 10-byte block at 0 and the end marker at 10, then the trailer: fst_len at 14,
  // index_offset at 22, num_terms at 30 and version at 38.
  const Bytes good = write_table<RangeValues>({{"a", ByteRange{0, 10}}});  // 42 bytes
  struct Case {
    std::string name;
    Bytes image;
    std::string error;  // of open, else of streaming
  };
  // Copies the good image and overwrites bytes starting at offset at.
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> b) {
    Bytes out = good;
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  };
  // Byte 0 is the block's length, 5 the first value byte and 8 the key header. 0xF0 asks for 15
  // suffix bytes where one remains, 0x11 keeps a byte with no key before it, and 0x40 makes the
  // block 64 bytes long.
  const Case cases[] = {
      {"shorter than the footer", Bytes(good.begin(), good.begin() + 19), "failed to fill whole buffer"},
      {"version 4", with(38, {4}), "Unsupported sstable version, expected one of [2, 3], found 4"},
      {"version 1", with(38, {1}), "Unsupported sstable version, expected one of [2, 3], found 1"},
      {"index offset past the data", with(22, {0xFF}), "SSTable corruption"},
      {"fst length past the index", with(14, {0x01}), "SSTable corruption"},
      {"block length past the data", with(0, {0x40}), "failed to read block content"},
      {"value count past the block", with(5, {0x7F}), "sstable block value section is damaged"},
      {"too few values", with(5, {0x00}), "sstable block holds fewer values than keys"},
      {"suffix past the block", with(8, {0xF0}), "sstable key entry runs past its block"},
      {"keep beyond the key before", with(8, {0x11}), "sstable key entry keeps more than the key before it"},
  };
  for (const auto& c : cases) {
    // An error from open is recorded; otherwise the first streaming error is. A table that opens
    // and streams cleanly leaves the string empty, which matches none of the cases.
    auto table = SSTable<RangeValues>::open(FileSlice::from_bytes(OwnedBytes(c.image)));
    std::string error;
    if (!table) {
      error = table.error().display();
    } else {
      auto s = table->stream();
      while (s) {
        auto more = s->advance();
        if (!more) {
          error = more.error().display();
          break;
        }
        if (!*more) break;
      }
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(SSTableCorruption, zstd_frames_are_bounded_and_checked) {
  // One compressed block holding garbage, and one whose frame header
  // declares far more content than a block may hold.
  const Bytes garbage = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x00, 0x00};
  Bytes huge = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};  // single segment, 8-byte content size
  append_u64_le(huge, std::uint64_t{1} << 40);
  // Each payload becomes one block flagged as compressed (byte 1); the third payload is too short
  // to be a zstd frame.
  for (const Bytes& payload : {garbage, huge, Bytes{1, 2, 3}}) {
    Bytes image;
    append_u32_le(image, static_cast<std::uint32_t>(payload.size() + 1));
    image.push_back(1);
    image.insert(image.end(), payload.begin(), payload.end());
    // index_offset lies after the block and the 4-byte end marker. The trailer claims one term, no
    // transducer and version 3.
    const std::uint64_t index_offset = image.size() + 4;
    image.insert(image.end(), {0, 0, 0, 0});
    const Bytes t = trailer(0, index_offset, 1, 3);
    image.insert(image.end(), t.begin(), t.end());
    const auto table = open(image);
    auto s = table.stream();
    ASSERT_TRUE(s.has_value());
    auto more = s->advance();
    // The table opens, but streaming and a key lookup must both fail on the block.
    EXPECT_FALSE(more.has_value());
    auto hit = table.term_ord_or_next(key_of("a"));
    EXPECT_FALSE(hit.has_value());
  }
}

}  // namespace
}  // namespace sorvik
