/*
 * Builds the weights of three queries that hand an automaton to AutomatonWeight instead of looking
 * terms up one by one. TermSetQuery keeps its terms grouped by field, sorted and without
 * duplicates from construction, and at weight time turns them into one automaton per field, joined
 * as non-scoring Should clauses. RegexQuery compiles its pattern once in from_pattern and shares
 * the compiled program between clones and weights. FuzzyTermQuery checks the distance and the
 * term's type, then builds a Levenshtein automaton over the term's value bytes, with the walk kept
 * to a JSON term's path when it has one.
 */
#include "search/src/query/automaton_queries.h"

#include <algorithm>

#include "base/text.h"
#include "search/automaton/levenshtein.h"
#include "search/src/query/automaton_weight.h"
#include "search/src/query/boolean_query.h"
#include "search/src/query/logical_ast.h"
#include "search/src/query/term_set.h"

namespace sorvik {

TermSetQuery::TermSetQuery(std::vector<Term> terms) {
  // The map's key order fixes the order in which fields are listed, flattened and visited.
  for (Term& term : terms) terms_map_[term.field()].push_back(std::move(term));
  for (auto& [field, list] : terms_map_) {
    // Sorted, then adjacent duplicates removed: the terms b, a, b become a, b.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::string TermSetQuery::debug() const {
  std::string out = "TermSetQuery { terms_map: {";
  bool first_field = true;
  for (const auto& [field, terms] : terms_map_) {
    out += (first_field ? "" : ", ") + field.debug() + ": [";
    first_field = false;
    for (std::size_t i = 0; i < terms.size(); ++i) out += (i ? ", " : "") + term_debug_text(terms[i]);
    out += "]";
  }
  return out + "} }";
}

EngineResult<std::unique_ptr<Weight>> TermSetQuery::weight(const ScoringMode& mode) const {
  std::vector<Term> all;
  // Flattened back into one list in field order; build_term_set_automata regroups it by field, and
  // its error is returned unchanged.
  for (const auto& [field, terms] : terms_map_) all.insert(all.end(), terms.begin(), terms.end());
  auto sets = build_term_set_automata(all, mode.schema());
  if (!sets) return std::unexpected(sets.error());
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> clauses;
  for (FieldTermSet& set : *sets) {
    clauses.emplace_back(Occur::Should,
                         std::make_unique<AutomatonWeight<TermSetAutomaton>>(set.field, std::move(set.automaton)));
  }
  // Every clause is Should, so a document matching any one field's set matches, and the constant
  // combiner keeps scores from depending on which sets matched.
  return std::make_unique<BooleanWeight>(std::move(clauses), ScoreCombiner::Constant, 0, false);
}

void TermSetQuery::query_terms(const QueryTermVisitor& visitor) const {
  for (const auto& [field, terms] : terms_map_) {
    // Every term is reported, in field order and then term order within each field.
    for (const Term& term : terms) visitor(term, false);
  }
}

std::expected<RegexQuery, RegexError> RegexQuery::from_pattern(std::string_view pattern, Field field,
                                                               std::size_t size_limit) {
  // A compile failure is returned as the RegexError; the compiled program is then shared, not
  // rebuilt per clone.
  auto regex = FstRegex::compile(pattern, size_limit);
  if (!regex) return std::unexpected(regex.error());
  return RegexQuery(std::make_shared<const FstRegex>(std::move(*regex)), field);
}

std::string RegexQuery::debug() const {
  return "RegexQuery { regex: " + regex_->debug_text() + ", field: " + field_.debug() + " }";
}

// The scoring mode is not used: the weight gets the shared compiled regex and the field.
EngineResult<std::unique_ptr<Weight>> RegexQuery::weight(const ScoringMode&) const {
  return std::make_unique<AutomatonWeight<FstRegex>>(field_, regex_);
}

std::string FuzzyTermQuery::debug() const {
  return "FuzzyTermQuery { term: " + term_debug_text(term_) + ", distance: " + std::to_string(distance_) +
         ", transposition_cost_one: " + (transposition_cost_one_ ? "true" : "false") +
         ", prefix: " + (prefix_ ? "true" : "false") + " }";
}

EngineResult<std::unique_ptr<Weight>> FuzzyTermQuery::weight(const ScoringMode&) const {
  // Distances 0, 1 and 2 are accepted; 3 and above are refused before any automaton is built.
  if (distance_ > 2) {
    return std::unexpected(EngineError::invalid_argument("Levenshtein distance of " + std::to_string(distance_) +
                                                         " is not allowed. Choose a value less than 3"));
  }
  const auto value = term_.serialized_value_bytes();
  // The value bytes are viewed as text without copying; for text and JSON terms they must be valid
  // UTF-8.
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  std::optional<std::vector<std::uint8_t>> json_prefix;
  switch (term_.value_type()) {
    case TermType::Str:
      if (!orvel::base::is_valid_utf8(text)) {
        return std::unexpected(EngineError::invalid_argument("The fuzzy term query requires a string term."));
      }
      break;
    case TermType::Json: {
      const auto leaf = term_.json_value_type();
      // A JSON term with no known leaf type passes; only a known leaf type other than text is
      // refused.
      if (leaf && *leaf != TermType::Str) {
        return std::unexpected(EngineError::invalid_argument(
            "The fuzzy term query requires a string path type for a json term. Found " +
            std::string(term_type_name(*leaf))));
      }
      if (!orvel::base::is_valid_utf8(text)) {
        return std::unexpected(
            EngineError::invalid_argument("Failed to convert json term value bytes to utf8 string."));
      }
      // The automaton runs over the whole key; the walk is kept to the
      // keys of the term's path.
      if (const auto end = std::find(value.begin(), value.end(), std::uint8_t{0}); end != value.end()) {
        // The prefix runs up to and including the first zero byte: for a path's bytes, a zero
        // byte, then the text, it is the path plus the zero byte. Without a zero byte there is no
        // prefix, and the whole field is walked.
        json_prefix.emplace(value.begin(), end + 1);
      }
      break;
    }
    default:
      // Any other term type is refused with the same message as invalid text.
      return std::unexpected(EngineError::invalid_argument("The fuzzy term query requires a string term."));
  }
  auto dfa = LevenshteinDfa::build(text, distance_, transposition_cost_one_, prefix_);
  // A failed automaton build becomes InvalidArgument carrying the builder's message.
  if (!dfa) return std::unexpected(EngineError::invalid_argument(dfa.error()));
  return std::make_unique<AutomatonWeight<LevenshteinDfa>>(
      term_.field(), std::make_shared<const LevenshteinDfa>(std::move(*dfa)), std::move(json_prefix));
}

}  // namespace sorvik
