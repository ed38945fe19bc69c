// One page of the best documents of a query: the hits ranked offset + 1 to
// offset + limit, by relevance score or by the value of a numeric fast
// field. Every segment keeps its best offset + limit matches while the
// query runs (TopBuffer), the segments run on the searcher's executor, and
// the per-segment lists are merged into the page.
//
// Ranking is total, so a page is the same whatever the executor: higher
// score first (a score that is not a number after every number), or the
// field's value in the asked direction (a document without a value after
// every document with one); ties by DocAddress, smaller first.
//
// The keep count offset + limit is not bounded by the caller; buffers are
// sized by what can actually arrive (a segment's documents, the entries
// of all segments), so a huge offset costs nothing and answers an empty
// page.
//
// A counted collection may be given a stop token: a search whose answer
// nobody waits for any more (its caller gone, its deadline passed, the
// process stopping) then ends within a few hundred matches instead of
// walking every match of a costly query. The page says that it stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "search/columnar/column_type.h"
#include "search/common/doc_address.h"
#include "search/src/error.h"
#include "search/src/index/segment_reader.h"
#include "search/src/query/query.h"
#include "search/src/query/weight.h"
#include "search/src/reader/searcher.h"
#include "search/src/schema/schema.h"

namespace sorvik {

struct ScoredDoc {
  Score score;
  DocAddress address;
  friend bool operator==(const ScoredDoc&, const ScoredDoc&) = default;
};

enum class SortOrder : std::uint8_t { Asc, Desc };

// A hit of the field order. The key is the value as the column stores it,
// an unsigned number that orders as the values do: an i64 value v is
// v + 2^63 (i64_from_key), a date its nanoseconds the same way, a u64
// itself. Absent when the document has no value.
struct FieldDoc {
  std::optional<std::uint64_t> key;
  DocAddress address;
  friend bool operator==(const FieldDoc&, const FieldDoc&) = default;
};

// A page with the number of every alive match of the query, not only of
// those on the page. (Per segment: that segment's best hits, unsorted, and
// its count.) A stopped walk leaves both partial: the hits and the count
// of the matches walked before the stop.
// By score, scored says how many of the matches were scored: the others'
// document bounds could not reach the page.
template <class Hit>
struct CountedPage {
  std::vector<Hit> hits;
  std::uint64_t count = 0;
  bool stopped = false;
  std::uint64_t scored = 0;
  friend bool operator==(const CountedPage&, const CountedPage&) = default;
};

// How many matches a stoppable walk takes between two looks at its stop
// token: a look costs one atomic load, and a few hundred matches take
// microseconds, so a stop takes effect at once at no cost to the walk.
inline constexpr std::uint32_t kStopCheckInterval = 256;

class TopDocs {
 public:
  // requires: limit >= 1 ("Limit must be greater than 0"; a page of
  // nothing is a caller's mistake, fatal in every build).
  explicit TopDocs(std::uint64_t limit, std::uint64_t offset = 0);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t offset() const { return offset_; }
  // The counted collections look at `stop` before each segment and every
  // kStopCheckInterval matches, and end early once it is requested.
  void stop_when(std::stop_token stop) { stop_ = std::move(stop); }
  const std::stop_token& stop() const { return stop_; }
  // offset + limit, saturating.
  std::uint64_t keep_count() const;

  // The page of the query over the searcher, by score. scored, when
  // given, receives the number of documents the walks scored: what block
  // pruning and the threshold spared shows as fewer than the matches.
  EngineResult<std::vector<ScoredDoc>> search(const Searcher& searcher, const Query& query,
                                              std::uint64_t* scored = nullptr) const;

  // The segment's best keep_count() alive matches by score (unsorted),
  // through the weight's pruning walk; scored as above, for the segment.
  EngineResult<std::vector<ScoredDoc>> collect_segment_by_score(const Weight& weight, std::uint32_t segment_ord,
                                                                const SegmentReader& segment,
                                                                std::uint64_t* scored = nullptr) const;
  // The page out of the segments' lists (in segment order).
  std::vector<ScoredDoc> merge_fruits_by_score(const std::vector<std::vector<ScoredDoc>>& fruits) const;

  // The page of search() and the count of every alive match, in one walk
  // per segment. That walk visits every match (no block pruning) but
  // scores only those whose document bound (scorer.h) beats the page's
  // threshold so far: where the query's walk visits every match anyway
  // (conjunctions, phrases) this spares the second walk that counting
  // apart takes; a disjunction of terms, which block-WAND prunes, pages
  // faster by search() alone.
  EngineResult<CountedPage<ScoredDoc>> search_counted(const Searcher& searcher, const Query& query) const;
  EngineResult<CountedPage<ScoredDoc>> collect_segment_by_score_counted(const Weight& weight,
                                                                         std::uint32_t segment_ord,
                                                                         const SegmentReader& segment) const;

 private:
  std::uint64_t limit_;
  std::uint64_t offset_;
  std::stop_token stop_;  // none: the walks run to their end
};

class FastFieldTopDocs {
 public:
  FastFieldTopDocs(std::string field_name, SortOrder order, std::uint64_t limit, std::uint64_t offset = 0)
      : field_name_(std::move(field_name)), order_(order), top_(limit, offset) {}

  const std::string& field_name() const { return field_name_; }
  SortOrder order() const { return order_; }
  const TopDocs& top_docs() const { return top_; }
  // As TopDocs::stop_when.
  void stop_when(std::stop_token stop) { top_.stop_when(std::move(stop)); }

  // The page of the query over the searcher, by the field's values; the
  // query is compiled without scoring.
  EngineResult<std::vector<FieldDoc>> search(const Searcher& searcher, const Query& query) const;

  // Before any segment is read: the field must be in the schema (else its
  // FieldNotFound), fast (else the SchemaError "Field `<name>` is not a fast
  // field.") and of type i64, u64 or date (else the SchemaError
  // "Field `<name>` is of type <Type>, not of the type I64.").
  EngineResult<void> check_order_field(const Schema& schema) const;
  // The segment's best keep_count() alive matches, best first. A segment
  // without the field's column is the SchemaError
  // "Fast field not available: '<name>'".
  EngineResult<std::vector<FieldDoc>> collect_segment_by_field(const Weight& weight, std::uint32_t segment_ord,
                                                               const SegmentReader& segment) const;
  EngineResult<CountedPage<FieldDoc>> collect_segment_by_field_counted(const Weight& weight,
                                                                        std::uint32_t segment_ord,
                                                                        const SegmentReader& segment) const;
  std::vector<FieldDoc> merge_fruits_by_field(const std::vector<std::vector<FieldDoc>>& fruits) const;

  // The page of search() and the count of every alive match, taken in the
  // same walk (which visits every match either way).
  EngineResult<CountedPage<FieldDoc>> search_counted(const Searcher& searcher, const Query& query) const;

 private:
  std::string field_name_;
  SortOrder order_;
  TopDocs top_;
};

}  // namespace sorvik
