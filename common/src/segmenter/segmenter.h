// Chinese word segmentation over a word-frequency dictionary.
//
// A text is first split into blocks: maximal runs of Han characters, letters,
// digits and the joiners + # & . _ % -. White space and control characters
// separate blocks and are never words; every other character (punctuation,
// symbols, kana, emoji, bytes that are not UTF-8) is a word of its own.
//
// Inside a block, every dictionary word starting at a character is an edge of
// a directed acyclic graph over the block's characters, weighted by the log
// of the word's probability (frequency / total of all frequencies; a
// character the dictionary does not know counts as frequency 1). The normal
// cut follows the route of maximum total log-probability, preferring the
// longer word on exact ties. Characters the route leaves on their own are
// then grouped: a run of letters and digits is one word (with a decimal part
// and a percent sign when they follow: "3.14", "50%"), every other character
// stays alone. With the new-word step, a run of two or more such leftover
// characters that is not itself a dictionary word has its Han characters
// tagged Begin/Middle/End/Single by a hidden Markov model (Viterbi), which
// joins the characters of words the dictionary lacks; a character the model
// has never seen stands alone and splits the run.
//
// The search cut is the normal cut where every word of three or more
// characters is preceded by the dictionary words of two characters inside
// it, then (for words of four or more) by those of three, each in text order.
// The full cut gives every dictionary word of two or more characters at every
// start, and a character (or a run of letters and digits) that no such word
// covers on its own.
//
// A block longer than kMaxBlockChars characters is cut into pieces of that
// length first, so the working memory of a call stays bounded whatever the
// text; only absurdly long runs without a break notice.
//
// Every word is a view into the text passed in. A Segmenter is immutable
// while it cuts: cutting from many threads at once is safe; adding words is
// not, and must happen before the segmenter is shared.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::common {

namespace segmenter_detail {
struct Tables;
}

class Segmenter {
 public:
  static constexpr std::size_t kMaxBlockChars = 4096;

  // The built-in dictionary (about 350,000 words) and new-word model. An
  // error only when the embedded tables are damaged.
  static std::expected<Segmenter, std::string> builtin();
  // The built-in new-word model over an empty dictionary; words come only
  // from add_word.
  static std::expected<Segmenter, std::string> model_only();

  // Adds a user word (leading and trailing white space removed). Without a
  // frequency the word gets the smallest one that makes the normal cut keep
  // it whole where it appears, or its dictionary frequency when that is
  // higher. A frequency of 0 removes the word. Returns false, adding
  // nothing, when the word is blank or not UTF-8. A word that holds white
  // space or a character outside blocks (punctuation, kana, ...) is kept but
  // can never match, since such characters end a block.
  bool add_word(std::string_view word, std::optional<std::uint64_t> freq = std::nullopt);

  // The frequency of a word, 0 when it is not in the dictionary.
  std::uint64_t frequency(std::string_view word) const;
  std::uint64_t total_frequency() const { return total_; }

  // Each appends the words of `text` to `out`, in text order.
  void cut_full(std::string_view text, std::vector<std::string_view>& out) const;
  void cut(std::string_view text, bool new_words, std::vector<std::string_view>& out) const;
  void cut_for_search(std::string_view text, bool new_words, std::vector<std::string_view>& out) const;

 private:
  struct UserNode {
    std::map<char32_t, std::uint32_t> children;
    std::optional<std::uint64_t> freq;  // set for user words, overriding the dictionary
    double log_freq = 0.0;
  };
  // A position in the dictionary: a node of the built-in trie and one of the
  // user words' trie, either of them absent.
  struct Cursor {
    std::uint32_t base = 0;  // a prefix in the built-in tables, set by start()
    std::uint32_t user = 0;
    bool base_live = true;
    bool user_live = true;
  };
  class Cutter;

  explicit Segmenter(const segmenter_detail::Tables* tables);

  Cursor start() const;
  bool step(Cursor& cur, char32_t c) const;
  bool cursor_is_word(const Cursor& cur) const;
  double cursor_log_freq(const Cursor& cur) const;  // requires cursor_is_word
  std::uint64_t cursor_freq(const Cursor& cur) const;
  void prefetch_pair(char32_t a, char32_t b) const;
  bool walk(Cursor& cur, const char32_t* chars, std::size_t n) const;
  bool is_word(const char32_t* chars, std::size_t n) const;
  std::uint64_t freq_of(const char32_t* chars, std::size_t n) const;

  const segmenter_detail::Tables* tables_;
  std::vector<UserNode> user_;  // user_[0] is the root; empty trie when it has no children
  std::uint64_t total_;
  double log_total_;
};

}  // namespace orvel::common
