// Fuzzes the columnar merge over damaged inputs: two of a few column stores
// that the writer builds once (columns of every type, full, optional and
// multivalued, with dictionaries), with some of their bytes overwritten by
// the input. The merge of whatever still opens (stacked, and shuffled with
// deletes) must answer an error or a store that opens, and never crash or
// read outside its inputs.
//
//   input := pick:u8, patch*
//   patch := store:u8 offset:u16 LE byte:u8
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/columnar/columnar_merge.h"
#include "search/columnar/columnar_writer.h"

namespace {

using namespace sorvik;

const char* const kNames[] = {"a", "b", "ab"};

std::vector<std::uint8_t> build_store(std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  ColumnarWriter w;
  const std::uint32_t num_rows = 1 + static_cast<std::uint32_t>(rng() % 70);
  for (std::uint32_t row = 0; row < num_rows; ++row) {
    for (int kind = 0; kind < 7; ++kind) {
      const char* name = kNames[(kind + seed) % 3];
      // Per kind and store a shape: full, optional or multivalued.
      const std::uint64_t shape = (seed + static_cast<std::uint64_t>(kind)) % 3;
      const std::uint64_t n = shape == 0 ? 1 : shape == 1 ? rng() % 2 : rng() % 4;
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t v = rng() >> (rng() % 64);
        switch (kind) {
          case 0: w.record_numerical(row, name, NumericalValue::from_i64(static_cast<std::int64_t>(v))); break;
          case 1: w.record_bool(row, name, (v & 1) != 0); break;
          case 2: w.record_datetime(row, name, static_cast<std::int64_t>(v)); break;
          case 3: w.record_str(row, name, std::string(1 + v % 3, static_cast<char>('a' + v % 5))); break;
          case 4: {
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
            w.record_bytes(row, name, std::span<const std::uint8_t>(bytes, v % 3));
            break;
          }
          case 5: w.record_numerical(row, "f", NumericalValue::from_f64(static_cast<double>(v) / 7)); break;
          default: {
            Ipv6Octets octets{};
            octets[15] = static_cast<std::uint8_t>(v);
            octets[0] = static_cast<std::uint8_t>(v >> 8 & 3);
            w.record_ip_addr(row, name, octets);
            break;
          }
        }
      }
    }
  }
  std::vector<std::uint8_t> out;
  VectorSink sink{&out};
  if (!w.serialize(num_rows, sink)) std::abort();
  return out;
}

const std::vector<std::vector<std::uint8_t>>& stores() {
  static const std::vector<std::vector<std::uint8_t>> built = [] {
    std::vector<std::vector<std::uint8_t>> s;
    for (std::uint32_t seed = 0; seed < 6; ++seed) s.push_back(build_store(seed));
    return s;
  }();
  return built;
}

}  // namespace

ORVEL_FUZZ_TARGET(fuzz_sorvik_columnar_merge) {
  if (size == 0) return 0;
  const auto& templates = stores();
  std::array<std::vector<std::uint8_t>, 2> files = {templates[data[0] % templates.size()],
                                                    templates[(data[0] / 16) % templates.size()]};
  for (std::size_t p = 1; p + 4 <= size; p += 4) {
    auto& file = files[data[p] & 1];
    const std::size_t offset = (data[p + 1] | data[p + 2] << 8) % file.size();
    file[offset] = data[p + 3];
  }

  std::vector<ColumnarReader> readers;
  for (const auto& f : files) {
    auto r = ColumnarReader::open(OwnedBytes(f));
    if (!r) return 0;
    readers.push_back(std::move(*r));
  }
  std::vector<std::uint32_t> ends = {readers[0].num_rows(), readers[0].num_rows() + readers[1].num_rows()};
  if (ends[1] < ends[0] || ends[1] > 1000) return 0;  // row counts a damaged footer made up
  std::vector<std::uint8_t> out;
  VectorSink vs{&out};
  ColumnSinkOf sink(vs);
  if (merge_fast_field_columns(readers, {}, MergeRowMapping::stacked(ends), sink)) {
    if (!ColumnarReader::open(OwnedBytes(out))) std::abort();
  }

  // Every odd row of the first store deleted.
  std::vector<std::uint64_t> words((readers[0].num_rows() + 63) / 64, 0x5555555555555555ULL);
  std::vector<SegmentRow> rows;
  for (std::uint32_t r = 0; r < readers[0].num_rows(); r += 2) rows.push_back({0, r});
  for (std::uint32_t r = 0; r < readers[1].num_rows(); ++r) rows.push_back({1, r});
  std::vector<std::optional<AliveRows>> alive;
  alive.emplace_back(AliveRows(words, readers[0].num_rows()));
  alive.emplace_back();
  out.clear();
  if (merge_fast_field_columns(readers, {}, MergeRowMapping::shuffled(rows, std::move(alive)), sink)) {
    if (!ColumnarReader::open(OwnedBytes(out))) std::abort();
  }
  return 0;
}
