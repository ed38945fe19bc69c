// Range, term-set, regex and fuzzy queries against naive evaluation over a
// model of the documents: random values of every type in several segments
// with deletions, each field indexed twice (fast, scanned in its column;
// not fast, walked in its term dictionary).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "search/automaton/fst_regex.h"
#include "search/automaton/tests/edit_distance.h"
#include "search/common/coding.h"
#include "search/src/indexer/index_writer.h"
#include "search/src/indexer/merge_policy.h"
#include "search/src/indexer/segment_updater.h"
#include "search/src/query/automaton_queries.h"
#include "search/src/query/logical_ast.h"
#include "search/src/query/range_query.h"
#include "search/src/reader/index_reader.h"
#include "search/tests/test_util.h"
#include "search/tests/writer_corpus.h"

namespace sorvik {
namespace {

using Ip = unsigned __int128;

// Field numbers: the fast twin of a value kind, then its term-walk twin.
constexpr Field kId{0};
constexpr Field kWord{1};
// The first four kinds index ModelDoc::codes and kCodePools; IP and STR values are kept in their
// own vectors and pools.
enum Kind : std::uint32_t { U64 = 0, I64 = 1, F64 = 2, DATE = 3, IP = 4, STR = 5 };
constexpr std::uint32_t kNumKinds = 6;
// Kind k sits at fields 2 + 2k and 3 + 2k, e.g. IP (4) uses fields 10 and 11 and STR (5) fields 12
// and 13; this holds only while model_schema adds id, word, then each kind's pair in Kind order
// with the fast one first.
Field fast_field(std::uint32_t kind) { return Field{2 + 2 * kind}; }
Field term_field(std::uint32_t kind) { return Field{3 + 2 * kind}; }

// Builds the schema whose entry order gives the numbers above: an indexed fast u64 id, which
// ids_of reads back to name documents, a text word field, then each kind twice, with a _t suffix
// on the not-fast twin. Reordering entries would break fast_field and term_field.
Schema model_schema() {
  SchemaBuilder b;
  NumericOptions id;
  id.indexed = true;
  id.fast = true;
  b.add_field_entry(FieldEntry{"id", FieldType::u64(id)});
  TextOptions word;
  word.indexing = TextFieldIndexing{RecordOption::Basic, false, "default"};
  b.add_field_entry(FieldEntry{"word", FieldType::text(word)});
  // Names follow Kind order, one per kind.
  const char* names[] = {"u", "i", "f", "d", "ip", "str"};
  for (std::uint32_t k = 0; k < kNumKinds; ++k) {
    for (const bool fast : {true, false}) {
      const std::string name = std::string(names[k]) + (fast ? "" : "_t");
      NumericOptions n;
      n.indexed = true;
      n.fast = fast;
      switch (k) {
        case U64: b.add_field_entry(FieldEntry{name, FieldType::u64(n)}); break;
        case I64: b.add_field_entry(FieldEntry{name, FieldType::i64(n)}); break;
        case F64: b.add_field_entry(FieldEntry{name, FieldType::f64(n)}); break;
        case DATE: {
          DateOptions d;
          d.indexed = true;
          d.fast = fast;
          b.add_field_entry(FieldEntry{name, FieldType::date(d)});
          break;
        }
        case IP: {
          IpAddrOptions ip;
          ip.indexed = true;
          ip.fast = fast;
          b.add_field_entry(FieldEntry{name, FieldType::ip_addr(ip)});
          break;
        }
        // STR fields use the raw tokenizer, so each value stays one term and ranges compare whole
        // strings as the model does.
        default: {
          TextOptions t;
          t.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
          t.fast = FastFieldTextOptions::is_enabled(fast);
          b.add_field_entry(FieldEntry{name, FieldType::text(t)});
        }
      }
    }
  }
  return std::move(b).build();
}


// Every value in an order-keeping form: numbers and dates as their u64
// codes, addresses as 128-bit numbers, texts as bytes.
struct ModelDoc {
  // Every document gets one to three words, also written, each followed by a space, into the word
  // field.
  std::vector<std::string> words;
  // codes[k] holds the values of kind k for U64 through DATE; a document has zero to two values
  // per kind and may repeat one.
  std::vector<std::uint64_t> codes[4];
  std::vector<Ip> ips;
  std::vector<std::string> strs;
  // Cleared when the document is deleted after the last commit; naive skips such documents.
  bool alive = true;
};

// Writes the number big-endian: the lowest byte goes to index 15, so v = 0x0102 yields bytes 14
// and 15 equal to 1 and 2 with the rest zero, and byte order matches numeric order.
Ipv6Addr ip_bytes(Ip v) {
  Ipv6Addr out{};
  for (int i = 15; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

// The range test draws its bounds from these same pools, so bounds land exactly on stored values,
// including limits such as the u64 and i64 extremes, and Included versus Excluded decides the
// edge.
const std::vector<std::uint64_t> kCodePools[4] = {
    {0, 1, 5, 7, 1000, 1ULL << 63, std::numeric_limits<std::uint64_t>::max()},
    {i64_to_u64(std::numeric_limits<std::int64_t>::min()), i64_to_u64(-1000), i64_to_u64(-1), i64_to_u64(0),
     i64_to_u64(3), i64_to_u64(9), i64_to_u64(std::numeric_limits<std::int64_t>::max())},
    {f64_to_u64(-1e300), f64_to_u64(-2.5), f64_to_u64(0.0), f64_to_u64(1.5), f64_to_u64(7.25), f64_to_u64(1e300)},
    {i64_to_u64(-86400'000'000'000), i64_to_u64(0), i64_to_u64(1'000'000'000), i64_to_u64(3'000'000'000),
     i64_to_u64(1'700'000'000'000'000'000)},
};
const std::vector<Ip> kIpPool = {0, 1, (Ip{0xFFFF} << 32) | 0x0A000001, (Ip{0xFFFF} << 32) | 0xC0A80001,
                                 Ip{0x20010DB8} << 96, ~Ip{0}};
const std::vector<std::string> kStrPool = {"a", "ab", "abc", "b", "ba", "zz", "\xC3\xA9t\xC3\xA9"};
const std::vector<std::string> kWords = {"abc", "abd", "ab", "abcd", "bac", "cab", "bca", "xyz", "xy",
                                         "zzz", "caf\xC3\xA9", "cafe", "a", "b"};

// Turns a code back into a term of the kind's type; only kinds U64 to DATE belong here, since any
// other kind falls to the date branch.
Term code_term(Field field, std::uint32_t kind, std::uint64_t code) {
  switch (kind) {
    case U64: return Term::for_u64(field, code);
    case I64: return Term::for_i64(field, u64_to_i64(code));
    case F64: return Term::for_f64(field, u64_to_f64(code));
    default: return Term::for_date(field, DateTime::from_timestamp_nanos(u64_to_i64(code)));
  }
}

// Owns a fresh index in a temporary directory and, for each document id, a ModelDoc with the same
// values, so queries can be checked against naive evaluation of the model.
class ModelCorpus {
 public:
  // Each entry of sizes is added and then committed on its own, and deletions come in one last
  // commit after every document is written. The rng draws are consumed in a fixed order, so a seed
  // fixes the corpus.
  ModelCorpus(std::mt19937& rng, const std::vector<std::uint32_t>& sizes) {
    auto created = Index::create_in_dir(tmp_.path().string(), model_schema());
    EXPECT_TRUE(created);
    index_.emplace(std::move(*created));
    auto writer = testing::start_unmerged_writer(*index_);
    if (!writer) return;
    std::uniform_int_distribution<int> pick(0, 99);
    // Picks how many values to add: draws 0 to 19 give none, 20 to 84 one and 85 to 99 two, i.e.
    // 20, 65 and 15 percent.
    auto how_many = [&] { const int r = pick(rng); return r < 20 ? 0 : (r < 85 ? 1 : 2); };
    for (const std::uint32_t size : sizes) {
      for (std::uint32_t i = 0; i < size; ++i) {
        ModelDoc d;
        DefaultDocument doc;
        // The id is the document's position in docs_, which naive and the deletions below rely on.
        doc.add_u64(kId, docs_.size());
        for (int w = how_many() + 1; w > 0; --w) d.words.push_back(kWords[static_cast<std::size_t>(pick(rng)) % kWords.size()]);
        std::string text;
        for (const auto& w : d.words) text += w + " ";
        doc.add_text(kWord, text);
        // Every value goes into both twins of its kind, so the fast and term-walk fields hold the
        // same data and must give the same answers.
        for (std::uint32_t k = 0; k < 4; ++k) {
          for (int n = how_many(); n > 0; --n) {
            const auto& pool = kCodePools[k];
            const std::uint64_t code = pool[static_cast<std::size_t>(pick(rng)) % pool.size()];
            d.codes[k].push_back(code);
            for (const Field f : {fast_field(k), term_field(k)}) {
              switch (k) {
                case U64: doc.add_u64(f, code); break;
                case I64: doc.add_i64(f, u64_to_i64(code)); break;
                case F64: doc.add_leaf_value(f, ValueRef::f64(u64_to_f64(code))); break;
                default: doc.add_leaf_value(f, ValueRef::date(DateTime::from_timestamp_nanos(u64_to_i64(code))));
              }
            }
          }
        }
        for (int n = how_many(); n > 0; --n) {
          const Ip ip = kIpPool[static_cast<std::size_t>(pick(rng)) % kIpPool.size()];
          d.ips.push_back(ip);
          for (const Field f : {fast_field(IP), term_field(IP)}) doc.add_leaf_value(f, ValueRef::ip_addr(ip_bytes(ip)));
        }
        for (int n = how_many(); n > 0; --n) {
          const std::string s = kStrPool[static_cast<std::size_t>(pick(rng)) % kStrPool.size()];
          d.strs.push_back(s);
          for (const Field f : {fast_field(STR), term_field(STR)}) doc.add_text(f, s);
        }
        EXPECT_TRUE(writer->add_document(std::move(doc)));
        docs_.push_back(std::move(d));
      }
      EXPECT_TRUE(writer->commit());
    }
    for (std::uint64_t id = 0; id < docs_.size(); ++id) {
      // About 15 percent of documents are deleted by their id term, across every segment; the
      // model marks them dead to match.
      if (pick(rng) < 15) {
        docs_[id].alive = false;
        EXPECT_TRUE(writer->delete_term(Term::for_u64(kId, id)));
      }
    }
    EXPECT_TRUE(writer->commit());
    writer.reset();
    // The searcher is opened only after the deleting commit, so the deletions are part of what it
    // sees.
    searcher_ = testing::manual_searcher(*index_);
  }

  const Searcher& searcher() const { return *searcher_; }
  const std::vector<ModelDoc>& docs() const { return docs_; }
  const std::filesystem::path& path() const { return tmp_.path(); }

  // The ids of the alive documents the query matches, sorted.
  std::vector<std::uint64_t> ids_of(const Query& query) const {
    // Scoring is disabled, so every hit is expected to score exactly 1.0. Each segment is walked
    // with for_each, deleted documents are dropped with is_deleted, and the id fast column maps
    // the segment-local doc back to its model id.
    auto weight = query.weight(ScoringMode::disabled(searcher_->schema(), searcher_.get()));
    EXPECT_TRUE(weight) << weight.error().display();
    if (!weight) return {};
    std::vector<std::uint64_t> ids;
    for (const auto& segment : searcher_->segment_readers()) {
      auto column = segment.fast_fields().u64_column_for_types(std::nullopt, "id");
      auto walked = (*weight)->for_each(segment, [&](DocId doc, Score score) {
        EXPECT_EQ(score, 1.0F);
        if (!segment.is_deleted(doc)) ids.push_back(*(*column)->first.first(doc));
      });
      EXPECT_TRUE(walked) << walked.error().display();
    }
    // Sorting makes the result independent of the order segments are visited in, so it compares
    // directly with naive, whose ids are ascending.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  template <class Pred>
  std::vector<std::uint64_t> naive(Pred pred) const {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 0; id < docs_.size(); ++id) {
      if (docs_[id].alive && pred(docs_[id])) ids.push_back(id);
    }
    return ids;
  }

 private:
  testing::TempDir tmp_;
  std::optional<Index> index_;
  std::vector<ModelDoc> docs_;
  std::shared_ptr<const Searcher> searcher_;
};

template <class T>
bool in_bounds(const T& v, const Bound<T>& lo, const Bound<T>& hi) {
  if (lo.kind == Bound<T>::Kind::Included && v < lo.value()) return false;
  if (lo.kind == Bound<T>::Kind::Excluded && !(lo.value() < v)) return false;
  if (hi.kind == Bound<T>::Kind::Included && hi.value() < v) return false;
  if (hi.kind == Bound<T>::Kind::Excluded && !(v < hi.value())) return false;
  return true;
}

template <class T>
Bound<T> random_bound(std::mt19937& rng, const std::vector<T>& pool) {
  const T v = pool[rng() % pool.size()];
  switch (rng() % 3) {
    case 0: return Bound<T>::included(v);
    case 1: return Bound<T>::excluded(v);
    default: return Bound<T>::unbounded();
  }
}

template <class T, class F>
Bound<Term> term_bound(const Bound<T>& b, F make) {
  if (b.is_unbounded()) return Bound<Term>::unbounded();
  return {b.kind == Bound<T>::Kind::Included ? Bound<Term>::Kind::Included : Bound<Term>::Kind::Excluded,
          make(b.value())};
}

TEST(RangeQuery, both_strategies_agree_with_a_naive_filter_for_every_type) {
  std::mt19937 rng(42);
  // Four commits, one of them holding only three documents.
  ModelCorpus corpus(rng, {50, 3, 80, 40});
  for (int round = 0; round < 40; ++round) {
    for (std::uint32_t k = 0; k < 4; ++k) {
      std::vector<std::uint64_t> pool = kCodePools[k];
      // Adds a value one above a pooled code, so some bounds fall next to, not on, stored values;
      // DATE keeps its pool as is.
      if (k != DATE) pool.push_back(pool[rng() % pool.size()] + 1);
      const auto lo = random_bound(rng, pool);
      const auto hi = random_bound(rng, pool);
      // With both sides unbounded this kind is skipped and the loop goes on with the next.
      if (lo.is_unbounded() && hi.is_unbounded()) continue;
      // A document matches when any one of its values falls in range; documents without a value of
      // the kind never match.
      const auto expected = corpus.naive([&](const ModelDoc& d) {
        return std::any_of(d.codes[k].begin(), d.codes[k].end(), [&](std::uint64_t c) { return in_bounds(c, lo, hi); });
      });
      // The same bounds run against both twins: the fast field through its column, the _t field
      // through its terms.
      for (const Field f : {fast_field(k), term_field(k)}) {
        auto make = [&](std::uint64_t c) { return code_term(f, k, c); };
        RangeQuery query(BoundsRange<Term>{term_bound(lo, make), term_bound(hi, make)});
        EXPECT_EQ(corpus.ids_of(query), expected) << query.debug();
      }
    }
    {
      // Addresses compare as 128-bit numbers in the model; ip_bytes being big-endian makes that
      // the same order as their bytes.
      const auto lo = random_bound(rng, kIpPool);
      const auto hi = random_bound(rng, kIpPool);
      if (!lo.is_unbounded() || !hi.is_unbounded()) {
        const auto expected = corpus.naive([&](const ModelDoc& d) {
          return std::any_of(d.ips.begin(), d.ips.end(), [&](Ip v) { return in_bounds(v, lo, hi); });
        });
        for (const Field f : {fast_field(IP), term_field(IP)}) {
          auto make = [&](Ip v) { return Term::for_ip_addr(f, ip_bytes(v)); };
          RangeQuery query(BoundsRange<Term>{term_bound(lo, make), term_bound(hi, make)});
          EXPECT_EQ(corpus.ids_of(query), expected) << query.debug();
        }
      }
    }
    // Adds "abb", which sorts between "ab" and "abc", and an empty string, below every other.
    // std::string compares bytes as unsigned char, so the two-byte letters in the pool sort after
    // all ASCII values.
    std::vector<std::string> strs = kStrPool;
    strs.push_back("abb");
    strs.push_back("");
    const auto lo = random_bound(rng, strs);
    const auto hi = random_bound(rng, strs);
    // This continue ends the round; nothing follows the string check in it.
    if (lo.is_unbounded() && hi.is_unbounded()) continue;
    const auto expected = corpus.naive([&](const ModelDoc& d) {
      return std::any_of(d.strs.begin(), d.strs.end(), [&](const std::string& s) { return in_bounds(s, lo, hi); });
    });
    for (const Field f : {fast_field(STR), term_field(STR)}) {
      auto make = [&](const std::string& s) { return Term::for_str(f, s); };
      RangeQuery query(BoundsRange<Term>{term_bound(lo, make), term_bound(hi, make)});
      EXPECT_EQ(corpus.ids_of(query), expected) << query.debug();
    }
  }
}

TEST(RangeQuery, chooses_its_strategy_and_refuses_what_it_cannot_serve) {
  std::mt19937 rng(1);
  ModelCorpus corpus(rng, {10});
  const Searcher& searcher = corpus.searcher();
  auto mode = ScoringMode::disabled(searcher.schema());
  // A bound on the fast u64 field gives a FastFieldRangeWeight, one on its not-fast twin a
  // TermRangeWeight.
  auto fast = RangeQuery({Bound<Term>::included(Term::for_u64(fast_field(U64), 1)), Bound<Term>::unbounded()}).weight(mode);
  ASSERT_TRUE(fast);
  EXPECT_NE(dynamic_cast<FastFieldRangeWeight*>(fast->get()), nullptr);
  auto walked = RangeQuery({Bound<Term>::unbounded(), Bound<Term>::excluded(Term::for_u64(term_field(U64), 1))}).weight(mode);
  ASSERT_TRUE(walked);
  EXPECT_NE(dynamic_cast<TermRangeWeight*>(walked->get()), nullptr);
  // A text bound over a fast number field.
  RangeQuery wrong({Bound<Term>::included(Term::for_str(fast_field(U64), "x")), Bound<Term>::unbounded()});
  auto w = wrong.weight(mode);
  ASSERT_TRUE(w);
  // The mismatched term passes weight and fails only when a scorer is built for a segment.
  auto scorer = (*w)->scorer(searcher.segment_reader(0), 1.0F);
  ASSERT_FALSE(scorer);
  EXPECT_EQ(*scorer.error().text_payload(),
            "Expected term with u64, i64, f64 or date, but got " + term_debug_text(Term::for_str(fast_field(U64), "x")));
}

// Damaged bytes in the fast-field file: a range either answers or fails
// with DataCorruption (or the segment does not open at all); it never
// crashes or reads outside the file.
TEST(RangeQuery, a_damaged_column_fails_as_data_corruption) {
  std::mt19937 rng(9);
  ModelCorpus corpus(rng, {12});
  std::filesystem::path fast_file;
  // Takes a file with the .fast extension; if there are several, the last one the directory
  // listing returns.
  for (const auto& entry : std::filesystem::directory_iterator(corpus.path())) {
    if (entry.path().extension() == ".fast") fast_file = entry.path();
  }
  ASSERT_FALSE(fast_file.empty());
  std::string original;
  {
    std::ifstream in(fast_file, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  int corrupt = 0;
  for (int trial = 0; trial < 120; ++trial) {
    std::string damaged = original;
    // Each trial starts from the original bytes and overwrites one random byte, so damage does not
    // build up across trials.
    damaged[rng() % damaged.size()] = static_cast<char>(rng());
    {
      std::ofstream out(fast_file, std::ios::binary | std::ios::trunc);
      out << damaged;
    }
    auto index = Index::open_in_dir(corpus.path().string());
    ASSERT_TRUE(index);
    auto builder = index->reader_builder();
    builder.reload_policy = ReloadPolicy::Manual;
    auto reader = builder.build();
    if (!reader) continue;  // refused when the segment opened
    const Searcher& searcher = *reader->searcher();
    std::vector<RangeQuery> queries;
    // One range on each fast field, so the column of every kind in the damaged file is queried.
    for (std::uint32_t k = 0; k < 4; ++k) {
      queries.emplace_back(BoundsRange<Term>{Bound<Term>::included(code_term(fast_field(k), k, kCodePools[k][1])),
                                             Bound<Term>::unbounded()});
    }
    queries.emplace_back(BoundsRange<Term>{Bound<Term>::included(Term::for_ip_addr(fast_field(IP), ip_bytes(1))),
                                           Bound<Term>::unbounded()});
    queries.emplace_back(BoundsRange<Term>{Bound<Term>::excluded(Term::for_str(fast_field(STR), "a")),
                                           Bound<Term>::unbounded()});
    for (const auto& query : queries) {
      auto count = query.count(searcher);
      if (!count) {
        EXPECT_EQ(count.error().kind(), EngineError::Kind::DataCorruption) << count.error().display();
        ++corrupt;
      }
    }
  }
  // Restores the file so the corpus is left as built.
  std::ofstream(fast_file, std::ios::binary | std::ios::trunc) << original;
  // At least one of the 120 trials has to report corruption, so the test cannot pass on damage
  // that is never noticed.
  EXPECT_GT(corrupt, 0);
}

TEST(AutomatonQueries, fuzzy_terms_agree_with_the_edit_distance_over_the_dictionary) {
  std::mt19937 rng(4);
  ModelCorpus corpus(rng, {40, 60});
  for (const std::string text : {"abc", "ab", "bac", "cafe", "xyz", "q"}) {
    for (std::uint8_t distance = 0; distance <= 2; ++distance) {
      for (const bool transposition : {false, true}) {
        for (const bool prefix : {false, true}) {
          const auto want = testing::chars_of(text);
          // Model of the fuzzy match: edit distance between chars_of sequences, with a
          // transposition as one edit when asked. In prefix mode a word matches when some prefix
          // of it is within distance, e.g. text "ab" and word "abcd" at distance 0 through the
          // prefix "ab".
          auto matches = [&](const std::string& word) {
            const auto w = testing::chars_of(word);
            if (!prefix) return testing::edit_distance(want, w, transposition) <= distance;
            for (std::size_t n = 0; n <= w.size(); ++n) {
              if (testing::edit_distance(want, std::vector<char32_t>(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n)), transposition) <= distance) return true;
            }
            return false;
          };
          const auto expected = corpus.naive([&](const ModelDoc& d) {
            return std::any_of(d.words.begin(), d.words.end(), matches);
          });
          FuzzyTermQuery query(Term::for_str(kWord, text), distance, transposition, prefix);
          EXPECT_EQ(corpus.ids_of(query), expected) << query.debug();
        }
      }
    }
  }
  // Distance 3 is refused when the weight is built, and so is a non-string term.
  auto too_far = FuzzyTermQuery(Term::for_str(kWord, "abc"), 3, true).weight(ScoringMode::disabled(corpus.searcher().schema()));
  ASSERT_FALSE(too_far);
  EXPECT_EQ(*too_far.error().text_payload(), "Levenshtein distance of 3 is not allowed. Choose a value less than 3");
  auto number = FuzzyTermQuery(Term::for_u64(kId, 3), 1, true).weight(ScoringMode::disabled(corpus.searcher().schema()));
  ASSERT_FALSE(number);
  EXPECT_EQ(*number.error().text_payload(), "The fuzzy term query requires a string term.");
}

TEST(AutomatonQueries, regexes_and_term_sets_agree_with_a_scan_of_the_words) {
  std::mt19937 rng(8);
  ModelCorpus corpus(rng, {30, 1, 70});
  // The regex compiled here, with the same 1 << 20 limit as the query, decides the expected words;
  // "nothing" is no word of kWords, so it expects no hits.
  for (const std::string pattern : {"ab.*", "[ab]+", "b?a.", "caf.", ".*z", "x|y|zzz", "nothing"}) {
    auto regex = FstRegex::compile(pattern, 1 << 20);
    ASSERT_TRUE(regex);
    const auto expected = corpus.naive([&](const ModelDoc& d) {
      return std::any_of(d.words.begin(), d.words.end(), [&](const std::string& w) { return regex->matches(w); });
    });
    auto query = RegexQuery::from_pattern(pattern, kWord, 1 << 20);
    ASSERT_TRUE(query);
    EXPECT_EQ(corpus.ids_of(*query), expected) << pattern;
  }
  for (int round = 0; round < 20; ++round) {
    std::vector<Term> terms;
    std::set<std::string> words;
    std::set<std::uint64_t> codes;
    // Zero to four rounds, so the term set may be empty and then matches nothing; each round adds
    // a word term and the same i64 term twice.
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
      const std::string w = kWords[rng() % kWords.size()];
      words.insert(w);
      terms.push_back(Term::for_str(kWord, w));
      const std::uint64_t c = kCodePools[I64][rng() % kCodePools[I64].size()];
      codes.insert(c);
      terms.push_back(code_term(term_field(I64), I64, c));
      terms.push_back(code_term(term_field(I64), I64, c));  // a duplicate changes nothing
    }
    // Terms on different fields combine as a union: a document matches through either a listed
    // word or a listed i64 code.
    const auto expected = corpus.naive([&](const ModelDoc& d) {
      return std::any_of(d.words.begin(), d.words.end(), [&](const std::string& w) { return words.contains(w); }) ||
             std::any_of(d.codes[I64].begin(), d.codes[I64].end(), [&](std::uint64_t c) { return codes.contains(c); });
    });
    TermSetQuery query(terms);
    EXPECT_EQ(corpus.ids_of(query), expected) << query.debug();
  }
}

}  // namespace
}  // namespace sorvik
