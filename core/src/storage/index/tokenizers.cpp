/*
 * Turns post text into index tokens for the two analysers that register_search_tokenizers
 * installs: one cuts text into words with a shared segmenter, the other makes each non-whitespace
 * character a token. segment_words does the cutting for both the public segment() and the word
 * token stream; only segment() asks it for character ranges. Both token streams lower-case through
 * a scratch string owned by the tokenizer that made them, which token_stream clears each time, so
 * a stream must not outlive its tokenizer.
 */
#include "core/src/storage/index/tokenizers.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/panic.h"
#include "base/text.h"
#include "search/src/tokenizer/chars.h"

namespace orvel::core::storage::index {
namespace {

// Caps the up-front reservation of half the text's byte count: a 100 000-byte text reserves 4096
// tokens, not 50 000.
constexpr std::size_t kMaxReservedTokens = 4096;

// Byte offsets of the characters of a text, to turn a word's byte range
// into its character range.
class CharIndex {
 public:
  // Byte size is an upper bound on the character count, since every character takes at least one
  // byte.
  explicit CharIndex(std::string_view text) {
    starts_.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
      starts_.push_back(pos);
      sorvik::next_char(text, pos);
    }
  }
  // lower_bound gives the index of the first character starting at or after `byte`; for the text's
  // end that is the character count. In "a中b" (starts 0, 1, 4; five bytes), byte 4 gives 2 and
  // byte 5 gives 3.
  std::size_t char_at(std::size_t byte) const {
    return static_cast<std::size_t>(std::lower_bound(starts_.begin(), starts_.end(), byte) - starts_.begin());
  }

 private:
  std::vector<std::size_t> starts_;
};

// A stream with a token of its own that lower-cases through its
// tokenizer's scratch buffer.
class LowerCasingStream : public sorvik::TokenStream {
 public:
  explicit LowerCasingStream(std::string& scratch) : scratch_(scratch) { sorvik::reset_token(token_); }
  const sorvik::Token& token() const override { return token_; }
  sorvik::Token& token_mut() override { return token_; }

 protected:
  void lowercase_text() { sorvik::to_lowercase(token_.text, scratch_); }

  sorvik::Token token_;

 private:
  std::string& scratch_;  // the tokenizer's
};

class WordSegmentTokenStream final : public LowerCasingStream {
 public:
  WordSegmentTokenStream(std::vector<SegmentedToken> tokens, std::size_t max_token_bytes, std::string& scratch)
      : LowerCasingStream(scratch), tokens_(std::move(tokens)), max_token_bytes_(max_token_bytes) {}

  // Offsets are byte offsets into the segmented text, and the position is the word's place in the
  // segmenter's list; words of max_token_bytes_ bytes or more are skipped, so A, a too-long B, C
  // yield positions 0 and 2.
  bool advance() override {
    while (cursor_ < tokens_.size()) {
      const SegmentedToken& t = tokens_[cursor_];
      token_.text.assign(t.word);
      token_.offset_from = t.byte_start;
      token_.offset_to = t.byte_end;
      token_.position = cursor_;
      token_.position_length = 1;
      ++cursor_;
      // A dropped word keeps its position: later words do not move up.
      if (token_.text.size() >= max_token_bytes_) continue;
      lowercase_text();
      return true;
    }
    return false;
  }

 private:
  std::vector<SegmentedToken> tokens_;
  std::size_t cursor_ = 0;
  std::size_t max_token_bytes_;
};

class CharTokenStream final : public LowerCasingStream {
 public:
  CharTokenStream(std::string_view text, std::string& scratch) : LowerCasingStream(scratch), text_(text) {}

