// Token filters: each is a tokenizer wrapping an inner one, applied to every
// token the inner stream yields. Build an analyzer inside out:
//   LowerCaser(RemoveLongFilter(SimpleTokenizer, 40))
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "search/src/tokenizer/tokenizer.h"

struct sb_stemmer;

namespace sorvik {

// Drops tokens whose text has `limit` bytes or more. A dropped token keeps
// its position, so the next kept one is further on by two or more.
class RemoveLongFilter final : public Tokenizer {
 public:
  RemoveLongFilter(std::unique_ptr<Tokenizer> inner, std::size_t limit)
      : inner_(std::move(inner)), limit_(limit) {}

  std::unique_ptr<TokenStream> token_stream(std::string_view text) override;
  std::unique_ptr<Tokenizer> box_clone() const override {
    return std::make_unique<RemoveLongFilter>(inner_->box_clone(), limit_);
  }

 private:
  std::unique_ptr<Tokenizer> inner_;
  std::size_t limit_;
};

// Lower-cases each token (full Unicode mappings, no context rules).
class LowerCaser final : public Tokenizer {
 public:
  explicit LowerCaser(std::unique_ptr<Tokenizer> inner) : inner_(std::move(inner)) {}

  std::unique_ptr<TokenStream> token_stream(std::string_view text) override;
  std::unique_ptr<Tokenizer> box_clone() const override {
    return std::make_unique<LowerCaser>(inner_->box_clone());
  }

 private:
  std::unique_ptr<Tokenizer> inner_;
  std::string scratch_;  // reused by every token of every stream
};

// Replaces each token by its English stem (the Snowball algorithm). Expects
// lower-cased tokens. Each copy owns its own stemmer, which is not shareable
// between threads.
class Stemmer final : public Tokenizer {
 public:
  explicit Stemmer(std::unique_ptr<Tokenizer> inner);
  ~Stemmer() override;
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  std::unique_ptr<TokenStream> token_stream(std::string_view text) override;
  std::unique_ptr<Tokenizer> box_clone() const override {
    return std::make_unique<Stemmer>(inner_->box_clone());
  }

 private:
  std::unique_ptr<Tokenizer> inner_;
  sb_stemmer* stemmer_;  // owned; null only when it could not be allocated
};

}  // namespace sorvik
