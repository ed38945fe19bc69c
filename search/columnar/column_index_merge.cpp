/*
 * Decides the cardinality of a merged column and builds its index from the inputs' indexes and the
 * row mapping. merged_cardinality judges each input on its own: by its own cardinality, or by what
 * its surviving rows need when it has an alive set. merge_column_index walks the merged rows with
 * for_each_merged_row, records the rows with values and the running offsets, and keeps the larger
 * of the two answers. column_has_surviving_values decides whether an input takes part at all.
 */
#include "search/columnar/column_index_merge.h"

#include <algorithm>

namespace sorvik {

namespace {

// The cardinality an input's index has by itself.
Cardinality own_cardinality(const ColumnIndex& index) {
  if (index.kind() == ColumnIndex::Kind::Empty) {
    // An Empty index over zero rows has nothing to widen and counts as Full; over any rows it
    // means rows without values, so Optional.
    return index.empty_num_rows() == 0 ? Cardinality::Full : Cardinality::Optional;
  }
  return index.cardinality();
}

Cardinality cardinality_of_count(std::uint32_t values_in_row) {
  // Zero values need Optional, one Full, and more Multivalued; std::max over the ordered enum
  // takes counts 1, 0 and 3 to Multivalued.
  if (values_in_row == 0) return Cardinality::Optional;
  return values_in_row == 1 ? Cardinality::Full : Cardinality::Multivalued;
}

// What the surviving rows of one input need.
Cardinality surviving_cardinality(const ColumnIndex& index, const AliveRows& alive) {
  const ColumnIndex::Kind kind = index.kind();
  if (kind == ColumnIndex::Kind::Full || (kind == ColumnIndex::Kind::Empty && index.empty_num_rows() == 0)) {
    return Cardinality::Full;
  }
  // cap is the most this kind can need, so the walk stops once it is reached; the callback's false
  // ends for_each_alive.
  const Cardinality cap = kind == ColumnIndex::Kind::Multivalued ? Cardinality::Multivalued : Cardinality::Optional;
  // With no alive row the loop never runs and the input needs only Full.
  Cardinality needed = Cardinality::Full;
  alive.for_each_alive([&](std::uint32_t row) {
    needed = std::max(needed, cardinality_of_count(index.num_values_in_row(row)));
    return needed < cap;
  });
  return needed;
}

}  // namespace

SerializableColumnIndex MergedColumnIndex::serializable() const {
  switch (cardinality) {
    case Cardinality::Full:
      return SerializableColumnIndex::full();
    case Cardinality::Optional:
      return SerializableColumnIndex::optional(rows, num_rows);
    case Cardinality::Multivalued:
      return SerializableColumnIndex::multivalued(rows, num_rows, start_offsets);
  }
  return SerializableColumnIndex::full();
}

Cardinality merged_cardinality(std::span<const MergeColumnInput> inputs, const MergeRowMapping& mapping) {
  Cardinality merged = Cardinality::Full;
  if (mapping.is_stacked()) {
    for (const MergeColumnInput& in : inputs) merged = std::max(merged, own_cardinality(in.index));
    return merged;
  }
  // Inputs past the mapping's alive sets are not examined.
  const std::size_t m = std::min(inputs.size(), mapping.alive_sets().size());
  for (std::size_t i = 0; i < m; ++i) {
    const AliveRows* alive = mapping.alive_set(i);
    const ColumnIndex& index = inputs[i].index;
    merged = std::max(merged, alive ? surviving_cardinality(index, *alive) : own_cardinality(index));
    // Multivalued is the highest, so no later input can change the answer.
    if (merged == Cardinality::Multivalued) break;
  }
  return merged;
}

MergedColumnIndex merge_column_index(std::span<const MergeColumnInput> inputs, const MergeRowMapping& mapping) {
  MergedColumnIndex out;
  out.num_rows = mapping.num_rows();
  Cardinality needed = Cardinality::Full;
  std::uint32_t merged_row = 0;
  std::uint32_t total = 0;
  // The leading 0 lets the k-th row with values own [start k, start k+1).
  out.start_offsets.push_back(0);
  for_each_merged_row(inputs, mapping, [&](std::size_t, ValueRange range) {
    // The walk's ranges are already cut to each input's stored values, so needed reflects what
    // will be written.
    needed = std::max(needed, cardinality_of_count(range.size()));
    if (!range.empty()) {
      out.rows.push_back(merged_row);
      total += range.size();
      out.start_offsets.push_back(total);
    }
    ++merged_row;
  });
  // Either side can be higher: an Empty input over rows yields Optional by itself, and ranges
  // wider than one value force Multivalued.
  out.cardinality = std::max(merged_cardinality(inputs, mapping), needed);
  // Only the lists that this cardinality serializes are kept.
  if (out.cardinality == Cardinality::Full) out.rows.clear();
  if (out.cardinality != Cardinality::Multivalued) out.start_offsets.clear();
  return out;
}

bool column_has_surviving_values(const MergeColumnInput& input, const MergeRowMapping& mapping, std::size_t ordinal) {
  // With no stored values every cut range is empty.
  if (input.num_values == 0) return false;
  const AliveRows* alive = mapping.alive_set(ordinal);
  // With no alive set, every row of the input is taken.
  if (alive == nullptr) return true;
  const ColumnIndex& index = input.index;
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty:
      return false;
    case ColumnIndex::Kind::Full:
      // The callback stops at the first alive row, so for_each_alive returns false exactly when
      // some row survives.
      return !alive->for_each_alive([](std::uint32_t) { return false; });
    case ColumnIndex::Kind::Optional: {
      auto rows = index.as_optional().iter_rows();
      while (auto row = rows.next()) {
        if (alive->is_alive(*row)) return true;
      }
      return false;
    }
    case ColumnIndex::Kind::Multivalued:
      // The walk stops at the first alive row whose range is non-empty.
      return !alive->for_each_alive([&](std::uint32_t row) { return !index.has_value(row); });
  }
  return false;
}

}  // namespace sorvik
