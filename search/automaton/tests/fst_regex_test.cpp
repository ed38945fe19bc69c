/*
 * Tests FstRegex compilation through its debug_text listings, its refusals and their messages, its
 * byte size limit, the utf8_sequences splitting it builds on, random agreement with RE2 full
 * matching, and Unicode classes and case folding. compiled() compiles with a 10 MiB limit and
 * reports any error text. program() cuts the instruction listing out of debug_text. PatternGen and
 * the probe loops draw from seeded mt19937 generators, so every run sees the same patterns, texts
 * and ranges.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

#include "base/text.h"
#include "search/automaton/fst_regex.h"
#include "search/automaton/utf8_ranges.h"

namespace sorvik {
namespace {

// 10 * 1024 * 1024 bytes; the size limit test expects this number in its message.
constexpr std::size_t kQueryLimit = 10485760;

FstRegex compiled(std::string_view pattern) {
  auto re = FstRegex::compile(pattern, kQueryLimit);
  // EXPECT rather than ASSERT, because an ASSERT cannot be used in a helper that returns a value.
  EXPECT_TRUE(re.has_value()) << pattern << ": " << (re ? "" : re.error().display());
  return std::move(*re);
}

// debug_text is a header line, the instruction listing, a "------------" line, then the state
// table. Only the middle part is kept. For "ab" that gives "000 RANGE 61-61\n001 RANGE 62-62\n002
// Match\n".
std::string program(const FstRegex& re) {
  const std::string text = re.debug_text();
  const auto begin = text.find('\n') + 1;
  return text.substr(begin, text.find("------------\n") - begin);
}

TEST(FstRegex, documented_programs_and_states) {
  // State rows read as "state [instruction set]" followed by "byte => state" transitions. In these
  // texts a star follows a state whose set holds the Match instruction, as with 002 here.
  EXPECT_EQ(compiled("ab").debug_text(),
            "Regex(\"ab\")\n000 RANGE 61-61\n001 RANGE 62-62\n002 Match\n------------\n"
            "000  [0]\n000   61 => 1\n001  [1]\n001   62 => 2\n002* [2]\n");
  struct Case {
    std::string pattern, program;
  };
  // a{2,3} unrolls into two mandatory RANGEs and one optional RANGE behind a SPLIT, (?:a) leaves
  // no instruction of its own, and "é" becomes its UTF-8 bytes C3 A9, one RANGE per byte.
  const Case cases[] = {
      {"", "000 Match\n"},
      {"ab|cd", "000 SPLIT 1, 4\n001 RANGE 61-61\n002 RANGE 62-62\n003 JUMP 6\n004 RANGE 63-63\n005 RANGE 64-64\n006 Match\n"},
      {"a*", "000 SPLIT 1, 3\n001 RANGE 61-61\n002 JUMP 0\n003 Match\n"},
      {"a{2,3}", "000 RANGE 61-61\n001 RANGE 61-61\n002 SPLIT 3, 4\n003 RANGE 61-61\n004 Match\n"},
      {"(?:a)", "000 RANGE 61-61\n001 Match\n"},
      {"[a-c]", "000 RANGE 61-63\n001 Match\n"},
      {"é", "000 RANGE C3-C3\n001 RANGE A9-A9\n002 Match\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(program(compiled(c.pattern)), c.program) << c.pattern;

  // The empty pattern has one state, the start, and that state is already a match, so only the
  // empty key is accepted.
  const auto empty = compiled("");
  EXPECT_EQ(empty.num_states(), 1u);
  EXPECT_TRUE(empty.is_match(empty.start()));
  EXPECT_TRUE(empty.matches(""));
  EXPECT_FALSE(empty.matches("a"));

  const auto star = compiled("a*");
  // State 0 of a* holds instructions 1 and 3 once the SPLIT is followed. Because it holds Match it
  // is starred, and byte 61 loops back to it.
  EXPECT_NE(star.debug_text().find("000* [1, 3]\n000   61 => 0\n"), std::string::npos);

  const auto a = compiled("a");
  // matches is anchored at both ends: "ab" and "ba" fail even though they contain "a".
  EXPECT_TRUE(a.matches("a"));
  EXPECT_FALSE(a.matches("ab"));
  EXPECT_FALSE(a.matches("ba"));
}

TEST(FstRegex, refusals_have_fixed_messages) {
  struct Case {
    std::string pattern;
    RegexError::Kind kind;
    std::string message;
  };
  // Messages are compared character for character, so any change to their wording breaks this
  // test.
  const std::string empty = "Empty match operators are not allowed (hopefully temporary).";
  const Case cases[] = {
      {"a+?", RegexError::Kind::NoLazy, "Lazy reptition operators such as '+?' are not allowed."},
      {"a*?", RegexError::Kind::NoLazy, "Lazy reptition operators such as '+?' are not allowed."},
      {"^a", RegexError::Kind::NoEmpty, empty},
      {"a$", RegexError::Kind::NoEmpty, empty},
      {"\\b", RegexError::Kind::NoEmpty, empty},
      {"a{1000}", RegexError::Kind::TooManyStates, "Compiled regex exceeds size limit of 1000 states"},
  };
  for (const auto& c : cases) {
    auto re = FstRegex::compile(c.pattern, kQueryLimit);
    ASSERT_FALSE(re.has_value()) << c.pattern;
    EXPECT_EQ(re.error().kind(), c.kind) << c.pattern;
    EXPECT_EQ(re.error().display(), c.message) << c.pattern;
  }
  // Together with the a{1000} case this places the state limit: 999 copies compile and 1000 are
  // refused as TooManyStates.
  EXPECT_TRUE(FstRegex::compile("a{999}", kQueryLimit).has_value());
  // Each of these is a Syntax error. Note that a{1001} is refused while parsing, not as
  // TooManyStates. [^\x00-\x{10FFFF}] is an empty class.
  for (const std::string bad : {"(", ")", "a**", "*", "[b-a]", "a{2,1}", "a{1001}", "[]", "\\", "\\q", "\\p{Nope}",
                                "(?z)", "[^\\x00-\\x{10FFFF}]"}) {
    auto re = FstRegex::compile(bad, kQueryLimit);
    ASSERT_FALSE(re.has_value()) << bad;
    EXPECT_EQ(re.error().kind(), RegexError::Kind::Syntax) << bad;
  }
}

TEST(FstRegex, size_limit_counts_24_bytes_an_instruction) {
  // 436,906 instructions before Match fit 10 MiB (and then need too many
  // states); one more does not.
  auto fits = FstRegex::compile("(?:a{1000}){436}a{906}", kQueryLimit);
  // The byte check passes, so the refusal comes from the state count instead.
  ASSERT_FALSE(fits.has_value());
  EXPECT_EQ(fits.error().kind(), RegexError::Kind::TooManyStates);
  // 436,907 * 24 = 10,485,768 bytes, which is 8 bytes over the limit.
  auto over = FstRegex::compile("(?:a{1000}){436}a{907}", kQueryLimit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "Compiled regex exceeds size limit of 10485760 bytes");
  // Repetitions of nothing stay cheap.
  EXPECT_TRUE(FstRegex::compile("(?:(?:(?:){1000}){1000}){1000}", kQueryLimit).has_value());
}

// Each utf8_sequences result must accept the encoding of a scalar exactly when the scalar lies in
// [lo, hi].
TEST(Utf8Sequences, cover_exactly_the_encodings) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    char32_t lo = rng() % 0x110000, hi = rng() % 0x110000;
    // Every third round uses a range of at most 300 values, so that ranges close to
    // encoding-length boundaries get tested.
    if (round % 3 == 0) hi = lo + rng() % 300;
    // lo + 299 can pass the last scalar, so hi is clamped to 10FFFF.
    if (hi > 0x10FFFF) hi = 0x10FFFF;
    if (lo > hi) std::swap(lo, hi);
    const auto seqs = utf8_sequences(lo, hi);
    // A range lying wholly inside the surrogates may yield no sequences; any other range must
    // yield at least one.
    ASSERT_FALSE(seqs.empty() && !(lo >= 0xD800 && hi <= 0xDFFF));
    // An encoding is covered when some sequence of the same length holds every one of its bytes
    // within that position's range.
    auto covered = [&](const std::string& enc) {
      for (const auto& s : seqs) {
        if (s.len != enc.size()) continue;
        bool in = true;
        for (int k = 0; k < s.len; ++k) {
          const auto b = static_cast<std::uint8_t>(enc[k]);
          in &= b >= s.ranges[k].first && b <= s.ranges[k].second;
        }
        if (in) return true;
      }
      return false;
    };
    for (int probe = 0; probe < 200; ++probe) {
      // Probes 0 to 3 are lo, hi, lo - 1 (or 0 when lo is 0) and hi + 1, which tests both edges.
      // Probes up to 99 are random scalars, and probes from 100 on lie inside the range.
      char32_t c = probe < 4 ? (probe == 0 ? lo : probe == 1 ? hi : lo == 0 ? 0 : lo - 1) : rng() % 0x110000;
      if (probe == 3) c = hi + 1;
      if (probe >= 100) c = lo + rng() % (hi - lo + 1);
      // Scalars with no UTF-8 encoding are skipped.
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
      std::string enc;
      orvel::base::append_utf8(enc, c);
      EXPECT_EQ(covered(enc), c >= lo && c <= hi)
          << std::hex << std::uint32_t{lo} << ".." << std::uint32_t{hi} << " " << std::uint32_t{c};
    }
  }
}

// Random patterns in the part of the dialect that RE2 reads the same way.
class PatternGen {
 public:
  explicit PatternGen(std::uint32_t seed) : rng_(seed) {}
  // Returns a value in 0 to n - 1; n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::string atom(int depth) {
    static const char* atoms[] = {"a", "b", "中", "é", ".", "[ab]", "[^a]", "[a-c中-丹]", "\\.", "A", "[[:alpha:]]",
                                  "\\x{4E2D}", "[é-ë]", "\\p{Han}", "[^中\\n]"};
    // Below depth 0, one draw in four nests a capture group and one in six of the rest nests a
    // non-capturing group. Otherwise the atom is a literal, class or escape that RE2 reads the
    // same way.
    if (depth > 0 && pick(4) == 0) return "(" + expr(depth - 1) + ")";
    if (depth > 0 && pick(6) == 0) return "(?:" + expr(depth - 1) + ")";
    return atoms[pick(std::size(atoms))];
  }
  std::string repeated(int depth) {
    std::string a = atom(depth);
    // Operators come from cases 0 to 4. The three draws that reach default leave the atom bare.
    switch (pick(8)) {
      case 0: return a + "*";
      case 1: return a + "+";
      case 2: return a + "?";
      case 3: {
        const int lo = pick(3);
        // The bounds {lo,hi} have lo from 0 to 2 and hi = lo + 0 to 2, so lo never exceeds hi.
        return a + "{" + std::to_string(lo) + "," + std::to_string(lo + pick(3)) + "}";
      }
      case 4: return a + "{" + std::to_string(pick(3)) + "}";
      default: return a;
    }
  }
  std::string expr(int depth) {
    std::string out;
    // One to three repeated atoms, then with chance 1/4 an alternation whose depth stops at 0.
    // This ends because each extra branch needs a new 1/4 draw.
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) out += repeated(depth);
    if (pick(4) == 0) out += "|" + expr(depth > 0 ? depth - 1 : 0);
    // One pattern in ten turns on case folding for what follows.
    if (pick(10) == 0) out = "(?i)" + out;
    return out;
  }
  std::string text() {
    // The texts use characters that appear in the atoms, along with neighbours such as "c", "丹"
    // and "ë", and newline and "." to test dot and the escaped dot.
    static const char* chars[] = {"a", "b", "c", "中", "丹", "é", "ë", "A", "B", "\n", "."};
    std::string s;
    const int n = pick(7);
    for (int i = 0; i < n; ++i) s += chars[pick(std::size(chars))];
    return s;
  }

 private:
  std::mt19937 rng_;
};

// 400 patterns, each against 40 texts. A pattern refused only for too many states is skipped; any
// other refusal fails the test.
TEST(FstRegex, agrees_with_re2_full_match) {
  PatternGen gen(1213);
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string pattern = gen.expr(2);
    RE2 oracle(pattern, RE2::Quiet);
    ASSERT_TRUE(oracle.ok()) << "pattern [" << pattern << "] " << oracle.error();
    auto re = FstRegex::compile(pattern, kQueryLimit);
    if (!re) {
      ASSERT_EQ(re.error().kind(), RegexError::Kind::TooManyStates) << pattern << ": " << re.error().display();
      continue;
    }
    for (int t = 0; t < 40; ++t) {
      const std::string text = gen.text();
      // RE2::FullMatch anchors both ends, the same way matches does.
      ASSERT_EQ(re->matches(text), RE2::FullMatch(text, oracle)) << "pattern " << pattern << " text " << text;
      ++compared;
    }
  }
  // At most 16,000 comparisons are possible, so this bounds how many patterns the state limit may
  // skip.
  EXPECT_GT(compared, 10000);
}

TEST(FstRegex, accepts_only_whole_utf8_characters) {
  std::mt19937 rng(8);
  for (const std::string pattern : {".*", "[^a]*", "\\p{Han}+", "[\\x{80}-\\x{10FFFF}]*", "(?s).*"}) {
    const auto re = compiled(pattern);
    for (int i = 0; i < 3000; ++i) {
      std::string key;
      const int n = static_cast<int>(rng() % 6);
      // One byte in three is arbitrary and the rest fall in 80..F7, a mix of continuation and lead
      // bytes, so most keys are broken UTF-8.
      for (int k = 0; k < n; ++k) key.push_back(static_cast<char>(rng() % 3 == 0 ? rng() % 256 : 0x80 + rng() % 0x78));
      // Even patterns like .* must accept only whole characters, never arbitrary bytes.
      if (re.matches(key)) {
        ASSERT_TRUE(orvel::base::is_valid_utf8(key)) << pattern;
      }
    }
  }
}

TEST(FstRegex, unicode_classes_and_case_folding) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  const Case cases[] = {
      {"\\d+", "123٣", true},  {"\\d", "a", false},      {"\\s", "\u3000", true}, {"\\w+", "中文_x", true},
      {"\\W", "中", false},     {"(?i)straße", "STRAßE", true}, {"(?i)k", "\u212A", true}, {"\\p{Greek}", "λ", true},
      {"\\PL", "a", false},    {"(?s).", "\n", true},    {".", "\n", false},      {"[[:^digit:]]", "x", true},
      {"(?i:a)b", "Ab", true}, {"(?i:a)b", "AB", false}, {"a|(?i)b", "B", true},
  };
  for (const auto& c : cases) EXPECT_EQ(compiled(c.pattern).matches(c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace sorvik
