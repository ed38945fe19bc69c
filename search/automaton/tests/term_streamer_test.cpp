// Ordered walks over a transducer with every kind of automaton, against
// filtering the sorted key set by the bounds and the automaton.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/automaton/fst_regex.h"
#include "search/automaton/levenshtein.h"
#include "search/automaton/term_set_automaton.h"
#include "search/automaton/term_streamer.h"
#include "search/fst/builder.h"

namespace sorvik {
namespace {

using Key = std::string;

// Keys go in std::set order, which for std::string is unsigned byte order, the order the builder
// requires. Each key's output is its rank.
Fst fst_of(const std::set<Key>& keys) {
  std::vector<std::uint8_t> image;
  auto builder = FstBuilder::create(fst_memory_sink(image));
  EXPECT_TRUE(builder.has_value());
  std::uint64_t ord = 0;
  for (const auto& k : keys) EXPECT_TRUE(builder->insert(k, ord++).has_value());
  EXPECT_TRUE(std::move(*builder).finish().has_value());
  auto fst = Fst::open(OwnedBytes(std::move(image)));
  EXPECT_TRUE(fst.has_value());
  return std::move(*fst);
}

// Kind 0 gives unbounded, 1 gives included and 2 gives excluded.
FstBound bound(int kind, const Key& k) {
  if (kind == 0) return FstBound::unbounded();
  return kind == 1 ? FstBound::included(k) : FstBound::excluded(k);
}

// A reference bound check. An unbounded side never excludes a key.
bool inside(const Key& k, const FstBound& lo, const FstBound& hi) {
  const Key l(lo.key.begin(), lo.key.end()), h(hi.key.begin(), hi.key.end());
  if (lo.kind == FstBound::Kind::Included && k < l) return false;
  if (lo.kind == FstBound::Kind::Excluded && k <= l) return false;
  if (hi.kind == FstBound::Kind::Included && k > h) return false;
  if (hi.kind == FstBound::Kind::Excluded && k >= h) return false;
  return true;
}

template <class A>
std::vector<std::pair<Key, std::uint64_t>> walk(const Fst& fst, const A& a, FstBound lo = {}, FstBound hi = {}) {
  // Reads next() until it yields false or an error, and records each key with its output.
  auto ts = TermStreamer<A>::start(fst, a, std::move(lo), std::move(hi));
  EXPECT_TRUE(ts.has_value());
  std::vector<std::pair<Key, std::uint64_t>> out;
  while (true) {
    auto more = ts->next();
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) break;
    out.push_back({Key(ts->key().begin(), ts->key().end()), ts->output()});
  }
  // Finished for good.
  EXPECT_FALSE(ts->next().value_or(true));
  return out;
}

template <class Matches>
std::vector<std::pair<Key, std::uint64_t>> oracle(const std::set<Key>& keys, const FstBound& lo, const FstBound& hi,
                                                  Matches&& matches) {
  std::vector<std::pair<Key, std::uint64_t>> out;
  // ord counts every key, even ones filtered out, so it equals the rank fst_of stored.
  std::uint64_t ord = 0;
  for (const auto& k : keys) {
    if (inside(k, lo, hi) && matches(k)) out.push_back({k, ord});
    ++ord;
  }
  return out;
}

std::vector<Key> keys_of(const std::vector<std::pair<Key, std::uint64_t>>& v) {
  std::vector<Key> out;
  for (const auto& [k, o] : v) out.push_back(k);
  return out;
}

TEST(TermStreamer, documented_walks) {
  const std::set<Key> terms = {"a", "b", "ba", "bz", "c", "ca"};
  const Fst fst = fst_of(terms);
  const AcceptAll all;
  // An excluded bound drops only its own key and keeps longer keys such as "ba".
  EXPECT_EQ(keys_of(walk(fst, all, FstBound::included("b"), FstBound::excluded("c"))),
            (std::vector<Key>{"b", "ba", "bz"}));
  EXPECT_EQ(keys_of(walk(fst, all, FstBound::excluded("b"))), (std::vector<Key>{"ba", "bz", "c", "ca"}));
  // A bound key that is absent, such as "bb", starts the walk at the next greater key, here "bz".
  EXPECT_EQ(keys_of(walk(fst, all, FstBound::included("bb"))), (std::vector<Key>{"bz", "c", "ca"}));
  EXPECT_TRUE(walk(fst, all, FstBound::included("d")).empty());
  EXPECT_TRUE(walk(fst, all, FstBound::unbounded(), FstBound::excluded("a")).empty());

  const Fst with_empty = fst_of({"", "a", "b"});
  // The empty key sorts first and carries output 0.
  EXPECT_EQ(walk(with_empty, all).front(), (std::pair<Key, std::uint64_t>{"", 0}));
  EXPECT_EQ(keys_of(walk(with_empty, all, FstBound::excluded(""))), (std::vector<Key>{"a", "b"}));
  // An excluded empty upper bound admits nothing; an excluded "a" as upper bound admits only "".
  EXPECT_EQ(keys_of(walk(with_empty, all, FstBound::unbounded(), FstBound::excluded(""))), std::vector<Key>{});
  EXPECT_EQ(keys_of(walk(with_empty, all, FstBound::unbounded(), FstBound::excluded("a"))), std::vector<Key>{""});

  auto ab = FstRegex::compile("ab", 1 << 20);
  ASSERT_TRUE(ab.has_value());
  // The regex must match whole keys: "a" and "abc" pass through states of "ab" but are not
  // emitted.
  EXPECT_EQ(keys_of(walk(fst_of({"a", "ab", "abc", "b"}), *ab)), std::vector<Key>{"ab"});

  const Key long_key(300, 'q');
  // A 300-byte key lies beyond "b" and must still come out in full.
  EXPECT_EQ(keys_of(walk(fst_of({"a", long_key}), all, FstBound::included("b"))), std::vector<Key>{long_key});
}

TEST(TermStreamer, random_walks_match_filtered_sets) {
  std::mt19937 rng(11);
  // "\xFF" makes some keys invalid UTF-8, which the automata must walk past without emitting them.
  static const char* pieces[] = {"a", "b", "ab", "中", "文", "\xFF", "z"};
  auto random_key = [&] {
    Key k;
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) k += pieces[rng() % std::size(pieces)];
    return k;
  };
  for (int round = 0; round < 40; ++round) {
    std::set<Key> keys;
    const std::size_t n = rng() % 400;
    while (keys.size() < n) keys.insert(random_key());
    const Fst fst = fst_of(keys);

    auto regex = FstRegex::compile(round % 2 ? "(a|中)*b?" : "[ab]+文?", 1 << 20);
    ASSERT_TRUE(regex.has_value());
    // Word, transposition and prefix mode vary with the round.
    auto fuzzy = LevenshteinDfa::build(round % 3 ? "ab中" : "zz", 1, round % 2 == 0, round % 4 == 0);
    ASSERT_TRUE(fuzzy.has_value());
    std::set<Key> wanted_set;
    for (int i = 0; i < 30; ++i) wanted_set.insert(random_key());
    std::vector<std::vector<std::uint8_t>> wanted;
    // Taken from a set, the wanted keys are sorted and unique, which TermSetAutomaton::build
    // requires (see membership_and_build_errors).
    for (const auto& w : wanted_set) wanted.emplace_back(w.begin(), w.end());
    auto set = TermSetAutomaton::build(wanted);
    ASSERT_TRUE(set.has_value());

    for (int b = 0; b < 10; ++b) {
      const Key x = random_key(), y = random_key();
      // min and max keep lo at or below hi in key order; each side's kind is random.
      const FstBound lo = bound(static_cast<int>(rng() % 3), std::min(x, y));
      const FstBound hi = bound(static_cast<int>(rng() % 3), std::max(x, y));
      // Each walk is compared with the automaton's own whole-key answer, which checks that pruning
      // during the walk loses or adds nothing.
      ASSERT_EQ(walk(fst, AcceptAll{}, lo, hi), oracle(keys, lo, hi, [](const Key&) { return true; }));
      ASSERT_EQ(walk(fst, *regex, lo, hi), oracle(keys, lo, hi, [&](const Key& k) { return regex->matches(k); }));
      ASSERT_EQ(walk(fst, *fuzzy, lo, hi), oracle(keys, lo, hi, [&](const Key& k) { return fuzzy->matches(k); }));
      ASSERT_EQ(walk(fst, *set, lo, hi), oracle(keys, lo, hi, [&](const Key& k) { return wanted_set.contains(k); }));
    }
  }
}

TEST(TermSetAutomaton, membership_and_build_errors) {
  auto empty = TermSetAutomaton::build({});
  ASSERT_TRUE(empty.has_value());
  // An empty set never matches, not even the empty key.
  EXPECT_FALSE(empty->is_match(empty->start()));
  const std::vector<std::vector<std::uint8_t>> with_empty_value = {{}};
  auto root_final = TermSetAutomaton::build(with_empty_value);
  ASSERT_TRUE(root_final.has_value());
  // The empty key makes the start state final.
  EXPECT_TRUE(root_final->is_match(root_final->start()));
  const std::vector<std::vector<std::uint8_t>> unordered = {{'b'}, {'a'}};
  auto bad = TermSetAutomaton::build(unordered);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), FstError::Kind::KeyOutOfOrder);
  const std::vector<std::vector<std::uint8_t>> repeated = {{'a'}, {'a'}};
  auto twice = TermSetAutomaton::build(repeated);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), FstError::Kind::RepeatedKey);
}

}  // namespace
}  // namespace sorvik
