// The post index's own analyzers, registered on its tokenizer registry
// every time the index is opened (the names are stored in the schema, so an
// index that names them cannot be written or searched without them):
//   "QUEN_DAL"       words, cut by the Chinese word segmenter (search cut)
//   "quen_dal_char"  single characters, white space skipped
// Both lower-case their tokens, so a query typed in lower case matches text
// written in capitals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/segmenter/segmenter.h"
#include "search/src/tokenizer/tokenizer.h"
#include "search/src/tokenizer/tokenizer_manager.h"

namespace orvel::core::storage::index {

inline constexpr std::string_view kWordAnalyzerName = "QUEN_DAL";
inline constexpr std::string_view kCharAnalyzerName = "quen_dal_char";

// One byte; any value of 3 or more acts as PerCharacter.
enum class SegmentMode : std::uint8_t {
  All = 0,           // every dictionary word anywhere (the full cut)
  Default = 1,       // the normal cut
  Search = 2,        // the normal cut, long words preceded by the words inside them
  PerCharacter = 3,  // one token per character
};
SegmentMode segment_mode_from_byte(std::uint8_t value);

struct SegmentedToken {
  std::string_view word;  // a slice of the segmented text
  std::size_t char_start = 0;
  std::size_t char_end = 0;
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;
};

// Words as tokens: positions are indexes into the segmenter's output (so in
// the search cut the words inside a long word take positions of their own),
// tokens of MAX_TOKEN_BYTES bytes or more are dropped and keep their
// position. Copies share the segmenter.
class WordSegmentTokenizer final : public sorvik::Tokenizer {
 public:
  static constexpr std::size_t MAX_TOKEN_BYTES = 40;

  WordSegmentTokenizer(std::shared_ptr<const common::Segmenter> segmenter, SegmentMode mode, bool new_words);

  // The segmenter's words in the order it yields them, with their exact
  // ranges in text.
  static std::vector<SegmentedToken> segment(SegmentMode mode, bool new_words,
                                             const common::Segmenter& segmenter, std::string_view text);

  std::unique_ptr<sorvik::TokenStream> token_stream(std::string_view text) override;
  std::unique_ptr<sorvik::Tokenizer> box_clone() const override;

 private:
  std::string scratch_;  // lent to the streams for lower-casing
  std::size_t max_token_bytes_ = MAX_TOKEN_BYTES;
  std::shared_ptr<const common::Segmenter> segmenter_;
  SegmentMode mode_;
  bool new_words_;  // the segmenter's hidden-Markov-model step for unknown words
};

// Every character that is not Unicode white space is a token; white space
// takes no position ("a b" gives a at 0 and b at 1).
class CharTokenizer final : public sorvik::Tokenizer {
 public:
  std::unique_ptr<sorvik::TokenStream> token_stream(std::string_view text) override;
  std::unique_ptr<sorvik::Tokenizer> box_clone() const override;

 private:
  std::string scratch_;  // lent to the streams for lower-casing
};

// Builds the segmenter with its built-in dictionary, adds the extra search
// words to its user dictionary (trimmed; blank ones skipped) so each is kept
// as one word, and registers both analyzers on the index's registry,
// replacing any of the same names.
void register_search_tokenizers(sorvik::TokenizerManager& tokenizers, std::span<const std::string> extra_words);

}  // namespace orvel::core::storage::index
