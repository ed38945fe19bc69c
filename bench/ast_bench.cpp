// Post HTML to tree JSON over synthetic posts, beside the HTML parser's own
// bare parse of the same inputs: the conversion's cost is judged as a
// multiple of the parse it is built on.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "common/src/ast/html.h"

namespace {

const std::vector<std::string>& posts() {
  static const std::vector<std::string> p = [] {
    auto corpus = orvel::bench::Corpus::load();
    if (!corpus) {
      std::fprintf(stderr, "%s\n", corpus.error().c_str());
      std::exit(1);
    }
    return corpus->forum_post_html(2000);
  }();
  return p;
}

std::int64_t total_bytes(const std::vector<std::string>& v) {
  std::int64_t n = 0;
  for (const auto& s : v) n += static_cast<std::int64_t>(s.size());
  return n;
}

void BM_GumboBareParse(benchmark::State& state) {
  const auto& in = posts();
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  for (auto _ : state) {
    for (const auto& html : in) {
      GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
      benchmark::DoNotOptimize(out);
      gumbo_destroy_output(&options, out);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(in));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_GumboBareParse)->Unit(benchmark::kMillisecond);

void convert_all(benchmark::State& state, const std::optional<std::vector<std::string>>& terms) {
  const auto& in = posts();
  for (auto _ : state) {
    for (const auto& html : in) {
      const auto tree = orvel::common::parse_post_html(html, terms, true);
      std::string json;
      json.reserve(128);
      orvel::common::write_content_ast_json(tree, json);
      benchmark::DoNotOptimize(json);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(in));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

void BM_PostHtmlToAstJson(benchmark::State& state) { convert_all(state, std::nullopt); }
BENCHMARK(BM_PostHtmlToAstJson)->Unit(benchmark::kMillisecond);

void BM_PostHtmlToAstJsonHighlighted(benchmark::State& state) {
  convert_all(state, std::vector<std::string>{"我们", "https"});
}
BENCHMARK(BM_PostHtmlToAstJsonHighlighted)->Unit(benchmark::kMillisecond);

}  // namespace
