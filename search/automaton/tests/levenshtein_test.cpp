// Levenshtein automata against brute-force edit distance, over random
// words of Latin and CJK characters.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "search/automaton/levenshtein.h"
#include "search/automaton/tests/edit_distance.h"

namespace sorvik {
namespace {

using testing::chars_of;

// Compares characters rather than bytes, so a multi-byte character counts as one edit.
std::size_t distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b, bool transposition) {
  return testing::edit_distance(a, b, transposition);
}

class WordGen {
 public:
  explicit WordGen(std::uint32_t seed) : rng_(seed) {}
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  // 0 to max_len characters, drawn from encodings of 1 to 4 bytes.
  std::string word(int max_len) {
    static const char* chars[] = {"a", "b", "c", "中", "文", "搜", "索", "é", "😀"};
    std::string s;
    const int n = pick(max_len + 1);
    for (int i = 0; i < n; ++i) s += chars[pick(std::size(chars))];
    return s;
  }
  // The word with up to three random edits, so that keys land on both
  // sides of the distance.
  std::string near(const std::string& w) {
    // Includes characters that word() never produces, such as x and ÿ, so substitutions can bring
    // in letters foreign to the word.
    static const char* chars[] = {"a", "x", "中", "索", "é", "ÿ", "😀"};
    auto c = chars_of(w);
    const int edits = pick(4);
    for (int e = 0; e < edits; ++e) {
      const int op = pick(4);
      // Positions count characters, not bytes.
      const std::size_t at = c.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(c.size())));
      std::string ins = chars[pick(std::size(chars))];
      const char32_t ch = chars_of(ins)[0];
      // The ops are insert, delete, substitute and swap neighbours. Delete, substitute and swap do
      // nothing when they find no room, so the real edit count can be lower than the number of
      // draws.
      if (op == 0) c.insert(c.begin() + static_cast<std::ptrdiff_t>(at), ch);
      if (op == 1 && !c.empty()) c.erase(c.begin() + static_cast<std::ptrdiff_t>(at));
      if (op == 2 && !c.empty()) c[at] = ch;
      if (op == 3 && at + 1 < c.size()) std::swap(c[at], c[at + 1]);
    }
    std::string out;
    for (char32_t ch : c) orvel::base::append_utf8(out, ch);
    // A random suffix makes keys that only the prefix automaton can accept.
    if (pick(5) == 0) out += word(3);
    return out;
  }

 private:
  std::mt19937 rng_;
};

TEST(LevenshteinDfa, agrees_with_brute_force_distance) {
  WordGen gen(99);
  for (int round = 0; round < 100; ++round) {
    const std::string word = gen.word(7);
    const auto w = chars_of(word);
    for (std::uint8_t d = 0; d <= 2; ++d) {
      for (const bool transposition : {false, true}) {
        // The last argument selects prefix mode.
        auto whole = LevenshteinDfa::build(word, d, transposition, false);
        auto prefix = LevenshteinDfa::build(word, d, transposition, true);
        ASSERT_TRUE(whole.has_value() && prefix.has_value());
        for (int k = 0; k < 30; ++k) {
          // One key in three is unrelated to the word, and the others come from near().
          const std::string key = k % 3 == 0 ? gen.word(8) : gen.near(word);
          const auto c = chars_of(key);
          const std::size_t dist = distance(c, w, transposition);
          ASSERT_EQ(whole->matches(key), dist <= d)
              << "word " << word << " key " << key << " d " << int(d) << " t " << transposition;
          bool some_prefix = false;
          // The prefix automaton must accept a key exactly when some character prefix of it, the
          // empty one included, lies within d of the word.
          for (std::size_t len = 0; len <= c.size() && !some_prefix; ++len) {
            some_prefix = distance(std::vector<char32_t>(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(len)), w,
                                   transposition) <= d;
          }
          ASSERT_EQ(prefix->matches(key), some_prefix)
              << "prefix word " << word << " key " << key << " d " << int(d) << " t " << transposition;
          // A match state reports the exact distance of the whole key.
          if (whole->matches(key)) {
            // Feeding the key byte by byte from start must land on a state whose distance value is
            // the key's exact distance.
            std::uint32_t s = whole->start();
            for (unsigned char b : key) s = whole->accept(s, b);
            EXPECT_EQ(whole->distance(s).value, dist);
          }
        }
      }
    }
  }
}

TEST(LevenshteinDfa, rejects_broken_utf8_and_keeps_state_zero_dead) {
  auto dfa = LevenshteinDfa::build("中文", 1, true, false);
  ASSERT_TRUE(dfa.has_value());
  EXPECT_TRUE(dfa->matches("中文"));
  EXPECT_TRUE(dfa->matches("中"));
  // "\xE6\x96" is a three-byte lead and one continuation byte with the third byte missing.
  EXPECT_FALSE(dfa->matches("中\xE6\x96"));   // a character cut short
  EXPECT_FALSE(dfa->matches("\xC0\x80中文"));  // an overlong encoding
  EXPECT_FALSE(dfa->can_match(LevenshteinDfa::kDead));
  // The dead state is 0 and maps every byte back to 0, so a walk that dies stays dead.
  for (unsigned b = 0; b < 256; ++b) EXPECT_EQ(dfa->accept(LevenshteinDfa::kDead, static_cast<std::uint8_t>(b)), 0u);
  // The word itself must be valid UTF-8.
  EXPECT_FALSE(LevenshteinDfa::build("\xFF", 1, false, false).has_value());
}

TEST(LevenshteinDfa, long_words_stay_bounded) {
  std::string word;
  // 100 "ab" and 100 "中", which makes 300 characters.
  for (int i = 0; i < 200; ++i) word += i % 2 ? "中" : "ab";
  auto dfa = LevenshteinDfa::build(word, 2, true, true);
  ASSERT_TRUE(dfa.has_value());
  EXPECT_LT(dfa->num_states(), kLevenshteinMaxStates);
  // In prefix mode the whole word is a prefix at distance 0, so any tail still matches.
  EXPECT_TRUE(dfa->matches(word + "tail"));
}

}  // namespace
}  // namespace sorvik
