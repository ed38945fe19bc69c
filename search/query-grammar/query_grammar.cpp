/*
 * Parses query text into a UserInputAst by recursive descent, using one Parser per call that moves
 * a byte position pos_ forward and resets it whenever an alternative fails. run checks the text,
 * then control goes down through expression, joined_term, signed_term, boosted_term, term and
 * field_term to value and its alternatives, and combine_terms groups a sequence by its AND and OR
 * operators. All parsing state lives on the Parser: the nesting depth with its sticky too-deep
 * flag, the stack of group field names handed to leaves that have none, and the sets of positions
 * where brackets or values already failed. It also holds a per-position table of field-name run
 * ends with a one-entry colon cache, which together keep the work linear. steps_ counts the
 * characters examined, and parse_user_query copies that count out.
 */
#include "search/query-grammar/query_grammar.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"

namespace sorvik {

namespace {

// Marks "no end found" for the *_end helpers and "no colon" in the colon cache.
constexpr std::size_t kNone = std::string_view::npos;

// Boosts this close to 1 leave the node unwrapped.
constexpr double kBoostEpsilon = std::numeric_limits<double>::epsilon();

// Only these four ASCII bytes separate terms; other Unicode white space ends a word
// (is_unicode_ws) but never separates terms.
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes that end a field-name run unless a backslash precedes them. Space is included but tab and
// line breaks are not, so a run can cross those.
bool is_field_special(int c) {
  switch (c) {
    case '+': case '^': case '`': case ':': case '{': case '}': case '"': case '\'':
    case '[': case ']': case '(': case ')': case '!': case '\\': case '*': case ' ':
      return true;
    default:
      return false;
  }
}

// Bytes that end a bare word. '+', '!', '*', '~' and '-' (after the first byte) are absent, so
// `a+b` or `x*y` reads as a single word.
bool is_word_special(int c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ':': case '[': case '\\': case ']':
    case '^': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool is_range_special(int c) {
  switch (c) {
    case '"': case '(': case ')': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Byte length of the UTF-8 sequence led by b (the text was validated).
std::size_t utf8_len(unsigned char b) {
  // Anything below 0xE0 that is not ASCII is taken as a two-byte lead, which holds for valid UTF-8
  // because continuation bytes never lead: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4.
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

enum class BoolOp { And, Or };

// occur is set only by a leading + or -.
struct SignedTerm {
  std::optional<Occur> occur;
  UserInputAst node;
};

struct SequenceTerm {
  std::optional<BoolOp> op;  // how it was joined to the term before; none for the first
  std::optional<Occur> occur;
  UserInputAst node;
};

// end is the position just past the closing quote or the last byte of the word.
struct SimpleText {
  QuoteStyle style;
  std::string text;
  std::size_t end;
};

struct FieldPrefix {
  std::size_t start;  // the field name as written: [start, end)
  std::size_t end;
  std::size_t after;  // past the colon and the white space after it
};

// Used for `a OR -b`: the excluded term becomes Should(clause[MustNot b]), so it takes part as one
// alternative of the OR.
ClausePair must_not_clause_pair(Occur occur, UserInputAst node) {
  std::vector<ClausePair> inner;
  inner.push_back({Occur::MustNot, std::move(node)});
  return {occur, UserInputAst::clause(std::move(inner))};
}

// Gathers a term sequence into groups: AND binds tighter than OR, and a
// term without an explicit occur takes its default from the operators
// around it.
UserInputAst combine_terms(std::vector<SequenceTerm> terms) {
  // Trace `a AND b OR c`: a has next=And, so it opens group [Must a]; b has op=And, so it joins
  // that group as Must b; c has op=Or and opens [Should c]. The result is
  // clause[Should(clause[Must a, Must b]), Should c]. For `a b` no defaults apply, and each pair
  // keeps an empty occur.
  std::vector<std::vector<ClausePair>> groups;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    auto& t = terms[i];
    const std::optional<BoolOp> next = i + 1 < terms.size() ? terms[i + 1].op : std::nullopt;
    // An AND-joined term goes into the group of the term before it. Its own + or - still overrides
    // the Must.
    if (t.op == BoolOp::And && !groups.empty()) {
      groups.back().push_back({t.occur.value_or(Occur::Must), std::move(t.node)});
      continue;
    }
    std::optional<Occur> def;
    if (next == BoolOp::And) {
      def = Occur::Must;
    } else if (t.op == BoolOp::Or || next == BoolOp::Or) {
      def = Occur::Should;
    }
    std::vector<ClausePair> group;
    // Trace `a OR -b`: for -b, def is Should and the occur is MustNot, so must_not_clause_pair
    // wraps it.
    if (t.occur == Occur::MustNot && def == Occur::Should) {
      group.push_back(must_not_clause_pair(Occur::Should, std::move(t.node)));
    } else {
      group.push_back({t.occur ? t.occur : def, std::move(t.node)});
    }
    groups.push_back(std::move(group));
  }
  // A lone group is returned unwrapped: `a AND b` gives clause[Must a, Must b].
  if (groups.size() == 1) return UserInputAst::clause(std::move(groups[0]));
  std::vector<ClausePair> pairs;
  pairs.reserve(groups.size());
  for (auto& g : groups) {
    // A one-pair group keeps its own occur, which may be empty. Larger groups become a Should
    // sub-clause.
    if (g.size() == 1) {
      pairs.push_back(std::move(g[0]));
    } else {
      pairs.push_back({Occur::Should, UserInputAst::clause(std::move(g))});
    }
  }
  return UserInputAst::clause(std::move(pairs));
}

class Parser {
 public:
  // s_ is a view and is not owned, so the text has to outlive the Parser.
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<std::optional<UserInputAst>, QuerySyntaxError> run() {
    if (!orvel::base::is_valid_utf8(s_)) return std::unexpected(QuerySyntaxError::InvalidUtf8);
    // Field-name runs are kept as 32-bit offsets.
    if (s_.size() >= std::numeric_limits<std::uint32_t>::max()) return std::unexpected(QuerySyntaxError::Syntax);
    // Empty or whitespace-only text gives an empty optional, not an error.
    pos_ = skip_ws(0);
    if (pos_ == s_.size()) return std::optional<UserInputAst>();
    auto tree = expression();
    // Checked before the tree, because a depth overflow also makes expression fail and would
    // otherwise be reported as Syntax.
    if (too_deep_) return std::unexpected(QuerySyntaxError::TooDeep);
    if (!tree) return std::unexpected(QuerySyntaxError::Syntax);
    // Text left over after the expression makes the whole query invalid.
    if (skip_ws(pos_) != s_.size()) return std::unexpected(QuerySyntaxError::Syntax);
    return std::optional<UserInputAst>(std::move(*tree));
  }

  std::uint64_t steps() const { return steps_; }

 private:
  // One more level of brackets, field group or NOT; past the bound the
  // whole parse fails, so no alternative is tried in its place.
  class Nesting {
   public:
    // The depth goes up even past the bound, and the destructor always lowers it, so depth_ stays
    // balanced. too_deep_ is never reset.
    explicit Nesting(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxQueryNesting) p_.too_deep_ = true;
    }
    ~Nesting() { --p_.depth_; }
    bool ok() const { return !p_.too_deep_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& p_;
  };

  // ---- characters ----

  int peek(std::size_t p) {
    // Every look is charged, repeated ones included, and the end of text reads as -1 so that no
    // character test matches there.
    ++steps_;
    return p < s_.size() ? static_cast<unsigned char>(s_[p]) : -1;
  }

  // p has to be inside the text.
  std::size_t char_len(std::size_t p) const { return utf8_len(static_cast<unsigned char>(s_[p])); }

  // Unicode white space at p (false at the end).
  bool is_unicode_ws(std::size_t p) {
    const int c = peek(p);
    if (c < 0) return false;
    // Wider than is_ws: vertical tab and form feed count here.
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == ' ';
    std::size_t q = p;
    // A copy of p goes to decode_utf8, so the caller's position does not move.
    return orvel::base::is_unicode_whitespace(orvel::base::decode_utf8(s_, q));
  }

  bool starts_with(std::size_t p, std::string_view lit) {
    steps_ += lit.size();
    // min clamps a position past the end to an empty suffix, which matches nothing.
    return s_.substr(std::min(p, s_.size())).starts_with(lit);
  }

  std::size_t skip_ws(std::size_t p) {
    while (is_ws(peek(p))) ++p;
    return p;
  }

  std::size_t digits_end(std::size_t p) {
    while (is_digit(peek(p))) ++p;
    return p;
  }

  // digits ["." digits], or kNone.
  std::size_t decimal_end(std::size_t p) {
    // "12.5" ends at 4. "12." ends at 2, leaving the dot. ".5" gives kNone.
    const std::size_t int_end = digits_end(p);
    if (int_end == p) return kNone;
    if (peek(int_end) == '.') {
      const std::size_t frac_end = digits_end(int_end + 1);
      if (frac_end > int_end + 1) return frac_end;
    }
    return int_end;
  }

  // "-" digits ["." digits], or kNone.
  std::size_t minus_number_end(std::size_t p) {
    if (peek(p) != '-') return kNone;
    return decimal_end(p + 1);
  }

  // ---- expressions ----

  std::optional<UserInputAst> expression() {
    if (too_deep_) return std::nullopt;
    const std::size_t start = pos_;
    pos_ = skip_ws(pos_);
    auto first = signed_term();
    if (!first) {
      pos_ = start;
      return std::nullopt;
    }
    const std::size_t after_first = pos_;
    const std::size_t p = skip_ws(after_first);
    // A sequence is tried only when white space follows the first term.
    if (p > after_first) {
      pos_ = p;
      std::vector<SequenceTerm> terms;
      terms.push_back({std::nullopt, first->occur, std::move(first->node)});
      while (auto joined = joined_term()) terms.push_back(std::move(*joined));
      // A depth failure inside a later term fails the whole expression even though the earlier
      // terms parsed.
      if (too_deep_) return std::nullopt;
      if (terms.size() >= 2) {
        pos_ = skip_ws(pos_);
        return combine_terms(std::move(terms));
      }
      // Not a sequence after all: the single term stands alone. It is the
      // same term the sequence began with, so it is not read again.
      first = SignedTerm{terms[0].occur, std::move(terms[0].node)};
    }
    pos_ = skip_ws(after_first);
    // A lone `-a` becomes clause[MustNot a] so that the exclusion is kept, while a lone `+a`
    // returns a with its Must dropped.
    if (first->occur == Occur::MustNot) {
      std::vector<ClausePair> pairs;
      pairs.push_back({Occur::MustNot, std::move(first->node)});
      return UserInputAst::clause(std::move(pairs));
    }
    return std::move(first->node);
  }

  std::optional<SequenceTerm> joined_term() {
    const std::size_t start = pos_;
    std::optional<BoolOp> op;
    // Each operator needs a literal space after it. A bare `AND` or `OR` cannot stand as a term,
    // because bare_word refuses those words.
    if (starts_with(pos_, "AND ")) {
      op = BoolOp::And;
      pos_ += 4;
    } else if (starts_with(pos_, "OR ")) {
      op = BoolOp::Or;
      pos_ += 3;
    }
    pos_ = skip_ws(pos_);
    auto t = signed_term();
    if (!t) {
      // On failure the operator and the white space are given back.
      pos_ = start;
      return std::nullopt;
    }
    pos_ = skip_ws(pos_);
    return SequenceTerm{op, t->occur, std::move(t->node)};
  }

  std::optional<SignedTerm> signed_term() {
    const std::size_t start = pos_;
    std::optional<Occur> occur;
    const int c = peek(pos_);
    // The sign has to sit directly before the term it marks.
    if (c == '+') {
      occur = Occur::Must;
      ++pos_;
    } else if (c == '-') {
      occur = Occur::MustNot;
      ++pos_;
    }
    auto node = boosted_term();
    if (!node) {
      pos_ = start;
      return std::nullopt;
    }
    return SignedTerm{occur, std::move(*node)};
  }

  std::optional<UserInputAst> boosted_term() {
    auto node = term();
    if (!node) return std::nullopt;
    if (peek(pos_) != '^') return node;
    const std::size_t end = decimal_end(pos_ + 1);
    // `a^` or `a^x` leaves the caret unread for the caller to handle.
    if (end == kNone) return node;
    const double factor = parse_factor(s_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end;
    // A factor of exactly 1, as in `a^1` or `a^1.0`, adds no boost node.
    if (std::fabs(factor - 1.0) > kBoostEpsilon) return UserInputAst::boost(std::move(*node), factor);
    return node;
  }

  // `digits` is always decimal_end output, so from_chars sees only digits with at most one dot.
  static double parse_factor(std::string_view digits) {
    double value = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      // Only digits reach here: too large is infinite, too small is zero.
      const bool large = digits.find_first_of("123456789") < digits.find('.');
      return large ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return value;
  }

  std::optional<UserInputAst> term() {
    if (too_deep_) return std::nullopt;
    const std::size_t start = pos_;
    const int c = peek(pos_);
    if (c == '(') {
      // A failed bracket falls through to the other readings unless the nesting bound was hit.
      if (auto inner = bracketed()) return inner;
      pos_ = start;
      if (too_deep_) return std::nullopt;
    }
    if (c == '*') {
      const int next = peek(pos_ + 1);
      // `*` alone is the match-all leaf, or Exists on the group field. `*x` goes on to field_term.
      if (next < 0 || is_ws(next) || next == ')') {
        ++pos_;
        return UserInputAst::leaf(all_leaf());
      }
    }
    // NOT needs ASCII white space after it, so `NOTE` and `NOT(` take the other branches.
    if (starts_with(pos_, "NOT") && is_ws(peek(pos_ + 3))) {
      Nesting nesting(*this);
      if (!nesting.ok()) return std::nullopt;
      pos_ = skip_ws(pos_ + 3);
      // The operand is a plain term. A boost after it, as in `NOT a^2`, is read by boosted_term
      // and boosts the whole NOT clause.
      if (auto inner = term()) {
        std::vector<ClausePair> pairs;
        pairs.push_back({Occur::MustNot, std::move(*inner)});
        return UserInputAst::clause(std::move(pairs));
      }
      // Falls back to field_term, where NOT may begin a field name.
      pos_ = start;
      if (too_deep_) return std::nullopt;
    }
    return field_term();
  }

  // "(" expression ")" at pos_. The outcome of reading a bracket does not
  // depend on the field group around it, only on the text, so a bracket
  // that failed once fails again without being read: `NOT` followed by a
  // tab is also the start of a field name that ends at the same colon, and
  // without this every such level would read the rest of the text twice.
  std::optional<UserInputAst> bracketed() {
    const std::size_t open = pos_;
    // Checked before Nesting, so a bracket already known to fail costs no depth.
    if (!bracket_may_close(open)) return std::nullopt;
    Nesting nesting(*this);
    if (!nesting.ok()) return std::nullopt;
    ++pos_;
    auto inner = expression();
    if (inner && peek(pos_) == ')') {
      ++pos_;
      return inner;
    }
    // Failures caused by depth are not recorded, since run reports TooDeep for the whole text in
    // that case.
    if (!too_deep_) failed_brackets_.insert(open);
    pos_ = open;
    return std::nullopt;
  }

  bool bracket_may_close(std::size_t open) const { return !failed_brackets_.contains(open); }

  // ---- fields ----

  // The innermost field group gives its name to what has none; this is the
  // group-field rule applied while the leaves are built, so nested groups
  // cost no extra walk over their subtrees.
  InputLeaf all_leaf() const {
    // `f:(*)` gives Exists{f}.
    if (group_fields_.empty()) return InputLeaf{InputLeaf::All{}};
    return InputLeaf{InputLeaf::Exists{group_fields_.back()}};
  }

  void give_group_field(InputLeaf& leaf) const {
    if (group_fields_.empty()) return;
    std::visit(
        [&](auto& k) {
          using K = std::decay_t<decltype(k)>;
          // Only kinds that carry a field are touched, and an explicit name wins: in `a:(b:c)` the
          // leaf keeps b.
          if constexpr (!std::is_same_v<K, InputLeaf::Exists> && !std::is_same_v<K, InputLeaf::All>) {
            if (!k.field) k.field = group_fields_.back();
          }
        },
        leaf.kind);
  }

  std::optional<UserInputAst> field_term() {
    const std::size_t start = pos_;
    if (auto prefix = field_prefix(pos_)) {
      pos_ = prefix->after;
      // true also allows the lone `*` exists mark.
      if (auto leaf = value(true)) {
        set_leaf_field(*leaf, field_name(*prefix));
        return UserInputAst::leaf(std::move(*leaf));
      }
      // A field prefix that matched is not retried as absent; the only
      // other reading is a field group.
      pos_ = prefix->after;
      // The group name is pushed only for the call to bracketed, so it applies only to leaves
      // inside the brackets.
      if (peek(pos_) == '(' && bracket_may_close(pos_)) {
        group_fields_.push_back(field_name(*prefix));
        auto inner = bracketed();
        group_fields_.pop_back();
        if (inner) return inner;
      }
      // A matched prefix that leads nowhere fails the whole field_term, with no reading without
      // the prefix.
      pos_ = start;
      return std::nullopt;
    }
    auto leaf = value(false);
    if (!leaf) {
      pos_ = start;
      return std::nullopt;
    }
    // A leaf without a field takes the innermost group's name.
    give_group_field(*leaf);
    return UserInputAst::leaf(std::move(*leaf));
  }

  // End of the longest field-name run starting at each position, computed
  // once for the whole text: runs cross tabs and line breaks, so reading
  // them afresh at every term start would be quadratic.
  void compute_field_runs() {
    const std::size_t n = s_.size();
    field_run_end_.resize(n + 1);
    // Sentinel entry, so the scan can read i + 1 and i + 2.
    field_run_end_[n] = static_cast<std::uint32_t>(n);
    // Right-to-left scan for `a\:b:x`: i=4 ':' gives 4, i=3 gives 4, i=2 ':' gives 2, i=1 is a
    // backslash before a special so it copies index 3, giving 4, and i=0 gives 4. The run "a\:b"
    // therefore ends at 4.
    for (std::size_t i = n; i-- > 0;) {
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c == '\\') {
        const bool pair = i + 1 < n && is_field_special(static_cast<unsigned char>(s_[i + 1]));
        field_run_end_[i] = field_run_end_[pair ? i + 2 : i + 1];
      } else if (is_field_special(c)) {
        field_run_end_[i] = static_cast<std::uint32_t>(i);
      } else {
        field_run_end_[i] = field_run_end_[i + 1];
      }
    }
    // The whole table is charged once.
    steps_ += n;
  }

  // field ws ":" ws at p.
  std::optional<FieldPrefix> field_prefix(std::size_t p) {
    const int c = peek(p);
    // A name starts with an escaped special or any non-special byte except '-'.
    const bool first_ok = c == '\\' ? is_field_special(peek(p + 1)) : (c >= 0 && !is_field_special(c) && c != '-');
    if (!first_ok) return std::nullopt;
    // Built the first time a field prefix is tested.
    if (field_run_end_.empty()) compute_field_runs();
    const std::size_t end = field_run_end_[p];
    // Every start inside one run shares its end, so backtracking over the same run repeats no
    // colon test. White space may surround the colon: `title : x`.
    if (end != colon_cache_key_) {
      colon_cache_key_ = end;
      const std::size_t q = skip_ws(end);
      colon_cache_after_ = peek(q) == ':' ? skip_ws(q + 1) : kNone;
    }
    if (colon_cache_after_ == kNone) return std::nullopt;
    return FieldPrefix{p, end, colon_cache_after_};
  }

  // The name a prefix stands for, built only once something takes it.
  std::string field_name(const FieldPrefix& prefix) {
    std::string name;
    for (std::size_t i = prefix.start; i < prefix.end;) {
      ++steps_;
      // A backslash before a special is dropped, and any other backslash stays: `a\:b` gives the
      // name "a:b".
      if (s_[i] == '\\' && i + 1 < prefix.end && is_field_special(static_cast<unsigned char>(s_[i + 1]))) {
        name.push_back(s_[i + 1]);
        i += 2;
      } else {
        name.push_back(s_[i]);
        ++i;
      }
    }
    return name;
  }

  // ---- values ----

  // A value that failed at a position fails there again (see bracketed()).
  std::optional<InputLeaf> value(bool after_field) {
    // The position is doubled and the flag added, since the exists mark makes results after a
    // field differ: position 7 uses keys 14 and 15.
    const std::size_t key = 2 * pos_ + (after_field ? 1 : 0);
    if (failed_values_.contains(key)) return std::nullopt;
    auto r = value_uncached(after_field);
    // Only failures are recorded, because a success moves pos_ past the value.
    if (!r) failed_values_.insert(key);
    return r;
  }

  // Order matters: ranges come before text so `>=5` is not a bare word, and regex comes before
  // text because '/' is allowed in bare words.
  std::optional<InputLeaf> value_uncached(bool after_field) {
    if (auto r = comparison_range()) return r;
    if (auto r = bracket_range()) return r;
    if (auto r = in_set()) return r;
    if (after_field) {
      if (auto r = exists_mark()) return r;
    }
    if (auto r = regex_value()) return r;
    return text_value();
  }

  std::optional<InputLeaf> comparison_range() {
    struct Comparison {
      std::string_view op;
      InputBound::Kind kind;
      bool lower;  // the word bounds the range from below
    };
    // ">=" and "<=" come before ">" and "<", or `>=3` would read as > followed by the word "=3".
    static constexpr Comparison kComparisons[] = {
        {">=", InputBound::Kind::Inclusive, true},
        {"<=", InputBound::Kind::Inclusive, false},
        {"<", InputBound::Kind::Exclusive, false},
        {">", InputBound::Kind::Exclusive, true},
    };
    std::size_t p = skip_ws(pos_);
    const Comparison* cmp = nullptr;
    for (const auto& c : kComparisons) {
      if (starts_with(p, c.op)) {
        cmp = &c;
        break;
      }
    }
    if (!cmp) return std::nullopt;
    p += cmp->op.size();
    p = skip_ws(p);
    auto word = range_word(p);
    if (!word) return std::nullopt;
    pos_ = word->second;
    InputBound bound{cmp->kind, std::move(word->first)};
    InputLeaf::Range range;
    (cmp->lower ? range.lower : range.upper) = std::move(bound);
    return InputLeaf{std::move(range)};
  }

  std::optional<InputLeaf> bracket_range() {
    const int open = peek(pos_);
    if (open != '[' && open != '{') return std::nullopt;
    auto low = range_word(skip_ws(pos_ + 1));
    if (!low) return std::nullopt;
    std::size_t p = skip_ws(low->second);
    // TO needs white space on both sides, and `[1 TO 5}` mixes an inclusive low with an exclusive
    // high. `*` means unbounded.
    if (p == low->second || !starts_with(p, "TO")) return std::nullopt;
    const std::size_t after_to = p + 2;
    p = skip_ws(after_to);
    if (p == after_to) return std::nullopt;
    auto high = range_word(p);
    if (!high) return std::nullopt;
    p = skip_ws(high->second);
    const int close = peek(p);
    if (close != ']' && close != '}') return std::nullopt;
    pos_ = p + 1;
    auto bound = [](std::string word, bool inclusive) {
      if (word == "*") return InputBound::unbounded();
      return inclusive ? InputBound::inclusive(std::move(word)) : InputBound::exclusive(std::move(word));
    };
    return InputLeaf{InputLeaf::Range{std::nullopt, bound(std::move(low->first), open == '['),
                                      bound(std::move(high->first), close == ']')}};
  }

  // A range word as written and the position after it.
  std::optional<std::pair<std::string, std::size_t>> range_word(std::size_t p) {
    // A minus number stops at its last digit, so `-3.5x` gives "-3.5"; the general loop below
    // would take "-3.5x".
    if (const std::size_t end = minus_number_end(p); end != kNone) {
      return std::pair{std::string(s_.substr(p, end - p)), end};
    }
    const int c = peek(p);
    // A backquote cannot start a range word but may appear inside one, and so may ':' or '^'.
    if (c < 0 || c == '`' || is_range_special(c) || is_unicode_ws(p)) return std::nullopt;
    std::size_t q = p + char_len(p);
    while (true) {
      const int d = peek(q);
      if (d < 0 || is_range_special(d) || is_unicode_ws(q)) break;
      q += char_len(q);
    }
    return std::pair{std::string(s_.substr(p, q - p)), q};
  }

  std::optional<InputLeaf> in_set() {
    std::size_t p = skip_ws(pos_);
    if (!starts_with(p, "IN")) return std::nullopt;
    const std::size_t after_in = p + 2;
    p = skip_ws(after_in);
    // At least one white-space byte must come between IN and '['.
    if (p == after_in || peek(p) != '[') return std::nullopt;
    p = skip_ws(p + 1);
    std::vector<std::string> elements;
    if (auto first = simple_text(p)) {
      elements.push_back(std::move(first->text));
      p = first->end;
      while (true) {
        const std::size_t q = skip_ws(p);
        // Elements need white space between them. Adjacent text such as `[a"b"]` stops the list,
        // and the ']' test below then fails.
        if (q == p) break;
        auto next = simple_text(q);
        if (!next) break;
        elements.push_back(std::move(next->text));
        p = next->end;
      }
    }
    // `IN []` is an empty set.
    if (peek(p) != ']') return std::nullopt;
    pos_ = p + 1;
    return InputLeaf{InputLeaf::Set{std::nullopt, std::move(elements)}};
  }

  std::optional<InputLeaf> exists_mark() {
    const std::size_t p = skip_ws(pos_);
    if (peek(p) != '*') return std::nullopt;
    const int next = peek(p + 1);
    // `f:*` is Exists, but `f:*x` is not, and falls on to text, where bare_word reads "*x".
    if (next >= 0 && !is_word_special(next) && !is_unicode_ws(p + 1)) return std::nullopt;
    pos_ = p + 1;
    return InputLeaf{InputLeaf::Exists{}};
  }

  std::optional<InputLeaf> regex_value() {
    if (peek(pos_) != '/') return std::nullopt;
    std::size_t p = pos_ + 1;
    std::string pattern;
    while (true) {
      const int c = peek(p);
      if (c < 0) return std::nullopt;
      // Only `\/` is unescaped; every other backslash stays in the pattern.
      if (c == '\\' && peek(p + 1) == '/') {
        pattern.push_back('/');
        p += 2;
      } else if (c == '/') {
        break;
      } else {
        const std::size_t len = char_len(p);
        pattern.append(s_.substr(p, len));
        p += len;
      }
    }
    // `//` is not a regex.
    if (pattern.empty()) return std::nullopt;
    ++p;  // the closing slash
    const int next = peek(p);
    // The closing slash has to be followed by the end, ASCII white space or ')'.
    if (next >= 0 && !is_ws(next) && next != ')') return std::nullopt;
    pos_ = p;
    return InputLeaf{InputLeaf::Regex{std::nullopt, std::move(pattern)}};
  }

  std::optional<InputLeaf> text_value() {
    auto text = simple_text(pos_);
    if (!text) return std::nullopt;
    InputLiteral literal{std::nullopt, std::move(text->text), text->style, 0, false};
    std::size_t p = text->end;
    const int c = peek(p);
    // bare_word already takes '*' and '~' into the word, so these suffixes are only seen after
    // quoted text or a minus number, as in `"a b"~2`.
    if (c == '*') {
      literal.prefix = true;
      ++p;
    } else if (c == '~') {
      std::uint64_t slop = 0;
      std::size_t q = p + 1;
      bool fits = true;
      while (is_digit(peek(q))) {
        slop = slop * 10 + static_cast<std::uint64_t>(s_[q] - '0');
        // 4294967295 fits, 4294967296 does not. The value is pinned just above the limit so that
        // further digits cannot wrap it.
        if (slop > std::numeric_limits<std::uint32_t>::max()) {
          fits = false;
          slop = std::numeric_limits<std::uint32_t>::max() + std::uint64_t{1};  // stays too large
        }
        ++q;
      }
      // A slop that is too large, or has no digits, leaves '~' and the digits unread.
      if (q > p + 1 && fits) {
        literal.slop = static_cast<std::uint32_t>(slop);
        p = q;
      }
    }
    pos_ = p;
    return InputLeaf{std::move(literal)};
  }

  std::optional<SimpleText> simple_text(std::size_t p) {
    // `-12.5` is bare text, but `-x` is not: a word may not start with '-'.
    if (const std::size_t end = minus_number_end(p); end != kNone) {
      return SimpleText{QuoteStyle::Bare, std::string(s_.substr(p, end - p)), end};
    }
    if (auto t = quoted_text(p, '\'')) return t;
    if (auto t = quoted_text(p, '"')) return t;
    return bare_word(p);
  }

  std::optional<SimpleText> quoted_text(std::size_t p, char delim) {
    if (peek(p) != delim) return std::nullopt;
    ++p;
    std::string text;
    while (true) {
      const int c = peek(p);
      if (c < 0) return std::nullopt;
      if (c == delim) break;
      // A backslash takes any next character literally, delimiter included, and is dropped:
      // 'it\'s' gives it's. An unclosed quote fails.
      if (c == '\\') {
        if (peek(p + 1) < 0) return std::nullopt;
        ++p;
      }
      const std::size_t len = char_len(p);
      text.append(s_.substr(p, len));
      p += len;
    }
    return SimpleText{delim == '"' ? QuoteStyle::Double : QuoteStyle::Single, std::move(text), p + 1};
  }

  std::optional<SimpleText> bare_word(std::size_t p) {
    std::size_t q = p;
    bool escaped = false;
    while (true) {
      const int c = peek(q);
      if (c == '\\') {
        // A backslash at the very end ends the word before it.
        if (peek(q + 1) < 0) break;
        escaped = true;
        // The escaped character, white space or special alike, stays in the word.
        q += 1 + char_len(q + 1);
        continue;
      }
      // '-' is refused only as the first byte, so `a-b` is a single word.
      if (c < 0 || is_word_special(c) || (q == p && c == '-') || is_unicode_ws(q)) break;
      q += char_len(q);
    }
    if (q == p) return std::nullopt;
    const std::string_view raw = s_.substr(p, q - p);
    steps_ += raw.size();
    // The raw text is compared, so `\AND` passes and stays a word.
    if (raw == "OR" || raw == "AND" || raw == "NOT" || raw == "IN") return std::nullopt;
    return SimpleText{QuoteStyle::Bare, escaped ? unescape_word(raw) : std::string(raw), q};
  }

  // A backslash before a character that could not otherwise stand in a word
  // is dropped; before anything else it stays, with the character.
  static std::string unescape_word(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] != '\\') {
        out.push_back(raw[i++]);
        continue;
      }
      // raw[i + 1] exists: bare_word only takes a backslash that has a character after it.
      const std::size_t len = utf8_len(static_cast<unsigned char>(raw[i + 1]));
      std::size_t at = i + 1;
      const int c = static_cast<unsigned char>(raw[i + 1]);
      // Word specials, '-', and ASCII or Unicode white space are escapable: `a\:b` gives "a:b",
      // while `a\xb` stays `a\xb`.
      const bool escapable = (c < 0x80 && (is_word_special(c) || c == '-' || (c >= 0x09 && c <= 0x0D) || c == ' ')) ||
                             (c >= 0x80 && orvel::base::is_unicode_whitespace(orvel::base::decode_utf8(raw, at)));
      if (!escapable) out.push_back('\\');
      out.append(raw.substr(i + 1, len));
      i += 1 + len;
    }
    return out;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::uint64_t steps_ = 0;
  std::vector<std::string> group_fields_;  // innermost last
  // Indexed by position, with one extra end entry, and empty until the first field prefix test.
  std::vector<std::uint32_t> field_run_end_;
  std::size_t colon_cache_key_ = kNone;  // run end whose colon test is cached
  std::size_t colon_cache_after_ = kNone;
  std::unordered_set<std::size_t> failed_brackets_;  // positions of `(`
  std::unordered_set<std::size_t> failed_values_;    // 2 * position + after a field
};

}  // namespace

// A new Parser is built each call, so no memo or cache carries over.
std::expected<std::optional<UserInputAst>, QuerySyntaxError> parse_user_query(std::string_view text,
                                                                              QueryParseStats* stats) {
  Parser parser(text);
  auto result = parser.run();
  // The step count is reported on failure too.
  if (stats) stats->steps = parser.steps();
  return result;
}

}  // namespace sorvik
