/*
 * Checks two collectors against naive models: TopDocs, which ranks by score, and FastFieldTopDocs,
 * which ranks by a fast column value. SortedCorpus writes several segments and deletes some
 * documents at random, keeping a ModelDoc for each document at the index equal to its id.
 * full_sort_by_score or a hand sort gives the complete order, and page_of cuts the expected page
 * from it. Further tests bound the number of documents scored, stop walks through a shared stop
 * token with StoppingQuery, reject unusable ordering fields, merge per-segment lists, and check
 * Executor::map for order and errors.
 */
#include "search/src/collector/top_docs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "search/common/coding.h"
#include "search/src/indexer/index_writer.h"
#include "search/src/indexer/merge_policy.h"
#include "search/src/indexer/segment_updater.h"
#include "search/src/query/boolean_query.h"
#include "search/src/query/constant_queries.h"
#include "search/src/query/phrase_query.h"
#include "search/src/query/term_query.h"
#include "search/src/reader/index_reader.h"
#include "search/tests/query_corpus.h"
#include "search/tests/test_util.h"
#include "search/tests/writer_corpus.h"

namespace sorvik {
namespace {

// Each number matches the position of the entry that sorted_schema adds, from text first to label
// last.
constexpr Field kText{0};
constexpr Field kId{1};
constexpr Field kRank{2};   // i64, fast
constexpr Field kViews{3};  // u64, fast
constexpr Field kAt{4};     // date, fast
constexpr Field kRatio{5};  // f64, fast
// Indexed but not fast, so ordering by it must fail with a schema error.
constexpr Field kPlain{6};  // i64, indexed, not fast
// A fast text column, so asking for it as I64 must fail with a type error.
constexpr Field kLabel{7};  // text, fast

// id is indexed so that delete_term can remove documents by id, and fast so that id_at can read
// the id back from any address.
Schema sorted_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  b.add_field_entry(FieldEntry{"text", FieldType::text(text)});
  NumericOptions id;
  id.indexed = true;
  id.fast = true;
  b.add_field_entry(FieldEntry{"id", FieldType::u64(id)});
  NumericOptions fast;
  fast.fast = true;
  b.add_field_entry(FieldEntry{"rank", FieldType::i64(fast)});
  b.add_field_entry(FieldEntry{"views", FieldType::u64(fast)});
  DateOptions date;
  date.fast = true;
  b.add_field_entry(FieldEntry{"at", FieldType::date(date)});
  b.add_field_entry(FieldEntry{"ratio", FieldType::f64(fast)});
  NumericOptions plain;
  plain.indexed = true;
  b.add_field_entry(FieldEntry{"plain", FieldType::i64(plain)});
  TextOptions label;
  label.fast = FastFieldTextOptions::is_enabled(true);
  b.add_field_entry(FieldEntry{"label", FieldType::text(label)});
  return std::move(b).build();
}

// The expected state of one document. An empty optional means the generator left that field out of
// the document.
struct ModelDoc {
  std::vector<std::string> words;
  std::optional<std::int64_t> rank;
  std::optional<std::uint64_t> views;
  std::optional<std::int64_t> at_seconds;
  bool alive = true;
};

// The key the column stores for each field's value.
std::optional<std::uint64_t> model_key(const ModelDoc& d, Field field) {
  // The test sorts these u64 keys directly, so its order is right only if i64_to_u64 keeps the
  // order of the signed values.
  if (field == kRank) return d.rank ? std::optional(i64_to_u64(*d.rank)) : std::nullopt;
  if (field == kViews) return d.views;
  // Every field other than rank and views reaches here, so kAt is the only other field this is
  // called with. Seconds times 1e9 gives the nanoseconds stored by from_timestamp_nanos; for
  // example -3 days is -259200 s, or -259200000000000 ns.
  if (d.at_seconds) return i64_to_u64(*d.at_seconds * 1'000'000'000);
  return std::nullopt;
}

// Segments written one commit each, without merges, then some documents
// deleted; values drawn from small sets so that keys and scores tie often.
class SortedCorpus {
 public:
  // Each entry of sizes becomes one commit of that many documents. The same rng seed therefore
  // always yields the same corpus, segments and deletions.
  SortedCorpus(std::mt19937& rng, const std::vector<std::uint32_t>& sizes) {
    auto created = Index::create_in_dir(tmp_.path().string(), sorted_schema());
    EXPECT_TRUE(created);
    index_.emplace(std::move(*created));
    auto writer = testing::start_unmerged_writer(*index_);
    if (!writer) return;
    const std::vector<std::string> vocabulary = {"a", "b", "c"};
    // The views include 0, a value just above 2^63 and the u64 maximum, so keys cross the top bit,
    // where a signed comparison would put them in the wrong order.
    const std::vector<std::uint64_t> views = {0, 5, (1ULL << 63) + 1, std::numeric_limits<std::uint64_t>::max()};
    // Every random choice draws from 0..9, and the other ranges come from this: for example, 1 +
    // pick % 4 gives 1 to 4 words.
    std::uniform_int_distribution<int> pick(0, 9);
    for (const std::uint32_t size : sizes) {
      for (std::uint32_t i = 0; i < size; ++i) {
        ModelDoc d;
        DefaultDocument doc;
        const int n = 1 + pick(rng) % 4;
        std::string text;
        for (int w = 0; w < n; ++w) {
          d.words.push_back(vocabulary[static_cast<std::size_t>(pick(rng)) % 3]);
          text += d.words.back() + " ";
        }
        doc.add_text(kText, text);
        // The id is the size of docs_ before the push, so it equals the document's index in docs_;
        // doc_at depends on this.
        doc.add_u64(kId, docs_.size());
        // Each optional field is present with chance 8 in 10; rank lies in -5..4 and at in -3..6
        // days.
        if (pick(rng) < 8) d.rank = pick(rng) - 5;
        if (pick(rng) < 8) d.views = views[static_cast<std::size_t>(pick(rng)) % views.size()];
        if (pick(rng) < 8) d.at_seconds = (pick(rng) - 3) * 86400;
        if (d.rank) doc.add_i64(kRank, *d.rank);
        if (d.views) doc.add_u64(kViews, *d.views);
        if (d.at_seconds) doc.add_leaf_value(kAt, ValueRef::date(DateTime::from_timestamp_nanos(*d.at_seconds * 1'000'000'000)));
        // ratio and label get the same value in every document, so their columns exist for the
        // type checks in the ordering-field test.
        doc.add_leaf_value(kRatio, ValueRef::f64(0.5));
        doc.add_text(kLabel, "x");
        EXPECT_TRUE(writer->add_document(std::move(doc)));
        docs_.push_back(std::move(d));
      }
      // One commit per size, so an entry of 0 adds no documents.
      EXPECT_TRUE(writer->commit());
    }
    // Deletions run after all segments are written. Each id is deleted with chance 2 in 10, and
    // the model is marked in step, so alive always agrees with the index.
    for (std::uint64_t id = 0; id < docs_.size(); ++id) {
      if (pick(rng) < 2) {
        docs_[id].alive = false;
        EXPECT_TRUE(writer->delete_term(Term::for_u64(kId, id)));
      }
    }
    EXPECT_TRUE(writer->commit());
    writer.reset();
    // The searcher is opened only after the final commit, so it sees every deletion.
    searcher_ = testing::manual_searcher(*index_);
  }

  const Searcher& searcher() const { return *searcher_; }
  Index& index() { return *index_; }
  const ModelDoc& doc_at(DocAddress a) const { return docs_.at(id_at(a)); }
  // Reads the first value of the segment's id column at doc_id. Every document was given an id, so
  // the value is dereferenced without a check.
  std::uint64_t id_at(DocAddress a) const {
    auto column = searcher_->segment_reader(a.segment_ord).fast_fields().u64_column_for_types(std::nullopt, "id");
    return *(*column)->first.first(a.doc_id);
  }
  // Every alive document's address, with its model.
  std::vector<DocAddress> alive_addresses() const {
    // Segments are walked in order and documents in order within each, so the result is sorted by
    // address.
    std::vector<DocAddress> out;
    for (std::uint32_t s = 0; s < searcher_->segment_readers().size(); ++s) {
      const auto& segment = searcher_->segment_reader(s);
      for (DocId d = 0; d < segment.max_doc(); ++d) {
        if (!segment.is_deleted(d)) out.push_back({s, d});
      }
    }
    return out;
  }

 private:
  testing::TempDir tmp_;
  std::optional<Index> index_;
  std::vector<ModelDoc> docs_;
  std::shared_ptr<const Searcher> searcher_;
};

// Every alive match scored, sorted by score (descending) then address.
std::vector<ScoredDoc> full_sort_by_score(const Searcher& searcher, const Query& query) {
  // Scoring is enabled so that for_each passes real scores.
  auto weight = query.weight(ScoringMode::enabled(searcher));
  EXPECT_TRUE(weight);
  std::vector<ScoredDoc> all;
  for (std::uint32_t s = 0; s < searcher.segment_readers().size(); ++s) {
    const auto& segment = searcher.segment_reader(s);
    // The is_deleted check drops deleted documents that the walk may still yield.
    EXPECT_TRUE((*weight)->for_each(segment, [&](DocId doc, Score score) {
      if (!segment.is_deleted(doc)) all.push_back({score, {s, doc}});
    }));
  }
  // Ties in score are broken by ascending address, which makes the order total; the collectors'
  // pages must follow the same rule.
  std::sort(all.begin(), all.end(), [](const ScoredDoc& a, const ScoredDoc& b) {
    return a.score != b.score ? a.score > b.score : a.address < b.address;
  });
  return all;
}

template <class T>
std::vector<T> page_of(const std::vector<T>& all, std::uint64_t limit, std::uint64_t offset) {
  if (offset >= all.size()) return {};
  // The minimum is taken before adding, so a limit of u64 max cannot overflow. For example, with
  // size 9, offset 2 and limit max, end = 2 + 7 = 9.
  const auto end = offset + std::min<std::uint64_t>(all.size() - offset, limit);
  return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(offset), all.begin() + static_cast<std::ptrdiff_t>(end));
}

std::unique_ptr<Query> word_query(const std::string& w) {
  return std::make_unique<TermQuery>(Term::for_str(kText, w), RecordOption::WithFreqs);
}

// All clauses are Should, so a document matches if it holds any of the words.
std::unique_ptr<Query> or_query(const std::vector<std::string>& words) {
  std::vector<BooleanClause> clauses;
  for (const auto& w : words) clauses.emplace_back(Occur::Should, word_query(w));
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

struct PageCase {
  std::uint64_t limit, offset;
};

// These cases include offsets and limits past every corpus, and both u64 maxima, which would
// overflow a naive offset + limit.
const std::vector<PageCase> kPages = {
    {1, 0}, {3, 0}, {10, 0}, {10, 5}, {7, 13}, {1000, 0}, {5, 1000},
    {1, std::numeric_limits<std::uint64_t>::max()}, {std::numeric_limits<std::uint64_t>::max(), 2},
};

TEST(TopDocs, pages_by_score_equal_a_full_sort_over_segments_with_deletions) {
  std::mt19937 rng(7);
  // The sizes include a one-document segment and an empty commit, the edge cases of the
  // per-segment walk.
  SortedCorpus corpus(rng, {40, 1, 0, 70, 25});
  std::vector<std::unique_ptr<Query>> queries;
  queries.push_back(word_query("a"));
  queries.push_back(or_query({"a", "b"}));
  queries.push_back(or_query({"a", "b", "c"}));
  queries.push_back(std::make_unique<AllQuery>());
  for (const auto& query : queries) {
    const auto all = full_sort_by_score(corpus.searcher(), *query);
    // Guards against comparing empty pages, which would pass without testing anything.
    ASSERT_FALSE(all.empty());
    for (const auto& p : kPages) {
      auto page = TopDocs(p.limit, p.offset).search(corpus.searcher(), *query);
      ASSERT_TRUE(page) << page.error().display();
      EXPECT_EQ(*page, page_of(all, p.limit, p.offset)) << query->debug() << " limit " << p.limit << " offset " << p.offset;
      // The counted walk: the same page, every alive match counted.
      auto counted = TopDocs(p.limit, p.offset).search_counted(corpus.searcher(), *query);
      ASSERT_TRUE(counted) << counted.error().display();
      EXPECT_EQ(counted->hits, *page) << query->debug() << " limit " << p.limit << " offset " << p.offset;
      EXPECT_EQ(counted->count, all.size()) << query->debug() << " limit " << p.limit;
      // Nothing was asked to stop, so the walk must report that it ran to the end.
      EXPECT_FALSE(counted->stopped);
      // A stop that never comes walks the scorer itself: the same answer.
      std::stop_source never;
      TopDocs stoppable(p.limit, p.offset);
      stoppable.stop_when(never.get_token());
      auto walked = stoppable.search_counted(corpus.searcher(), *query);
      ASSERT_TRUE(walked) << walked.error().display();
      // Compares the whole counted result, not just the hits, so count and stopped must match too.
      EXPECT_EQ(*walked, *counted) << query->debug() << " limit " << p.limit << " offset " << p.offset;
    }
  }
}

// One segment of ten postings blocks (128 documents each) in which only
// the first block can hold the best documents: its documents hold a and b
// twice, the later ones once, all at the same length. Once the page is
// full from the first block, every later block's bound is below the
// threshold and must be passed over unscored.
TEST(TopDocs, pruning_scores_only_the_blocks_that_can_reach_the_page) {
  // 1280 documents make ten full blocks of 128.
  std::vector<std::string> docs(1280, "a b x y");
  for (std::size_t d = 0; d < 128; ++d) docs[d] = "a a b b";
  const testing::QueryCorpus corpus({docs});
  const Searcher& searcher = corpus.searcher();
  struct Case {
    std::string name;
    std::unique_ptr<Query> query;
    std::uint64_t limit;
    // An upper bound on the documents the search may score for this case.
    std::uint64_t most_scored;
  };
  std::vector<Case> cases;
  cases.push_back({"one term, top 1", word_query("a"), 1, 128});
  cases.push_back({"one term, top 10", word_query("a"), 10, 128});
  cases.push_back({"two terms, top 1", or_query({"a", "b"}), 1, 128});
  cases.push_back({"two terms, top 10", or_query({"a", "b"}), 10, 128});
  // A page as large as the matches never fills: every match is scored.
  cases.push_back({"one term, everything", word_query("a"), 1280, 1280});
  cases.push_back({"two terms, everything", or_query({"a", "b"}), 1280, 1280});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t scored = 0;
    // The pointer receives the number of documents the search scored.
    auto page = TopDocs(c.limit).search(searcher, *c.query, &scored);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(*page, page_of(full_sort_by_score(searcher, *c.query), c.limit, 0));
    EXPECT_LE(scored, c.most_scored);
    // At least the page's own documents, up to the 128 best, must have been scored.
    EXPECT_GE(scored, std::min<std::uint64_t>(c.limit, 128));
    // With a limit covering every match, every match is scored exactly once.
    if (c.limit >= 1280) EXPECT_EQ(scored, 1280u);
  }
}

// A word or a phrase, as the service searches a word in its word field
// and its character field: the phrase is confirmed lazily. Every document
// holds x; the first 40 hold the phrase "a b" three times in a short text,
// the next 1,000 once in a longer one, and 100 hold a and b apart. Once the
// page is full from the first 40, the later documents' bounds (x's score
// plus the phrase scored as often as its rarer word occurs) stay below the
// threshold: they are counted, never scored, and their positions never read.
TEST(TopDocs, counted_pages_score_only_the_matches_whose_bound_reaches_the_page) {
  // 40 documents with the phrase three times, then 1,000 with it once among filler words, then 100
  // with a and b apart; every document holds x.
  std::vector<std::string> docs(40, "x a b a b a b");
  docs.resize(1040, "x a b y y y y y y");
  docs.resize(1140, "a x b");
  const testing::QueryCorpus corpus({docs});
  const Searcher& searcher = corpus.searcher();
  const auto word = [](std::string_view w) { return Term::for_str(testing::kBody, w); };
  std::vector<BooleanClause> clauses;
  clauses.emplace_back(Occur::Should, std::make_unique<TermQuery>(word("x"), RecordOption::WithFreqs));
  clauses.emplace_back(Occur::Should, std::make_unique<PhraseQuery>(PhraseQuery::new_phrase({word("a"), word("b")})));
  const BooleanQuery query(std::move(clauses));
  const auto all = full_sort_by_score(searcher, query);
  // Each of the 1140 documents holds x, so each one matches.
  ASSERT_EQ(all.size(), 1140u);
  struct Case {
    std::uint64_t limit, offset, most_scored;
  };
  // The middle case needs ranks 20 to 24, which still come from the first 40 documents. The last
  // case's limit covers every match, so every match may be scored.
  for (const Case& c : {Case{10, 0, 60}, Case{5, 20, 60}, Case{2000, 0, 1140}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset));
    auto counted = TopDocs(c.limit, c.offset).search_counted(searcher, query);
    ASSERT_TRUE(counted) << counted.error().display();
    EXPECT_EQ(counted->hits, page_of(all, c.limit, c.offset));
    EXPECT_EQ(counted->count, 1140u);
    EXPECT_LE(counted->scored, c.most_scored);
    // The page cannot be placed without scoring its limit + offset documents, capped at the 40
    // that are best.
    EXPECT_GE(counted->scored, std::min<std::uint64_t>(c.limit + c.offset, 40));
  }
}

// A zero limit aborts with this message, with or without an offset, and for both collectors.
TEST(TopDocsDeathTest, a_page_of_nothing_is_a_callers_mistake) {
  EXPECT_DEATH(TopDocs(0), "Limit must be greater than 0");
  EXPECT_DEATH(TopDocs(0, 4), "Limit must be greater than 0");
  EXPECT_DEATH(FastFieldTopDocs("rank", SortOrder::Desc, 0), "Limit must be greater than 0");
}

TEST(TopDocs, a_pool_executor_answers_the_same_pages) {
  std::mt19937 rng(11);
  SortedCorpus corpus(rng, {30, 30, 30, 30});
  // The single-thread answer is taken before the executor is switched, so the two runs differ only
  // in executor.
  auto single = TopDocs(12, 3).search(corpus.searcher(), *or_query({"a", "c"}));
  ASSERT_TRUE(corpus.index().set_multithread_executor(3));
  auto builder = corpus.index().reader_builder();
  // Manual reload, so this reader opens once, on the current commit.
  builder.reload_policy = ReloadPolicy::Manual;
  auto reader = builder.build();
  ASSERT_TRUE(reader);
  // Makes sure the second search really runs on the pool; otherwise the comparison would test
  // nothing.
  ASSERT_FALSE(reader->searcher()->index().search_executor()->is_single_thread());
  auto pooled = TopDocs(12, 3).search(*reader->searcher(), *or_query({"a", "c"}));
  ASSERT_TRUE(single && pooled);
  EXPECT_EQ(*single, *pooled);
  // With seed 11, more than offset + limit documents match, so the page is full.
  EXPECT_EQ(single->size(), 12u);
}

TEST(TopDocs, pages_by_each_fast_field_type_and_order_equal_a_full_sort) {
  std::mt19937 rng(3);
  SortedCorpus corpus(rng, {60, 2, 45, 0, 33});
  const std::vector<std::pair<std::string, Field>> fields = {{"rank", kRank}, {"views", kViews}, {"at", kAt}};
  std::vector<std::unique_ptr<Query>> queries;
  queries.push_back(std::make_unique<AllQuery>());
  queries.push_back(word_query("b"));
  for (const auto& [name, field] : fields) {
    for (const SortOrder order : {SortOrder::Asc, SortOrder::Desc}) {
      for (const auto& query : queries) {
        // The naive answer: every alive match with its model value.
        auto weight = query->weight(ScoringMode::disabled(corpus.searcher().schema()));
        ASSERT_TRUE(weight);
        std::vector<FieldDoc> all;
        for (std::uint32_t s = 0; s < corpus.searcher().segment_readers().size(); ++s) {
          const auto& segment = corpus.searcher().segment_reader(s);
          ASSERT_TRUE((*weight)->for_each(segment, [&](DocId doc, Score) {
            if (segment.is_deleted(doc)) return;
            const DocAddress a{s, doc};
            // The model and the index must agree on which documents are deleted.
            EXPECT_TRUE(corpus.doc_at(a).alive);
            all.push_back({model_key(corpus.doc_at(a), field), a});
          }));
        }
        std::sort(all.begin(), all.end(), [order](const FieldDoc& a, const FieldDoc& b) {
          // Documents with a value come first in both orders; documents without one come last.
          if (a.key.has_value() != b.key.has_value()) return a.key.has_value();
          if (a.key != b.key) return order == SortOrder::Desc ? *a.key > *b.key : *a.key < *b.key;
          // Equal keys, including two missing ones, are ordered by ascending address.
          return a.address < b.address;
        });
        for (const auto& p : kPages) {
          const FastFieldTopDocs top(name, order, p.limit, p.offset);
          auto page = top.search(corpus.searcher(), *query);
          ASSERT_TRUE(page) << page.error().display();
          EXPECT_EQ(*page, page_of(all, p.limit, p.offset))
              << name << (order == SortOrder::Asc ? " asc " : " desc ") << query->debug() << " limit " << p.limit
              << " offset " << p.offset;
          auto counted = top.search_counted(corpus.searcher(), *query);
          ASSERT_TRUE(counted) << counted.error().display();
          EXPECT_EQ(counted->hits, *page) << name << " limit " << p.limit << " offset " << p.offset;
          EXPECT_EQ(counted->count, all.size()) << name << " limit " << p.limit;
          std::stop_source never;
          // A copy, so the stop token is set only on the copy and top stays without one.
          FastFieldTopDocs stoppable = top;
          stoppable.stop_when(never.get_token());
          auto walked = stoppable.search_counted(corpus.searcher(), *query);
          ASSERT_TRUE(walked) << walked.error().display();
          EXPECT_EQ(*walked, *counted) << name << " limit " << p.limit << " offset " << p.offset;
        }
      }
    }
  }
}

TEST(TopDocs, ordering_fields_are_checked_before_any_segment_is_read) {
  std::mt19937 rng(5);
  SortedCorpus corpus(rng, {5});
  struct Case {
    std::string field;
    std::string error;
  };
  // ratio and label are fast but of the wrong type for the I64 request; plain and text are not
  // fast.
  const std::vector<Case> cases = {
      {"ratio", "Field `ratio` is of type F64, not of the type I64."},
      {"label", "Field `label` is of type Str, not of the type I64."},
      {"plain", "Field `plain` is not a fast field."},
      {"text", "Field `text` is not a fast field."},
  };
  for (const auto& c : cases) {
    auto page = FastFieldTopDocs(c.field, SortOrder::Desc, 10).search(corpus.searcher(), AllQuery());
    ASSERT_FALSE(page) << c.field;
    EXPECT_EQ(page.error().kind(), EngineError::Kind::SchemaError);
    EXPECT_EQ(*page.error().text_payload(), c.error);
  }
  // An unknown name is a different error kind from a wrong type.
  auto missing = FastFieldTopDocs("nope", SortOrder::Desc, 10).search(corpus.searcher(), AllQuery());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::FieldNotFound);
}

// Every document of a segment, score 1; reaching document `stop_at` asks
// `source` to stop, as a caller that goes away in the middle of a walk.
class StoppingScorer final : public Scorer {
 public:
  // The scorer starts on document 0, or is terminated at once when the segment is empty.
  StoppingScorer(DocId max_doc, DocId stop_at, std::stop_source source)
      : max_doc_(max_doc), stop_at_(stop_at), source_(std::move(source)), doc_(max_doc == 0 ? TERMINATED : 0) {}
  DocId advance() override {
    // Steps one document at a time and terminates after max_doc - 1.
    doc_ = doc_ + 1 >= max_doc_ ? TERMINATED : doc_ + 1;
    // Only advance checks for stop_at, so a stop_at of 0 never requests a stop.
    if (doc_ == stop_at_) source_.request_stop();
    return doc_;
  }
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override { return max_doc_; }
  // A constant score, so ranking depends on address alone.
  Score score() override { return 1.0F; }

 private:
  DocId max_doc_, stop_at_;
  std::stop_source source_;
  DocId doc_;
};

// Hands every segment's scorer a copy of the same std::stop_source. Copies share one stop state,
// so a stop requested in the first segment is seen by the collector's token and by every later
// segment.
class StoppingWeight final : public Weight {
 public:
  StoppingWeight(DocId stop_at, std::stop_source source) : stop_at_(stop_at), source_(std::move(source)) {}
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score) const override {
    return std::make_unique<StoppingScorer>(segment.max_doc(), stop_at_, source_);
  }
  EngineResult<ScoreExplanation> explain(const SegmentReader&, DocId doc) const override {
    // Explanation is never supported: every document is reported as not matching.
    return std::unexpected(does_not_match(doc));
  }

 private:
  DocId stop_at_;
  std::stop_source source_;
};

class StoppingQuery final : public Query {
 public:
  StoppingQuery(DocId stop_at, std::stop_source source) : stop_at_(stop_at), source_(std::move(source)) {}
  // The clone's source shares the stop state of the original.
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<StoppingQuery>(stop_at_, source_); }
  std::string debug() const override { return "StoppingQuery"; }
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode&) const override {
    return std::make_unique<StoppingWeight>(stop_at_, source_);
  }

 private:
  DocId stop_at_;
  std::stop_source source_;
};

