// Synthetic Chinese posts for benchmarks.
//
// Words are drawn by frequency from the word-frequency dictionary that
// Debian's python3-jieba ships (one "word frequency tag" entry per line),
// with a fixed-seed generator, so that every run sees the same text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::bench {

inline constexpr std::string_view kJiebaDictPath = "/usr/lib/python3/dist-packages/jieba/dict.txt";

// A small deterministic generator (xorshift64*).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  // Uniform in [0, n); requires n > 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

class Corpus {
 public:
  static std::expected<Corpus, std::string> load(std::string_view dict_path = kJiebaDictPath);

  std::size_t size() const { return words_.size(); }
  // One word, drawn with probability proportional to its frequency.
  const std::string& word(Rng& rng) const;
  // A post of min_words..max_words words in sentences of 4 to 16 words,
  // each closed by Chinese punctuation.
  std::string post(Rng& rng, std::size_t min_words, std::size_t max_words) const;
  // `count` posts with the same seed give the same texts every run.
  std::vector<std::string> posts(std::size_t count, std::uint64_t seed, std::size_t min_words = 10,
                                 std::size_t max_words = 120) const;
  // `count` post bodies as HTML, written the way the forum's pages write
  // them: lines ended by "<br />" and a line feed, quoted lines in green,
  // references, now and then a spoiler, a dice roll, a link or a kaomoji.
  std::vector<std::string> forum_post_html(std::size_t count) const;

 private:
  std::vector<std::string> words_;
  std::vector<std::uint64_t> cumulative_;  // running sum of frequencies
};

// count distinct terms in byte order: the corpus's words drawn by
// frequency, then pairs of words until there are enough (random numbers
// when the dictionary is missing). The same rng state gives the same terms.
std::vector<std::string> distinct_terms(const Corpus* corpus, std::size_t count, Rng& rng);

}  // namespace orvel::bench
