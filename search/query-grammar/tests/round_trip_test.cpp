// Random trees written out as query text and read back: the text forms of
// words, quoted phrases, field names, ranges, sets, regular expressions,
// boosts, signs and operators must carry every value through unchanged.
#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <string>

#include "search/query-grammar/query_grammar.h"

namespace sorvik {
namespace {

// Characters the generated texts draw from: every special character of the
// grammar, white space of both kinds, and CJK text.
const std::vector<std::string> kAlphabet = {
    "a", "b", "Z", "0", "7", "\"", "'", "(", ")", ":", "[", "]", "\\", "^", "`", "{", "}", "-",
    "+", "*", "~", "?", "!", "/", "<", ">", "=", ".", ",", " ", "\t", "\n", "\r", "\u3000", "\u00A0",
    "中", "文", "搜", "索", "😀"};

bool is_word_special(std::string_view c) {
  return c.size() == 1 && std::string_view("\"'():[\\]^`{}").find(c[0]) != std::string_view::npos;
}
bool is_unicode_ws(std::string_view c) {
  return c == " " || c == "\t" || c == "\n" || c == "\r" || c == "\u3000" || c == "\u00A0";
}
bool is_field_special(std::string_view c) {
  return c.size() == 1 && std::string_view("+^`:{}\"'[]()!\\* ").find(c[0]) != std::string_view::npos;
}
bool is_range_special(std::string_view c) {
  return c.size() == 1 && std::string_view("\"()[]{}").find(c[0]) != std::string_view::npos;
}

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  UserInputAst node(int depth) {
    const int pick = depth <= 0 ? 0 : uniform(0, 9);
    if (pick <= 4) return leaf();
    if (pick <= 6) return boost(depth - 1);
    return clause(depth - 1);
  }

 private:
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin() { return uniform(0, 1) == 1; }

  std::string chars(int min_len, int max_len, auto&& allowed) {
    std::string s;
    const int n = uniform(min_len, max_len);
    while (static_cast<int>(s.size()) < n) {
      const std::string& c = kAlphabet[uniform(0, static_cast<int>(kAlphabet.size()) - 1)];
      if (allowed(c, s.empty())) s += c;
    }
    return s;
  }

  std::string field_name() {
    // No leading `-` (a name cannot start with it) and no line breaks or
    // tabs, which would read as white space in front of the name.
    return chars(1, 6, [](const std::string& c, bool first) {
      return !(first && c == "-") && c != "\t" && c != "\n" && c != "\r";
    });
  }

  std::optional<std::string> maybe_field() { return coin() ? std::optional(field_name()) : std::nullopt; }

  std::string bare_phrase() {
    while (true) {
      // A leading `+`, `*`, `<`, `>` or `/` would read as a sign, match-all,
      // comparison or regular expression; escaping cannot help since the
      // backslash would stay in the word.
      std::string s = chars(1, 6, [](const std::string& c, bool first) {
        return !(first && (c == "+" || c == "*" || c == "<" || c == ">" || c == "/"));
      });
      if (s != "OR" && s != "AND" && s != "NOT" && s != "IN") return s;
    }
  }

  std::string minus_number() {
    std::string s = "-" + std::to_string(uniform(0, 999));
    if (coin()) s += "." + std::to_string(uniform(0, 99));
    return s;
  }

  std::string range_word() {
    if (uniform(0, 3) == 0) return minus_number();
    while (true) {
      std::string s = chars(1, 5, [](const std::string& c, bool first) {
        return !is_range_special(c) && !is_unicode_ws(c) && !(first && (c == "`" || c == "-"));
      });
      if (s != "*") return s;
    }
  }

  InputBound bound(bool allow_unbounded) {
    if (allow_unbounded && uniform(0, 3) == 0) return InputBound::unbounded();
    return coin() ? InputBound::inclusive(range_word()) : InputBound::exclusive(range_word());
  }

