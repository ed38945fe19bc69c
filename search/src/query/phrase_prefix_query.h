// A phrase whose last word is only a prefix: the phrase part must occur
// exactly, followed right after by some term of the field that starts with
// the prefix. Only the first max_expansions such terms of each segment's
// dictionary (in byte order) are tried, so a short prefix costs a bounded
// number of postings lists, never one per matching term.
//
//   debug text: "PhrasePrefixQuery { field: Field(n), phrase_terms: [...],
//                prefix: (pos, term), max_expansions: 50 }"
//
// Without phrase terms the query is the prefix alone: every document
// holding one of the expanded terms, with the boost as its constant score.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/src/query/phrase_query.h"

namespace sorvik {

inline constexpr std::uint32_t kPhrasePrefixMaxExpansions = 50;

class PhrasePrefixQuery final : public Query {
 public:
  // Sorted by position (stable); the last becomes the prefix. requires,
  // fatal: at least one term ("A phrase prefix query is required to have
  // at least one term."), all of one field.
  explicit PhrasePrefixQuery(std::vector<PhraseTerm> terms);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhrasePrefixQuery>(*this); }
  std::string debug() const override;
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  // The phrase terms; the prefix is not a term that is looked up.
  void query_terms(const QueryTermVisitor& visitor) const override {
    for (const auto& [position, term] : phrase_terms_) visitor(term, true);
  }

  const std::vector<PhraseTerm>& phrase_terms() const { return phrase_terms_; }
  const PhraseTerm& prefix() const { return prefix_; }
  std::uint32_t max_expansions() const { return max_expansions_; }

 private:
  std::vector<PhraseTerm> phrase_terms_;
  PhraseTerm prefix_;
  Field field_;
  std::uint32_t max_expansions_ = kPhrasePrefixMaxExpansions;
};

// The exclusive upper bound of the terms starting with the prefix's value
// bytes: trailing 0xFF bytes dropped and the last byte raised by one;
// nothing (unbounded) for an empty or all-0xFF value.
std::optional<std::vector<std::uint8_t>> prefix_end_bound(std::span<const std::uint8_t> prefix_value);

// The postings (with positions) of the first max_expansions terms of the
// segment's dictionary that start with the prefix, in byte order.
EngineResult<std::vector<SegmentPostings>> expand_prefix(const SegmentReader& segment, const Term& prefix,
                                                         std::uint32_t max_expansions);

}  // namespace sorvik
