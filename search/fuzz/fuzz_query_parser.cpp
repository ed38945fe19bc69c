// Fuzzes the query parser from text to query: no text may crash it, grow
// the stack without bound or make it allocate without bound; an accepted
// text gives the same tree each time, and a refused one the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "search/tests/query_parser_fixture.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_query_parser) {
  using namespace sorvik;
  using namespace sorvik::testing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const QueryParser plain = query_parser({kTitle, kN, kAttrs});
  static const QueryParser strict = [] {
    QueryParser p = query_parser({kTitle, kBody});
    p.set_conjunction_by_default();
    p.allow_regexes();
    p.set_field_boost(Field{kTitle}, 2.0F);
    return p;
  }();
  for (const QueryParser* parser : {&plain, &strict}) {
    auto first = parser->parse_logical_ast(text);
    auto again = parser->parse_logical_ast(text);
    if (first.has_value() != again.has_value()) std::abort();
    if (first) {
      if (debug_text(*first) != debug_text(*again)) std::abort();
      // The tree becomes query objects or a clear refusal, never a crash.
      auto query = parser->convert_to_query(std::move(*first));
      if (query && (*query)->debug().empty()) std::abort();
      if (!query && query.error().kind() != QueryParserError::Kind::UnsupportedQuery) std::abort();
    } else if (!(first.error() == again.error()) || first.error().display().empty()) {
      std::abort();
    }
  }
  return 0;
}
