// The column index of a merged column, built from the inputs' indexes and
// the row mapping, and the walk over merged rows that the merged values
// follow.
//
// Every merged column is written from one walk: the merged rows in order,
// each with the input row it comes from and that row's value range in the
// input. The index (rows with values, start offsets) and the values come
// from the same walk, so the k-th row with values owns exactly the values
// produced for it, whatever the inputs hold.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "search/columnar/column_index.h"
#include "search/columnar/merge_row_mapping.h"

namespace sorvik {

// One input column as the merge sees it: its index (Empty over the input's
// rows when the input lacks the column) and the number of stored values,
// which bounds every value range taken from the index.
struct MergeColumnInput {
  ColumnIndex index;
  std::uint32_t num_values = 0;
};

// The merged index, ready for serialize_column_index.
struct MergedColumnIndex {
  Cardinality cardinality = Cardinality::Full;
  std::uint32_t num_rows = 0;
  std::vector<std::uint32_t> rows;           // merged rows with at least one value (Optional, Multivalued)
  std::vector<std::uint32_t> start_offsets;  // Multivalued: 0, then the running value count per row

  SerializableColumnIndex serializable() const;
};

// Calls f(input, value range) for every merged row in merged order: for
// Stacked every row of every input, for Shuffled every listed row. Ranges
// are cut to the input's values. requires (Shuffled): every segment ordinal
// names an input.
template <class F>
void for_each_merged_row(std::span<const MergeColumnInput> inputs, const MergeRowMapping& mapping, F&& f) {
  auto range_of = [&](std::size_t input, std::uint32_t row) {
    ValueRange r = inputs[input].index.value_row_range(row);
    r.end = std::min(r.end, inputs[input].num_values);
    r.start = std::min(r.start, r.end);
    return r;
  };
  if (mapping.is_stacked()) {
    for (std::size_t i = 0; i < inputs.size() && i < mapping.segment_row_ends().size(); ++i) {
      const auto [start, end] = mapping.stacked_rows(i);
      for (std::uint32_t row = 0; row < end - start; ++row) f(i, range_of(i, row));
    }
    return;
  }
  for (const SegmentRow& sr : mapping.new_to_old_rows()) {
    if (sr.segment_ordinal >= inputs.size()) orvel::base::panic("assertion failed: segment ordinal below inputs");
    f(std::size_t{sr.segment_ordinal}, range_of(sr.segment_ordinal, sr.row_id));
  }
}

// The cardinality of the merged column. Stacked: the largest of the
// inputs' (Empty counts as Optional, or Full over zero rows). Shuffled: per
// input with an alive set, what its surviving rows need (Full when none
// survives); per input without, its own.
Cardinality merged_cardinality(std::span<const MergeColumnInput> inputs, const MergeRowMapping& mapping);

// The merged index at the cardinality above, or higher when the inputs'
// value ranges need it (inputs whose indexes promise more values than
// they store).
MergedColumnIndex merge_column_index(std::span<const MergeColumnInput> inputs, const MergeRowMapping& mapping);

// Whether an input column takes part in a merge: it holds values, and with
// an alive set, some surviving row holds one.
bool column_has_surviving_values(const MergeColumnInput& input, const MergeRowMapping& mapping, std::size_t ordinal);

}  // namespace sorvik