  UserInputAst leaf() {
    switch (uniform(0, 7)) {
      case 0: case 1: {
        InputLiteral lit{maybe_field(), "", QuoteStyle::Bare, 0, false};
        if (lit.field && coin()) {
          lit.phrase = minus_number();
          add_suffix(lit);
        } else {
          lit.phrase = bare_phrase();
        }
        return UserInputAst::literal(std::move(lit));
      }
      case 2: case 3: {
        InputLiteral lit{maybe_field(), chars(0, 6, [](auto&, bool) { return true; }),
                         coin() ? QuoteStyle::Single : QuoteStyle::Double, 0, false};
        add_suffix(lit);
        return UserInputAst::literal(std::move(lit));
      }
      case 4: {
        InputLeaf::Range r{maybe_field(), bound(true), bound(true)};
        if (uniform(0, 2) == 0) {
          // The one-sided comparison form; its word may be `*`. Without a
          // field, a colon or backslash in the word could make the text
          // before it a field name.
          std::string word;
          do {
            word = coin() ? "*" : range_word();
          } while ((!r.field && word.find_first_of(":\\") != std::string::npos) || word.starts_with('='));
          InputBound b = coin() ? InputBound::inclusive(word) : InputBound::exclusive(word);
          r.lower = InputBound::unbounded();
          r.upper = InputBound::unbounded();
          (coin() ? r.lower : r.upper) = std::move(b);
        }
        return UserInputAst::leaf(InputLeaf{std::move(r)});
      }
      case 5: {
        InputLeaf::Set s{maybe_field(), {}};
        const int n = uniform(0, 3);
        for (int i = 0; i < n; ++i) s.elements.push_back(chars(0, 4, [](auto&, bool) { return true; }));
        return UserInputAst::leaf(InputLeaf{std::move(s)});
      }
      case 6: {
        // A trailing backslash would escape the closing slash; without a
        // field, a colon would turn the text before it into a field name.
        auto field = maybe_field();
        std::string pattern;
        do {
          pattern = chars(1, 6, [](auto&, bool) { return true; });
        } while (pattern.back() == '\\' || (!field && pattern.find_first_of(":\\") != std::string::npos));
        return UserInputAst::leaf(InputLeaf{InputLeaf::Regex{std::move(field), pattern}});
      }
      default:
        if (coin()) return UserInputAst::leaf(InputLeaf{InputLeaf::All{}});
        return UserInputAst::leaf(InputLeaf{InputLeaf::Exists{field_name()}});
    }
  }

  void add_suffix(InputLiteral& lit) {
    switch (uniform(0, 3)) {
      case 0: lit.prefix = true; break;
      case 1: lit.slop = static_cast<std::uint32_t>(uniform(1, 1000)) * (coin() ? 1u : 4294967u); break;
      default: break;
    }
  }

  UserInputAst boost(int depth) {
    static constexpr double kFactors[] = {0, 0.5, 0.125, 1.5, 2, 2.5, 10, 100};
    return UserInputAst::boost(node(depth), kFactors[uniform(0, 7)]);
  }

  // Only clause shapes that a text can produce: plain terms with optional
  // `+`/`-`, terms joined by OR (occurs Should and Must), or one negation.
  UserInputAst clause(int depth) {
    std::vector<ClausePair> pairs;
    const int shape = uniform(0, 2);
    if (shape == 0) {
      pairs.push_back({Occur::MustNot, node(depth)});
      return UserInputAst::clause(std::move(pairs));
    }
    const int n = uniform(2, 4);
    for (int i = 0; i < n; ++i) {
      std::optional<Occur> occur;
      if (shape == 1) {
        const int o = uniform(0, 2);
        if (o > 0) occur = o == 1 ? Occur::Must : Occur::MustNot;
      } else {
        occur = coin() ? Occur::Should : Occur::Must;
      }
      pairs.push_back({occur, node(depth)});
    }
    return UserInputAst::clause(std::move(pairs));
  }

  std::mt19937 rng_;
};

// ---- writing a tree as query text ----

std::string escaped_field(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (is_field_special(std::string(1, c))) out.push_back('\\');
    out.push_back(c);
  }
  return out + ":";
}

std::string field_text(const std::optional<std::string>& field) { return field ? escaped_field(*field) : ""; }

std::string escaped_word(const std::string& phrase) {
  std::string out;
  for (std::size_t i = 0; i < phrase.size();) {
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(phrase[i]);
    if (b >= 0xF0) len = 4; else if (b >= 0xE0) len = 3; else if (b >= 0xC0) len = 2;
    const std::string c = phrase.substr(i, len);
    if (is_word_special(c) || c == "-" || is_unicode_ws(c)) out.push_back('\\');
    out += c;
    i += len;
  }
  return out;
}

