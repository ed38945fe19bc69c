// Fuzzes every analyzer an index registers over any bytes: each token must
// lie inside the text, positions must never go back, the length limit must
// hold, and nothing may read outside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "core/src/storage/index/tokenizers.h"

namespace {

const sorvik::TokenizerManager& manager() {
  static const sorvik::TokenizerManager* m = [] {
    auto* built = new sorvik::TokenizerManager(sorvik::TokenizerManager::with_defaults());
    orvel::core::storage::index::register_search_tokenizers(*built, {});
    return built;
  }();
  return *m;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(fuzz_search_tokenizers) {
  using orvel::core::storage::index::kCharAnalyzerName;
  using orvel::core::storage::index::kWordAnalyzerName;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const struct {
    std::string_view name;
    bool limited;  // tokens of 40 bytes or more are dropped
  } analyzers[] = {{"default", true}, {"en_stem", true}, {"raw", false}, {"whitespace", false},
                   {kWordAnalyzerName, true}, {kCharAnalyzerName, false}};
  for (const auto& a : analyzers) {
    auto analyzer = manager().get(a.name);
    check(analyzer.has_value());
    auto stream = analyzer->token_stream(text);
    bool first = true;
    std::uint64_t last_position = 0;
    while (stream->advance()) {
      const sorvik::Token& t = stream->token();
      check(t.offset_from <= t.offset_to && t.offset_to <= size);
      check(first || t.position > last_position);
      // Lower-casing may grow a token (İ becomes two characters), so the
      // limit is checked on the source bytes.
      check(!a.limited || t.offset_to - t.offset_from < 40);
      first = false;
      last_position = t.position;
    }
  }
  return 0;
}