// A stop that comes while the first segment is walked ends that walk at
// its next look (every kStopCheckInterval matches) and leaves the later
// segments unread; one that came before reads nothing. Both say so.
TEST(TopDocs, a_requested_stop_ends_the_counted_walks_early) {
  std::mt19937 rng(13);
  // The first segment holds three check intervals, so the walk has looks at each interval's end; a
  // second segment exists so that leaving it unread can be seen.
  SortedCorpus corpus(rng, {3 * kStopCheckInterval, 700});
  const auto& first = corpus.searcher().segment_reader(0);
  std::uint64_t alive_before_second_look = 0;
  // Counts the alive documents among the first two intervals. The stop comes after the first look,
  // so the walk ends at the second look, with exactly these counted.
  for (DocId d = 0; d < 2 * kStopCheckInterval; ++d) alive_before_second_look += !first.is_deleted(d);
  struct Case {
    std::string name;
    bool stopped_before;  // the stop was requested before the search began
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"by score", false, 10}, {"stopped before", true, 10},
  };
  for (const auto& c : cases) {
    // A stop requested before the search starts means nothing is counted.
    const std::uint64_t expected = c.stopped_before ? 0 : alive_before_second_look;
    // Each walk its own source; the stop comes between the walk's first
    // and second look.
    auto fresh_source = [&c] {
      std::stop_source source;
      if (c.stopped_before) source.request_stop();
      return source;
    };

    std::stop_source source = fresh_source();
    TopDocs by_score(c.limit);
    by_score.stop_when(source.get_token());
    // Stopping at kStopCheckInterval + 10 puts the request between the first and second look.
    auto scored = by_score.search_counted(corpus.searcher(), StoppingQuery(kStopCheckInterval + 10, source));
    ASSERT_TRUE(scored) << c.name;
    EXPECT_TRUE(scored->stopped) << c.name;
    EXPECT_EQ(scored->count, expected) << c.name;
    // The page holds whatever was collected before the stop, up to the limit.
    EXPECT_EQ(scored->hits.size(), std::min<std::uint64_t>(c.limit, expected)) << c.name;

    // A new source for the field walk; the old one has already stopped.
    source = fresh_source();
    FastFieldTopDocs by_field("rank", SortOrder::Desc, c.limit);
    by_field.stop_when(source.get_token());
    auto fielded = by_field.search_counted(corpus.searcher(), StoppingQuery(kStopCheckInterval + 10, source));
    ASSERT_TRUE(fielded) << c.name;
    EXPECT_TRUE(fielded->stopped) << c.name;
    EXPECT_EQ(fielded->count, expected) << c.name;
  }
}

