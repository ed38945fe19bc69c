#include "search/src/query/term_query.h"

#include "search/common/debug_text.h"
#include "search/src/query/logical_ast.h"
#include "search/src/query/range_query.h"
#include "search/src/query/term_weight.h"

namespace sorvik {

std::string TermQuery::debug() const {
  return "TermQuery(" + term_debug_text(term_) + ")";
}

EngineResult<std::unique_ptr<Weight>> TermQuery::weight(const ScoringMode& mode) const {
  const FieldEntry& entry = mode.schema().get_field_entry(term_.field());
  // A value kept only in its column still names documents exactly: without
  // scores the term is a range of that one value over the column. (A facet
  // is matched by its terms alone.)
  if (!entry.is_indexed() && entry.is_fast() && !mode.is_scoring_enabled() &&
      term_.value_type() != TermType::Facet) {
    return RangeQuery(BoundsRange<Term>{Bound<Term>::included(term_), Bound<Term>::included(term_)}).weight(mode);
  }
  if (!entry.is_indexed()) {
    return std::unexpected(EngineError::schema_error("Field " + debug_quote(entry.name) + " is not indexed."));
  }
  if (!mode.is_scoring_enabled()) {
    return std::make_unique<TermWeight>(term_, RecordOption::Basic, Bm25Weight::without_scoring(), false);
  }
  const Term terms[] = {term_};
  auto similarity = Bm25Weight::for_terms(*mode.statistics(), terms);
  if (!similarity) return std::unexpected(similarity.error());
  return std::make_unique<TermWeight>(term_, record_, std::move(*similarity), true);
}

}  // namespace sorvik
