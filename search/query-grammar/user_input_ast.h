// The tree of a query text as the user typed it, before any schema is
// known: which terms were joined, with which `+`, `-` or `NOT`, boosts,
// field names, and in which form each value was written. The grammar
// (query_grammar.h) builds it, normalize.h tidies it, and the query parser
// resolves it.
//
// Debug text (used by tests and logs; it follows the notation in which the
// grammar's behaviour is documented):
//
//   node     := clause | boost | leaf
//   clause   := "Clause [" [pair (", " pair)*] "]"
//   pair     := "(" ("none" | "Should" | "Must" | "MustNot") ", " node ")"
//   boost    := "Boost (" node ", " factor ")"        factor: shortest decimal
//   leaf     := literal | "All" | "Exists(" name ")"
//             | [name ":"] "Range(" bound ", " bound ")"
//             | [name ":"] "Set[" [text (", " text)*] "]"
//             | [name ":"] "Regex(" text ")"
//   literal  := [name ":"] phrase [" ~" slop] [" *"]  (slop when not 0, `*` for prefix)
//   phrase   := plain text or "`" .. "`" (Bare) | "'" .. "'" (Single) | "\"" .. "\"" (Double)
//   bound    := "Inclusive " text | "Exclusive " text | "Unbounded"
//
// A name or text is written as it is when it is plain (non-empty, not
// "All", none of white space, control characters, quotes, backticks, backslash,
// `:` `,` or brackets); otherwise it is quoted: the delimiter and backslash
// escaped by a backslash, control characters as \n \t \r or \u{hex}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "search/query-grammar/occur.h"

namespace sorvik {

enum class QuoteStyle : std::uint8_t { Single, Double, Bare };

struct InputLiteral {
  std::optional<std::string> field;
  std::string phrase;  // escapes already removed; may be empty
  QuoteStyle quote_style = QuoteStyle::Bare;
  std::uint32_t slop = 0;  // from `~N`; never set together with prefix
  bool prefix = false;     // from a trailing `*`

  friend bool operator==(const InputLiteral&, const InputLiteral&) = default;
};

// One end of a range. The text is the range word as written, without any
// escape processing; an unbounded end has none.
struct InputBound {
  enum class Kind : std::uint8_t { Inclusive, Exclusive, Unbounded };
  Kind kind = Kind::Unbounded;
  std::string text;

  static InputBound inclusive(std::string text) { return {Kind::Inclusive, std::move(text)}; }
  static InputBound exclusive(std::string text) { return {Kind::Exclusive, std::move(text)}; }
  static InputBound unbounded() { return {}; }

  friend bool operator==(const InputBound& a, const InputBound& b) {
    return a.kind == b.kind && (a.kind == Kind::Unbounded || a.text == b.text);
  }
};

struct InputLeaf {
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  struct Range {
    std::optional<std::string> field;
    InputBound lower;
    InputBound upper;
    friend bool operator==(const Range&, const Range&) = default;
  };
  struct Set {
    std::optional<std::string> field;
    std::vector<std::string> elements;  // in the order written; may be empty
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Exists {
    std::string field;  // always present
    friend bool operator==(const Exists&, const Exists&) = default;
  };
  struct Regex {
    std::optional<std::string> field;
    std::string pattern;
    friend bool operator==(const Regex&, const Regex&) = default;
  };

  std::variant<InputLiteral, All, Range, Set, Exists, Regex> kind;

  friend bool operator==(const InputLeaf&, const InputLeaf&) = default;
};

struct UserInputAst;
struct ClausePair;

// An ordered list of (occur, node); an absent occur is a state of its own
// that the query parser interprets. The empty list is the empty query.
struct UserInputClause {
  std::vector<ClausePair> pairs;
};

struct UserInputBoost {
  std::unique_ptr<UserInputAst> node;  // never null
  double factor = 1.0;

  UserInputBoost(UserInputAst node, double factor);
  UserInputBoost(const UserInputBoost& other);  // deep copy
  UserInputBoost& operator=(const UserInputBoost& other);
  UserInputBoost(UserInputBoost&&) noexcept = default;
  UserInputBoost& operator=(UserInputBoost&&) noexcept = default;
  ~UserInputBoost();
};

// Every node owns its subtree; copying copies it deeply. Equality is
// structural: boost factors compare as numbers except that NaN equals NaN.
// Hashing agrees with that equality (NaN and -0 are canonicalised).
// The recursive operations (copy, equality, hashing, debug text,
// destruction) follow the tree's depth, which the grammar bounds.
struct UserInputAst {
  using Clause = UserInputClause;
  using Boost = UserInputBoost;
  using Leaf = InputLeaf;

  std::variant<Clause, Boost, Leaf> node;

  static UserInputAst clause(std::vector<ClausePair> pairs);
  static UserInputAst boost(UserInputAst inner, double factor);
  static UserInputAst leaf(InputLeaf leaf);
  static UserInputAst literal(InputLiteral literal);

  Clause* as_clause() { return std::get_if<Clause>(&node); }
  const Clause* as_clause() const { return std::get_if<Clause>(&node); }
  const Boost* as_boost() const { return std::get_if<Boost>(&node); }
  const Leaf* as_leaf() const { return std::get_if<Leaf>(&node); }
};

struct ClausePair {
  std::optional<Occur> occur;
  UserInputAst node;
};

bool operator==(const UserInputAst& a, const UserInputAst& b);
bool operator==(const ClausePair& a, const ClausePair& b);
bool operator==(const UserInputClause& a, const UserInputClause& b);
bool operator==(const UserInputBoost& a, const UserInputBoost& b);

std::size_t hash_value(const UserInputAst& node);
std::size_t hash_value(const ClausePair& pair);

std::string debug_text(const UserInputAst& node);
std::string debug_text(const InputLeaf& leaf);

// Stores the field named before a value that the grammar has just read,
// replacing the leaf's field. requires: a present name for Exists.
void set_leaf_field(InputLeaf& leaf, std::optional<std::string> field);

// Gives a field group's name to everything inside it: through boosts and
// clauses at any depth, leaves without a field take the name, leaves with
// one keep it, and All becomes Exists on the name.
void apply_group_field(UserInputAst& node, std::string_view name);

}  // namespace sorvik

template <>
struct std::hash<sorvik::UserInputAst> {
  std::size_t operator()(const sorvik::UserInputAst& node) const { return sorvik::hash_value(node); }
};
template <>
struct std::hash<sorvik::ClausePair> {
  std::size_t operator()(const sorvik::ClausePair& pair) const { return sorvik::hash_value(pair); }
};
