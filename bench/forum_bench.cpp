// Forum client: decoding a 20-reply thread page from its JSON bytes to
// records, beside the strict JSON reader alone on the same bytes; and hits
// on one memory cache from 8 threads, beside the same hits from one and
// beside a cache of one lock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "bench/corpus.h"
#include "core/src/models/api/models.h"
#include "core/src/storage/memory/memory_cache.h"

namespace {

using orvel::base::JsonArray;
using orvel::base::JsonObject;
using orvel::base::JsonValue;

JsonObject post_json(std::uint64_t id, const std::string& content, bool with_fid) {
  JsonObject o{{"id", JsonValue(id)},        {"user_hash", "aBc123x"}, {"name", "无名氏"},
               {"title", "无标题"},          {"content", content},      {"now", "2024-03-05(二)21:07:09"},
               {"img", "2024-03-05/abcdef"}, {"ext", ".jpg"},           {"admin", "0"},
               {"sage", 0},                  {"Hide", 0},               {"ReplyCount", 0}};
  if (with_fid) o.emplace_back("fid", 4);
  return o;
}

const std::string& thread_page_bytes() {
  static const std::string text = [] {
    auto corpus = orvel::bench::Corpus::load();
    if (!corpus) {
      std::fprintf(stderr, "%s\n", corpus.error().c_str());
      std::exit(1);
    }
    const auto posts = corpus->posts(21, 7);
    JsonArray replies;
    for (std::size_t i = 1; i < posts.size(); ++i) {
      replies.push_back(post_json(60000000 + i, posts[i], i != 10));  // one tip among them
    }
    JsonObject head = post_json(60000000, posts[0], true);
    head.emplace_back("Replies", std::move(replies));
    return orvel::base::to_json_compact(JsonValue(std::move(head)));
  }();
  return text;
}

void BM_JsonReaderThreadPage(benchmark::State& state) {
  const std::string& text = thread_page_bytes();
  for (auto _ : state) {
    auto v = orvel::base::parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReaderThreadPage);

void BM_DecodeThreadPage(benchmark::State& state) {
  const std::string& text = thread_page_bytes();
  for (auto _ : state) {
    auto page = orvel::core::models::api::parse_thread_page_response(text);
    if (!page || page->index() != 2) state.SkipWithError("page did not decode");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeThreadPage);

using Cache = orvel::core::storage::memory::MemoryCache<int, std::string>;
using orvel::core::storage::memory::CacheLimits;

// 1000 keys read over and over. The sharded cache is as large as the
// thread page cache; the one-lock cache is below the size from which a
// cache is sharded, so it shows what the shards buy.
Cache& filled(Cache& cache) {
  for (int k = 0; k < 1000; ++k) cache.insert(k, std::string(64, 'x'));
  return cache;
}

Cache& sharded_cache() {
  static Cache cache(CacheLimits::capacity(10000).idle(std::chrono::hours(6)));
  static Cache& ready = filled(cache);
  return ready;
}

Cache& one_lock_cache() {
  static_assert(1000 < Cache::kMinShardedCapacity);
  static Cache cache(CacheLimits::capacity(1000).idle(std::chrono::hours(6)));
  static Cache& ready = filled(cache);
  return ready;
}

void read_hits(benchmark::State& state, Cache& cache) {
  int k = static_cast<int>(state.thread_index()) * 37;
  for (auto _ : state) {
    auto v = cache.get(k);
    benchmark::DoNotOptimize(v);
    k = (k + 1) % 1000;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheHits(benchmark::State& state) { read_hits(state, sharded_cache()); }
BENCHMARK(BM_CacheHits)->Threads(1)->UseRealTime();
BENCHMARK(BM_CacheHits)->Threads(8)->UseRealTime();

void BM_CacheHitsOneLock(benchmark::State& state) { read_hits(state, one_lock_cache()); }
BENCHMARK(BM_CacheHitsOneLock)->Threads(1)->UseRealTime();
BENCHMARK(BM_CacheHitsOneLock)->Threads(8)->UseRealTime();

}  // namespace
