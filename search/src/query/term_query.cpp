#include "search/src/query/term_query.h"

#include "search/common/debug_text.h"
#include "search/src/query/logical_ast.h"
#include "search/src/query/term_weight.h"

namespace sorvik {

std::string TermQuery::debug() const {
  return "TermQuery(" + term_debug_text(term_) + ")";
}

EngineResult<std::unique_ptr<Weight>> TermQuery::weight(const ScoringMode& mode) const {
  const FieldEntry& entry = mode.schema().get_field_entry(term_.field());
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
