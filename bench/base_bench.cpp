// Foundations: the strict JSON reader and the log line formatter over
// synthetic posts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>

#include "base/json.h"
#include "base/log.h"
#include "bench/corpus.h"

namespace {

// Benchmarks the strict JSON reader and the compact writer on one array of 1,000 corpus posts, and
// the log line formatter with a body cycling through 64 posts. The corpus is loaded once, on first
// use, and shared by every benchmark; when loading fails, the process prints the error and exits.
const orvel::bench::Corpus& corpus() {
  static const orvel::bench::Corpus c = [] {
    auto r = orvel::bench::Corpus::load();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return c;
}

// Builds a compact JSON array of n objects: an id counting up from 50,000,000, the post's text,
// and sage false.
std::string posts_as_json(std::size_t n) {
  orvel::base::JsonArray arr;
  const auto posts = corpus().posts(n, 42);
  for (std::size_t i = 0; i < posts.size(); ++i) {
    arr.push_back(orvel::base::JsonValue(orvel::base::JsonObject{
        {"id", orvel::base::JsonValue(static_cast<std::uint64_t>(50000000 + i))},
        {"content", orvel::base::JsonValue(posts[i])},
        {"sage", orvel::base::JsonValue(false)}}));
  }
  return orvel::base::to_json_compact(orvel::base::JsonValue(std::move(arr)));
}

void BM_JsonParsePosts(benchmark::State& state) {
  const std::string text = posts_as_json(1000);
  for (auto _ : state) {
    auto v = orvel::base::parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  // Each iteration parses the whole text, so the byte count is iterations times its size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParsePosts);

void BM_JsonWritePosts(benchmark::State& state) {
  // Parsed once outside the loop so that only writing is timed.
  const auto v = *orvel::base::parse_json(posts_as_json(1000));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = orvel::base::to_json_compact(v);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JsonWritePosts);

void BM_FormatLogLine(benchmark::State& state) {
  const auto posts = corpus().posts(64, 7);
  const auto now = std::chrono::system_clock::now();
  std::size_t i = 0;
  for (auto _ : state) {
    // i++ % 64 cycles through the posts: iteration 64 reuses post 0.
    auto line = orvel::base::format_log_line(now, orvel::base::Level::kWarn, "orvel_core::api::client",
                                             "网络请求失败（可能代理/DNS/服务不可达）",
                                             {{"what", "调用 /showf 接口失败"}, {"body", posts[i++ % 64]}});
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLogLine);

}  // namespace