std::string quoted(const std::string& text, char delim) {
  std::string out(1, delim);
  for (char c : text) {
    if (c == delim || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + delim;
}

bool is_minus_number(std::string_view s) {
  if (s.size() < 2 || s[0] != '-') return false;
  const std::size_t dot = s.find('.');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (dot == std::string_view::npos) return digits(s.substr(1));
  return digits(s.substr(1, dot - 1)) && digits(s.substr(dot + 1));
}

std::string bound_word(const InputBound& b) {
  return b.kind == InputBound::Kind::Unbounded ? "*" : b.text;
}

struct LeafText {
  std::string text;
  bool takes_boost;  // `^` may follow directly
};

LeafText leaf_text(const InputLeaf& leaf) {
  return std::visit(
      [](const auto& k) -> LeafText {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, InputLiteral>) {
          std::string s = field_text(k.field);
          // A minus number after a field is written as it is; elsewhere a
          // leading `-` would be a sign and is escaped.
          const bool raw_number = k.field && is_minus_number(k.phrase);
          if (k.quote_style == QuoteStyle::Bare) {
            s += raw_number ? k.phrase : escaped_word(k.phrase);
          } else {
            s += quoted(k.phrase, k.quote_style == QuoteStyle::Double ? '"' : '\'');
          }
          if (k.prefix) s += "*";
          if (k.slop) s += "~" + std::to_string(k.slop);
          return {s, true};
        } else if constexpr (std::is_same_v<K, InputLeaf::All>) {
          return {"*", false};
        } else if constexpr (std::is_same_v<K, InputLeaf::Range>) {
          using Kind = InputBound::Kind;
          // One-sided ranges take the comparison form, the only one that can
          // hold the word `*` as a bound, unless a colon (or a backslash that
          // escapes what follows) in a word without a field would make a
          // field name of the text before it, or a leading `=` would join
          // the operator.
          const bool lower = k.lower.kind != Kind::Unbounded;
          const InputBound& b = lower ? k.lower : k.upper;
          if ((k.lower.kind == Kind::Unbounded) != (k.upper.kind == Kind::Unbounded) &&
              (k.field || b.text.find_first_of(":\\") == std::string::npos) && !b.text.starts_with('=')) {
            const bool incl = b.kind == Kind::Inclusive;
            const char* op = lower ? (incl ? ">=" : ">") : (incl ? "<=" : "<");
            return {field_text(k.field) + op + b.text, false};
          }
          return {field_text(k.field) + (k.lower.kind == Kind::Exclusive ? "{" : "[") + bound_word(k.lower) +
                      " TO " + bound_word(k.upper) + (k.upper.kind == Kind::Exclusive ? "}" : "]"),
                  true};
        } else if constexpr (std::is_same_v<K, InputLeaf::Set>) {
          std::string s = field_text(k.field) + "IN [";
          for (std::size_t i = 0; i < k.elements.size(); ++i) s += (i ? " " : "") + quoted(k.elements[i], '"');
          return {s + "]", true};
        } else if constexpr (std::is_same_v<K, InputLeaf::Exists>) {
          return {escaped_field(k.field) + "*", true};
        } else {
          std::string s = field_text(k.field) + "/";
          for (char c : k.pattern) {
            if (c == '/') s.push_back('\\');
            s.push_back(c);
          }
          return {s + "/", false};
        }
      },
      leaf.kind);
}

std::string term_text(const UserInputAst& node);

std::string clause_body(const UserInputClause& c) {
  bool joined_by_or = false;
  for (const auto& p : c.pairs) joined_by_or |= p.occur == Occur::Should;
  std::string out;
  for (std::size_t i = 0; i < c.pairs.size(); ++i) {
    if (i) out += joined_by_or ? " OR " : " ";
    const auto& occur = c.pairs[i].occur;
    if (occur == Occur::Must) out += "+";
    if (occur == Occur::MustNot) out += "-";
    out += term_text(c.pairs[i].node);
  }
  return out;
}

std::string term_text(const UserInputAst& node) {
  if (const auto* c = node.as_clause()) return "(" + clause_body(*c) + ")";
  if (const auto* b = node.as_boost()) {
    std::string inner;
    if (const auto* leaf = b->node->as_leaf()) {
      auto t = leaf_text(*leaf);
      inner = t.takes_boost ? t.text : "(" + t.text + ")";
    } else if (b->node->as_boost()) {
      inner = "(" + term_text(*b->node) + ")";
    } else {
      inner = term_text(*b->node);
    }
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, b->factor).ptr;
    return inner + "^" + std::string(buf, end);
  }
  return leaf_text(*node.as_leaf()).text;
}

TEST(QueryGrammarRoundTrip, random_trees_survive_text) {
  Generator gen(20261213);
  for (int i = 0; i < 4000; ++i) {
    const UserInputAst tree = gen.node(4);
    const std::string text = term_text(tree);
    auto parsed = parse_user_query(text);
    ASSERT_TRUE(parsed.has_value() && parsed->has_value()) << "text: " << text << "\ntree: " << debug_text(tree);
    ASSERT_EQ(**parsed, tree) << "text: " << text << "\nwant: " << debug_text(tree)
                              << "\ngot:  " << debug_text(**parsed);
  }
}

}  // namespace
}  // namespace sorvik
