// Phrase and phrase-prefix queries over written segments: the documented
// cases, the sloppy-matching steps, and random phrases against a brute
// force walk over the documents' words.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "search/src/query/phrase_prefix_query.h"
#include "search/src/query/phrase_query.h"
#include "search/src/reader/searcher.h"
#include "search/tests/query_corpus.h"

namespace sorvik::testing {
namespace {

Term word(std::string_view w) { return Term::for_str(kBody, w); }

std::vector<PhraseTerm> at(std::vector<std::string> words) {
  std::vector<PhraseTerm> out;
  for (std::size_t i = 0; i < words.size(); ++i) out.emplace_back(static_cast<std::uint32_t>(i), word(words[i]));
  return out;
}

// Matching documents of segment 0 with their scores.
std::vector<std::pair<DocId, Score>> run(const Query& q, const Searcher& s, bool scoring = true) {
  auto w = q.weight(scoring ? ScoringMode::enabled(s) : ScoringMode::disabled(s.schema(), &s));
  EXPECT_TRUE(w) << w.error().display();
  std::vector<std::pair<DocId, Score>> out;
  EXPECT_TRUE((*w)->for_each(s.segment_reader(0), [&](DocId d, Score sc) { out.emplace_back(d, sc); }));
  return out;
}

std::vector<DocId> docs_of(const std::vector<std::pair<DocId, Score>>& hits) {
  std::vector<DocId> out;
  for (const auto& h : hits) out.push_back(h.first);
  return out;
}

TEST(PhraseQuery, exact_and_sloppy_cases) {
  QueryCorpus corpus({{"a b", "b a", "a x x b", "a a", "c"}});
  const Searcher& s = corpus.searcher();
  auto phrase = [&](std::vector<std::string> w, std::uint32_t slop) {
    return docs_of(run(PhraseQuery::with_positions_and_slop(at(std::move(w)), slop), s));
  };
  EXPECT_EQ(phrase({"a", "b"}, 0), (std::vector<DocId>{0}));
  EXPECT_EQ(phrase({"a", "b"}, 1), (std::vector<DocId>{0}));
  // Swapped terms are two apart; a x x b is three apart (adjusted 1 and 3).
  EXPECT_EQ(phrase({"a", "b"}, 2), (std::vector<DocId>{0, 1, 2}));
  EXPECT_EQ(phrase({"a", "a"}, 0), (std::vector<DocId>{3}));
  EXPECT_EQ(phrase({"a", "c"}, 0), (std::vector<DocId>{}));
  EXPECT_EQ(phrase({"a", "zzz"}, 0), (std::vector<DocId>{}));
  // Without scores every match scores 1.
  for (const auto& [d, sc] : run(PhraseQuery::new_phrase({word("a"), word("b")}), s, false)) EXPECT_EQ(sc, 1.0F);
}

TEST(PhraseQuery, scores_the_phrase_count_with_bm25_and_explains_it) {
  QueryCorpus corpus({{"a b x a b", "a b", "c d"}});
  const Searcher& s = corpus.searcher();
  const PhraseQuery q = PhraseQuery::new_phrase({word("a"), word("b")});
  auto hits = run(q, s);
  ASSERT_EQ(docs_of(hits), (std::vector<DocId>{0, 1}));
  auto e = q.explain(s, DocAddress{0, 0});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description, "Phrase Scorer");
  EXPECT_EQ(e->value, hits[0].second);
  ASSERT_TRUE(e->details);
  // The BM25 of a frequency of 2 over the summed idf.
  std::vector<Term> terms = {word("a"), word("b")};
  auto bm25 = Bm25Weight::for_terms(s, terms);
  const auto norms = fieldnorm_reader_for_field(s.segment_reader(0).fieldnorm_readers(), kBody, 3);
  EXPECT_EQ(hits[0].second, bm25->score((*norms)->fieldnorm_id(0), 2));
  EXPECT_EQ(q.explain(s, DocAddress{0, 2}).error().display(),
            "An invalid argument was passed: 'Document #(2) does not match'");
  auto disabled = q.weight(ScoringMode::disabled(s.schema(), &s));
  auto d = (*disabled)->explain(s.segment_reader(0), 1);
  EXPECT_EQ(d->value, 1.0F);
  EXPECT_FALSE(d->details);
  EXPECT_EQ(q.debug(),
            "PhraseQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, \"a\")), (1, "
            "Term(field=0, type=Str, \"b\"))], slop: 0 }");
  std::vector<std::pair<std::string, bool>> listed;
  q.query_terms([&](const Term& t, bool positions) { listed.emplace_back(*t.debug(), positions); });
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].second);
}