// Hand-made per-segment lists: ties across segments and keys tying the
// threshold of an overflowing buffer still come out in address order.
TEST(TopDocs, merging_ranks_ties_by_address_whatever_the_arrival_order) {
  // Skips the best entry and keeps the next three.
  const TopDocs top(3, 1);
  // The entries within each list are not in order, and one list is empty.
  const std::vector<std::vector<ScoredDoc>> fruits = {
      {{1.0f, {0, 9}}, {2.0f, {0, 4}}, {1.0f, {0, 1}}},
      {{2.0f, {1, 0}}, {1.0f, {1, 3}}, {1.0f, {1, 2}}, {std::numeric_limits<float>::quiet_NaN(), {1, 5}}},
      {},
      {{1.0f, {3, 0}}, {3.0f, {3, 7}}},
  };
  // The full order is 3.0 {3,7}, 2.0 {0,4}, 2.0 {1,0}, 1.0 {0,1}, and so on. Offset 1 drops {3,7},
  // and the 2.0 tie is settled by segment 0 before segment 1.
  const std::vector<ScoredDoc> expected = {{2.0f, {0, 4}}, {2.0f, {1, 0}}, {1.0f, {0, 1}}};
  EXPECT_EQ(top.merge_fruits_by_score(fruits), expected);
  const std::vector<std::vector<ScoredDoc>> reversed(fruits.rbegin(), fruits.rend());
  // Segment lists in another order hold the same entries: the same page.
  EXPECT_EQ(top.merge_fruits_by_score(reversed), expected);
  // A NaN score ranks after every number.
  const auto all = TopDocs(20).merge_fruits_by_score(fruits);
  // The lists hold 3 + 4 + 0 + 2 = 9 entries, and a limit of 20 keeps them all.
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all.back().address, (DocAddress{1, 5}));
}