  // Unlike the word stream, whitespace uses up no position: "a b" yields "a" at 0 and "b" at 1,
  // with byte offsets 0–1 and 2–3.
  bool advance() override {
    while (pos_ < text_.size()) {
      const std::size_t start = pos_;
      const char32_t c = sorvik::next_char(text_, pos_);
      if (base::is_unicode_whitespace(c)) continue;
      // The character's own bytes, so that bytes that are not UTF-8 reach
      // the index as they were.
      token_.text.assign(text_.substr(start, pos_ - start));
      token_.offset_from = start;
      token_.offset_to = pos_;
      token_.position = emitted_++;
      lowercase_text();
      return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t emitted_ = 0;
};

}  // namespace

// Any byte at or above PerCharacter's value becomes PerCharacter, so no byte turns into a mode
// without a name; smaller values are cast as they stand.
SegmentMode segment_mode_from_byte(std::uint8_t value) {
  return value >= static_cast<std::uint8_t>(SegmentMode::PerCharacter) ? SegmentMode::PerCharacter
                                                                       : static_cast<SegmentMode>(value);
}

// The mode passes through segment_mode_from_byte, so an out-of-range value given here is kept as
// PerCharacter.
WordSegmentTokenizer::WordSegmentTokenizer(std::shared_ptr<const common::Segmenter> segmenter, SegmentMode mode,
                                           bool new_words)
    : segmenter_(std::move(segmenter)), mode_(segment_mode_from_byte(static_cast<std::uint8_t>(mode))),
      new_words_(new_words) {}

namespace {

// The words of segment(); their character ranges only when asked for (the
// index's token streams use the byte ranges alone).
std::vector<SegmentedToken> segment_words(SegmentMode mode, bool new_words, const common::Segmenter& segmenter,
                                          std::string_view text, bool char_ranges) {
  std::vector<SegmentedToken> tokens;
  if (text.size() >= 2) tokens.reserve(std::min(text.size() / 2, kMaxReservedTokens));
  // Each character, whitespace included, becomes one token: "ab" gives ("a", 0, 1, 0, 1) and ("b",
  // 1, 2, 1, 2), character range then byte range.
  if (segment_mode_from_byte(static_cast<std::uint8_t>(mode)) == SegmentMode::PerCharacter) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) {
      const std::size_t start = pos;
      sorvik::next_char(text, pos);
      tokens.push_back({text.substr(start, pos - start), n, n + 1, start, pos});
    }
    return tokens;
  }
  std::vector<std::string_view> words;
  // This switches on the unclamped mode; any mode other than All and Default cuts for search.
  switch (mode) {
    case SegmentMode::All: segmenter.cut_full(text, words); break;
    case SegmentMode::Default: segmenter.cut(text, new_words, words); break;
    default: segmenter.cut_for_search(text, new_words, words); break;
  }
  std::optional<CharIndex> chars;
  // Without char_ranges the character range is left 0–0, and no per-character table is built.
  if (char_ranges) chars.emplace(text);
  for (std::string_view word : words) {
    // Every word is a view into text, so its byte range is exact.
    const auto start = static_cast<std::size_t>(word.data() - text.data());
    const std::size_t end = start + word.size();
    if (chars) {
      tokens.push_back({word, chars->char_at(start), chars->char_at(end), start, end});
    } else {
      tokens.push_back({word, 0, 0, start, end});
    }
  }
  return tokens;
}

}  // namespace

std::vector<SegmentedToken> WordSegmentTokenizer::segment(SegmentMode mode, bool new_words,
                                                          const common::Segmenter& segmenter,
                                                          std::string_view text) {
  return segment_words(mode, new_words, segmenter, text, /*char_ranges=*/true);
}

// The stream holds a reference to scratch_, so it has to be used up while this tokenizer lives.
std::unique_ptr<sorvik::TokenStream> WordSegmentTokenizer::token_stream(std::string_view text) {
  scratch_.clear();
  return std::make_unique<WordSegmentTokenStream>(
      segment_words(mode_, new_words_, *segmenter_, text, /*char_ranges=*/false), max_token_bytes_, scratch_);
}

// The constructor does not take max_token_bytes_, so it is copied by hand for the clone to drop
// the same words.
std::unique_ptr<sorvik::Tokenizer> WordSegmentTokenizer::box_clone() const {
  auto copy = std::make_unique<WordSegmentTokenizer>(segmenter_, mode_, new_words_);
  copy->scratch_ = scratch_;
  copy->max_token_bytes_ = max_token_bytes_;
  return copy;
}

std::unique_ptr<sorvik::TokenStream> CharTokenizer::token_stream(std::string_view text) {
  scratch_.clear();
  return std::make_unique<CharTokenStream>(text, scratch_);
}

std::unique_ptr<sorvik::Tokenizer> CharTokenizer::box_clone() const {
  auto copy = std::make_unique<CharTokenizer>();
  copy->scratch_ = scratch_;
  return copy;
}

// Extra words are added while the segmenter is still mutable; after that it is shared as const
// with the word analyser, which cuts in Search mode without new-word detection.
void register_search_tokenizers(sorvik::TokenizerManager& tokenizers, std::span<const std::string> extra_words) {
  auto segmenter = common::Segmenter::builtin();
  // The tables are compiled into the binary: a failure here is a broken
  // build, not something a running service can work around.
  if (!segmenter) base::panic("the built-in segmenter tables are damaged: " + segmenter.error());
  // add_word trims the word and refuses blank ones.
  for (const std::string& word : extra_words) segmenter->add_word(word);
  auto shared = std::make_shared<const common::Segmenter>(std::move(*segmenter));
  tokenizers.register_tokenizer(std::string(kWordAnalyzerName),
                                sorvik::TextAnalyzer(std::make_unique<WordSegmentTokenizer>(
                                    std::move(shared), SegmentMode::Search, /*new_words=*/false)));
  tokenizers.register_tokenizer(std::string(kCharAnalyzerName),
                                sorvik::TextAnalyzer(std::make_unique<CharTokenizer>()));
}

}  // namespace orvel::core::storage::index
