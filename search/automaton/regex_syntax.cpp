/*
 * Turns a UTF-8 pattern into a RegexNode tree by recursive descent: parse_regex runs a Parser
 * whose alternation, concat, repetition and atom steps call one another, with group, escape and
 * bracket_class below atom. Classes are built as UnicodeRanges, merged by normalize, stripped of
 * surrogates by a double negate and widened through ICU's case closure under the i flag. Flags
 * travel by reference, so a flag-only group changes the Flags of the group around it. Each error
 * carries the byte offset where the parser stood.
 */
#include "search/automaton/regex_syntax.h"

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace sorvik {

namespace {

constexpr char32_t kMaxScalar = 0x10FFFF;

// Sorts, then merges each range into the last kept one when it overlaps or touches it:
// [5,9],[1,3],[4,4] sorts to [1,3],[4,4],[5,9], and since 4 <= 3+1 and 5 <= 4+1 all three become
// [1,9].
void normalize(UnicodeRanges& r) {
  std::sort(r.begin(), r.end());
  UnicodeRanges out;
  for (const auto& [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.push_back({lo, hi});
    }
  }
  r = std::move(out);
}

// The complement among scalar values (surrogates are never scalar values).
UnicodeRanges negate(const UnicodeRanges& r) {
  UnicodeRanges out;
  char32_t next = 0;
  // Expects normalized input; each gap before a range is emitted, so an empty input yields all of
  // 0..0x10FFFF.
  for (const auto& [lo, hi] : r) {
    if (lo > next) out.push_back({next, lo - 1});
    next = hi + 1;
  }
  // A last range ending at 0x10FFFF leaves next at 0x110000, so no tail is added.
  if (next <= kMaxScalar) out.push_back({next, kMaxScalar});
  UnicodeRanges scalar;
  // Each gap crossing 0xD800..0xDFFF is cut around it; an empty input thus gives
  // [0,0xD7FF],[0xE000,0x10FFFF].
  for (const auto& [lo, hi] : out) {
    if (hi < 0xD800 || lo > 0xDFFF) {
      scalar.push_back({lo, hi});
      continue;
    }
    if (lo < 0xD800) scalar.push_back({lo, 0xD7FF});
    if (hi > 0xDFFF) scalar.push_back({0xE000, hi});
  }
  return scalar;
}

UnicodeRanges from_icu(const icu::UnicodeSet& set) {
  UnicodeRanges out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    out.push_back({static_cast<char32_t>(set.getRangeStart(i)), static_cast<char32_t>(set.getRangeEnd(i))});
  }
  normalize(out);
  // Each negate cuts surrogates out, so twice gives the input back without them: [0xD000,0xE000]
  // becomes [0xD000,0xD7FF],[0xE000,0xE000].
  return negate(negate(out));  // drops surrogates
}

// Every scalar value in the same simple case orbit as one in the ranges.
UnicodeRanges case_fold(const UnicodeRanges& r) {
  icu::UnicodeSet set;
  for (const auto& [lo, hi] : r) set.add(static_cast<UChar32>(lo), static_cast<UChar32>(hi));
  set.closeOver(USET_CASE_INSENSITIVE);
  // The closure can add multi-character strings, which ranges of scalar values cannot hold.
  set.removeAllStrings();
  return from_icu(set);
}

// Reads ICU set syntax such as [\p{Nd}]; a pattern ICU rejects gives nullopt, which callers turn
// into their own error.
std::optional<UnicodeRanges> icu_class(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pattern), status);
  if (U_FAILURE(status)) return std::nullopt;
  return from_icu(set);
}

