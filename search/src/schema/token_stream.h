// A stream of tokens, and the stream over text whose tokens arrived made.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "search/src/schema/pre_tokenized.h"

namespace sorvik {

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; false at the end, and on every call after it.
  virtual bool advance() = 0;
  // requires: the last advance() returned true.
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;

  // Advances and gives the current token, or nothing at the end.
  const Token* next() { return advance() ? &token() : nullptr; }
  // Hands every remaining token to sink, in order; the stream ends up at its end.
  void process(const std::function<void(const Token&)>& sink) {
    while (advance()) sink(token());
  }
};

// Indexes the tokens of a pre-tokenized value as they stand: positions,
// offsets and lengths are neither checked nor renumbered. Works on its own
// copy, so changes through token_mut() never reach the value it came from.
class PreTokenizedTokenStream final : public TokenStream {
 public:
  explicit PreTokenizedTokenStream(PreTokenizedString value) : value_(std::move(value)) {}

  bool advance() override;
  const Token& token() const override { return value_.tokens[checked_index()]; }
  Token& token_mut() override { return value_.tokens[checked_index()]; }

 private:
  std::size_t checked_index() const;

  PreTokenizedString value_;
  std::int64_t index_ = -1;  // before the first token
};

}  // namespace sorvik