TEST(PhraseQuery, a_field_without_positions_is_refused) {
  QueryCorpus corpus({{"a b"}});
  const PhraseQuery q = PhraseQuery::new_phrase({Term::for_u64(kCount, 1), Term::for_u64(kCount, 2)});
  auto w = q.weight(ScoringMode::enabled(corpus.searcher()));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(),
            "Schema error: 'Applied phrase query on field \"count\", which does not have positions indexed'");
}

TEST(PhraseQuery, sloppy_merges_keep_gaps_at_full_width) {
  // A gap beyond a byte is not cut to its low 8 bits.
  std::vector<std::uint32_t> out, slops;
  carried_slop_merge({10}, {}, {10 + 300}, 44, out, slops);
  EXPECT_TRUE(out.empty());
  carried_slop_merge({10}, {}, {10 + 300}, 300, out, slops);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{10, 310}));
  EXPECT_EQ(slops, (std::vector<std::uint32_t>{300, 300}));
  EXPECT_EQ(carried_slop_count({10}, {300}, {12}, 301), 0u);
  EXPECT_EQ(carried_slop_count({10}, {300}, {11}, 301), 1u);
  // Positions far apart never wrap into a small distance.
  EXPECT_EQ(two_term_slop_count({0}, {std::numeric_limits<std::uint32_t>::max()}, 5), 0u);
  EXPECT_EQ(two_term_slop_count({1, 2, 9}, {3, 10}, 1), 2u);
}

// After a match the candidates move past the one just counted: one
// candidate is never counted against several positions of the last term.
TEST(PhraseQuery, a_candidate_counts_once_in_the_two_term_slop_count) {
  struct Case {
    std::vector<std::uint32_t> candidates, last;
    std::uint32_t slop;
    std::uint32_t count;
  };
  const std::vector<Case> cases = {
      {{5}, {4, 6}, 1, 1},       {{3}, {2, 3, 4}, 1, 1},    {{2}, {0, 3}, 2, 1},
      {{4, 5}, {4, 6}, 1, 2},    {{1, 2, 9}, {3, 10}, 1, 2}, {{1, 5}, {3}, 2, 1},
      {{0, 10}, {20}, 3, 0},     {{}, {1}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.candidates) + " " + ::testing::PrintToString(c.last));
    EXPECT_EQ(two_term_slop_count(c.candidates, c.last, c.slop), c.count);
  }
}

// b a x b, phrase (a, b) with slop 2: a (the rarer term, so the
// candidates) stands at adjusted position 2, b at 0 and 3; both are within
// the slop of the one a, which still makes one occurrence, not two.
TEST(PhraseQuery, a_sloppy_phrase_scores_each_occurrence_of_the_rarer_term_once) {
  QueryCorpus corpus({{"b a x b", "b", "b y"}});
  const Searcher& s = corpus.searcher();
  const PhraseQuery q = PhraseQuery::with_positions_and_slop(at({"a", "b"}), 2);
  auto hits = run(q, s);
  ASSERT_EQ(docs_of(hits), (std::vector<DocId>{0}));
  std::vector<Term> terms = {word("a"), word("b")};
  auto bm25 = Bm25Weight::for_terms(s, terms);
  ASSERT_TRUE(bm25);
  const auto norms = fieldnorm_reader_for_field(s.segment_reader(0).fieldnorm_readers(), kBody, 3);
  EXPECT_EQ(hits[0].second, bm25->score((*norms)->fieldnorm_id(0), 1));
}