struct Flags {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_all = false;
};

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  std::expected<RegexNode, RegexSyntaxError> run() {
    if (!orvel::base::is_valid_utf8(p_)) return fail("the pattern is not valid UTF-8");
    Flags flags;
    auto node = alternation(flags, 0);
    if (!node) return node;
    // concat stops only at '|' or ')' and alternation consumes every '|', so leftover input starts
    // with a ')' that no group opened.
    if (pos_ < p_.size()) return fail("unopened group");
    return node;
  }

 private:
  // The offset is wherever pos_ stands, so callers wanting the error elsewhere move pos_ first.
  std::unexpected<RegexSyntaxError> fail(std::string message) const {
    return std::unexpected(RegexSyntaxError{std::move(message), pos_});
  }
  bool at_end() const { return pos_ >= p_.size(); }
  // Requires !at_end(); there is no bounds check here.
  char peek() const { return p_[pos_]; }
  bool eat(char c) {
    if (!at_end() && p_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  char32_t next_char() {
    return orvel::base::decode_utf8(p_, pos_);
  }

  using Result = std::expected<RegexNode, RegexSyntaxError>;

  // Depth grows only when group recurses, so it counts open parentheses. The same Flags object
  // goes to every branch, so in (?i)a|b the b is case-insensitive too.
  Result alternation(Flags& flags, std::size_t depth) {
    if (depth > kRegexNestLimit) return fail("exceeds the nesting limit of 250");
    std::vector<RegexNode> branches;
    while (true) {
      auto branch = concat(flags, depth);
      if (!branch) return branch;
      branches.push_back(std::move(*branch));
      if (!eat('|')) break;
    }
    // A single branch is returned bare, so an Alternation has at least two children; a| gives an
    // Empty second child.
    if (branches.size() == 1) return std::move(branches[0]);
    RegexNode n;
    n.kind = RegexNode::Kind::Alternation;
    n.children = std::move(branches);
    return n;
  }

  Result concat(Flags& flags, std::size_t depth) {
    std::vector<RegexNode> items;
    while (!at_end() && peek() != '|' && peek() != ')') {
      auto item = repetition(flags, depth);
      if (!item) return item;
      // Flag-only groups return Empty and are dropped; nothing left gives Empty, and one item is
      // returned without a Concat.
      if (item->kind != RegexNode::Kind::Empty) items.push_back(std::move(*item));
    }
    if (items.empty()) return RegexNode::empty();
    if (items.size() == 1) return std::move(items[0]);
    RegexNode n;
    n.kind = RegexNode::Kind::Concat;
    n.children = std::move(items);
    return n;
  }

  // A counted repetition {n}, {n,} or {n,m} at pos_, or nothing (the brace
  // is then an ordinary character).
  std::optional<std::pair<std::uint32_t, std::optional<std::uint32_t>>> counted() {
    // Scans with q and commits pos_ only once '}' closes the count, so a failed count leaves the
    // '{' to be read as a literal.
    std::size_t q = pos_ + 1;
    // Reads at most 10 digits, which fit in 64 bits; clamping to 32 bits later keeps an oversized
    // count failing the 1000 limit.
    auto number = [&](std::uint64_t& v) {
      const std::size_t start = q;
      v = 0;
      while (q < p_.size() && p_[q] >= '0' && p_[q] <= '9' && q - start < 10) v = v * 10 + (p_[q++] - '0');
      return q > start;
    };
    std::uint64_t lo = 0, hi = 0;
    if (!number(lo)) return std::nullopt;
    // {n} gives both bounds n; a comma clears max, so {2,} is unbounded, {2,5} has max 5, and {,5}
    // fails at the first number.
    std::optional<std::uint32_t> max = static_cast<std::uint32_t>(std::min<std::uint64_t>(lo, 0xFFFFFFFF));
    if (q < p_.size() && p_[q] == ',') {
      ++q;
      max.reset();
      if (q < p_.size() && p_[q] != '}') {
        if (!number(hi)) return std::nullopt;
        max = static_cast<std::uint32_t>(std::min<std::uint64_t>(hi, 0xFFFFFFFF));
      }
    }
    if (q >= p_.size() || p_[q] != '}') return std::nullopt;
    pos_ = q + 1;
    return std::pair{static_cast<std::uint32_t>(std::min<std::uint64_t>(lo, 0xFFFFFFFF)), max};
  }

  // Loops over postfix operators so a second one is refused: in a*? the ? is taken by eat as the
  // lazy marker, while a** fails.
  Result repetition(Flags& flags, std::size_t depth) {
    auto atom = this->atom(flags, depth);
    if (!atom) return atom;
    bool repeated = false;
    while (!at_end()) {
      const char c = peek();
      std::uint32_t min = 0;
      std::optional<std::uint32_t> max;
      if (c == '*') {
        ++pos_;
      } else if (c == '+') {
        ++pos_, min = 1;
      } else if (c == '?') {
        ++pos_, max = 1;
      } else if (c == '{') {
        const std::size_t brace = pos_;
        auto count = counted();
        // pos_ still sits on the '{', which the next atom reads as a literal.
        if (!count) break;
        min = count->first;
        max = count->second;
        if (min > kRegexMaxRepeat || (max && *max > kRegexMaxRepeat)) {
          // Moving pos_ back makes the error offset point at the '{'.
          pos_ = brace;
          return fail("repetition count above 1000");
        }
        if (max && *max < min) {
          pos_ = brace;
          return fail("invalid repetition range");
        }
      } else {
        break;
      }
      if (repeated) return fail("repetition of a repetition");
      // An Empty atom comes from a flag-only group, as in (?i)*.
      if (atom->kind == RegexNode::Kind::Empty) {
        return fail("missing argument to repetition operator");
      }
      repeated = true;
      RegexNode n;
      n.kind = RegexNode::Kind::Repetition;
      n.min = min;
      n.max = max;
      n.greedy = !eat('?');
      n.children.push_back(std::move(*atom));
      atom = std::move(n);
    }
    return atom;
  }

  RegexNode class_node(UnicodeRanges ranges, const Flags& flags) {
    normalize(ranges);
    if (flags.case_insensitive) ranges = case_fold(ranges);
    RegexNode n;
    n.kind = RegexNode::Kind::Class;
    n.ranges = std::move(ranges);
    return n;
  }

  RegexNode literal_node(char32_t c, const Flags& flags) {
    if (flags.case_insensitive) {
      auto folded = case_fold({{c, c}});
      // With i, 'a' folds to [0x41,0x41],[0x61,0x61] and becomes a class; empty Flags keeps
      // class_node from folding it again. '1' folds to itself and stays a Literal.
      if (folded.size() != 1 || folded[0].first != folded[0].second) return class_node(std::move(folded), Flags{});
    }
    RegexNode n;
    n.kind = RegexNode::Kind::Literal;
    orvel::base::append_utf8(n.literal, c);
    return n;
  }

  RegexNode assertion(RegexAssertion a) {
    RegexNode n;
    n.kind = RegexNode::Kind::Assertion;
    n.assertion = a;
    return n;
  }

  Result atom(Flags& flags, std::size_t depth) {
    if (at_end()) return fail("missing argument to repetition operator");
    const char c = peek();
    switch (c) {
      case '(':
        return group(flags, depth);
      case '[':
        return bracket_class(flags);
      case '.': {
        ++pos_;
        UnicodeRanges any = {{0, kMaxScalar}};
        // Without s only \n (0x0A) is left out; double negation removes surrogates, and empty
        // Flags skips case folding.
        if (!flags.dot_all) any = {{0, 0x09}, {0x0B, kMaxScalar}};
        return class_node(negate(negate(any)), Flags{});
      }
      case '^':
        ++pos_;
        return assertion(flags.multi_line ? RegexAssertion::StartLine : RegexAssertion::StartText);
      case '$':
        ++pos_;
        return assertion(flags.multi_line ? RegexAssertion::EndLine : RegexAssertion::EndText);
      // Reached with nothing to repeat, as at the pattern start or right after '|' or '('.
      case '*': case '+': case '?':
        return fail("missing argument to repetition operator");
      case '\\':
        return escape(flags);
      default:
        // Characters such as ']' and '}' outside a class or count land here as literals.
        return literal_node(next_char(), flags);
    }
  }

  // Reads flags like "i-s" up to ':' or ')'.
  std::expected<Flags, RegexSyntaxError> parse_flags(Flags flags) {
    // Works on a copy: a letter before '-' sets its flag and one after clears it, so i-s enables
    // folding and disables dot_all. pos_ is left on the ':' or ')'.
    bool negated = false, any = false;
    while (!at_end() && peek() != ':' && peek() != ')') {
      const char f = peek();
      ++pos_;
      if (f == '-') {
        if (negated) return fail("repeated negation in flags");
        negated = true;
        continue;
      }
      bool* target = f == 'i' ? &flags.case_insensitive : f == 'm' ? &flags.multi_line : f == 's' ? &flags.dot_all : nullptr;
      if (!target) return fail("unrecognized flag");
      *target = !negated;
      any = true;
    }
    if (at_end()) return fail("unclosed group");
    // (?) and (?-) name no flag.
    if (!any) return fail("empty flag group");
    return flags;
  }

  Result group(Flags& flags, std::size_t depth) {
    ++pos_;  // (
    // inner is a copy, so flags set inside the group end at its ')'.
    Flags inner = flags;
    if (eat('?')) {
      if (eat(':')) {
        // non-capturing
      } else if (!at_end() && (peek() == 'P' || peek() == '<')) {
        if (peek() == 'P') ++pos_;
        if (!eat('<')) return fail("invalid group name");
        const std::size_t name_at = pos_;
        while (!at_end() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_')) ++pos_;
        // One or more ASCII letters, digits or underscores; the name is checked but not kept, as
        // the node has no field for it.
        if (pos_ == name_at || !eat('>')) return fail("invalid group name");
      } else {
        auto parsed = parse_flags(flags);
        if (!parsed) return std::unexpected(parsed.error());
        // A flags-only group such as (?i) writes into the caller's flags and yields Empty, which
        // concat drops.
        if (eat(')')) {
          flags = *parsed;  // for the rest of the enclosing group
          return RegexNode::empty();
        }
        // parse_flags stops only at ':' or ')' and fails at the end, so this byte is the ':'.
        ++pos_;  // ':'
        inner = *parsed;
      }
    }
    auto body = alternation(inner, depth + 1);
    if (!body) return body;
    if (!eat(')')) return fail("unclosed group");
    RegexNode n;
    n.kind = RegexNode::Kind::Group;
    n.children.push_back(std::move(*body));
    return n;
  }

  // \d, \s, \w and their negations; \p and \P; nothing for other escapes.
  std::expected<std::optional<UnicodeRanges>, RegexSyntaxError> class_escape(char e) {
    std::string pattern;
    bool negated = false;
    // Each escape becomes an ICU set pattern; the upper-case forms take the complement after the
    // lookup.
    switch (e) {
      case 'd': case 'D': pattern = "[\\p{Nd}]"; negated = e == 'D'; break;
      case 's': case 'S': pattern = "[\\p{White_Space}]"; negated = e == 'S'; break;
      case 'w': case 'W':
        pattern = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
        negated = e == 'W';
        break;
      case 'p': case 'P': {
        negated = e == 'P';
        std::string name;
        if (eat('{')) {
          while (!at_end() && peek() != '}') name.push_back(p_[pos_++]);
          if (!eat('}')) return fail("unclosed property name");
        } else if (!at_end()) {
          // Without braces a single byte is the name, as in \pL.
          name.push_back(p_[pos_++]);
        }
        // Only letters, digits and _ space - = . reach the ICU pattern, so ']' or '\' cannot alter
        // the set syntax; \p{} fails as empty.
        const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
          return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == ' ' || ch == '-' || ch == '=' ||
                 ch == '.';
        });
        if (!plain) return fail("invalid property name");
        pattern = "[\\p{" + name + "}]";
        break;
      }
      default:
        // An empty optional means no class escape, and the caller tries escaped_char next.
        return std::optional<UnicodeRanges>();
    }
    auto ranges = icu_class(pattern);
    if (!ranges || ranges->empty()) return fail("unknown property");
    if (negated) *ranges = negate(*ranges);
    return ranges;
  }

  // A single escaped character, after the backslash.
  std::expected<char32_t, RegexSyntaxError> escaped_char(char e) {
    switch (e) {
      case 'a': return U'\a';
      case 'f': return U'\f';
      case 't': return U'\t';
      case 'n': return U'\n';
      case 'r': return U'\r';
      case 'v': return U'\v';
      case 'x': {
        std::string digits;
        // At most 8 characters, so the value fits in the 32 bits an unsigned long holds at least;
        // the short form needs exactly two.
        if (eat('{')) {
          while (!at_end() && peek() != '}' && digits.size() < 8) digits.push_back(p_[pos_++]);
          if (!eat('}')) return fail("invalid hexadecimal escape");
        } else {
          for (int i = 0; i < 2 && !at_end(); ++i) digits.push_back(p_[pos_++]);
          if (digits.size() != 2) return fail("invalid hexadecimal escape");
        }
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char h) { return std::isxdigit(static_cast<unsigned char>(h)); })) {
          return fail("invalid hexadecimal escape");
        }
        const unsigned long v = std::stoul(digits, nullptr, 16);
        // \x{D800} and values above 0x10FFFF are refused; \x41 gives 'A'.
        if (v > kMaxScalar || (v >= 0xD800 && v <= 0xDFFF)) return fail("escape is not a scalar value");
        return static_cast<char32_t>(v);
      }
      default:
        // ASCII punctuation escapes to itself, as \. or \\; other letters and digits are errors.
        if (static_cast<unsigned char>(e) < 0x80 && std::ispunct(static_cast<unsigned char>(e))) {
          return static_cast<char32_t>(e);
        }
        return fail("unrecognized escape sequence");
    }
  }

  Result escape(Flags& flags) {
    ++pos_;  // backslash
    if (at_end()) return fail("incomplete escape sequence");
    const char e = peek();
    ++pos_;
    // Checked before class escapes, so \b is an assertion here; inside a bracket class
    // escaped_char rejects it.
    switch (e) {
      case 'A': return assertion(RegexAssertion::StartText);
      case 'z': return assertion(RegexAssertion::EndText);
      case 'b': return assertion(RegexAssertion::WordBoundary);
      case 'B': return assertion(RegexAssertion::NotWordBoundary);
      default: break;
    }
    auto cls = class_escape(e);
    if (!cls) return std::unexpected(cls.error());
    // Class escapes are case folded under i like any class.
    if (*cls) return class_node(std::move(**cls), flags);
    auto c = escaped_char(e);
    if (!c) return std::unexpected(c.error());
    return literal_node(*c, flags);
  }

  std::optional<UnicodeRanges> posix_class(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kClasses[] = {
        {"alnum", "[0-9A-Za-z]"}, {"alpha", "[A-Za-z]"}, {"ascii", "[\\x00-\\x7F]"}, {"blank", "[\\t ]"},
        {"cntrl", "[\\x00-\\x1F\\x7F]"}, {"digit", "[0-9]"}, {"graph", "[!-~]"}, {"lower", "[a-z]"},
        {"print", "[ -~]"}, {"punct", "[!-/:-@\\[-`{-~]"}, {"space", "[\\t\\n\\v\\f\\r ]"},
        {"upper", "[A-Z]"}, {"word", "[0-9A-Za-z_]"}, {"xdigit", "[0-9A-Fa-f]"},
    };
    for (const auto& [n, p] : kClasses) {
      if (n == name) return icu_class(std::string(p));
    }
    return std::nullopt;
  }

  // Items collect unsorted; normalizing, surrogate removal, folding and negation run once after
  // the closing ']'.
  Result bracket_class(const Flags& flags) {
    ++pos_;  // [
    const bool negated = eat('^');
    UnicodeRanges ranges;
    bool first = true;
    while (true) {
      if (at_end()) return fail("unclosed character class");
      // A ']' right after '[' or '[^' is a member, so []a] holds ']' and 'a'.
      if (peek() == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      // '[:' opens a POSIX class only if ':]' follows; otherwise '[' is an ordinary member.
      if (p_.substr(pos_).starts_with("[:")) {
        const std::size_t close = p_.find(":]", pos_ + 2);
        if (close != std::string_view::npos) {
          std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
          // [:^alpha:] negates the ASCII class before it joins the others.
          const bool neg = name.starts_with('^');
          if (neg) name.remove_prefix(1);
          if (auto cls = posix_class(name)) {
            pos_ = close + 2;
            auto add = neg ? negate(*cls) : *cls;
            ranges.insert(ranges.end(), add.begin(), add.end());
            continue;
          }
          return fail("unknown POSIX class");
        }
      }
      // One item: a class escape, or a character possibly starting a range.
      char32_t lo;
      if (peek() == '\\') {
        ++pos_;
        if (at_end()) return fail("incomplete escape sequence");
        const char e = peek();
        ++pos_;
        auto cls = class_escape(e);
        if (!cls) return std::unexpected(cls.error());
        if (*cls) {
          ranges.insert(ranges.end(), (*cls)->begin(), (*cls)->end());
          continue;
        }
        auto c = escaped_char(e);
        if (!c) return std::unexpected(c.error());
        lo = *c;
      } else {
        lo = next_char();
      }
      char32_t hi = lo;
      // A '-' forms a range only when a character other than ']' follows, so [a-] holds 'a' and
      // '-'.
      if (pos_ + 1 < p_.size() && peek() == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        // The upper end may be an escaped character but not a class escape, so [a-\d] fails as an
        // unrecognized escape.
        if (peek() == '\\') {
          ++pos_;
          if (at_end()) return fail("incomplete escape sequence");
          const char e = peek();
          ++pos_;
          auto c = escaped_char(e);
          if (!c) return std::unexpected(c.error());
          hi = *c;
        } else {
          hi = next_char();
        }
        if (hi < lo) return fail("invalid character class range");
      }
      ranges.push_back({lo, hi});
    }
    normalize(ranges);
    ranges = negate(negate(ranges));
    // Folding before negation makes [^a] under i leave out both 'a' and 'A'.
    if (flags.case_insensitive) ranges = case_fold(ranges);
    if (negated) ranges = negate(ranges);
    // Negation can leave nothing, as in [^\x00-\x{10FFFF}].
    if (ranges.empty()) return fail("empty character class");
    RegexNode n;
    n.kind = RegexNode::Kind::Class;
    n.ranges = std::move(ranges);
    return n;
  }

  std::string_view p_;
  std::size_t pos_ = 0;
};

}  // namespace

// Each call starts a fresh Parser at offset 0 with no flags set.
std::expected<RegexNode, RegexSyntaxError> parse_regex(std::string_view pattern) { return Parser(pattern).run(); }

}  // namespace sorvik
