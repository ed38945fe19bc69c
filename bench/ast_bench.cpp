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
#include "common/src/ast/nesting.h"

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

// A post of 40,000 nested start tags, the outside input the nesting cap is
// there for: the cap's pass over it, beside the parser's bare parse of the
// capped text that the cap hands on to it.
const std::string& deeply_nested_post() {
  static const std::string html = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "<div><span>";
    return s + "x";
  }();
  return html;
}

void BM_GumboBareParseCappedDeepPost(benchmark::State& state) {
  const std::string capped = orvel::common::cap_tag_nesting(deeply_nested_post()).value_or(deeply_nested_post());
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&options, capped.data(), capped.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&options, out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(capped.size()));
}
BENCHMARK(BM_GumboBareParseCappedDeepPost)->Unit(benchmark::kMillisecond);

void BM_NestingCapDeepPost(benchmark::State& state) {
  const std::string& html = deeply_nested_post();
  for (auto _ : state) benchmark::DoNotOptimize(orvel::common::cap_tag_nesting(html));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}
BENCHMARK(BM_NestingCapDeepPost)->Unit(benchmark::kMillisecond);

}  // namespace
