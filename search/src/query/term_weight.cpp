/*
 * Resolves a term weight against one segment and runs it. specialized_scorer is the single
 * decision point: it looks the term up in the segment's dictionary and yields an EmptyScorer, an
 * AllScorer or a TermScorer inside a variant. scorer boxes whichever alternative it got. explain,
 * for_each, for_each_no_score and for_each_pruning use the variant directly to choose per-case
 * behaviour. count skips postings entirely when the segment has no deletes.
 */
#include "search/src/query/term_weight.h"

#include <algorithm>
#include <array>
#include <string>

#include "search/src/index/segment_reader.h"
#include "search/src/query/logical_ast.h"

namespace sorvik {

TermWeight::TermWeight(Term term, RecordOption record, Bm25Weight similarity, bool scoring_enabled)
    : term_(std::move(term)), record_(record), similarity_(std::move(similarity)), scoring_enabled_(scoring_enabled) {}

EngineResult<TermWeight::Specialized> TermWeight::specialized_scorer(const SegmentReader& segment,
                                                                     Score boost) const {
  auto field = segment.field_index_reader(term_.field());
  if (!field) return std::unexpected(field.error());
  // The dictionary is keyed by the value bytes alone; the field already chose which dictionary is
  // read.
  auto info = (*field)->terms().lookup(term_.serialized_value_bytes());
  if (!info) return std::unexpected(wrap_io_error(info.error()));
  // A term missing from the segment yields an empty scorer, not an error.
  if (!*info) return Specialized(std::in_place_type<EmptyScorer>);
  const std::uint32_t max_doc = segment.max_doc();
  // The shortcut needs doc_freq equal to max_doc, as with a term in all 1000 of 1000 documents.
  // With scoring on, the TermScorer is kept because scores differ per document.
  if (!scoring_enabled_ && (*info)->doc_freq == max_doc) return Specialized(std::in_place_type<AllScorer>, max_doc);
  // A term scores by its frequencies: opening its positions would only
  // cost a read per segment.
  auto postings = (*field)->postings_for_term_info(**info, std::min(record_, RecordOption::WithFreqs));
  if (!postings) return std::unexpected(wrap_io_error(postings.error()));
  std::optional<FieldNormReader> norms;
  std::optional<float> segment_average;
  if (scoring_enabled_) {
    // Norms are read only when scoring. A field without stored norms leaves norms empty and falls
    // through to the constant reader below.
    auto stored = fieldnorm_reader_for_field(segment.fieldnorm_readers(), term_.field(), max_doc);
    if (!stored) return std::unexpected(stored.error());
    norms = std::move(*stored);
    // As the segment's writer computed it for the block maxima.
    if (norms && max_doc > 0) {
      // For example, 5000 tokens over 1000 documents gives an average of 5. Without real norms the
      // average stays unset, so the TermScorer gives no block bounds.
      segment_average = static_cast<float>((*field)->total_num_tokens()) / static_cast<float>(max_doc);
    }
  }
  // A constant reader over max_doc documents is used when scoring is off or the field keeps no
  // norms, so every document still has a norm id.
  if (!norms) norms = FieldNormReader::constant(max_doc, 1);
  // The boost is folded into a copy of the BM25 weight; similarity_ itself stays unboosted for the
  // other segments.
  return Specialized(std::in_place_type<TermScorer>, std::move(*postings), std::move(*norms),
                     similarity_.boost_by(boost), segment_average);
}

EngineResult<std::unique_ptr<Scorer>> TermWeight::scorer(const SegmentReader& segment, Score boost) const {
  auto specialized = specialized_scorer(segment, boost);
  if (!specialized) return std::unexpected(specialized.error());
  return std::visit(
      [](auto& scorer) -> std::unique_ptr<Scorer> {
        // Each alternative is moved into a heap object of its own concrete type and returned
        // through the Scorer base.
        return std::make_unique<std::decay_t<decltype(scorer)>>(std::move(scorer));
      },
      *specialized);
}

EngineResult<ScoreExplanation> TermWeight::explain(const SegmentReader& segment, DocId doc) const {
  // Beyond the segment nothing matches (and no cursor may seek past TERMINATED).
  if (doc >= segment.max_doc()) return std::unexpected(does_not_match(doc));
  // Explanations are given at boost 1.
  auto specialized = specialized_scorer(segment, 1.0F);
  if (!specialized) return std::unexpected(specialized.error());
  if (auto* scorer = std::get_if<TermScorer>(&*specialized)) {
    // The seek lands on the first posting at or past doc, so any other result means the term is
    // absent from doc.
    const DocId landed = scorer->seek(doc);
    // An error met while seeking is answered before the match is judged, so damaged postings do
    // not show up as a mere non-match.
    if (auto ok = check_cursor(*scorer); !ok) return std::unexpected(ok.error());
    if (landed != doc) return std::unexpected(does_not_match(doc));
    ScoreExplanation explanation = scorer->explain();
    explanation.add_context("Term=" + term_debug_text(term_));
    return explanation;
  }
  if (std::holds_alternative<AllScorer>(*specialized)) {
    return ScoreExplanation("AllQuery", 1.0F);
  }
  // Only the EmptyScorer remains here: the term is not in this segment.
  return std::unexpected(does_not_match(doc));
}

EngineResult<std::uint32_t> TermWeight::count(const SegmentReader& segment) const {
  // With deletes, the dictionary's doc_freq would include deleted documents, so the postings are
  // walked and filtered by the alive bitset.
  if (segment.has_deletes()) {
    auto scorer = this->scorer(segment, 1.0F);
    if (!scorer) return std::unexpected(scorer.error());
    return count_matches(**scorer, segment.alive_bitset());
  }
  auto field = segment.field_index_reader(term_.field());
  if (!field) return std::unexpected(field.error());
  auto info = (*field)->terms().lookup(term_.serialized_value_bytes());
  if (!info) return std::unexpected(wrap_io_error(info.error()));
  return *info ? (*info)->doc_freq : 0;
}

EngineResult<void> TermWeight::for_each(const SegmentReader& segment, const DocScoreCallback& callback) const {
  auto specialized = specialized_scorer(segment, 1.0F);
  if (!specialized) return std::unexpected(specialized.error());
  return std::visit([&](auto& scorer) { return for_each_scored(scorer, callback); }, *specialized);
}

EngineResult<void> TermWeight::for_each_no_score(const SegmentReader& segment,
                                                 const DocBufferCallback& callback) const {
  auto specialized = specialized_scorer(segment, 1.0F);
  if (!specialized) return std::unexpected(specialized.error());
  if (std::holds_alternative<EmptyScorer>(*specialized)) return {};
  return std::visit([&](auto& scorer) { return for_each_buffered(scorer, callback); }, *specialized);
}

EngineResult<void> TermWeight::for_each_pruning(Score threshold, const SegmentReader& segment,
                                                const PruningCallback& callback) const {
  auto specialized = specialized_scorer(segment, 1.0F);
  if (!specialized) return std::unexpected(specialized.error());
  if (auto* scorer = std::get_if<TermScorer>(&*specialized)) {
    return for_each_above_threshold_by_blocks(threshold, *scorer, callback);
  }
  if (std::holds_alternative<AllScorer>(*specialized)) {
    return std::unexpected(
        EngineError::invalid_argument("for each pruning should only be called if scoring is enabled"));
  }
  // An absent term passes nothing to the callback and succeeds.
  return {};
}

}  // namespace sorvik
