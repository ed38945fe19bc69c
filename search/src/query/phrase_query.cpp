/*
 * Builds phrase queries and turns them into per-segment scorers. A PhraseQuery is checked and
 * sorted when it is built. weight() validates the field against the schema and, when scoring,
 * builds a single BM25 weight over all the phrase terms. PhraseWeight then, for each segment,
 * opens each distinct term's postings with positions plus the field norms, and hands both to a
 * PhraseScorer. A segment that lacks any of the terms yields no scorer, which scorer() turns into
 * an empty one and explain() into a non-match.
 */
#include "search/src/query/phrase_query.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/panic.h"
#include "search/common/debug_text.h"
#include "search/src/index/segment_reader.h"
#include "search/src/query/empty_scorer.h"
#include "search/src/query/logical_ast.h"

namespace sorvik {

EngineResult<void> check_phrase_field(const Schema& schema, Field field) {
  const FieldEntry& entry = schema.get_field_entry(field);
  const FieldTypeKind kind = entry.field_type.kind();
  // JSON objects count as text here. Either kind still fails unless its record option keeps
  // positions, because phrase matching reads them.
  const bool text = kind == FieldTypeKind::Str || kind == FieldTypeKind::JsonObject;
  if (!text || entry.index_record_option() != RecordOption::WithFreqsAndPositions) {
    return std::unexpected(EngineError::schema_error("Applied phrase query on field " + debug_quote(entry.name) +
                                                     ", which does not have positions indexed"));
  }
  return {};
}

std::string phrase_terms_debug(const std::vector<PhraseTerm>& terms) {
  std::string out = "[";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) out += ", ";
    out += "(" + std::to_string(terms[i].first) + ", " + term_debug_text(terms[i].second) + ")";
  }
  return out + "]";
}

PhraseQuery PhraseQuery::new_phrase(std::vector<Term> terms) {
  std::vector<PhraseTerm> positioned;
  // Positions are consecutive: three terms become (0, a), (1, b), (2, c).
  for (std::size_t i = 0; i < terms.size(); ++i) positioned.emplace_back(static_cast<std::uint32_t>(i), std::move(terms[i]));
  return with_positions_and_slop(std::move(positioned), 0);
}

PhraseQuery PhraseQuery::with_positions_and_slop(std::vector<PhraseTerm> terms, std::uint32_t slop) {
  if (terms.size() < 2) orvel::base::panic("A phrase query is required to have strictly more than one term.");
  // The sort is stable, so terms sharing a position keep the caller's order. The front term's
  // field then stands for the whole phrase.
  std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const Field field = terms.front().second.field();
  for (const auto& t : terms) {
    if (t.second.field() != field) orvel::base::panic("All terms from a phrase query must belong to the same field");
  }
  return PhraseQuery(std::move(terms), field, slop);
}

std::string PhraseQuery::debug() const {
  return "PhraseQuery { field: " + field_.debug() + ", phrase_terms: " + phrase_terms_debug(terms_) +
         ", slop: " + std::to_string(slop_) + " }";
}

EngineResult<std::unique_ptr<Weight>> PhraseQuery::weight(const ScoringMode& mode) const {
  // The field is checked before any statistics are read, so a bad field is reported even when
  // scoring is disabled.
  if (auto ok = check_phrase_field(mode.schema(), field_); !ok) return std::unexpected(ok.error());
  std::optional<Bm25Weight> similarity;
  if (mode.is_scoring_enabled()) {
    std::vector<Term> terms;
    for (const auto& t : terms_) terms.push_back(t.second);
    // Positions are dropped, since the BM25 statistics depend only on the terms themselves.
    auto w = Bm25Weight::for_terms(*mode.statistics(), terms);
    if (!w) return std::unexpected(w.error());
    similarity = std::move(*w);
  }
  return std::make_unique<PhraseWeight>(terms_, std::move(similarity), slop_);
}

