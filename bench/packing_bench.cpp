// Integer block packing beside memcpy of the same unpacked bytes.
//
//   Unpack/<w>         128-integer blocks at width w through the form chosen
//                      at start-up (items = integers)
//   UnpackScalar/<w>   the same blocks through the scalar form
//   Memcpy/<w>         the baseline: copying the 512 unpacked bytes of each
//                      block (items = integers)
//
// All three walk the same 256 blocks, which stay in the caches, so the
// figures compare decoding work rather than memory bandwidth.
//
// The transducer over 1,000,000 distinct terms of the synthetic corpus
// (its words, then pairs of words until there are enough), beside a
// std::map<std::string, uint64_t> of the same keys and outputs:
//
//   FstBuild / MapBuild     building from the sorted terms (items = terms);
//                           the counters give the bytes each one holds
//   FstLookup / MapLookup   looking up 100,000 terms, one in ten absent
//                           (items = look-ups)
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <random>
#include <vector>

#include "bench/corpus.h"
#include "search/bitpacker/block_packer.h"
#include "search/fst/builder.h"
#include "search/fst/fst.h"

namespace {

using sorvik::kBlockLen;

constexpr std::size_t kBlocks = 256;

struct Packed {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> plain;  // the unpacked integers, for the memcpy baseline
};

Packed make_blocks(std::uint32_t width) {
  std::mt19937 rng(width);
  Packed p;
  p.plain.resize(kBlocks * kBlockLen);
  p.bytes.resize(kBlocks * sorvik::packed_block_len(width));
  const std::uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
  for (auto& v : p.plain) v = rng() & mask;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    sorvik::pack_block(width, p.plain.data() + b * kBlockLen, p.bytes.data() + b * sorvik::packed_block_len(width));
  }
  return p;
}

template <void (*Unpack)(std::uint32_t, const std::uint8_t*, std::uint32_t*)>
void BM_UnpackWith(benchmark::State& state, std::string_view form) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const Packed p = make_blocks(width);
  alignas(16) std::uint32_t out[kBlockLen];
  const std::size_t len = sorvik::packed_block_len(width);
  for (auto _ : state) {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      Unpack(width, p.bytes.data() + b * len, out);
      benchmark::DoNotOptimize(out);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlocks * kBlockLen));
  state.SetLabel(std::string(form));
}

void BM_Unpack(benchmark::State& state) { BM_UnpackWith<sorvik::unpack_block>(state, sorvik::block_packer_form()); }
void BM_UnpackScalar(benchmark::State& state) { BM_UnpackWith<sorvik::unpack_block_scalar>(state, "scalar"); }

void BM_Memcpy(benchmark::State& state) {
  const Packed p = make_blocks(static_cast<std::uint32_t>(state.range(0)));
  alignas(16) std::uint32_t out[kBlockLen];
  for (auto _ : state) {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      std::memcpy(out, p.plain.data() + b * kBlockLen, sizeof out);
      benchmark::DoNotOptimize(out);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlocks * kBlockLen));
}

constexpr std::size_t kTerms = 1000000;
constexpr std::size_t kLookups = 100000;

struct Terms {
  std::vector<std::string> sorted;  // kTerms distinct terms
  std::vector<std::string> probes;  // kLookups terms to look up, one in ten absent
};

const Terms& terms() {
  static const Terms t = [] {
    Terms out;
    auto corpus = orvel::bench::Corpus::load();
    orvel::bench::Rng rng(42);
    std::vector<std::string> all = orvel::bench::distinct_terms(corpus ? &*corpus : nullptr, kTerms, rng);
    out.sorted = std::move(all);
    for (std::size_t i = 0; i < kLookups; ++i) {
      std::string probe = out.sorted[rng.below(out.sorted.size())];
      if (i % 10 == 0) probe += "\x01";  // absent
      out.probes.push_back(std::move(probe));
    }
    return out;
  }();
  return t;
}

std::vector<std::uint8_t> build_fst(const std::vector<std::string>& sorted) {
  std::vector<std::uint8_t> image;
  auto builder = sorvik::FstBuilder::create(sorvik::fst_memory_sink(image));
  for (std::size_t i = 0; i < sorted.size(); ++i) (void)builder->insert(sorted[i], i);
  (void)std::move(*builder).finish();
  return image;
}

std::map<std::string, std::uint64_t> build_map(const std::vector<std::string>& sorted) {
  std::map<std::string, std::uint64_t> map;
  for (std::size_t i = 0; i < sorted.size(); ++i) map.emplace_hint(map.end(), sorted[i], i);
  return map;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_FstBuild(benchmark::State& state) {
  const Terms& t = terms();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto image = build_fst(t.sorted);
    bytes = image.size();
    benchmark::DoNotOptimize(image.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.sorted.size()));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_MapBuild(benchmark::State& state) {
  const Terms& t = terms();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    const auto map = build_map(t.sorted);
    bytes = heap_in_use() - before;
    benchmark::DoNotOptimize(&map);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.sorted.size()));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_FstLookup(benchmark::State& state) {
  const Terms& t = terms();
  static const auto fst = *sorvik::Fst::open(sorvik::OwnedBytes(build_fst(t.sorted)));
  std::uint64_t found = 0;
  for (auto _ : state) {
    for (const std::string& probe : t.probes) {
      const auto out = sorvik::fst_lookup_output(fst, probe);
      found += out && *out ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.probes.size()));
  state.counters["bytes"] = static_cast<double>(fst.len());
}

void BM_MapLookup(benchmark::State& state) {
  const Terms& t = terms();
  static std::size_t bytes = 0;
  static const auto map = [&] {
    const std::size_t before = heap_in_use();
    auto built = build_map(t.sorted);
    bytes = heap_in_use() - before;
    return built;
  }();
  std::uint64_t found = 0;
  for (auto _ : state) {
    for (const std::string& probe : t.probes) found += map.find(probe) != map.end() ? 1 : 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.probes.size()));
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Unpack)->DenseRange(1, 32);
BENCHMARK(BM_UnpackScalar)->DenseRange(1, 32);
BENCHMARK(BM_Memcpy)->DenseRange(1, 32);
BENCHMARK(BM_FstBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FstLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapLookup)->Unit(benchmark::kMillisecond);

}  // namespace
