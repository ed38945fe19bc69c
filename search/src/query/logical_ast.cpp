/*
 * Builds and reshapes the parser's logical tree and renders it as debug text. simplify flattens
 * nested clauses bottom-up, only_excluding tells whether a subtree can only remove documents, and
 * the append helpers write the header's grammar recursively into one string that debug_text starts
 * empty.
 */
#include "search/src/query/logical_ast.h"

#include <charconv>
#include <type_traits>

#include "search/common/debug_text.h"

namespace sorvik {

LogicalAst::Clause::Clause() = default;
LogicalAst::Clause::Clause(std::vector<LogicalPair> pairs) : pairs(std::move(pairs)) {}
LogicalAst::Clause::Clause(Clause&&) noexcept = default;
LogicalAst::Clause& LogicalAst::Clause::operator=(Clause&&) noexcept = default;
LogicalAst::Clause::~Clause() = default;

LogicalAst LogicalAst::clause(std::vector<LogicalPair> pairs) { return LogicalAst{Clause{std::move(pairs)}}; }

LogicalAst LogicalAst::boost(LogicalAst inner, float factor) {
  return LogicalAst{Boost{std::make_unique<LogicalAst>(std::move(inner)), factor}};
}

LogicalAst LogicalAst::leaf(LogicalLiteral literal) {
  return LogicalAst{Leaf{std::make_unique<LogicalLiteral>(std::move(literal))}};
}

// Only clauses are rebuilt: a leaf or a boost comes back unchanged, so clauses inside a boost stay
// nested.
LogicalAst simplify(LogicalAst node) {
  auto* clause = node.as_clause();
  if (clause == nullptr) return node;
  std::vector<LogicalPair> out;
  out.reserve(clause->pairs.size());
  for (auto& [occur, child] : clause->pairs) {
    // Children are simplified first, so a grandchild clause has already been spliced into the
    // child before the child is tested; for example (Must, Clause [(Must, Clause [(Must, a)])])
    // ends as (Must, a).
    LogicalAst simplified = simplify(std::move(child));
    auto* inner = simplified.as_clause();
    // A MustNot child is never spliced: that would exclude each of its pairs on their own instead
    // of the clause as a whole.
    bool splice = inner != nullptr && occur != Occur::MustNot;
    if (splice) {
      // An empty child clause leaves splice true and contributes no pairs, so it disappears; a
      // child with any pair of a different occur stays nested.
      for (const auto& p : inner->pairs) splice = splice && p.first == occur;
    }
    if (splice) {
      for (auto& p : inner->pairs) out.push_back(std::move(p));
    } else {
      out.emplace_back(occur, std::move(simplified));
    }
  }
  // The result is always a clause, rebuilt even when nothing was spliced.
  return LogicalAst::clause(std::move(out));
}

bool only_excluding(const LogicalAst& node) {
  if (const auto* b = node.as_boost()) return only_excluding(*b->node);
  const auto* c = node.as_clause();
  if (c == nullptr) return false;
  for (const auto& [occur, child] : c->pairs) {
    // MustNot pairs are accepted without looking at their child; every other pair must itself be
    // only excluding, and an empty clause passes because the loop never runs.
    if (occur != Occur::MustNot && !only_excluding(child)) return false;
  }
  return true;
}

std::string term_debug_text(const Term& term) {
  // Term::debug is optional; the byte dump is used only when it returns nothing.
  if (auto text = term.debug()) return *std::move(text);
  // Example: field 3 with bytes {1, 2} prints as Term(field=3, bytes=[1, 2]); to_string receives
  // each byte promoted to an integer, so it prints as a number.
  std::string out = "Term(field=" + std::to_string(term.field().id) + ", bytes=[";
  const auto bytes = term.as_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "])";
}

namespace {

void append_factor(std::string& out, float f) {
  char buf[32];
  // to_chars with no format or precision writes the shortest text that reads back as the same
  // float, such as 2 or 0.5; 32 bytes hold any float written that way.
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  out.append(buf, r.ptr);
}

void append_bound(std::string& out, const Bound<Term>& b) {
  switch (b.kind) {
    // value() is read only for the two bounded kinds.
    case Bound<Term>::Kind::Included: out += "Included " + term_debug_text(b.value()); break;
    case Bound<Term>::Kind::Excluded: out += "Excluded " + term_debug_text(b.value()); break;
    case Bound<Term>::Kind::Unbounded: out += "Unbounded"; break;
  }
}

void append_literal(std::string& out, const LogicalLiteral& literal) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Term>) {
          out += term_debug_text(k);
        } else if constexpr (std::is_same_v<K, LogicalLiteral::Phrase>) {
          out += "Phrase [";
          for (std::size_t i = 0; i < k.terms.size(); ++i) {
            if (i) out += ", ";
            // Each entry prints as (position, term).
            out += "(" + std::to_string(k.terms[i].first) + ", " + term_debug_text(k.terms[i].second) + ")";
          }
          out += "]";
          // A slop of 0 and a missing prefix flag print nothing, so a plain phrase has no suffix.
          if (k.slop != 0) out += " ~" + std::to_string(k.slop);
          if (k.prefix) out += " *";
        } else if constexpr (std::is_same_v<K, LogicalLiteral::Range>) {
          out += "Range(";
          append_bound(out, k.lower_bound);
          out += ", ";
          append_bound(out, k.upper_bound);
          out += ")";
        } else if constexpr (std::is_same_v<K, LogicalLiteral::Set>) {
          out += "Set [";
          for (std::size_t i = 0; i < k.elements.size(); ++i) {
            if (i) out += ", ";
            out += term_debug_text(k.elements[i]);
          }
          out += "]";
        } else if constexpr (std::is_same_v<K, LogicalLiteral::All>) {
          out += "All";
        } else if constexpr (std::is_same_v<K, LogicalLiteral::Regex>) {
          out += "Regex(" + k.field.debug() + ", ";
          // A null regex prints as ?, otherwise the pattern is quoted by debug_quote.
          out += k.regex ? debug_quote(k.regex->pattern()) : std::string("?");
          out += ")";
        }
      },
      literal.kind);
}

// Recurses through clauses and boosts; anything else must be a leaf.
void append_node(std::string& out, const LogicalAst& node) {
  if (const auto* c = node.as_clause()) {
    out += "Clause [";
    for (std::size_t i = 0; i < c->pairs.size(); ++i) {
      if (i) out += ", ";
      out += "(";
      out += occur_name(c->pairs[i].first);
      out += ", ";
      append_node(out, c->pairs[i].second);
      out += ")";
    }
    out += "]";
  } else if (const auto* b = node.as_boost()) {
    out += "Boost (";
    append_node(out, *b->node);
    out += ", ";
    append_factor(out, b->factor);
    out += ")";
  } else {
    // The variant holds only Clause, Boost or Leaf, so as_leaf is non-null here.
    append_literal(out, *node.as_leaf()->literal);
  }
}

}  // namespace

std::string debug_text(const LogicalLiteral& literal) {
  std::string out;
  append_literal(out, literal);
  return out;
}

std::string debug_text(const LogicalAst& node) {
  std::string out;
  append_node(out, node);
  return out;
}

}  // namespace sorvik
