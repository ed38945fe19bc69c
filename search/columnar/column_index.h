// Which rows of a column hold values, and where each row's values lie in
// the column's flat value list.
//
//   column index := cardinality byte, payload
//   Full (0)         nothing: row r holds value r
//   Optional (1)     optional index over every row of the column
//   Multivalued (2)  format 2: optional index of the rows holding at least one
//                    value, start offsets, u32 LE byte length of the
//                    optional index
//                    format 1 (read only): start offsets alone, one per row
//   start offsets := a 64-bit values section (Bitpacked or Linear) of u32:
//                    0, then the running count of values after each listed
//                    row, so the k-th row owns values [start k, start k+1)
//
// The optional index is in optional_index.h. The column index section ends
// where its caller says (the column layout stores its length).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "search/columnar/column_values.h"
#include "search/columnar/optional_index.h"
#include "search/columnar/u64_codecs.h"
#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"

namespace sorvik {

// Ordered: a merge widens a column to the largest cardinality of its inputs.
enum class Cardinality : std::uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

std::string_view cardinality_name(Cardinality c);  // "Full", "Optional", "Multivalued"

// A half-open range of value indexes.
struct ValueRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t size() const { return end - start; }
  bool empty() const { return start == end; }
  friend bool operator==(const ValueRange&, const ValueRange&) = default;
};

// The description of an index to write. The spans are borrowed and must
// outlive the call.
struct SerializableColumnIndex {
  Cardinality cardinality = Cardinality::Full;
  std::uint32_t num_rows = 0;                    // Optional, Multivalued
  std::span<const std::uint32_t> rows;           // strictly ascending, below num_rows
  std::span<const std::uint32_t> start_offsets;  // Multivalued: rows.size() + 1 entries

  static SerializableColumnIndex full() { return {}; }
  // rows: the rows that hold a value.
  static SerializableColumnIndex optional(std::span<const std::uint32_t> rows, std::uint32_t num_rows) {
    return {Cardinality::Optional, num_rows, rows, {}};
  }
  // rows: the rows that hold at least one value.
  static SerializableColumnIndex multivalued(std::span<const std::uint32_t> rows, std::uint32_t num_rows,
                                             std::span<const std::uint32_t> start_offsets) {
    return {Cardinality::Multivalued, num_rows, rows, start_offsets};
  }
};

// Writes the section and returns its length in bytes (what the column
// layout appends after the values). On a sink error the bytes written so
// far stay in the sink.
std::expected<std::uint32_t, IoError> serialize_column_index(const SerializableColumnIndex& index, ColumnSink& sink);

template <ByteSink S>
std::expected<std::uint32_t, IoError> serialize_column_index(const SerializableColumnIndex& index, S& sink) {
  ColumnSinkOf<S> dyn(sink);
  return serialize_column_index(index, static_cast<ColumnSink&>(dyn));
}

// An opened multivalued index. Immutable and shared like OptionalIndex.
//
// Opening checks that the start offsets have one entry per row with values
// plus one (format 2) or at least one entry (format 1). Lookups never read
// outside the offsets: a row whose offsets decrease (corrupt data) holds no
// values. Whether the offsets stay within the column's values is for the
// column opener to check against largest_value() of the offsets.
class MultivaluedIndex {
 public:
  // bytes: the section after the cardinality byte; format_version 1 or 2.
  static std::expected<MultivaluedIndex, IoError> open(OwnedBytes bytes, std::uint32_t format_version);

  // Absent in format 1, where the offsets are indexed by row.
  const std::optional<OptionalIndex>& optional_index() const { return optional_index_; }
  const std::shared_ptr<const ColumnValues<std::uint32_t>>& start_index_column() const { return start_index_; }

  // The value indexes of a row; empty for a row without values.
  ValueRange value_range(std::uint32_t row) const;
  // The value indexes of the rows [from, to). requires: from <= to.
  ValueRange value_range_for_rows(std::uint32_t from, std::uint32_t to) const;

  // value_indexes: ascending, none below the first value of start_row.
  // Rewrites them in place into the distinct rows that own them, ascending,
  // and shortens the vector to their number. Allocates nothing.
  void select_batch_in_place(std::uint32_t start_row, std::vector<std::uint32_t>& value_indexes) const;

 private:
  MultivaluedIndex(std::optional<OptionalIndex> optional_index,
                   std::shared_ptr<const ColumnValues<std::uint32_t>> start_index)
      : optional_index_(std::move(optional_index)), start_index_(std::move(start_index)) {}

  // The last position q in [p, last] with start(q) <= v, moving only
  // forward from p (p itself when start(p + 1) > v).
  std::uint32_t last_start_at_most(std::uint32_t p, std::uint32_t last, std::uint32_t v) const;
  // Offsets k and k + 1 (k clamped to the last pair); never decreasing.
  ValueRange offsets_range(std::uint32_t k) const;

  std::optional<OptionalIndex> optional_index_;
  std::shared_ptr<const ColumnValues<std::uint32_t>> start_index_;
};

// The in-memory column index: one of Empty (no row holds a value; only
// built in memory, by merges), Full, Optional or Multivalued. Cheap to
// copy; copies share the opened data.
class ColumnIndex {
 public:
  enum class Kind : std::uint8_t { Empty, Full, Optional, Multivalued };

  static ColumnIndex empty(std::uint32_t num_rows) { return ColumnIndex(Kind::Empty, num_rows); }
  static ColumnIndex full() { return ColumnIndex(Kind::Full, 0); }
  static ColumnIndex optional(OptionalIndex index);
  static ColumnIndex multivalued(MultivaluedIndex index);

  Kind kind() const { return kind_; }
  // Empty counts as Optional.
  Cardinality cardinality() const;

  // requires the matching kind.
  std::uint32_t empty_num_rows() const { return empty_num_rows_; }
  const OptionalIndex& as_optional() const { return *optional_; }
  const MultivaluedIndex& as_multivalued() const { return *multivalued_; }

  // The value indexes of a row. Full answers [row, row + 1) for any row.
  ValueRange value_row_range(std::uint32_t row) const;
  // The value indexes of the rows [from, to). requires: from <= to, and to
  // at most the column's row count.
  ValueRange value_row_range_for_docs(std::uint32_t from, std::uint32_t to) const;
  bool has_value(std::uint32_t row) const;
  std::uint32_t num_values_in_row(std::uint32_t row) const;

 private:
  ColumnIndex(Kind kind, std::uint32_t empty_num_rows) : kind_(kind), empty_num_rows_(empty_num_rows) {}

  Kind kind_;
  std::uint32_t empty_num_rows_;
  std::shared_ptr<const OptionalIndex> optional_;
  std::shared_ptr<const MultivaluedIndex> multivalued_;
};

// Opens a column index section (cardinality byte first). No byte at all is
// UnexpectedEof "Failed to deserialize column index. Empty buffer."; a
// cardinality code above 2 is InvalidData "Invalid data".
std::expected<ColumnIndex, IoError> open_column_index(OwnedBytes bytes, std::uint32_t format_version);

}  // namespace sorvik