EngineResult<std::optional<PhrasePostings>> open_phrase_postings(const SegmentReader& segment,
                                                                 const std::vector<PhraseTerm>& terms) {
  PhrasePostings out;
  out.places.reserve(terms.size());
  // The index in out.terms of each distinct term met so far, by its bytes
  // (the terms of a phrase share one field).
  std::unordered_map<std::string_view, std::uint32_t> opened;
  for (const auto& [position, term] : terms) {
    const auto bytes = term.as_bytes();
    // The key views bytes owned by terms, which outlives the map, so the map keeps no copy.
    const std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A repeated term reuses its earlier index. For (0, a), (1, b), (2, a) the places become (0,
    // 0), (1, 1), (2, 0), and only two postings lists are opened.
    if (const auto known = opened.find(key); known != opened.end()) {
      out.places.emplace_back(position, known->second);
      continue;
    }
    auto field = segment.field_index_reader(term.field());
    if (!field) return std::unexpected(field.error());
    auto info = (*field)->terms().lookup(term.serialized_value_bytes());
    if (!info) return std::unexpected(wrap_io_error(info.error()));
    // One absent term means the phrase cannot occur in this segment, so the result is empty rather
    // than an error.
    if (!*info) return std::nullopt;
    auto postings = (*field)->postings_for_term_info(**info, RecordOption::WithFreqsAndPositions);
    if (!postings) return std::unexpected(wrap_io_error(postings.error()));
    const auto index = static_cast<std::uint32_t>(out.terms.size());
    out.places.emplace_back(position, index);
    out.terms.push_back(std::move(*postings));
    opened.emplace(key, index);
  }
  return out;
}

EngineResult<FieldNormReader> phrase_norms(const SegmentReader& segment, Field field, bool scoring) {
  if (scoring) {
    auto stored = fieldnorm_reader_for_field(segment.fieldnorm_readers(), field, segment.max_doc());
    if (!stored) return std::unexpected(stored.error());
    if (*stored) return std::move(**stored);
  }
  // Without scoring, or when the field stores no norms, every document reads the same id 1, so
  // document length plays no part.
  return FieldNormReader::constant(segment.max_doc(), 1);
}

EngineResult<std::unique_ptr<PhraseScorer>> PhraseWeight::phrase_scorer(const SegmentReader& segment,
                                                                        Score boost) const {
  auto norms = phrase_norms(segment, terms_.front().second.field(), similarity_.has_value());
  if (!norms) return std::unexpected(norms.error());
  auto postings = open_phrase_postings(segment, terms_);
  if (!postings) return std::unexpected(postings.error());
  // A null scorer means no possible match, and callers tell it apart from an error.
  if (!*postings) return nullptr;
  std::optional<Bm25Weight> boosted;
  // The boost is folded in per segment, which leaves similarity_ itself unboosted.
  if (similarity_) boosted = similarity_->boost_by(boost);
  return std::make_unique<PhraseScorer>(std::move(**postings), std::move(boosted), std::move(*norms), slop_);
}

EngineResult<std::unique_ptr<Scorer>> PhraseWeight::scorer(const SegmentReader& segment, Score boost) const {
  auto s = phrase_scorer(segment, boost);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::make_unique<EmptyScorer>();
  return std::move(*s);
}

EngineResult<ScoreExplanation> PhraseWeight::explain(const SegmentReader& segment, DocId doc) const {
  // A boost of 1 explains the unboosted score.
  auto s = phrase_scorer(segment, 1.0F);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::unexpected(does_not_match(doc));
  PhraseScorer& scorer = **s;
  // seek lands on the first matching document at or after doc, so landing elsewhere means doc does
  // not match. If check_cursor reports an error, that error wins over the non-match.
  if (scorer.seek(doc) != doc) {
    if (auto ok = check_cursor(scorer); !ok) return std::unexpected(ok.error());
    return std::unexpected(does_not_match(doc));
  }
  ScoreExplanation out("Phrase Scorer", scorer.score());
  // The detail recomputes BM25 from the norm id and phrase count that the seek above left on the
  // scorer.
  if (similarity_) out.add_detail(similarity_->explain(scorer.fieldnorm_id(), scorer.phrase_count()));
  return out;
}

}  // namespace sorvik