// The documents where the words stand at consecutive positions (slop 0),
// or, for two words, within slop of each other once aligned.
bool oracle(const std::vector<std::string>& doc, const std::vector<std::string>& phrase, std::uint32_t slop) {
  if (slop == 0) {
    for (std::size_t p = 0; p + phrase.size() <= doc.size(); ++p) {
      bool all = true;
      for (std::size_t k = 0; k < phrase.size() && all; ++k) all = doc[p + k] == phrase[k];
      if (all) return true;
    }
    return false;
  }
  for (std::size_t i = 0; i < doc.size(); ++i) {
    for (std::size_t j = 0; j < doc.size(); ++j) {
      if (doc[i] != phrase[0] || doc[j] != phrase[1]) continue;
      // a at i aligned to i + 1, b at j: distance |i + 1 - j|.
      const std::int64_t d = static_cast<std::int64_t>(i) + 1 - static_cast<std::int64_t>(j);
      if (static_cast<std::uint64_t>(d < 0 ? -d : d) <= slop) return true;
    }
  }
  return false;
}

TEST(PhraseQuery, random_phrases_match_the_brute_force_position_walk) {
  std::mt19937 rng(99);
  QueryCorpus corpus(rng, {200, 1500, 700}, 6, 0.1, 20);
  const Searcher& s = corpus.searcher();
  std::uniform_int_distribution<int> pick_word(0, 5);
  int checked = 0;
  for (int round = 0; round < 60; ++round) {
    const std::size_t len = 2 + static_cast<std::size_t>(round % 3);
    std::vector<std::string> phrase;
    for (std::size_t k = 0; k < len; ++k) phrase.push_back(QueryCorpus::word_name(static_cast<std::size_t>(pick_word(rng))));
    const std::uint32_t slop = len == 2 ? static_cast<std::uint32_t>(round % 4) : 0;
    const PhraseQuery q = PhraseQuery::with_positions_and_slop(at(phrase), slop);
    std::vector<Term> terms;
    for (const auto& w : phrase) terms.push_back(word(w));
    for (const bool scoring : {true, false}) {
      auto w = q.weight(scoring ? ScoringMode::enabled(s) : ScoringMode::disabled(s.schema(), &s));
      ASSERT_TRUE(w);
      std::uint64_t alive = 0;
      for (std::size_t ord = 0; ord < corpus.num_segments(); ++ord) {
        const auto& segment = s.segment_reader(ord);
        std::vector<DocId> expected;
        for (DocId d = 0; d < segment.max_doc(); ++d) {
          if (oracle(corpus.segment(ord).docs[d], phrase, slop)) {
            expected.push_back(d);
            alive += segment.is_deleted(d) ? 0 : 1;
          }
        }
        std::vector<DocId> got;
        ASSERT_TRUE((*w)->for_each(segment, [&](DocId d, Score) { got.push_back(d); }));
        ASSERT_EQ(got, expected) << "round " << round << " segment " << ord << " scoring " << scoring;
        ++checked;
      }
      ASSERT_EQ(*q.count(s), alive);
    }
  }
  EXPECT_GT(checked, 300);
}

// The phrase scorer with one cursor a place: each place's postings opened
// on their own, whatever term it repeats. Null when a term is absent.
std::unique_ptr<PhraseScorer> one_cursor_a_place(const Searcher& s, std::size_t ord,
                                                 const std::vector<PhraseTerm>& terms, std::uint32_t slop) {
  const SegmentReader& segment = s.segment_reader(ord);
  auto field = segment.field_index_reader(kBody);
  EXPECT_TRUE(field);
  std::vector<std::pair<std::uint32_t, SegmentPostings>> places;
  std::vector<Term> all;
  for (const auto& [position, term] : terms) {
    auto info = (*field)->terms().lookup(term.serialized_value_bytes());
    EXPECT_TRUE(info);
    if (!*info) return nullptr;
    auto postings = (*field)->postings_for_term_info(**info, RecordOption::WithFreqsAndPositions);
    EXPECT_TRUE(postings);
    places.emplace_back(position, std::move(*postings));
    all.push_back(term);
  }
  auto bm25 = Bm25Weight::for_terms(s, all);
  auto norms = phrase_norms(segment, kBody, true);
  EXPECT_TRUE(bm25 && norms);
  return std::make_unique<PhraseScorer>(std::move(places), bm25->boost_by(1.0F), std::move(*norms), slop);
}

