/*
 * Exercises three merge building blocks: FstUnionStream, which walks several FST key streams in
 * key order; TermMerger, which walks the union of several term dictionaries; and
 * collect_alive_doc_addresses, which lists the live documents of merge inputs. Helpers serialize
 * small FSTs and dictionaries to memory and reopen them, so every test reads real stored formats.
 * Each stream test drains its iterator with next() or advance() until it yields false, records
 * each key with its holders, and compares the result against a hand-built list.
 */
#include "search/src/termdict/term_merger.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/fst/builder.h"
#include "search/fst/union_stream.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds an FST image in memory from the keys in the order given, then reopens it over those
// bytes; every caller passes keys in ascending order.
Fst fst_of(const std::vector<std::pair<std::string, std::uint64_t>>& keys) {
  Bytes image;
  auto builder = FstBuilder::create(fst_memory_sink(image));
  for (const auto& [key, output] : keys) EXPECT_TRUE(builder->insert(key, output));
  EXPECT_TRUE(std::move(*builder).finish());
  return *Fst::open(OwnedBytes(image));
}

// The std::set hands terms over sorted and unique. Each term's doc_freq is its 1-based rank, so
// the term at ordinal k carries doc_freq k + 1.
TermDictionary dictionary_of(const std::set<std::string>& terms) {
  auto state = std::make_shared<testing::VecWriter::State>();
  WriteHandle section(std::make_unique<testing::VecWriter>(state));
  auto builder = TermDictionaryBuilder::create(section);
  std::uint32_t i = 0;
  for (const auto& term : terms) {
    EXPECT_TRUE(builder->insert_key(term));
    EXPECT_TRUE(builder->push_term_info({.doc_freq = ++i}));
  }
  EXPECT_TRUE(std::move(*builder).finish());
  // The dictionary-kind marker is written after finish, and the section is flushed before the
  // collected bytes are reopened.
  EXPECT_TRUE(write_term_dictionary_kind(section));
  EXPECT_TRUE(section.flush());
  return *TermDictionary::open(FileSlice::from_bytes(OwnedBytes(state->bytes)));
}

std::string text(std::span<const std::uint8_t> key) { return {key.begin(), key.end()}; }

TEST(FstUnionStream, merges_keys_with_every_holder_in_output_order) {
  std::vector<std::unique_ptr<OrderedKeyStream>> streams;
  streams.push_back(std::make_unique<FstKeyStream>(fst_of({{"a", 1}, {"k", 7}})));
  streams.push_back(std::make_unique<FstKeyStream>(fst_of({})));
  streams.push_back(std::make_unique<FstKeyStream>(fst_of({{"k", 3}, {"z", 0}})));
  FstUnionStream u(std::move(streams));
  std::vector<std::pair<std::string, std::vector<StreamOutput>>> got;
  while (*u.next()) got.push_back({text(u.key()), {u.outputs().begin(), u.outputs().end()}});
  // For "k", stream 2 (output 3) is listed before stream 0 (output 7), so holders come in output
  // order rather than stream order; the empty stream 1 never appears.
  const std::vector<std::pair<std::string, std::vector<StreamOutput>>> want = {
      {"a", {{0, 1}}}, {"k", {{2, 3}, {0, 7}}}, {"z", {{2, 0}}}};
  EXPECT_EQ(got, want);
  // Once exhausted, the union keeps reporting false.
  EXPECT_FALSE(*u.next());
}

TEST(FstUnionStream, no_streams_or_empty_ones_end_at_once) {
  FstUnionStream none({});
  EXPECT_FALSE(*none.next());
  std::vector<std::unique_ptr<OrderedKeyStream>> streams;
  streams.push_back(std::make_unique<FstKeyStream>(fst_of({})));
  FstUnionStream empty(std::move(streams));
  EXPECT_FALSE(*empty.next());
  EXPECT_FALSE(*empty.next());
}

TEST(TermMerger, visits_each_term_once_with_its_segments) {
  TermMerger merger({dictionary_of({"a", "b", "x"}), dictionary_of({"ab", "x"}), dictionary_of({"", "b", "x"})});
  std::vector<std::pair<std::string, std::vector<SegmentTermOrdinal>>> got;
  while (*merger.advance()) {
    got.push_back({text(merger.key()), {merger.matching_segments().begin(), merger.matching_segments().end()}});
  }
  // The empty key sorts first, and "ab" falls between "a" and "b". Each holder pairs a segment
  // index with the term's ordinal in that segment; for example, "x" is ordinal 2, 1 and 2 in
  // segments 0, 1 and 2.
  const std::vector<std::pair<std::string, std::vector<SegmentTermOrdinal>>> want = {
      {"", {{2, 0}}},
      {"a", {{0, 0}}},
      {"ab", {{1, 0}}},
      {"b", {{0, 1}, {2, 1}}},
      {"x", {{0, 2}, {1, 1}, {2, 2}}},
  };
  EXPECT_EQ(got, want);
  // Dictionary 2 is {"", "b", "x"}, so "x" is ordinal 2, and dictionary_of gave it doc_freq 2 + 1
  // = 3.
  EXPECT_EQ(merger.dictionary(2).term_info_at(2)->doc_freq, 3u);
}

