/*
 * Builds, compares, hashes and prints the query trees declared in user_input_ast.h, and spreads
 * field names onto their leaves. Equality and hashing both walk the tree by recursion. hash_value
 * mixes each node's variant index and then its children or leaf members, and it folds NaN and -0
 * factors so that trees which compare equal hash alike. debug_text appends to one string as it
 * recurses, and it decides for each name or text whether to write it as it is or quote it.
 * set_leaf_field changes one leaf, while apply_group_field walks a whole subtree using an explicit
 * stack.
 */
#include "search/query-grammar/user_input_ast.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace sorvik {

// A value outside the three enumerators falls through the switch and gets "?".
std::string_view occur_name(Occur occur) {
  switch (occur) {
    case Occur::Should: return "Should";
    case Occur::Must: return "Must";
    case Occur::MustNot: return "MustNot";
  }
  return "?";
}

UserInputBoost::UserInputBoost(UserInputAst inner, double f)
    : node(std::make_unique<UserInputAst>(std::move(inner))), factor(f) {}
// Copying allocates a fresh child and copies the whole subtree into it, so the two boosts share no
// node afterwards.
UserInputBoost::UserInputBoost(const UserInputBoost& other)
    : node(std::make_unique<UserInputAst>(*other.node)), factor(other.factor) {}
UserInputBoost& UserInputBoost::operator=(const UserInputBoost& other) {
  if (this != &other) {
    node = std::make_unique<UserInputAst>(*other.node);
    factor = other.factor;
  }
  return *this;
}
UserInputBoost::~UserInputBoost() = default;

UserInputAst UserInputAst::clause(std::vector<ClausePair> pairs) {
  return UserInputAst{Clause{std::move(pairs)}};
}
UserInputAst UserInputAst::boost(UserInputAst inner, double factor) {
  return UserInputAst{Boost(std::move(inner), factor)};
}
UserInputAst UserInputAst::leaf(InputLeaf leaf) { return UserInputAst{std::move(leaf)}; }
UserInputAst UserInputAst::literal(InputLiteral literal) { return leaf(InputLeaf{std::move(literal)}); }

// ---- equality and hashing ----

namespace {

// Plain == already treats 0.0 and -0.0 as equal; the isnan test adds that any NaN equals any NaN,
// which == alone never does.
bool factors_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Maps the factors that factors_equal treats as equal onto one bit pattern: every NaN, whatever
// its sign or payload, becomes the quiet NaN, and both zeros become 0.
std::uint64_t factor_bits(double f) {
  if (std::isnan(f)) return std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  if (f == 0.0) return 0;  // -0 hashes as 0
  return std::bit_cast<std::uint64_t>(f);
}

// A 64-bit mix in the manner of boost::hash_combine with a stronger step.
void mix(std::size_t& seed, std::uint64_t v) {
  // The value is offset by shifted copies of the seed, so one value mixed into different seeds
  // gives different results and the order of mixing matters.
  v += 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
  // The two xor-shifts around a multiply spread every input bit over the result before it is xored
  // into the seed.
  v ^= v >> 31;
  v *= 0xBF58476D1CE4E5B9ULL;
  v ^= v >> 29;
  seed ^= static_cast<std::size_t>(v);
}

void mix_text(std::size_t& seed, std::string_view s) { mix(seed, std::hash<std::string_view>{}(s)); }

// The presence flag is mixed first, so an absent field and a present empty field give different
// seeds.
void mix_field(std::size_t& seed, const std::optional<std::string>& field) {
  mix(seed, field.has_value());
  if (field) mix_text(seed, *field);
}

void mix_bound(std::size_t& seed, const InputBound& b) {
  mix(seed, static_cast<std::uint64_t>(b.kind));
  // An unbounded end's text is skipped because InputBound's equality ignores it; mixing it in
  // would let equal bounds hash differently.
  if (b.kind != InputBound::Kind::Unbounded) mix_text(seed, b.text);
}

std::size_t hash_leaf(const InputLeaf& leaf) {
  // Starting from the variant index keeps the kinds apart; All adds nothing more, having no
  // members.
  std::size_t seed = leaf.kind.index();
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, InputLiteral>) {
          mix_field(seed, k.field);
          mix_text(seed, k.phrase);
          mix(seed, static_cast<std::uint64_t>(k.quote_style));
          // Together with field, phrase and quote_style, slop and prefix are all the members the
          // defaulted InputLiteral equality compares.
          mix(seed, k.slop);
          mix(seed, k.prefix);
        } else if constexpr (std::is_same_v<K, InputLeaf::Range>) {
          mix_field(seed, k.field);
          mix_bound(seed, k.lower);
          mix_bound(seed, k.upper);
        } else if constexpr (std::is_same_v<K, InputLeaf::Set>) {
          mix_field(seed, k.field);
          mix(seed, k.elements.size());
          for (const auto& e : k.elements) mix_text(seed, e);
        } else if constexpr (std::is_same_v<K, InputLeaf::Exists>) {
          mix_text(seed, k.field);
        } else if constexpr (std::is_same_v<K, InputLeaf::Regex>) {
          mix_field(seed, k.field);
          mix_text(seed, k.pattern);
        }
      },
      leaf.kind);
  return seed;
}

}  // namespace

