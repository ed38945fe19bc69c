/*
 * Tests ColumnDictionaryMerger, which steps through several sorted term dictionaries together and,
 * on each advance, yields one distinct key with the (segment ordinal, term ordinal) pairs of the
 * inputs that hold it. It also tests alive_term_ordinals. The helpers build an SSTable dictionary
 * from a set of strings and drive the merger until advance answers false. A random test checks the
 * output against a std::map union.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/columnar/dictionary_merger.h"
#include "search/sstable/sstable.h"
#include "search/sstable/sstable_writer.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Members = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// A view over the string's bytes, without copying; it is valid only while the string lives.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// std::set hands the keys over sorted and unique, so each key's term ordinal is its rank in the
// set.
std::shared_ptr<const SSTableDictionary> dictionary(const std::set<std::string>& keys) {
  Bytes out;
  SSTableWriter<VoidValues> writer(sstable_vector_sink(out));
  for (const auto& k : keys) EXPECT_TRUE(writer.insert(bytes_of(k)));
  EXPECT_TRUE(std::move(writer).finish());
  auto table = SSTableDictionary::open(FileSlice::from_bytes(OwnedBytes(out)));
  EXPECT_TRUE(table);
  return std::make_shared<const SSTableDictionary>(std::move(*table));
}

// Merges the dictionaries (absent: an input without the column) and lists
// every key with its members.
std::vector<std::pair<std::string, Members>> merge(const std::vector<std::optional<std::set<std::string>>>& inputs) {
  // keep holds each opened dictionary until merge returns.
  std::vector<std::shared_ptr<const SSTableDictionary>> keep;
  std::vector<std::optional<SSTableStreamer<VoidValues>>> streams;
  for (const auto& keys : inputs) {
    if (!keys) {
      // An absent input still takes a slot, so segment ordinals stay equal to input positions: the
      // third input below is ordinal 2 even though the second is missing.
      streams.emplace_back();
      continue;
    }
    keep.push_back(dictionary(*keys));
    auto s = keep.back()->stream();
    EXPECT_TRUE(s);
    streams.emplace_back(std::move(*s));
  }
  ColumnDictionaryMerger merger(std::move(streams));
  std::vector<std::pair<std::string, Members>> out;
  while (true) {
    // advance answers an error, false at the end of all inputs, or true with key() and members()
    // set; the loop stops on the first two.
    auto more = merger.advance();
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    Members members;
    for (const auto& m : merger.members()) members.emplace_back(m.segment_ordinal, m.term_ordinal);
    out.emplace_back(std::string(merger.key().begin(), merger.key().end()), members);
  }
  return out;
}

TEST(ColumnDictionaryMerger, shared_keys_group_by_segment_order) {
  const auto merged = merge({std::set<std::string>{"a", "c"}, std::nullopt, std::set<std::string>{"b", "c"}});
  // "c" is term 1 in both input 0 and input 2; its members are listed in segment order.
  const std::vector<std::pair<std::string, Members>> expected = {
      {"a", {{0, 0}}},
      {"b", {{2, 0}}},
      {"c", {{0, 1}, {2, 1}}},
  };
  EXPECT_EQ(merged, expected);
}

TEST(ColumnDictionaryMerger, prefixes_stay_distinct_and_come_first) {
  const auto merged = merge({std::set<std::string>{"abc"}, std::set<std::string>{"ab", "abc"}});
  // In byte order "ab" sorts before "abc", and the two stay separate keys.
  const std::vector<std::pair<std::string, Members>> expected = {
      {"ab", {{1, 0}}},
      {"abc", {{0, 0}, {1, 1}}},
  };
  EXPECT_EQ(merged, expected);
}

TEST(ColumnDictionaryMerger, no_inputs_or_empty_dictionaries) {
  EXPECT_TRUE(merge({}).empty());
  EXPECT_TRUE(merge({std::nullopt}).empty());
  EXPECT_TRUE(merge({std::set<std::string>{}, std::set<std::string>{}}).empty());
}

TEST(ColumnDictionaryMerger, random_dictionaries_merge_to_their_union) {
  std::mt19937 rng(5);
  // The empty piece, 0xFF and NUL test byte ordering. std::string comparison goes through
  // char_traits<char>, which compares as unsigned char, so the map's order matches byte order.
  const std::string pieces[] = {"", "a", "b", "ab", "\xff", "zz", std::string(1, '\0')};
  for (int round = 0; round < 40; ++round) {
    std::vector<std::optional<std::set<std::string>>> inputs;
    std::map<std::string, Members> expected;
    const std::size_t n = rng() % 5;
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 4 == 0) {
        inputs.emplace_back();
        continue;
      }
      std::set<std::string> keys;
      // Every eighth round makes dictionaries of up to 3000 keys instead of 40.
      for (int k = 0, count = static_cast<int>(rng() % (round % 8 == 0 ? 3000 : 40)); k < count; ++k) {
        std::string key;
        for (int p = 0, len = 1 + static_cast<int>(rng() % 6); p < len; ++p) key += pieces[rng() % 7];
        keys.insert(key);
      }
      std::uint64_t ord = 0;
      // Each key's expected term ordinal is its rank in its own set.
      for (const auto& k : keys) expected[k].emplace_back(static_cast<std::uint32_t>(i), ord++);
      inputs.emplace_back(keys);
    }
    const auto merged = merge(inputs);
    ASSERT_EQ(merged.size(), expected.size());
    auto it = expected.begin();
    for (const auto& [key, members] : merged) {
      ASSERT_EQ(key, it->first);
      ASSERT_EQ(members, it->second);
      ++it;
    }
  }
}

TEST(AliveTermOrdinals, marks_terms_of_alive_rows_only) {
  // Rows 0: terms {2, 0}, 1: {1}, 2: none, 3: {3, 7 (beyond the dictionary)}.
  const std::vector<std::uint32_t> rows = {0, 1, 3};
  // starts bounds each listed row's slice of ords: row 0 takes [0,2), row 1 takes [2,3), and row 3
  // takes [3,5).
  const std::vector<std::uint32_t> starts = {0, 2, 3, 5};
  Bytes index_bytes;
  VectorSink sink{&index_bytes};
  ASSERT_TRUE(serialize_column_index(SerializableColumnIndex::multivalued(rows, 4, starts), sink));
  auto index = open_column_index(OwnedBytes(index_bytes), 2);
  ASSERT_TRUE(index);
  const std::vector<std::uint64_t> ords = {2, 0, 1, 3, 7};
  const VecColumn values(ords);
  const std::vector<std::uint64_t> words = {0b1010};  // rows 1 and 3 alive
  // Only rows 1 and 3 count, so terms 2 and 0 of the dead row 0 stay unmarked. Term 7 falls
  // outside the 4-term dictionary and is not marked either.
  const TermBitSet terms = alive_term_ordinals(*index, values, 4, AliveRows(words, 4));
  EXPECT_FALSE(terms.contains(0));
  EXPECT_TRUE(terms.contains(1));
  EXPECT_FALSE(terms.contains(2));
  EXPECT_TRUE(terms.contains(3));
  EXPECT_FALSE(terms.contains(7));
}

}  // namespace
}  // namespace sorvik
