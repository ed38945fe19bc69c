// Column values of i64 fields, per codec, beside a plain std::vector<int64_t>
// of the same values measured in the same run.
//
// Fields (1,000,000 values each, fixed seed):
//   post_id    ascending post ids, 1 to 4 apart (a board's posts by id)
//   ref_id     ids quoted by replies: random within the 50,000 latest ids
//              (16 bits)
//   time_s     post times in seconds: random within a 9-hour window
//              (15 bits)
//   time_ns    ascending post times over 30 days as nanoseconds at second
//              precision (gcd 10^9)
//
//   Write/<field>/<codec>   encoding the values section (items = values;
//                           bytes_per_value: the section's size / values)
//   Scan/<field>/<codec>    reading every value back as i64 in batches of
//                           1,024 and summing them (items = values)
//   VectorScan/<field>      the baseline: summing the std::vector<int64_t>
//                           (items = values; bytes_per_value 8)
//
// codec: 0 Bitpacked, 1 Linear, 2 BlockwiseLinear. Linear is skipped where
// it cannot hold the values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/corpus.h"
#include "search/columnar/u64_codecs.h"
#include "search/common/coding.h"

namespace {

using namespace sorvik;

constexpr std::size_t kValues = 1000000;
constexpr std::size_t kBatch = 1024;

enum Field { kPostId, kRefId, kTimeS, kTimeNs };

const std::vector<std::int64_t>& field_values(Field field) {
  static const std::vector<std::int64_t>* cache[4] = {};
  if (cache[field] != nullptr) return *cache[field];
  orvel::bench::Rng rng(0xC0 + field);
  auto* v = new std::vector<std::int64_t>(kValues);
  std::int64_t id = 61000000;
  std::int64_t t = 1700000000;
  for (auto& x : *v) {
    switch (field) {
      case kPostId: x = id += 1 + static_cast<std::int64_t>(rng.below(4)); break;
      case kRefId: x = 63000000 + static_cast<std::int64_t>(rng.below(50000)); break;
      case kTimeS: x = t + static_cast<std::int64_t>(rng.below(9 * 3600)); break;
      case kTimeNs: x = (t += static_cast<std::int64_t>(rng.below(6))) * 1000000000; break;
    }
  }
  cache[field] = v;
  return *v;
}

std::vector<std::uint64_t> codes_of(Field field) {
  const auto& values = field_values(field);
  std::vector<std::uint64_t> codes(values.size());
  std::transform(values.begin(), values.end(), codes.begin(), [](std::int64_t v) { return i64_to_u64(v); });
  return codes;
}

// The values section with one codec, or nothing when the codec cannot hold
// the values.
std::optional<std::vector<std::uint8_t>> encode(const std::vector<std::uint64_t>& codes, CodecType codec) {
  std::vector<std::uint8_t> out;
  VectorSink sink{&out};
  const CodecType only[] = {codec};
  if (!serialize_column_best_codec(ColumnValueList(codes), only, sink)) return std::nullopt;
  if (out.empty() || out[0] != static_cast<std::uint8_t>(codec)) return std::nullopt;
  return out;
}

void Write(benchmark::State& state) {
  const auto field = static_cast<Field>(state.range(0));
  const auto codec = static_cast<CodecType>(state.range(1));
  const auto codes = codes_of(field);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto section = encode(codes, codec);
    if (!section) {
      state.SkipWithError("codec cannot hold these values");
      return;
    }
    bytes = section->size();
    benchmark::DoNotOptimize(section->data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * codes.size()));
  state.counters["bytes_per_value"] = static_cast<double>(bytes) / static_cast<double>(codes.size());
}

void Scan(benchmark::State& state) {
  const auto field = static_cast<Field>(state.range(0));
  const auto codec = static_cast<CodecType>(state.range(1));
  const auto section = encode(codes_of(field), codec);
  if (!section) {
    state.SkipWithError("codec cannot hold these values");
    return;
  }
  auto column = load_column_values<std::int64_t>(OwnedBytes(*section));
  if (!column) {
    state.SkipWithError("values section does not open");
    return;
  }
  const auto& values = **column;
  const std::uint32_t n = values.value_count();
  std::vector<std::int64_t> batch(kBatch);
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::uint32_t start = 0; start < n; start += kBatch) {
      const std::size_t len = std::min<std::size_t>(kBatch, n - start);
      values.values_in_range(start, std::span(batch.data(), len));
      for (std::size_t k = 0; k < len; ++k) sum += batch[k];
    }
    benchmark::DoNotOptimize(sum);
  }
  if (std::int64_t want = 0, got = 0; true) {
    for (auto v : field_values(field)) want += v;
    for (std::uint32_t i = 0; i < n; ++i) got += values.get_val(i);
    if (want != got) state.SkipWithError("values read back differ");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["bytes_per_value"] = static_cast<double>(section->size()) / static_cast<double>(n);
}

void VectorScan(benchmark::State& state) {
  const auto& values = field_values(static_cast<Field>(state.range(0)));
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const std::int64_t v : values) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
  state.counters["bytes_per_value"] = 8;
}

void field_names(benchmark::internal::Benchmark* b) { b->ArgNames({"field", "codec"}); }

void all_fields_and_codecs(benchmark::internal::Benchmark* b) {
  field_names(b);
  for (int field = 0; field < 4; ++field) {
    for (int codec = 0; codec < 3; ++codec) b->Args({field, codec});
  }
}

BENCHMARK(Write)->Apply(all_fields_and_codecs)->Unit(benchmark::kMillisecond);
BENCHMARK(Scan)->Apply(all_fields_and_codecs)->Unit(benchmark::kMillisecond);
BENCHMARK(VectorScan)->ArgName("field")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