bool operator==(const UserInputBoost& a, const UserInputBoost& b) {
  return factors_equal(a.factor, b.factor) && *a.node == *b.node;
}
// Comparing the optional occur makes an absent occur differ from every present one.
bool operator==(const ClausePair& a, const ClausePair& b) { return a.occur == b.occur && a.node == b.node; }
bool operator==(const UserInputClause& a, const UserInputClause& b) { return a.pairs == b.pairs; }
bool operator==(const UserInputAst& a, const UserInputAst& b) { return a.node == b.node; }

std::size_t hash_value(const ClausePair& pair) {
  // An absent occur starts at 0 and a present one at 1 plus its enum value, so absence never
  // collides with the first enumerator.
  std::size_t seed = pair.occur ? 1 + static_cast<std::size_t>(*pair.occur) : 0;
  mix(seed, hash_value(pair.node));
  return seed;
}

std::size_t hash_value(const UserInputAst& node) {
  std::size_t seed = node.node.index();
  if (const auto* c = node.as_clause()) {
    // The pair count goes in first and each pair follows in order, matching the ordered comparison
    // of the pair lists.
    mix(seed, c->pairs.size());
    for (const auto& p : c->pairs) mix(seed, hash_value(p));
  } else if (const auto* b = node.as_boost()) {
    mix(seed, factor_bits(b->factor));
    mix(seed, hash_value(*b->node));
  } else {
    mix(seed, hash_leaf(*node.as_leaf()));
  }
  return seed;
}

// ---- debug text ----

namespace {

bool is_invisible(char32_t c) {
  // Covers what is_unicode_whitespace accepts, C0 controls, DEL with the C1 range, and the listed
  // code points; a text holding any of them is quoted.
  return orvel::base::is_unicode_whitespace(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF;
}

bool is_plain(std::string_view s) {
  // An empty text would print as nothing and "All" would read as the All leaf, so both are quoted,
  // as is text that is not valid UTF-8.
  if (s.empty() || s == "All" || !orvel::base::is_valid_utf8(s)) return false;
  // The loop has no step of its own; it relies on decode_utf8 moving pos past the code point it
  // reads.
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = orvel::base::decode_utf8(s, pos);
    if (is_invisible(c)) return false;
    switch (c) {
      // These characters delimit names, values and lists in the debug notation, so a text holding
      // one is quoted to stay unambiguous.
      case '"': case '\'': case '\\': case '`': case ':': case ',':
      case '(': case ')': case '[': case ']': case '{': case '}':
        return false;
      default: break;
    }
  }
  return true;
}

// Between delimiters, with the delimiter and backslash escaped and control
// characters spelled as \n, \t, \r or \u{hex}.
void append_quoted(std::string& out, std::string_view s, char delim) {
  out.push_back(delim);
  // The walk goes byte by byte; bytes of multibyte UTF-8 are 0x80 or above and pass through
  // unchanged.
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == delim || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out.push_back('}');
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(delim);
}

void append_text(std::string& out, std::string_view s) {
  if (is_plain(s)) {
    out += s;
  } else {
    append_quoted(out, s, '"');
  }
}

void append_field(std::string& out, const std::optional<std::string>& field) {
  if (!field) return;
  append_text(out, *field);
  out.push_back(':');
}

void append_bound(std::string& out, const InputBound& b) {
  switch (b.kind) {
    case InputBound::Kind::Inclusive: out += "Inclusive "; break;
    case InputBound::Kind::Exclusive: out += "Exclusive "; break;
    // Unbounded returns at once, so its text is never printed.
    case InputBound::Kind::Unbounded: out += "Unbounded"; return;
  }
  append_text(out, b.text);
}

void append_leaf(std::string& out, const InputLeaf& leaf) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, InputLiteral>) {
          append_field(out, k.field);
          switch (k.quote_style) {
            case QuoteStyle::Bare:
              // A bare phrase that is not plain, e.g. a b, is written in backticks as `a b`;
              // single- and double-quoted phrases are always quoted in their own delimiter, even
              // when plain.
              if (is_plain(k.phrase)) {
                out += k.phrase;
              } else {
                append_quoted(out, k.phrase, '`');
              }
              break;
            case QuoteStyle::Single: append_quoted(out, k.phrase, '\''); break;
            case QuoteStyle::Double: append_quoted(out, k.phrase, '"'); break;
          }
          // A zero slop is left out; slop 2 adds " ~2", e.g. a ~2.
          if (k.slop != 0) out += " ~" + std::to_string(k.slop);
          if (k.prefix) out += " *";
        } else if constexpr (std::is_same_v<K, InputLeaf::All>) {
          out += "All";
        } else if constexpr (std::is_same_v<K, InputLeaf::Range>) {
          append_field(out, k.field);
          out += "Range(";
          append_bound(out, k.lower);
          out += ", ";
          append_bound(out, k.upper);
          out += ")";
        } else if constexpr (std::is_same_v<K, InputLeaf::Set>) {
          append_field(out, k.field);
          out += "Set[";
          for (std::size_t i = 0; i < k.elements.size(); ++i) {
            if (i) out += ", ";
            append_text(out, k.elements[i]);
          }
          out += "]";
        } else if constexpr (std::is_same_v<K, InputLeaf::Exists>) {
          out += "Exists(";
          append_text(out, k.field);
          out += ")";
        } else if constexpr (std::is_same_v<K, InputLeaf::Regex>) {
          append_field(out, k.field);
          out += "Regex(";
          append_text(out, k.pattern);
          out += ")";
        }
      },
      leaf.kind);
}