struct PhraseMatch {
  DocId doc;
  Score score;
  std::uint32_t count;
  friend bool operator==(const PhraseMatch&, const PhraseMatch&) = default;
};

std::vector<PhraseMatch> matches(PhraseScorer& scorer) {
  std::vector<PhraseMatch> out;
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
    const Score score = scorer.score();
    out.push_back({d, score, scorer.phrase_count()});
  }
  return out;
}

// A term repeated in a phrase is one cursor, its positions read once a
// document: the matches, counts and scores are those of one cursor a
// place, exact and sloppy, in fixed documents full of repeats and over a
// random corpus of few words.
TEST(PhraseQuery, a_repeated_term_reads_its_postings_once_and_scores_as_one_cursor_a_place) {
  QueryCorpus fixed({{"a a a a", "a a b a a a", "a b a a", "b a", "a", "a x a a a", "a a a", "b a b a b"}});
  {
    const SegmentReader& segment = fixed.searcher().segment_reader(0);
    auto opened = open_phrase_postings(segment, at({"a", "b", "a", "a"}));
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((**opened).terms.size(), 2u);
    EXPECT_EQ((**opened).places,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {1, 1}, {2, 0}, {3, 0}}));
  }
  auto compare = [](const Searcher& s, std::size_t ord, const std::vector<std::string>& phrase, std::uint32_t slop) {
    const PhraseQuery q = PhraseQuery::with_positions_and_slop(at(phrase), slop);
    auto w = q.weight(ScoringMode::enabled(s));
    ASSERT_TRUE(w);
    auto shared = dynamic_cast<const PhraseWeight&>(**w).phrase_scorer(s.segment_reader(ord), 1.0F);
    ASSERT_TRUE(shared);
    auto separate = one_cursor_a_place(s, ord, q.phrase_terms(), slop);
    ASSERT_EQ(*shared == nullptr, separate == nullptr);
    if (!separate) return;
    EXPECT_EQ((**shared).size_hint(), separate->size_hint());
    EXPECT_EQ((**shared).cost(), separate->cost());
    EXPECT_EQ(matches(**shared), matches(*separate));
  };
  const std::vector<std::vector<std::string>> phrases = {
      {"a", "a"}, {"a", "a", "a"}, {"a", "a", "a", "a"}, {"a", "b", "a"}, {"a", "a", "b", "a"},
      {"b", "a", "a"}, {"b", "a", "b"}, {"a", "x", "a"}};
  for (const auto& phrase : phrases) {
    for (const std::uint32_t slop : {0u, 1u, 2u, 5u}) {
      SCOPED_TRACE(::testing::Message() << phrase.size() << " terms, slop " << slop << ", first " << phrase[0]);
      compare(fixed.searcher(), 0, phrase, slop);
    }
  }

  std::mt19937 rng(7);
  QueryCorpus random(rng, {400, 900}, 3, 0.1, 30);
  std::uniform_int_distribution<int> pick_word(0, 2);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> phrase;
    for (int k = 0; k < 2 + round % 5; ++k) {
      phrase.push_back(QueryCorpus::word_name(static_cast<std::size_t>(pick_word(rng))));
    }
    for (std::size_t ord = 0; ord < random.num_segments(); ++ord) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " segment " << ord);
      compare(random.searcher(), ord, phrase, static_cast<std::uint32_t>(round % 3));
    }
  }
}

