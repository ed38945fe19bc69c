// The query of one term: the documents of a segment that hold it, scored
// with BM25. The query parser builds it for single words; a delete by term
// runs its weight, compiled without scoring, over every segment.
#pragma once

#include <memory>
#include <string>

#include "search/src/query/query.h"
#include "search/src/schema/schema.h"
#include "search/src/schema/term.h"

namespace sorvik {

class TermQuery final : public Query {
 public:
  // record: what scoring reads of the postings (frequencies for BM25).
  TermQuery(Term term, RecordOption record) : term_(std::move(term)), record_(record) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(*this); }
  // "TermQuery(" + the term's debug text + ")".
  std::string debug() const override;
  // A field that is fast but not indexed, without scoring: the exact-value
  // filter over its column (the range of the one value; facets excepted).
  // Any other field that is not indexed is the SchemaError
  // "Field \"<name>\" is not indexed.". With scoring enabled the term's
  // BM25 weight comes from the mode's statistics (their errors are
  // answered unchanged); without, the postings are read as Basic and
  // every score comes from a fixed weight.
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  // Reports the term, positions not needed.
  void query_terms(const QueryTermVisitor& visitor) const override { visitor(term_, false); }

  const Term& term() const { return term_; }
  RecordOption record_option() const { return record_; }

 private:
  Term term_;
  RecordOption record_;
};

}  // namespace sorvik
