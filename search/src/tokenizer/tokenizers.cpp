/*
 * Implements the built-in tokenizers. Each token_stream resets the tokenizer's own Token and
 * returns a stream that writes into that Token by reference. Run streams cut text into the longest
 * runs of one character class, decoding UTF-8 with next_char and reporting byte offsets. The raw
 * stream yields the whole text once, and the facet stream yields the root and then growing path
 * prefixes.
 */
#include "search/src/tokenizer/tokenizers.h"

#include <optional>

#include "search/src/tokenizer/chars.h"

namespace sorvik {
namespace {

// A stream writing into the token its tokenizer owns.
class OwnedTokenStream : public TokenStream {
 public:
  explicit OwnedTokenStream(Token& token) : token_(token) {}
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 protected:
  Token& token_;
};

// Longest runs of characters of one class; the class decides what is a
// token character.
class RunTokenStream final : public OwnedTokenStream {
 public:
  using CharClass = bool (*)(char32_t);
  RunTokenStream(std::string_view text, Token& token, CharClass in_token)
      : OwnedTokenStream(token), text_(text), in_token_(in_token) {}

  bool advance() override {
    // The position moves even on the call that finds no token.
    token_.position += 1;  // wraps from the start value to 0
    token_.text.clear();
    std::size_t start = pos_;
    // Skips characters outside the class. start ends at the first token character, or at the end
    // of the text when none is left, which covers empty text.
    while (pos_ < text_.size()) {
      start = pos_;
      if (in_token_(next_char(text_, pos_))) break;
      start = pos_;
    }
    if (start == text_.size()) return false;
    std::size_t end = pos_;
    // Decodes into a copy of pos_, so a separator is not consumed here; the next advance skips it.
    // For "ab c" the first token is "ab" at [0,2) and the second is "c" at [3,4).
    while (pos_ < text_.size()) {
      std::size_t at = pos_;
      if (!in_token_(next_char(text_, at))) break;
      pos_ = at;
      end = at;
    }
    token_.offset_from = start;
    token_.offset_to = end;
    token_.text.assign(text_.substr(start, end - start));
    return true;
  }

 private:
  std::string_view text_;
  CharClass in_token_;
  std::size_t pos_ = 0;  // byte offset reached
};

// An ill-formed sequence reads as U+FFFD, which is not white space, so here it stays inside a
// token, while SimpleTokenizer treats it as a separator.
bool is_not_ascii_whitespace(char32_t c) { return !is_ascii_whitespace(c); }

class RawTokenStream final : public OwnedTokenStream {
 public:
  RawTokenStream(std::string_view text, Token& token) : OwnedTokenStream(token) {
    token_.offset_from = 0;
    token_.offset_to = text.size();
    token_.position = 0;
    token_.text.assign(text);
  }
  // The constructor has already filled the token, and only the first call reports it.
  bool advance() override { return !std::exchange(done_, true); }

 private:
  bool done_ = false;
};

class FacetTokenStream final : public OwnedTokenStream {
 public:
  FacetTokenStream(std::string_view encoded, Token& token) : OwnedTokenStream(token), encoded_(encoded) {}

  bool advance() override {
    if (!started_) {
      started_ = true;
      if (encoded_.empty()) finished_ = true;
      return true;  // the root
    }
    if (finished_) return false;
    // Each later token appends the next segment together with its leading zero byte, so the text
    // grows. For "a", zero byte, "b" the tokens are the empty root, then "a", then the whole path.
    const std::size_t next = encoded_.find('\0', pos_ + 1);
    if (next == std::string_view::npos) {
      token_.text.append(encoded_.substr(pos_));
      finished_ = true;
    } else {
      token_.text.append(encoded_.substr(pos_, next - pos_));
      pos_ = next;
    }
    return true;
  }

 private:
  std::string_view encoded_;
  bool started_ = false;
  bool finished_ = false;
  std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<TokenStream> SimpleTokenizer::token_stream(std::string_view text) {
  reset_token(token_);
  return std::make_unique<RunTokenStream>(text, token_, &is_alphanumeric);
}

std::unique_ptr<TokenStream> WhitespaceTokenizer::token_stream(std::string_view text) {
  reset_token(token_);
  return std::make_unique<RunTokenStream>(text, token_, &is_not_ascii_whitespace);
}

std::unique_ptr<TokenStream> RawTokenizer::token_stream(std::string_view text) {
  reset_token(token_);
  return std::make_unique<RawTokenStream>(text, token_);
}

std::unique_ptr<TokenStream> FacetTokenizer::token_stream(std::string_view encoded) {
  reset_token(token_);
  return std::make_unique<FacetTokenStream>(encoded, token_);
}

}  // namespace sorvik