// Damaged postings can name documents the segment does not have: the
// phrase ends its walk with an error there instead of reading the norms
// past their end.
TEST(PhraseQuery, a_document_past_the_segment_ends_the_walk_with_an_error) {
  QueryCorpus fixed({{"a b", "x", "a b", "a b a b", "b a", "a b"}});
  for (const bool scored : {true, false}) {
    SCOPED_TRACE(scored ? "scored" : "unscored");
    auto opened = open_phrase_postings(fixed.searcher().segment_reader(0), at({"a", "b"}));
    ASSERT_TRUE(opened && *opened);
    std::optional<Bm25Weight> weight;
    if (scored) weight = Bm25Weight::for_doc_freq(4, 6, 2.0F);
    // The norms know three documents: 3 and 5 lie past them.
    PhraseScorer scorer(std::move(**opened), weight, FieldNormReader::constant(3, 1), 0);
    std::vector<DocId> seen;
    for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
      seen.push_back(d);
      EXPECT_GT(scorer.score(), 0.0F);
    }
    EXPECT_EQ(seen, (std::vector<DocId>{0, 2}));
    ASSERT_NE(scorer.error(), nullptr);
    EXPECT_EQ(scorer.error()->kind(), IoErrorKind::InvalidData);
    EXPECT_NE(scorer.error()->display().find("document 3 beyond the segment"), std::string::npos)
        << scorer.error()->display();
  }
}

TEST(PhrasePrefixQuery, the_phrase_followed_by_a_term_with_the_prefix) {
  QueryCorpus corpus({{"big apple pie", "big apricot", "big banana", "apple big", "big"}});
  const Searcher& s = corpus.searcher();
  const PhrasePrefixQuery q({{0, word("big")}, {1, word("ap")}});
  EXPECT_EQ(docs_of(run(q, s)), (std::vector<DocId>{0, 1}));
  // One phrase word: every match scores 1, explained over the word's norm.
  auto single = q.explain(s, DocAddress{0, 1});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->value, 1.0F);
  EXPECT_TRUE(single->details);
  const PhrasePrefixQuery longer({{0, word("big")}, {1, word("apple")}, {2, word("p")}});
  EXPECT_EQ(docs_of(run(longer, s)), (std::vector<DocId>{0}));
  auto e = longer.explain(s, DocAddress{0, 0});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description, "Phrase Prefix Scorer");
  // The prefix alone: every document holding a term that starts with it.
  const PhrasePrefixQuery lone({{0, word("ap")}});
  EXPECT_EQ(docs_of(run(lone, s)), (std::vector<DocId>{0, 1, 3}));
  std::vector<std::string> listed;
  q.query_terms([&](const Term& t, bool) { listed.push_back(*t.debug()); });
  EXPECT_EQ(listed, (std::vector<std::string>{"Term(field=0, type=Str, \"big\")"}));
}

TEST(PhrasePrefixQuery, only_the_first_fifty_expansions_are_tried) {
  std::vector<std::string> docs;
  std::string many;
  for (int i = 0; i < 51; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "p%02d", i);
    many += std::string(" ") + name;
  }
  docs.push_back("x p50");  // the 51st term in byte order
  docs.push_back("x p49");
  docs.push_back(many);
  QueryCorpus corpus({docs});
  const PhrasePrefixQuery q({{0, word("x")}, {1, word("p")}});
  EXPECT_EQ(docs_of(run(q, corpus.searcher())), (std::vector<DocId>{1}));
}

TEST(PhrasePrefixQuery, the_end_bound_of_a_prefix) {
  const std::vector<std::uint8_t> ab = {'a', 'b'};
  EXPECT_EQ(prefix_end_bound(ab), (std::vector<std::uint8_t>{'a', 'c'}));
  const std::vector<std::uint8_t> a_ff = {'a', 0xFF, 0xFF};
  EXPECT_EQ(prefix_end_bound(a_ff), (std::vector<std::uint8_t>{'b'}));
  const std::vector<std::uint8_t> all_ff = {0xFF, 0xFF};
  EXPECT_EQ(prefix_end_bound(all_ff), std::nullopt);
  EXPECT_EQ(prefix_end_bound({}), std::nullopt);
}

}  // namespace
}  // namespace sorvik::testing
