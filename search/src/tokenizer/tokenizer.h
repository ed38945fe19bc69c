// Analyzers: a tokenizer turns text into a stream of tokens; filters are
// tokenizers that wrap another one and rewrite or drop its tokens. An
// analyzer is one boxed tokenizer that already holds its filters.
//
// A tokenizer owns the one Token its streams write into, so it serves one
// stream at a time: every user works on a copy (box_clone, or a copy of the
// TextAnalyzer).
#pragma once

#include <limits>
#include <memory>
#include <string_view>

#include "search/src/schema/pre_tokenized.h"
#include "search/src/schema/token_stream.h"

namespace sorvik {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // requires: text outlives the stream, and the stream is dropped before the
  // next call on this tokenizer.
  virtual std::unique_ptr<TokenStream> token_stream(std::string_view text) = 0;
  // Same settings, a token (and buffers) of its own.
  virtual std::unique_ptr<Tokenizer> box_clone() const = 0;
};

// Puts a token in its state before the first token of a stream: the position
// wraps to 0 on the first increment; the text keeps its storage.
inline void reset_token(Token& token) {
  token.offset_from = 0;
  token.offset_to = 0;
  token.position = std::numeric_limits<std::uint64_t>::max();
  token.text.clear();
  token.position_length = 1;
}

// What a registry holds under a name. Copies are deep: each has its own
// tokenizer, so copies may be used on different threads at once.
class TextAnalyzer {
 public:
  explicit TextAnalyzer(std::unique_ptr<Tokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}
  TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) tokenizer_ = other.tokenizer_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) = default;
  TextAnalyzer& operator=(TextAnalyzer&&) = default;

  // requires: as Tokenizer::token_stream.
  std::unique_ptr<TokenStream> token_stream(std::string_view text) { return tokenizer_->token_stream(text); }
  Tokenizer& tokenizer() { return *tokenizer_; }

  // A tokenizer keeps the buffers of its longest token for the next
  // stream. After a text of text_len bytes, past a size no ordinary value
  // reaches, they are swapped for fresh ones: one huge value must not stay
  // held, unseen, for the life of a long-lived analyzer.
  void release_buffers_after(std::size_t text_len) {
    constexpr std::size_t kRetainLimit = 64 * 1024;
    if (text_len > kRetainLimit) tokenizer_ = tokenizer_->box_clone();
  }

 private:
  std::unique_ptr<Tokenizer> tokenizer_;
};

}  // namespace sorvik
