/*
 * Wraps token streams so that each filter rewrites or skips the tokens of the stream inside it.
 * Every filter stream reads and writes the innermost stream's Token, so on each advance one token
 * object passes outward through the whole chain. A filter tokenizer builds its stream by asking
 * the inner tokenizer for a stream and wrapping it.
 */
#include "search/src/tokenizer/filters.h"

#include <libstemmer.h>

#include "search/src/tokenizer/chars.h"

namespace sorvik {
namespace {

// A stream that forwards to the inner one; subclasses decide what advancing
// does to the token.
class FilterStream : public TokenStream {
 public:
  explicit FilterStream(std::unique_ptr<TokenStream> inner) : inner_(std::move(inner)) {}
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 protected:
  std::unique_ptr<TokenStream> inner_;
};

class RemoveLongStream final : public FilterStream {
 public:
  RemoveLongStream(std::unique_ptr<TokenStream> inner, std::size_t limit)
      : FilterStream(std::move(inner)), limit_(limit) {}
  bool advance() override {
    // Pulls inner tokens until one is shorter than limit_ bytes. The position is left as the inner
    // stream set it, so skipped tokens leave a gap.
    while (inner_->advance())
      if (inner_->token().text.size() < limit_) return true;
    return false;
  }

 private:
  std::size_t limit_;
};

class LowerCaseStream final : public FilterStream {
 public:
  LowerCaseStream(std::unique_ptr<TokenStream> inner, std::string& scratch)
      : FilterStream(std::move(inner)), scratch_(scratch) {}
  bool advance() override {
    if (!inner_->advance()) return false;
    // scratch_ belongs to the LowerCaser, so this stream must not outlive it. Lower-casing may
    // swap the token text with scratch_, and both keep their storage.
    to_lowercase(inner_->token_mut().text, scratch_);
    return true;
  }

 private:
  std::string& scratch_;
};

class StemStream final : public FilterStream {
 public:
  StemStream(std::unique_ptr<TokenStream> inner, sb_stemmer* stemmer)
      : FilterStream(std::move(inner)), stemmer_(stemmer) {}
  bool advance() override {
    if (!inner_->advance()) return false;
    std::string& text = inner_->token_mut().text;
    // Without a stemmer, or with text too long for the int length the stemmer takes, the token
    // passes through unchanged.
    if (stemmer_ == nullptr || text.size() > INT32_MAX) return true;
    // The stem lives in the stemmer's own buffer, which its next call overwrites, so it is copied
    // into the token at once.
    const sb_symbol* stem =
        sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(text.data()), static_cast<int>(text.size()));
    // A null stem means the stemmer ran out of memory: the word stays whole
    // rather than being lost.
    if (stem != nullptr)
      text.assign(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(sb_stemmer_length(stemmer_)));
    return true;
  }

 private:
  sb_stemmer* stemmer_;
};

}  // namespace

std::unique_ptr<TokenStream> RemoveLongFilter::token_stream(std::string_view text) {
  return std::make_unique<RemoveLongStream>(inner_->token_stream(text), limit_);
}

std::unique_ptr<TokenStream> LowerCaser::token_stream(std::string_view text) {
  return std::make_unique<LowerCaseStream>(inner_->token_stream(text), scratch_);
}

Stemmer::Stemmer(std::unique_ptr<Tokenizer> inner)
    : inner_(std::move(inner)), stemmer_(sb_stemmer_new("english", "UTF_8")) {}

Stemmer::~Stemmer() {
  if (stemmer_ != nullptr) sb_stemmer_delete(stemmer_);
}

std::unique_ptr<TokenStream> Stemmer::token_stream(std::string_view text) {
  return std::make_unique<StemStream>(inner_->token_stream(text), stemmer_);
}

}  // namespace sorvik
