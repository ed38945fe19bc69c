#include "search/src/tokenizer/tokenizer_manager.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "search/src/tokenizer/filters.h"
#include "search/src/tokenizer/tokenizers.h"

namespace sorvik {

namespace {
constexpr std::size_t kMaxTokenBytes = 40;
}  // namespace

struct TokenizerManager::Registry {
  mutable std::shared_mutex lock;
  std::map<std::string, TextAnalyzer, std::less<>> analyzers;
};

TokenizerManager::TokenizerManager() : registry_(std::make_shared<Registry>()) {}

TokenizerManager TokenizerManager::with_defaults() {
  auto lower_cased_words = [] {
    return std::make_unique<LowerCaser>(
        std::make_unique<RemoveLongFilter>(std::make_unique<SimpleTokenizer>(), kMaxTokenBytes));
  };
  TokenizerManager manager;
  manager.register_tokenizer("raw", TextAnalyzer(std::make_unique<RawTokenizer>()));
  manager.register_tokenizer("default", TextAnalyzer(lower_cased_words()));
  manager.register_tokenizer("en_stem", TextAnalyzer(std::make_unique<Stemmer>(lower_cased_words())));
  manager.register_tokenizer("whitespace", TextAnalyzer(std::make_unique<WhitespaceTokenizer>()));
  return manager;
}

void TokenizerManager::register_tokenizer(std::string name, TextAnalyzer analyzer) {
  // The replaced analyzer is released after the lock is let go.
  std::optional<TextAnalyzer> replaced;
  {
    std::unique_lock guard(registry_->lock);
    auto [it, inserted] = registry_->analyzers.try_emplace(std::move(name), std::move(analyzer));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(analyzer);
    }
  }
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock guard(registry_->lock);
  auto it = registry_->analyzers.find(name);
  if (it == registry_->analyzers.end()) return std::nullopt;
  return it->second;
}

}  // namespace sorvik