TEST(TermMerger, matches_a_map_over_random_segments) {
  // A fixed seed keeps the random segments the same on every run.
  std::mt19937 rng(3);
  std::vector<std::set<std::string>> segments(5);
  std::map<std::string, std::vector<std::uint32_t>> want;
  for (std::uint32_t s = 0; s < segments.size(); ++s) {
    for (int i = 0; i < 400; ++i) {
      std::string t;
      // Lengths run from 0 to 3, so the empty term can occur. The 0xff byte checks that the merger
      // orders bytes as unsigned, which is the order std::string comparison gives std::set and
      // std::map.
      for (std::size_t k = rng() % 4; k > 0; --k) t.push_back("ab\xff"[rng() % 3]);
      segments[s].insert(t);
    }
    // Segments are visited in ascending order, so each term's holder list is ascending by segment.
    for (const auto& t : segments[s]) want[t].push_back(s);
  }
  std::vector<TermDictionary> dictionaries;
  for (const auto& s : segments) dictionaries.push_back(dictionary_of(s));
  TermMerger merger(std::move(dictionaries));
  auto it = want.begin();
  while (*merger.advance()) {
    ASSERT_NE(it, want.end());
    ASSERT_EQ(text(merger.key()), it->first);
    std::vector<std::uint32_t> holders;
    for (const auto& p : merger.matching_segments()) {
      holders.push_back(p.segment);
      // The term's rank in the sorted set equals its dictionary ordinal, because dictionary_of
      // inserted the set in that order.
      const auto ordinal = std::distance(segments[p.segment].begin(), segments[p.segment].find(it->first));
      EXPECT_EQ(p.term_ordinal, static_cast<std::uint64_t>(ordinal));
    }
    EXPECT_EQ(holders, it->second);
    ++it;
  }
  EXPECT_EQ(it, want.end());
  // A merger over no dictionaries ends at the first advance.
  EXPECT_FALSE(*TermMerger({}).advance());
}

TEST(CollectAliveDocAddresses, lists_live_documents_input_after_input) {
  struct Case {
    const char* name;
    std::vector<MergeInputDocs> inputs;
    std::vector<DocAddress> expected;
  };
  // Builds an alive bitset of capacity max_value with the listed documents set.
  auto set_of = [](std::uint32_t max_value, std::vector<std::uint32_t> members) {
    BitSet set(max_value);
    for (const std::uint32_t d : members) set.insert(d);
    return set;
  };
  // Documents 0 and 2 are alive, so document 1 of a three-document input is deleted.
  const BitSet second_deleted = set_of(3, {0, 2});
  const BitSet none_alive(16);
  // Members past max_doc (here 3) do not make documents.
  const BitSet stray_bits = BitSet::full(8);
  // Members sit on both sides of bit 64; max_doc 70 keeps all three inside the segment.
  const BitSet wide = set_of(72, {8, 15, 64});
  // A null bitset makes every document of that input alive. Documents past the bitset's capacity
  // are not listed: with max_doc 100, only 0 and 2 come back. Each address pairs the input's index
  // with the document id.
  const std::vector<Case> cases = {
      {"no inputs", {}, {}},
      {"deleted document", {{3, &second_deleted}, {2, nullptr}}, {{0, 0}, {0, 2}, {1, 0}, {1, 1}}},
      {"nothing alive", {{16, &none_alive}, {1, nullptr}}, {{1, 0}}},
      {"stray bits", {{3, &stray_bits}}, {{0, 0}, {0, 1}, {0, 2}}},
      {"second word", {{70, &wide}}, {{0, 8}, {0, 15}, {0, 64}}},
      {"bits shorter than the segment", {{100, &second_deleted}}, {{0, 0}, {0, 2}}},
  };
  for (const Case& c : cases) {
    // The sentinel shows that the function appends to out instead of clearing it.
    std::vector<DocAddress> out = {{9, 9}};
    collect_alive_doc_addresses(c.inputs, out);
    std::vector<DocAddress> expected = {{9, 9}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << c.name;
  }
}

}  // namespace
}  // namespace sorvik
