// Integer block packing beside memcpy of the same unpacked bytes.
//
//   Unpack/<w>         128-integer blocks at width w through the form chosen
//                      at start-up (items = integers)
//   UnpackScalar/<w>   the same blocks through the scalar form
//   Memcpy/<w>         the baseline: copying the 512 unpacked bytes of each
//                      block (items = integers)
//
// All three walk the same 256 blocks, which stay in the first-level caches,
// so the figures compare decoding work, not memory bandwidth.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "search/bitpacker/block_packer.h"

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

BENCHMARK(BM_Unpack)->DenseRange(1, 32);
BENCHMARK(BM_UnpackScalar)->DenseRange(1, 32);
BENCHMARK(BM_Memcpy)->DenseRange(1, 32);

}  // namespace
