// The documents of one field whose value lies between two bounds. Two
// strategies, chosen when the weight is built:
//   - a fast field (every kind but facets) is scanned in its column, in
//     windows of documents that grow while nothing matches;
//   - any other indexed field walks its term dictionary between the two
//     keys and gathers the documents of every term met in one bit set
//     (numbers and dates are keyed big-endian, so key order is value
//     order).
// Every match scores the boost: a range never scores by term statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/columnar/column.h"
#include "search/src/query/bounds_range.h"
#include "search/src/query/query.h"
#include "search/src/schema/term.h"

namespace sorvik {

class RangeQuery final : public Query {
 public:
  // Both terms of the same field and value type. requires: at least one
  // side bounded ("At least one bound must be set").
  explicit RangeQuery(BoundsRange<Term> bounds);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RangeQuery>(*this); }
  // "RangeQuery { bounds: BoundsRange { lower_bound: Included(<term>), upper_bound: Unbounded } }".
  std::string debug() const override;
  // A fast field's column scan unless the bounds are facets; else the term
  // walk. A JSON field that is not fast is the InvalidArgument "RangeQuery
  // on JSON is only supported for fast fields currently".
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;

  const BoundsRange<Term>& bounds() const { return bounds_; }
  Field field() const;

 private:
  BoundsRange<Term> bounds_;
};

// The term walk, also used by the phrase-prefix query with a limit on the
// number of terms visited. Bounds are term dictionary keys.
class TermRangeWeight final : public Weight {
 public:
  TermRangeWeight(Field field, Bound<std::vector<std::uint8_t>> lower, Bound<std::vector<std::uint8_t>> upper,
                  std::optional<std::uint64_t> limit = std::nullopt)
      : field_(field), lower_(std::move(lower)), upper_(std::move(upper)), limit_(limit) {}

  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override;
  // "RangeQuery" with value 1, or "Document #(<doc>) does not match".
  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override;

 private:
  Field field_;
  Bound<std::vector<std::uint8_t>> lower_;
  Bound<std::vector<std::uint8_t>> upper_;
  std::optional<std::uint64_t> limit_;
};

// The column scan. A column that cannot be read (damaged bytes, or rows
// that do not fit the segment) ends the search with DataCorruption: a
// damaged column never answers a wrong set.
class FastFieldRangeWeight final : public Weight {
 public:
  explicit FastFieldRangeWeight(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {}

  // InvalidArgument "Expected term with u64, i64, f64 or date, but got
  // <term>" for other bounds over a numeric, bool or date field;
  // "Expected ip address" for an IP field. A segment without the column
  // matches nothing.
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override;
  // "Const" with the score, or "Document #(<doc>) does not match".
  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override;

 private:
  BoundsRange<Term> bounds_;
};

}  // namespace sorvik
