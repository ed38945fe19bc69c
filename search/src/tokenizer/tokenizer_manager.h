// The registry of analyzers by name. The names are stored with the schema,
// so an index can only be read where the same names are registered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "search/src/tokenizer/tokenizer.h"

namespace sorvik {

// A shared handle: copies share one registry. Safe to use from any thread;
// lookups and registrations hold the lock only for a map access and a copy.
class TokenizerManager {
 public:
  // An empty registry.
  TokenizerManager();
  // A registry holding the built-in analyzers:
  //   "raw"        the whole text as one token
  //   "default"    simple tokenizer, tokens of 40 bytes or more dropped, lower-cased
  //   "en_stem"    as "default", then the English stemmer
  //   "whitespace" split at ASCII white space only
  static TokenizerManager with_defaults();

  // Stores the analyzer under the name, replacing (and releasing) any
  // analyzer registered under it before; copies handed out earlier keep the
  // old one.
  void register_tokenizer(std::string name, TextAnalyzer analyzer);
  // A copy of the analyzer registered under the name, or nothing.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct Registry;
  std::shared_ptr<Registry> registry_;
};

}  // namespace sorvik
