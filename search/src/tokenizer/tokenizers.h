// The built-in tokenizers. Each owns its Token; its streams write into it.
#pragma once

#include <memory>
#include <string_view>

#include "search/src/tokenizer/tokenizer.h"

namespace sorvik {

// A tokenizer with no settings: a copy is a fresh one.
template <class Derived>
class PlainTokenizer : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> box_clone() const override { return std::make_unique<Derived>(); }

 protected:
  Token token_;
};

// Tokens are the longest runs of alphanumeric characters (the Alphabetic
// property or a numeric category); everything else separates them.
class SimpleTokenizer final : public PlainTokenizer<SimpleTokenizer> {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override;
};

// Tokens are the longest runs between the five ASCII white space characters
// (space, tab, line feed, form feed, carriage return); other Unicode spaces
// belong to tokens.
class WhitespaceTokenizer final : public PlainTokenizer<WhitespaceTokenizer> {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override;
};

// One token: the whole text at position 0, even when the text is empty.
class RawTokenizer final : public PlainTokenizer<RawTokenizer> {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override;
};

// Over a facet's encoded form (segments joined by the byte 0, the root as
// the empty string): the root token (empty text), then every prefix of the
// path that ends at a segment boundary, shortest first. Offsets and
// positions are left as the stream start set them.
class FacetTokenizer final : public PlainTokenizer<FacetTokenizer> {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view encoded) override;
};

}  // namespace sorvik
