// The query parser's tree between the user's text and the query objects:
// every field is resolved and every value is a Term, but nothing is bound
// to an index yet. Every node owns its subtree.
//
// Debug text (what the parser's tests compare):
//
//   node    := clause | boost | leaf
//   clause  := "Clause [" [pair (", " pair)*] "]"
//   pair    := "(" ("Should" | "Must" | "MustNot") ", " node ")"
//   boost   := "Boost (" node ", " factor ")"          factor: shortest decimal
//   leaf    := term | "Phrase [" (position ", " term)... "]" [" ~" slop] [" *"]
//            | "Range(" bound ", " bound ")" | "Set [" [term (", " term)*] "]"
//            | "All" | "Regex(" field ", " quoted pattern ")"
//   term    := Term's own debug text, "Term(field=0, type=Str, \"abc\")"
//   bound   := "Included " term | "Excluded " term | "Unbounded"
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "search/automaton/fst_regex.h"
#include "search/common/field.h"
#include "search/query-grammar/occur.h"
#include "search/src/query/bounds_range.h"
#include "search/src/query/term_sinks.h"
#include "search/src/schema/term.h"

namespace sorvik {

struct LogicalLiteral {
  struct Phrase {
    std::vector<PositionedTerm> terms;  // in token order, the tokenizer's positions
    std::uint32_t slop = 0;
    bool prefix = false;
  };
  struct Set {
    std::vector<Term> elements;  // may be empty
  };
  struct All {};
  struct Regex {
    std::shared_ptr<const FstRegex> regex;
    Field field;
  };
  // A range has at least one bounded side.
  using Range = BoundsRange<Term>;

  std::variant<Term, Phrase, Range, Set, All, Regex> kind;
};

struct LogicalAst;
using LogicalPair = std::pair<Occur, LogicalAst>;

struct LogicalAst {
  // The empty clause stands for a leaf that produced nothing; converting
  // the tree removes it.
  //
  // Its special members are declared here and defaulted in the .cpp, where
  // LogicalAst is complete: implicit ones would be generated in this class,
  // and with them the vector's, whose pairs hold a LogicalAst that is not
  // complete yet (clang refuses that; g++ happens to generate them later).
  struct Clause {
    std::vector<LogicalPair> pairs;

    Clause();
    explicit Clause(std::vector<LogicalPair> pairs);
    Clause(Clause&&) noexcept;
    Clause& operator=(Clause&&) noexcept;
    ~Clause();
  };
  struct Boost {
    std::unique_ptr<LogicalAst> node;  // never null
    float factor = 1.0F;  // never within the 32-bit epsilon of 1
  };
  struct Leaf {
    std::unique_ptr<LogicalLiteral> literal;  // never null
  };

  std::variant<Clause, Boost, Leaf> node;

  static LogicalAst clause(std::vector<LogicalPair> pairs = {});
  static LogicalAst boost(LogicalAst inner, float factor);
  static LogicalAst leaf(LogicalLiteral literal);

  const Clause* as_clause() const { return std::get_if<Clause>(&node); }
  Clause* as_clause() { return std::get_if<Clause>(&node); }
  const Boost* as_boost() const { return std::get_if<Boost>(&node); }
  const Leaf* as_leaf() const { return std::get_if<Leaf>(&node); }
  bool is_empty_clause() const {
    const auto* c = as_clause();
    return c != nullptr && c->pairs.empty();
  }
};

// Splices a Should or Must child clause whose pairs all carry the parent
// pair's occur into its parent; boosts are not entered.
LogicalAst simplify(LogicalAst node);

// True when nothing in the tree can match on its own: every pair of a
// clause is MustNot or only excluding itself (an empty clause is). A leaf
// is not; a boost is what its node is.
bool only_excluding(const LogicalAst& node);

std::string debug_text(const LogicalAst& node);
std::string debug_text(const LogicalLiteral& literal);
// Term's debug text, or a byte dump when it has none.
std::string term_debug_text(const Term& term);

}  // namespace sorvik
