// The weight of the queries that match a field's terms against an
// automaton instead of naming them (regular expressions, fuzzy terms, term
// sets): per segment, the field's term dictionary is walked with the
// automaton, which prunes every subtree it cannot accept, and the
// documents of every accepted term are gathered in one bit set. Every
// document of the set scores the boost: automaton matches never score by
// term statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "search/automaton/term_streamer.h"
#include "search/columnar/columnar_reader.h"
#include "search/common/field.h"
#include "search/src/index/segment_reader.h"
#include "search/src/query/bit_set_cursor.h"
#include "search/src/query/const_scorer.h"
#include "search/src/query/term_set.h"
#include "search/src/query/weight.h"

namespace sorvik {

template <Automaton A>
class AutomatonWeight final : public Weight {
 public:
  // json_path_prefix: the key bytes every accepted term starts with (a
  // fuzzy term of a JSON field: its path and end-of-path byte); the walk is
  // kept to the keys that start with it.
  AutomatonWeight(Field field, std::shared_ptr<const A> automaton,
                  std::optional<std::vector<std::uint8_t>> json_path_prefix = std::nullopt)
      : field_(field), automaton_(std::move(automaton)), prefix_(std::move(json_path_prefix)) {}

  // A damaged dictionary or postings list is an IoError.
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override {
    auto reader = segment.field_index_reader(field_);
    if (!reader) return std::unexpected(reader.error());
    FstBound lower = FstBound::unbounded();
    FstBound upper = FstBound::unbounded();
    if (prefix_) {
      lower = FstBound{FstBound::Kind::Included, *prefix_};
      if (auto end = prefix_upper_bound(*prefix_)) upper = FstBound{FstBound::Kind::Excluded, std::move(*end)};
    }
    auto docs = automaton_docs(**reader, *automaton_, std::move(lower), std::move(upper), segment.max_doc());
    if (!docs) return std::unexpected(wrap_io_error(docs.error()));
    return std::make_unique<ConstScorer>(std::make_unique<BitSetCursor>(std::move(*docs)), boost);
  }

  // "AutomatonScorer" with value 1 for a document of the set; any other is
  // the InvalidArgument "Document does not exist".
  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override {
    auto scorer = this->scorer(segment, 1.0F);
    if (!scorer) return std::unexpected(scorer.error());
    if ((*scorer)->seek(doc) != doc) return std::unexpected(EngineError::invalid_argument("Document does not exist"));
    return ScoreExplanation("AutomatonScorer", 1.0F);
  }

 private:
  Field field_;
  std::shared_ptr<const A> automaton_;
  std::optional<std::vector<std::uint8_t>> prefix_;
};

}  // namespace sorvik
