// A query: an immutable description of what to match (a term, a boolean
// combination, a phrase, ...), independent of any index state. It is
// compiled into a Weight for one searcher, which builds one Scorer per
// segment:
//
//   Query  --weight(mode)-->  Weight  --scorer(segment, boost)-->  Scorer
//
// A query may be reused for any number of searches; a composite query owns
// its sub-queries. A query's kind is told by dynamic_cast.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "search/common/doc_address.h"
#include "search/src/error.h"
#include "search/src/postings/bm25.h"
#include "search/src/postings/score_explanation.h"
#include "search/src/query/weight.h"
#include "search/src/schema/schema.h"
#include "search/src/schema/term.h"

namespace sorvik {

class Searcher;

// The corpus statistics BM25 scores with, over every segment of a
// searcher (the searcher itself answers them).
using ScoringStatistics = Bm25StatisticsProvider;

// What a query is told about scoring when it is compiled. Enabled: the
// searcher and the statistics to score with (the searcher itself unless
// given); disabled: the schema, and the searcher when there is one (a
// delete by term compiles its query without any). Either way every query
// kind checks its fields against the schema of the mode. The mode borrows
// what it names for the one call of Query::weight.
class ScoringMode {
 public:
  static ScoringMode enabled(const Searcher& searcher);
  static ScoringMode enabled(const Searcher& searcher, const ScoringStatistics& statistics);
  static ScoringMode disabled(const Schema& schema, const Searcher* searcher = nullptr);

  bool is_scoring_enabled() const { return statistics_ != nullptr; }
  const Schema& schema() const { return *schema_; }
  // Always present when scoring is enabled.
  const Searcher* searcher() const { return searcher_; }
  // nullptr when scoring is disabled.
  const ScoringStatistics* statistics() const { return statistics_; }

 private:
  ScoringMode(const Schema* schema, const Searcher* searcher, const ScoringStatistics* statistics)
      : schema_(schema), searcher_(searcher), statistics_(statistics) {}

  const Schema* schema_;
  const Searcher* searcher_;
  const ScoringStatistics* statistics_;
};

// Called with each term a query reads, and whether its positions are needed.
using QueryTermVisitor = std::function<void(const Term& term, bool positions_needed)>;

class Query {
 public:
  virtual ~Query() = default;

  // A deep copy.
  virtual std::unique_ptr<Query> box_clone() const = 0;
  // The query's debug text ("TermQuery(...)", ...).
  virtual std::string debug() const = 0;
  // Compiles the query. Field options are checked against the mode's
  // schema: a field that cannot serve this kind is a SchemaError. With
  // scoring enabled the statistics are gathered here, once for all
  // segments.
  virtual EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const = 0;

  // How the document's score came about: the weight built with scoring
  // enabled, asked for the document in its segment.
  // requires: the address's segment is one of the searcher's (fatal check).
  virtual EngineResult<ScoreExplanation> explain(const Searcher& searcher, DocAddress address) const;
  // The matching documents that are not deleted, over every segment: the
  // weight built with scoring disabled, counted segment by segment. The
  // first error ends the count; no partial count is answered.
  virtual EngineResult<std::uint64_t> count(const Searcher& searcher) const;
  // Kinds without terms call nothing.
  virtual void query_terms(const QueryTermVisitor&) const {}
};

}  // namespace sorvik