TEST(Executor, maps_in_argument_order_and_answers_the_first_error) {
  // A pool of three threads whose names start with the given prefix.
  auto pool = Executor::multi_thread(3, "test-exec-");
  ASSERT_TRUE(pool);
  // The single-thread and pool executors must give the same answers.
  for (const auto& executor : {Executor::single_thread(), *pool}) {
    std::vector<int> args(50);
    for (int i = 0; i < 50; ++i) args[static_cast<std::size_t>(i)] = i;
    // Results come back in the order of the arguments, whichever thread computed each one.
    auto squares = executor->map([](const int& i) -> EngineResult<int> { return i * i; }, args);
    ASSERT_TRUE(squares);
    for (int i = 0; i < 50; ++i) EXPECT_EQ((*squares)[static_cast<std::size_t>(i)], i * i);
    auto failed = executor->map(
        [](const int& i) -> EngineResult<int> {
          // One failing argument makes the whole map fail with that argument's error.
          if (i == 17) return std::unexpected(EngineError::internal_error("seventeen"));
          return i;
        },
        args);
    ASSERT_FALSE(failed);
    EXPECT_EQ(*failed.error().text_payload(), "seventeen");
    // Empty input gives an empty success, not an error.
    auto none = executor->map([](const int& i) -> EngineResult<int> { return i; }, std::vector<int>{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

}  // namespace
}  // namespace sorvik