void append_factor(std::string& out, double f) {
  char buf[64];
  // Without a precision, std::to_chars writes the shortest text that reads back to the same
  // double, e.g. 2.0 as "2" and 0.5 as "0.5".
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  out.append(buf, r.ptr);
}

void append_node(std::string& out, const UserInputAst& node) {
  if (const auto* c = node.as_clause()) {
    out += "Clause [";
    for (std::size_t i = 0; i < c->pairs.size(); ++i) {
      if (i) out += ", ";
      out += "(";
      out += c->pairs[i].occur ? occur_name(*c->pairs[i].occur) : "none";
      out += ", ";
      append_node(out, c->pairs[i].node);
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
    append_leaf(out, *node.as_leaf());
  }
}

}  // namespace

std::string debug_text(const UserInputAst& node) {
  std::string out;
  append_node(out, node);
  return out;
}

std::string debug_text(const InputLeaf& leaf) {
  std::string out;
  append_leaf(out, leaf);
  return out;
}

// ---- fields ----

void set_leaf_field(InputLeaf& leaf, std::optional<std::string> field) {
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        // An absent name leaves an Exists leaf's field in place rather than clearing it.
        if constexpr (std::is_same_v<K, InputLeaf::Exists>) {
          if (field) k.field = std::move(*field);
        } else if constexpr (!std::is_same_v<K, InputLeaf::All>) {
          // Every kind other than Exists and All takes the given field, and an absent name clears
          // it.
          k.field = std::move(field);
        }
      },
      leaf.kind);
}

void apply_group_field(UserInputAst& root, std::string_view name) {
  // Iterative so that a tree built by hand, deeper than the grammar allows,
  // cannot exhaust the stack here.
  std::vector<UserInputAst*> todo{&root};
  while (!todo.empty()) {
    UserInputAst* node = todo.back();
    todo.pop_back();
    if (auto* c = node->as_clause()) {
      for (auto& p : c->pairs) todo.push_back(&p.node);
    } else if (auto* b = std::get_if<UserInputBoost>(&node->node)) {
      todo.push_back(b->node.get());
    } else {
      auto& leaf = std::get<InputLeaf>(node->node);
      if (std::holds_alternative<InputLeaf::All>(leaf.kind)) {
        // All becomes Exists on the group's name, e.g. All inside a title group turns into
        // Exists(title); continue skips the field step.
        leaf.kind = InputLeaf::Exists{std::string(name)};
        continue;
      }
      std::visit(
          [&](auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (!std::is_same_v<K, InputLeaf::Exists> && !std::is_same_v<K, InputLeaf::All>) {
              // Only a missing field is filled: inside a title group, body:b keeps body while a
              // bare a becomes title:a.
              if (!k.field) k.field = std::string(name);
            }
          },
          leaf.kind);
    }
  }
}

}  // namespace sorvik
