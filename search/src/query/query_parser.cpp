/*
 * Turns user query text into a Query in three stages: the grammar parses the text into a user AST
 * that is normalized, compute_logical_ast resolves each leaf against the schema, default fields
 * and tokenizers into a logical AST of terms, phrases, ranges, sets and regexes, and
 * convert_to_query maps that tree onto query objects. Leaf errors are gathered along the way, but
 * parse_logical_ast answers only the first. Per-field boosts are applied while resolving leaves,
 * fuzzy settings while converting. Clauses left empty by leaves that produced nothing are trimmed
 * before conversion, and a tree trimmed to nothing becomes an EmptyQuery.
 */
#include "search/src/query/query_parser.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>

#include "base/base64.h"
#include "base/panic.h"
#include "search/common/date_time.h"
#include "search/common/debug_text.h"
#include "search/query-grammar/normalize.h"
#include "search/query-grammar/query_grammar.h"
#include "search/src/query/automaton_queries.h"
#include "search/src/query/boolean_query.h"
#include "search/src/query/constant_queries.h"
#include "search/src/query/phrase_prefix_query.h"
#include "search/src/query/phrase_query.h"
#include "search/src/query/range_query.h"
#include "search/src/query/term_query.h"
#include "search/src/query/term_sinks.h"
#include "search/src/query/value_text.h"
#include "search/src/schema/facet.h"
#include "search/src/schema/json_path.h"

