// Fuzzes the query parser from text to query: no text may crash it, grow
// the stack without bound or make it allocate without bound; an accepted
// text gives the same tree each time, and a refused one the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "search/src/reader/index_reader.h"
#include "search/tests/query_parser_fixture.h"
#include "search/tests/segment_fixture.h"

namespace {

// A small index the accepted queries run over: every query object built
// from a text must compile, count and walk without failing.
struct SmallIndex {
  sorvik::testing::TempDir tmp;
  sorvik::Index index = sorvik::testing::create_body_and_count_index(tmp);
  std::optional<sorvik::IndexReader> reader;
  std::shared_ptr<const sorvik::Searcher> searcher;
  SmallIndex() {
    std::vector<sorvik::SegmentMeta> metas;
    for (const auto& docs : {std::vector<std::string>{"a b c", "b a", "c c a b", "abc abd a"},
                             std::vector<std::string>{"x y", "a a a", "b"}}) {
      auto segment = sorvik::testing::write_segment(index, docs);
      if (!segment) std::abort();
      metas.push_back(segment->meta());
    }
    if (!sorvik::testing::commit(index, metas)) std::abort();
    auto builder = index.reader_builder();
    builder.reload_policy = sorvik::ReloadPolicy::Manual;
    auto built = builder.build();
    if (!built) std::abort();
    reader.emplace(std::move(*built));
    searcher = reader->searcher();
  }
};

}  // namespace

ORVEL_FUZZ_TARGET(fuzz_sorvik_query_parser) {
  using namespace sorvik;
  using namespace sorvik::testing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const QueryParser plain = query_parser({kTitle, kN, kAttrs});
  static const QueryParser strict = [] {
    QueryParser p = query_parser({kTitle, kFreqsBody});
    p.set_conjunction_by_default();
    p.allow_regexes();
    p.set_field_boost(Field{kTitle}, 2.0F);
    return p;
  }();
  static const SmallIndex small;
  static const QueryParser over_index(small.searcher->schema(), std::vector<Field>{sorvik::testing::kBody},
                                      TokenizerManager::with_defaults());
  if (auto query = over_index.parse_query(text)) {
    const Searcher& s = *small.searcher;
    auto count = (*query)->count(s);
    auto weight = (*query)->weight(ScoringMode::enabled(s));
    if (!count || !weight) std::abort();
    std::uint64_t walked = 0;
    for (const auto& segment : s.segment_readers()) {
      std::vector<std::pair<DocId, Score>> all, pruned;
      if (!(*weight)->for_each(segment, [&](DocId d, Score sc) { all.emplace_back(d, sc); })) std::abort();
      if (!(*weight)->for_each_pruning(-1.0F, segment, [&](DocId d, Score sc) {
            pruned.emplace_back(d, sc);
            return -1.0F;
          })) {
        std::abort();
      }
      if (all != pruned) std::abort();
      walked += all.size();
    }
    // Nothing is deleted: the walks see what the count counts.
    if (walked < *count) std::abort();
  }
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
