// Turns the text a user typed into a query over one schema.
//
//   text --grammar--> UserInputAst --normalise--> UserInputAst
//        --resolve leaves--> LogicalAst + errors --(no error)--> simplify
//        --convert--> query objects
//
// Resolving never stops at the first fault: every error is kept in the
// order met (depth first, left to right) and parse answers the first, so
// a query with several faulty leaves reports the leftmost. A query made
// only of exclusions is refused after every other check. No partial
// query is ever answered.
//
// Work is linear in the text: the grammar reads each position once and
// bounds nesting (kMaxQueryNesting) before any recursion here follows it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/common/field.h"
#include "search/query-grammar/user_input_ast.h"
#include "search/src/query/logical_ast.h"
#include "search/src/query/query.h"
#include "search/src/query/query_parser_error.h"
#include "search/src/schema/schema.h"
#include "search/src/schema/term.h"
#include "search/src/tokenizer/tokenizer_manager.h"

namespace sorvik {

struct FuzzySetting {
  bool prefix = false;
  std::uint8_t distance = 0;  // edit distance
  bool transposition_cost_one = false;
  friend bool operator==(const FuzzySetting&, const FuzzySetting&) = default;
};

// Regular expressions compile to automata of at most this many bytes.
inline constexpr std::size_t kQueryRegexSizeLimit = 10 * 1024 * 1024;

// A plain value: parsing only reads it, so one parser serves any number of
// calls on any number of threads.
class QueryParser {
 public:
  // No boosts, no fuzzy fields, a clause without occur means Should, and
  // regular expressions are refused.
  QueryParser(Schema schema, std::vector<Field> default_fields, TokenizerManager tokenizer_manager);

  // A clause written without occur then means Must.
  void set_conjunction_by_default() { conjunction_by_default_ = true; }
  void set_field_boost(Field field, float factor) { field_boosts_[field] = factor; }
  void set_field_fuzzy(Field field, bool prefix, std::uint8_t distance, bool transposition_cost_one) {
    fuzzy_[field] = FuzzySetting{prefix, distance, transposition_cost_one};
  }
  void allow_regexes() { regexes_allowed_ = true; }

  // 1.0 for a field without a boost.
  float field_boost(Field field) const;
  const std::map<Field, FuzzySetting>& fuzzy() const { return fuzzy_; }
  const Schema& schema() const { return schema_; }

  // The query of a text, or the first error met.
  std::expected<std::unique_ptr<Query>, QueryParserError> parse_query(std::string_view text) const;
  // The simplified logical tree of a text, or the first error met.
  std::expected<LogicalAst, QueryParserError> parse_logical_ast(std::string_view text) const;
  // The query objects of a finished tree: clauses without anything left
  // in them are trimmed away (all of it: EmptyQuery). Ranges, sets,
  // regular expressions and fuzzy terms answer UnsupportedQuery until
  // their query kinds exist.
  std::expected<std::unique_ptr<Query>, QueryParserError> convert_to_query(LogicalAst tree) const;

  // The steps below are public for the tests that pin each one.

  // The tree with absent occurs resolved and every leaf resolved; a leaf
  // that failed or produced nothing stands as the empty clause.
  std::pair<LogicalAst, std::vector<QueryParserError>> compute_logical_ast(const UserInputAst& node) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> logical_ast_for_leaf(
      const InputLeaf& leaf) const;
  // The literals of one value on one field (path: inside a JSON field).
  std::expected<std::vector<LogicalLiteral>, QueryParserError> field_literals(Field field, std::string_view path,
                                                                             std::string_view value,
                                                                             std::uint32_t slop, bool prefix) const;
  // The term of a range bound or set element.
  std::expected<Term, QueryParserError> term_for_bound(Field field, std::string_view path,
                                                       std::string_view text) const;

 private:
  std::expected<std::optional<LogicalLiteral>, QueryParserError> text_field_literal(
      const FieldEntry& entry, Field field, std::string_view value, std::uint32_t slop, bool prefix,
      const TextFieldIndexing& indexing) const;
  std::expected<std::vector<LogicalLiteral>, QueryParserError> json_field_literals(
      const FieldEntry& entry, Field field, std::string_view path, std::string_view value,
      const TextFieldIndexing& indexing, bool expand_dots) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> literal_leaf(const InputLiteral& literal) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> range_leaf(const InputLeaf::Range& range) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> set_leaf(const InputLeaf::Set& set) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> regex_leaf(const InputLeaf::Regex& regex) const;

  Schema schema_;
  std::vector<Field> default_fields_;
  TokenizerManager tokenizer_manager_;
  std::map<Field, float> field_boosts_;
  std::map<Field, FuzzySetting> fuzzy_;
  bool conjunction_by_default_ = false;
  bool regexes_allowed_ = false;
};

}  // namespace sorvik
