/*
 * Keeps named analyzers in one map guarded by a shared_mutex and reached through a shared_ptr, so
 * every copy of a manager sees the same map. Lookups take the shared lock and return a deep copy.
 * Registrations take the exclusive lock.
 */
#include "search/src/tokenizer/tokenizer_manager.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "base/panic.h"

#include "search/src/tokenizer/filters.h"
#include "search/src/tokenizer/tokenizers.h"

namespace sorvik {

namespace {

constexpr std::size_t kMaxTokenBytes = 40;

// Taking the registry lock fails only when the lock itself is broken (the
// system refuses it); no caller could carry on without its analyzers.
template <class Lock>
Lock acquire(std::shared_mutex& mutex) {
  try {
    // Lock construction throws std::system_error only when the mutex cannot be taken, and that
    // ends the process.
    return Lock(mutex);
  } catch (const std::system_error&) {
    orvel::base::panic("Acquiring the lock should never fail");
  }
}

}  // namespace

struct TokenizerManager::Registry {
  mutable std::shared_mutex lock;
  std::map<std::string, TextAnalyzer, std::less<>> analyzers;
};

TokenizerManager::TokenizerManager() : registry_(std::make_shared<Registry>()) {}

TokenizerManager TokenizerManager::with_defaults() {
  // Builds a fresh chain on each call, since every analyzer needs a tokenizer of its own. en_stem
  // wraps a second chain.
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
    const auto guard = acquire<std::unique_lock<std::shared_mutex>>(registry_->lock);
    // try_emplace leaves analyzer untouched when the name is already taken, so it can still be
    // moved in below.
    auto [it, inserted] = registry_->analyzers.try_emplace(std::move(name), std::move(analyzer));
    if (!inserted) {
      // replaced outlives guard, so the old analyzer is destroyed only after the lock is released.
      replaced.emplace(std::move(it->second));
      it->second = std::move(analyzer);
    }
  }
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  const auto guard = acquire<std::shared_lock<std::shared_mutex>>(registry_->lock);
  auto it = registry_->analyzers.find(name);
  if (it == registry_->analyzers.end()) return std::nullopt;
  // Copying the TextAnalyzer clones its tokenizer while the shared lock is still held.
  return it->second;
}

}  // namespace sorvik
