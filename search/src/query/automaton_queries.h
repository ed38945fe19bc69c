// The queries whose weight is an automaton weight: a term set (any of a
// list of terms, over one or more fields), a regular expression over a
// text field's terms, and a fuzzy term (the terms within a small edit
// distance of a text).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "search/automaton/fst_regex.h"
#include "search/common/field.h"
#include "search/src/query/query.h"
#include "search/src/schema/term.h"

namespace sorvik {

class TermSetQuery final : public Query {
 public:
  // Groups the terms by field; each field's list sorted in term order,
  // without duplicates.
  explicit TermSetQuery(std::vector<Term> terms);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermSetQuery>(*this); }
  // "TermSetQuery { terms_map: {Field(0): [<term>, ...], ...} }".
  std::string debug() const override;
  // A boolean weight without scoring, one Should clause per field: the
  // automaton weight of the field's set. A field that is not indexed is the
  // SchemaError "Field "<name>" is not indexed.".
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  void query_terms(const QueryTermVisitor& visitor) const override;

  const std::map<Field, std::vector<Term>>& terms_map() const { return terms_map_; }

 private:
  std::map<Field, std::vector<Term>> terms_map_;
};

class RegexQuery final : public Query {
 public:
  RegexQuery(std::shared_ptr<const FstRegex> regex, Field field) : regex_(std::move(regex)), field_(field) {}
  // The pattern compiled with the given program size limit.
  static std::expected<RegexQuery, RegexError> from_pattern(std::string_view pattern, Field field,
                                                            std::size_t size_limit);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RegexQuery>(*this); }
  // "RegexQuery { regex: <automaton debug text>, field: Field(n) }".
  std::string debug() const override;
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;

 private:
  std::shared_ptr<const FstRegex> regex_;
  Field field_;
};

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(Term term, std::uint8_t distance, bool transposition_cost_one, bool prefix = false)
      : term_(std::move(term)), distance_(distance), transposition_cost_one_(transposition_cost_one), prefix_(prefix) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<FuzzyTermQuery>(*this); }
  // "FuzzyTermQuery { term: <term>, distance: d, transposition_cost_one: b, prefix: b }".
  std::string debug() const override;
  // InvalidArgument: "Levenshtein distance of <d> is not allowed. Choose a
  // value less than 3"; "The fuzzy term query requires a string term."
  // for a term that is not text (or not UTF-8); for a JSON term holding a
  // value that is not text, "The fuzzy term query requires a string path
  // type for a json term. Found <Type>".
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;

 private:
  Term term_;
  std::uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

}  // namespace sorvik