namespace sorvik {

namespace {

using LeafResult = std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>>;

// Below this distance from 1 a 32-bit factor changes no score.
constexpr float kF32Epsilon = 1.1920929e-7F;

// Also the error set_leaf gives for a set with no field.
constexpr std::string_view kRangeNeedsField = "Range query need to target a specific field.";
constexpr std::string_view kExistsUnsupported = "Exists queries (a field followed by *) are not supported.";
constexpr std::string_view kRegexNotAllowed = "Regex queries are not allowed.";
constexpr std::string_view kRegexNeedsField = "Regex query need to target a specific field.";
constexpr std::string_view kRegexNoJsonPath = "Regex query does not support json paths.";
constexpr std::string_view kRegexTextOnly = "Regex query only supported on text fields";

// True when f lies strictly within one epsilon of 1: 1.0 and the float just below it count as 1,
// while the float just above 1 differs by exactly the epsilon and does not; NaN compares false and
// is kept.
bool is_unit_factor(float f) { return std::fabs(f - 1.0F) < kF32Epsilon; }

LeafResult tree(LogicalAst node) {
  LeafResult r;
  r.first = std::move(node);
  return r;
}

// A result with no tree and one error; compute_logical_ast turns the missing tree into an empty
// clause, which trim later removes.
LeafResult no_tree(QueryParserError error) {
  LeafResult r;
  r.second.push_back(std::move(error));
  return r;
}

// Indexed, or a fast field; facets always qualify.
bool usable_for_bound(const FieldEntry& entry) {
  return entry.is_indexed() || entry.is_fast() || entry.field_type.kind() == FieldTypeKind::Facet;
}

// The value of a typed, non-text field: the same rules for literals and
// for bounds, except that a literal date keeps whole seconds only.
std::expected<Term, QueryParserError> typed_term(Field field, FieldTypeKind kind, std::string_view text,
                                                 bool truncate_dates) {
  using E = QueryParserError;
  // Each kind parses the text with its own parser and maps a parse failure to the matching error;
  // text and JSON kinds leave the switch and reach the panic.
  switch (kind) {
    case FieldTypeKind::U64: {
      auto v = parse_u64_text(text);
      if (!v) return std::unexpected(E::expected_int(v.error()));
      return Term::for_u64(field, *v);
    }
    case FieldTypeKind::I64: {
      auto v = parse_i64_text(text);
      if (!v) return std::unexpected(E::expected_int(v.error()));
      return Term::for_i64(field, *v);
    }
    case FieldTypeKind::F64: {
      auto v = parse_f64_text(text);
      if (!v) return std::unexpected(E::expected_float(v.error()));
      return Term::for_f64(field, *v);
    }
    case FieldTypeKind::Bool: {
      auto v = parse_bool_text(text);
      if (!v) return std::unexpected(E::expected_bool());
      return Term::for_bool(field, *v);
    }
    case FieldTypeKind::Date: {
      const auto v = parse_rfc3339(text);
      if (!v) return std::unexpected(E::date_format_error());
      // field_literals passes true, so literal dates keep whole seconds; term_for_bound passes
      // false, so range bounds and set elements keep the precision parsed.
      return truncate_dates ? Term::for_date_seconds(field, *v) : Term::for_date(field, *v);
    }
    case FieldTypeKind::Facet: {
      auto v = Facet::parse_path(text);
      if (!v) return std::unexpected(E::facet_format_error(std::move(v.error().text)));
      return Term::for_facet(field, *v);
    }
    case FieldTypeKind::Bytes: {
      auto v = orvel::base::base64_decode(text);
      if (!v) return std::unexpected(E::expected_base64(v.error()));
      return Term::for_bytes(field, *v);
    }
    case FieldTypeKind::IpAddr: {
      const auto v = parse_ip_text(text);
      if (!v) return std::unexpected(E::ip_format_error());
      return Term::for_ip_addr(field, *v);
    }
    case FieldTypeKind::Str:
    case FieldTypeKind::JsonObject:
      break;
  }
  // Reached for Str and JsonObject, which field_literals and term_for_bound route elsewhere before
  // calling here.
  orvel::base::panic("typed_term called on a text or JSON field");
}

// A JSON path holding 0x00 would end the term's path early, where the leaf
// is then looked for; the indexer skips such keys, so no document has one.
bool holds_end_of_path(std::string_view json_path) {
  return json_path.find(kJsonEndOfPath) != std::string_view::npos;
}

}  // namespace

QueryParser::QueryParser(Schema schema, std::vector<Field> default_fields, TokenizerManager tokenizer_manager)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      tokenizer_manager_(std::move(tokenizer_manager)) {}

// A field with no boost set gets factor 1, which literal_leaf treats as no boost and adds no boost
// node for.
float QueryParser::field_boost(Field field) const {
  const auto it = field_boosts_.find(field);
  return it == field_boosts_.end() ? 1.0F : it->second;
}

std::expected<LogicalAst, QueryParserError> QueryParser::parse_logical_ast(std::string_view text) const {
  // Any grammar failure is reported as a syntax error carrying the whole text, not the failing
  // part.
  auto parsed = parse_user_query(text);
  if (!parsed) return std::unexpected(QueryParserError::syntax_error(std::string(text)));
  // When the grammar yields no tree, an empty clause stands in; it trims away later and the query
  // becomes an EmptyQuery.
  UserInputAst user = *parsed ? std::move(**parsed) : UserInputAst::clause({});
  user = normalize_user_ast(std::move(user));
  auto [tree, errors] = compute_logical_ast(user);
  // A non-empty tree holding only exclusions would mean every document but some, which is refused;
  // an empty clause is let through.
  if (!tree.is_empty_clause() && only_excluding(tree)) {
    errors.push_back(QueryParserError::all_but_query_forbidden());
  }
  // The exclusion error is pushed after the leaf errors, so any leaf error is the one answered.
  if (!errors.empty()) return std::unexpected(std::move(errors.front()));
  return simplify(std::move(tree));
}

std::expected<std::unique_ptr<Query>, QueryParserError> QueryParser::parse_query(std::string_view text) const {
  auto tree = parse_logical_ast(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return convert_to_query(std::move(*tree));
}

namespace {

// Drops the pairs whose node is a clause left with nothing; nothing when
// the clause itself is left with nothing. Boosts and leaves stay.
std::optional<LogicalAst> trim(LogicalAst node) {
  auto* clause = node.as_clause();
  if (clause == nullptr) return node;
  std::vector<LogicalPair> kept;
  for (auto& [occur, child] : clause->pairs) {
    // Children are trimmed before their parent decides, so emptiness bubbles up from the deepest
    // clause.
    if (auto trimmed = trim(std::move(child))) kept.emplace_back(occur, std::move(*trimmed));
  }
  // For a clause holding only (Should, empty clause), the child trims to nothing, kept stays empty
  // and the parent trims away too.
  if (kept.empty()) return std::nullopt;
  return LogicalAst::clause(std::move(kept));
}

std::uint32_t query_position(std::uint64_t position) {
  // Token positions of one query text: far below the 32-bit limit.
  return position > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(position);
}

}  // namespace

std::expected<std::unique_ptr<Query>, QueryParserError> QueryParser::convert_to_query(LogicalAst tree) const {
  auto trimmed = trim(std::move(tree));
  // A tree that trims to nothing, such as a text whose every word tokenized to no token, becomes
  // an EmptyQuery.
  if (!trimmed) return std::make_unique<EmptyQuery>();
  // The tree's depth is that of the text, which the grammar bounds.
  const std::function<std::expected<std::unique_ptr<Query>, QueryParserError>(LogicalAst&)> convert =
      [&](LogicalAst& node) -> std::expected<std::unique_ptr<Query>, QueryParserError> {
    if (auto* clause = node.as_clause()) {
      std::vector<BooleanClause> clauses;
      // all_should turns false at the first non-Should pair and stays false, so (Should a, Must b)
      // passes 0 and (Should a, Should b) passes 1.
      bool all_should = true;
      for (auto& [occur, child] : clause->pairs) {
        auto q = convert(child);
        // The first child that fails to convert ends the whole conversion with its error.
        if (!q) return q;
        all_should = all_should && occur == Occur::Should;
        clauses.emplace_back(occur, std::move(*q));
      }
      return std::make_unique<BooleanQuery>(std::move(clauses), all_should ? 1 : 0);
    }
    if (const auto* boost = node.as_boost()) {
      auto inner = convert(*boost->node);
      if (!inner) return inner;
      return std::make_unique<BoostQuery>(std::move(*inner), boost->factor);
    }
    // Past clause and boost the node is a leaf; literals are moved out of it, so the tree is
    // consumed by this one conversion.
    LogicalLiteral& literal = *node.as_leaf()->literal;
    if (auto* term = std::get_if<Term>(&literal.kind)) {
      // A fuzzy setting for the field turns each single-term literal of it into a fuzzy query;
      // phrases and other literal kinds ignore the setting.
      if (auto fuzzy = fuzzy_.find(term->field()); fuzzy != fuzzy_.end()) {
        const FuzzySetting& setting = fuzzy->second;
        return std::make_unique<FuzzyTermQuery>(std::move(*term), setting.distance, setting.transposition_cost_one,
                                                setting.prefix);
      }
      // Plain terms are read with frequencies but without positions.
      return std::make_unique<TermQuery>(std::move(*term), RecordOption::WithFreqs);
    }
    if (auto* phrase = std::get_if<LogicalLiteral::Phrase>(&literal.kind)) {
      std::vector<PhraseTerm> terms;
      // Token positions are narrowed to 32 bits, saturating at the largest value.
      for (auto& [position, term] : phrase->terms) terms.emplace_back(query_position(position), std::move(term));
      // A prefix phrase is built from the terms alone; the slop is not passed on.
      if (phrase->prefix) return std::make_unique<PhrasePrefixQuery>(std::move(terms));
      return std::make_unique<PhraseQuery>(PhraseQuery::with_positions_and_slop(std::move(terms), phrase->slop));
    }
    if (std::holds_alternative<LogicalLiteral::All>(literal.kind)) return std::make_unique<AllQuery>();
    if (auto* range = std::get_if<LogicalLiteral::Range>(&literal.kind)) {
      return std::make_unique<RangeQuery>(std::move(*range));
    }
    if (auto* set = std::get_if<LogicalLiteral::Set>(&literal.kind)) {
      return std::make_unique<TermSetQuery>(std::move(set->elements));
    }
    // The regex is the only alternative left; std::get throws if the literal holds anything else.
    auto& regex = std::get<LogicalLiteral::Regex>(literal.kind);
    return std::make_unique<RegexQuery>(std::move(regex.regex), regex.field);
  };
  return convert(*trimmed);
}

std::pair<LogicalAst, std::vector<QueryParserError>> QueryParser::compute_logical_ast(
    const UserInputAst& node) const {
  std::vector<QueryParserError> errors;
  if (const auto* clause = node.as_clause()) {
    // Pairs without an explicit occur take Must when conjunction by default is set, else Should;
    // every child's errors are gathered, not just the first.
    const Occur default_occur = conjunction_by_default_ ? Occur::Must : Occur::Should;
    std::vector<LogicalPair> pairs;
    pairs.reserve(clause->pairs.size());
    for (const auto& pair : clause->pairs) {
      auto [child, child_errors] = compute_logical_ast(pair.node);
      for (auto& e : child_errors) errors.push_back(std::move(e));
      pairs.emplace_back(pair.occur.value_or(default_occur), std::move(child));
    }
    return {LogicalAst::clause(std::move(pairs)), std::move(errors)};
  }
  if (const auto* boost = node.as_boost()) {
    auto [inner, inner_errors] = compute_logical_ast(*boost->node);
    // The factor is narrowed to float before the unit check, so a factor that differs from 1 only
    // beyond float precision, such as 1.00000001, becomes 1.0 and its boost node is dropped.
    const auto factor = static_cast<float>(boost->factor);
    // A NaN factor is not near 1 and stays.
    if (is_unit_factor(factor)) return {std::move(inner), std::move(inner_errors)};
    return {LogicalAst::boost(std::move(inner), factor), std::move(inner_errors)};
  }
  auto [leaf, leaf_errors] = logical_ast_for_leaf(*node.as_leaf());
  // A leaf that yields no tree becomes an empty clause, which trim later removes; the leaf's
  // errors still travel up.
  return {leaf ? std::move(*leaf) : LogicalAst::clause(), std::move(leaf_errors)};
}

LeafResult QueryParser::logical_ast_for_leaf(const InputLeaf& leaf) const {
  // Exists leaves are always refused; each other kind goes to its own builder, and the final else
  // takes the regex kind.
  return std::visit(
      [&](const auto& k) -> LeafResult {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, InputLiteral>) {
          return literal_leaf(k);
        } else if constexpr (std::is_same_v<K, InputLeaf::All>) {
          return tree(LogicalAst::leaf(LogicalLiteral{LogicalLiteral::All{}}));
        } else if constexpr (std::is_same_v<K, InputLeaf::Range>) {
          return range_leaf(k);
        } else if constexpr (std::is_same_v<K, InputLeaf::Set>) {
          return set_leaf(k);
        } else if constexpr (std::is_same_v<K, InputLeaf::Exists>) {
          return no_tree(QueryParserError::unsupported_query(std::string(kExistsUnsupported)));
        } else {
          return regex_leaf(k);
        }
      },
      leaf.kind);
}

LeafResult QueryParser::literal_leaf(const InputLiteral& literal) const {
  struct Triplet {
    Field field;
    std::string path;
  };
  // Each literal resolves to (field, JSON path) targets: all default fields with no path when
  // unqualified, the named field with its path when the schema knows the name, else every JSON
  // default field with indexing, the name read as a path inside it.
  std::vector<Triplet> triplets;
  if (!literal.field) {
    if (default_fields_.empty()) return no_tree(QueryParserError::no_default_field_declared());
    for (const Field f : default_fields_) triplets.push_back({f, ""});
  } else if (auto found = schema_.find_field_with_path(*literal.field)) {
    triplets.push_back({found->first, std::move(found->second)});
  } else {
    // An unknown name may be a path inside a JSON default field.
    for (const Field f : default_fields_) {
      const auto* json = schema_.get_field_entry(f).field_type.options_as<JsonObjectOptions>();
      if (json != nullptr && json->indexing) triplets.push_back({f, *literal.field});
    }
    if (triplets.empty()) return no_tree(QueryParserError::field_does_not_exist(*literal.field));
  }

  LeafResult result;
  std::vector<LogicalAst> nodes;
  for (const auto& t : triplets) {
    // A failing target records its error and the loop moves on, so text that does not parse as a
    // number in an integer default field can still match in a text default field.
    auto literals = field_literals(t.field, t.path, literal.phrase, literal.slop, literal.prefix);
    if (!literals) {
      result.second.push_back(std::move(literals.error()));
      continue;
    }
    const float boost = field_boost(t.field);
    for (auto& l : *literals) {
      LogicalAst node = LogicalAst::leaf(std::move(l));
      // A boost of 1 is left off; any other factor wraps each literal of the field in its own
      // boost node.
      nodes.push_back(is_unit_factor(boost) ? std::move(node) : LogicalAst::boost(std::move(node), boost));
    }
  }
  // No target gave a literal: the collected errors come back with no tree, and none at all when
  // every target tokenized to nothing.
  if (nodes.empty()) return result;
  // One field's success is enough: the others' errors no longer matter.
  result.second.clear();
  // A single literal stands alone; several, from several fields or a JSON field's typed and text
  // literals, become a clause of Should pairs.
  if (nodes.size() == 1) {
    result.first = std::move(nodes.front());
  } else {
    std::vector<LogicalPair> pairs;
    for (auto& n : nodes) pairs.emplace_back(Occur::Should, std::move(n));
    result.first = LogicalAst::clause(std::move(pairs));
  }
  return result;
}

LeafResult QueryParser::range_leaf(const InputLeaf::Range& range) const {
  if (!range.field) return no_tree(QueryParserError::unsupported_query(std::string(kRangeNeedsField)));
  const auto found = schema_.find_field_with_path(*range.field);
  if (!found) return no_tree(QueryParserError::field_does_not_exist(*range.field));
  LeafResult result;
  // Both sides are built even when one fails: a failed side records its error and reads as
  // unbounded, and the error list then makes parse_logical_ast fail.
  auto bound = [&](const InputBound& b) -> Bound<Term> {
    // A bound written as "*" reads as open, so "[* TO 10]" bounds only the upper side.
    if (b.kind == InputBound::Kind::Unbounded || b.text == "*") return Bound<Term>::unbounded();
    auto term = term_for_bound(found->first, found->second, b.text);
    if (!term) {
      result.second.push_back(std::move(term.error()));
      return Bound<Term>::unbounded();
    }
    return b.kind == InputBound::Kind::Inclusive ? Bound<Term>::included(std::move(*term))
                                                 : Bound<Term>::excluded(std::move(*term));
  };
  LogicalLiteral::Range bounds{bound(range.lower), bound(range.upper)};
  // A range query needs one bounded side at least.
  if (bounds.lower_bound.is_unbounded() && bounds.upper_bound.is_unbounded()) return result;
  result.first = LogicalAst::leaf(LogicalLiteral{std::move(bounds)});
  return result;
}

LeafResult QueryParser::set_leaf(const InputLeaf::Set& set) const {
  if (!set.field) return no_tree(QueryParserError::unsupported_query(std::string(kRangeNeedsField)));
  const auto found = schema_.find_field_with_path(*set.field);
  if (!found) return no_tree(QueryParserError::field_does_not_exist(*set.field));
  LeafResult result;
  LogicalLiteral::Set terms;
  // An element that fails to convert is skipped with its error recorded; the set is built from the
  // rest, even when that leaves it empty.
  for (const auto& element : set.elements) {
    auto term = term_for_bound(found->first, found->second, element);
    if (term) {
      terms.elements.push_back(std::move(*term));
    } else {
      result.second.push_back(std::move(term.error()));
    }
  }
  result.first = LogicalAst::leaf(LogicalLiteral{std::move(terms)});
  return result;
}

LeafResult QueryParser::regex_leaf(const InputLeaf::Regex& regex) const {
  using E = QueryParserError;
  // The checks run in this order and the first failing one gives the error: regexes allowed, field
  // named, field known, no JSON path, text field, pattern compiles.
  if (!regexes_allowed_) return no_tree(E::unsupported_query(std::string(kRegexNotAllowed)));
  if (!regex.field) return no_tree(E::unsupported_query(std::string(kRegexNeedsField)));
  const auto found = schema_.find_field_with_path(*regex.field);
  if (!found) return no_tree(E::field_does_not_exist(*regex.field));
  if (!found->second.empty()) return no_tree(E::unsupported_query(std::string(kRegexNoJsonPath)));
  if (schema_.get_field_entry(found->first).field_type.kind() != FieldTypeKind::Str) {
    return no_tree(E::unsupported_query(std::string(kRegexTextOnly)));
  }
  auto compiled = FstRegex::compile(regex.pattern, kQueryRegexSizeLimit);
  if (!compiled) return no_tree(E::unsupported_query("Invalid regex: " + compiled.error().display()));
  // The compiled automaton is held through a shared pointer, so copies of the literal share one
  // compiled regex.
  LogicalLiteral::Regex literal{std::make_shared<const FstRegex>(std::move(*compiled)), found->first};
  return tree(LogicalAst::leaf(LogicalLiteral{std::move(literal)}));
}

std::expected<std::vector<LogicalLiteral>, QueryParserError> QueryParser::field_literals(
    Field field, std::string_view path, std::string_view value, std::uint32_t slop, bool prefix) const {
  using E = QueryParserError;
  // Routes by field type: JSON fields go to json_field_literals with their path, text fields to
  // text_field_literal, every other type to typed_term with dates cut to whole seconds.
  const FieldEntry& entry = schema_.get_field_entry(field);
  if (!entry.is_indexed()) return std::unexpected(E::field_not_indexed(entry.name));
  if (const auto* json = entry.field_type.options_as<JsonObjectOptions>()) {
    return json_field_literals(entry, field, path, value, *json->indexing, json->expand_dots_enabled);
  }
  // Only a JSON field can take a path; on any other field the dotted name is reported as a field
  // that does not exist.
  if (!path.empty()) return std::unexpected(E::field_does_not_exist(entry.name + "." + std::string(path)));
  std::vector<LogicalLiteral> out;
  if (const auto* text = entry.field_type.options_as<TextOptions>()) {
    auto literal = text_field_literal(entry, field, value, slop, prefix, *text->indexing);
    if (!literal) return std::unexpected(std::move(literal.error()));
    // A text that tokenizes to nothing gives an empty vector, not an error.
    if (*literal) out.push_back(std::move(**literal));
    return out;
  }
  auto term = typed_term(field, entry.field_type.kind(), value, true);
  if (!term) return std::unexpected(std::move(term.error()));
  out.push_back(LogicalLiteral{std::move(*term)});
  return out;
}

std::expected<std::optional<LogicalLiteral>, QueryParserError> QueryParser::text_field_literal(
    const FieldEntry& entry, Field field, std::string_view value, std::uint32_t slop, bool prefix,
    const TextFieldIndexing& indexing) const {
  using E = QueryParserError;
  // Tokenizes with the field's own tokenizer: two or more tokens make a phrase, which needs
  // positions indexed, one token makes a plain term, none makes nothing.
  auto analyzer = tokenizer_manager_.get(indexing.tokenizer);
  if (!analyzer) return std::unexpected(E::unknown_tokenizer(indexing.tokenizer, entry.name));
  std::vector<PositionedTerm> terms;
  analyzer->token_stream(value)->process(positioned_term_sink(field, terms));
  if (terms.size() >= 2) {
    if (indexing.record != RecordOption::WithFreqsAndPositions) {
      return std::unexpected(E::field_does_not_have_positions_indexed(entry.name));
    }
    return LogicalLiteral{LogicalLiteral::Phrase{std::move(terms), slop, prefix}};
  }
  // Checked before the empty case, so a prefix literal that tokenizes to nothing is also an error.
  if (prefix) return std::unexpected(E::phrase_prefix_requires_at_least_two_terms(std::string(value), indexing.tokenizer));
  if (terms.empty()) return std::optional<LogicalLiteral>{};
  // One token: its term alone, with its position dropped.
  return LogicalLiteral{std::move(terms.front().second)};
}

std::expected<std::vector<LogicalLiteral>, QueryParserError> QueryParser::json_field_literals(
    const FieldEntry& entry, Field field, std::string_view path, std::string_view value,
    const TextFieldIndexing& indexing, bool expand_dots) const {
  using E = QueryParserError;
  // One value can yield two literals, a typed term when json_term_from_text accepts the text and
  // the text's tokens, which literal_leaf then joins in a Should clause.
  auto analyzer = tokenizer_manager_.get(indexing.tokenizer);
  if (!analyzer) return std::unexpected(E::unknown_tokenizer(indexing.tokenizer, entry.name));
  // A path holding the end-of-path byte is reported as a field that does not exist rather than
  // searched.
  if (holds_end_of_path(path)) return std::unexpected(E::field_does_not_exist(entry.name + "." + std::string(path)));
  std::vector<LogicalLiteral> out;
  const Term path_term = Term::for_json_path(field, path, expand_dots);
  if (auto typed = json_term_from_text(path_term, value, true)) out.push_back(LogicalLiteral{std::move(*typed)});
  std::vector<PositionedTerm> terms;
  analyzer->token_stream(value)->process(json_term_sink(field, path, expand_dots, terms));
  // The positions check comes after the typed term is built, so a multi-token value on a field
  // without positions fails even when its typed term alone would match.
  if (terms.size() >= 2) {
    if (indexing.record != RecordOption::WithFreqsAndPositions) {
      return std::unexpected(E::field_does_not_have_positions_indexed(entry.name));
    }
    // A JSON value is matched as written: the leaf's slop and prefix do
    // not reach inside it.
    out.push_back(LogicalLiteral{LogicalLiteral::Phrase{std::move(terms), 0, false}});
  } else if (terms.size() == 1) {
    out.push_back(LogicalLiteral{std::move(terms.front().second)});
  }
  return out;
}

std::expected<Term, QueryParserError> QueryParser::term_for_bound(Field field, std::string_view path,
                                                                  std::string_view text) const {
  using E = QueryParserError;
  // Builds one term for a range bound or set element: a text field must tokenize to exactly one
  // token, a JSON field takes a typed term when the text reads as one and else the raw text, other
  // types go through typed_term.
  const FieldEntry& entry = schema_.get_field_entry(field);
  // A fast-only field passes here, but a text field without indexing is still refused below.
  if (!usable_for_bound(entry)) return std::unexpected(E::field_not_indexed(entry.name));
  const FieldTypeKind kind = entry.field_type.kind();
  // A JSON path is accepted only on a JSON field.
  if (!path.empty() && kind != FieldTypeKind::JsonObject) {
    return std::unexpected(E::unsupported_query("Json path is not supported for field " + debug_quote(entry.name)));
  }
  if (kind == FieldTypeKind::Str) {
    // A Str field is taken to carry text options.
    const auto& indexing = entry.field_type.options_as<TextOptions>()->indexing;
    if (!indexing) return std::unexpected(E::field_not_indexed(entry.name));
    auto analyzer = tokenizer_manager_.get(indexing->tokenizer);
    if (!analyzer) return std::unexpected(E::unknown_tokenizer(indexing->tokenizer, entry.name));
    std::vector<Term> terms;
    analyzer->token_stream(text)->process(term_sink(field, terms));
    // Any token count other than one, zero included, falls through to the error that lists the
    // tokens.
    if (terms.size() == 1) return std::move(terms.front());
    std::string listed = "[";
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i) listed += ", ";
      listed += term_debug_text(terms[i]);
    }
    listed += "]";
    return std::unexpected(E::unsupported_query("Range query boundary cannot have multiple tokens: " +
                                                debug_quote(text) + " [" + listed + "]."));
  }
  if (kind == FieldTypeKind::JsonObject) {
    if (holds_end_of_path(path)) return std::unexpected(E::field_does_not_exist(entry.name + "." + std::string(path)));
    const auto* json = entry.field_type.options_as<JsonObjectOptions>();
    const Term path_term = Term::for_json_path(field, path, json->expand_dots_enabled);
    if (auto typed = json_term_from_text(path_term, text, false)) return std::move(*typed);
    // Text that is not a typed value is appended after the path untokenized, as written.
    Term term = path_term;
    term.append_type_and_str(text);
    return term;
  }
  // Other kinds keep full date precision, unlike literals.
  return typed_term(field, kind, text, false);
}

}  // namespace sorvik
