// Merging the column stores of several segments into the column store of
// the merged segment.
//
// Columns are grouped by name and type category (the three numerical types
// form one category, every other type its own); each group becomes one
// merged column, written in the layout of a freshly written one:
//
//   numerical, bool, date-time  column index, values (Bitpacked or
//                               BlockwiseLinear), u32 LE index length
//   IP address                  column index, compact-space section,
//                               u32 LE index length
//   str, bytes                  merged dictionary, column index, term
//                               ordinals, u32 LE index length,
//                               u32 LE dictionary length
//
// The merged rows follow the row mapping; every merged row carries the
// values of the input row it comes from, in their stored order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "search/columnar/column.h"
#include "search/columnar/column_type.h"
#include "search/columnar/columnar_reader.h"
#include "search/columnar/merge_row_mapping.h"
#include "search/columnar/u64_codecs.h"
#include "search/common/io_error.h"

namespace sorvik {

// Ordered so that merged keys (name, 0x00, type code) come out in byte
// order when groups are visited by (name, category).
enum class ColumnTypeCategory : std::uint8_t { Numerical = 0, Bytes = 1, Str = 2, Bool = 3, IpAddr = 4, DateTime = 5 };

ColumnTypeCategory column_type_category(ColumnType type);

// A column the merged store must hold even if no input has it.
struct RequiredColumn {
  std::string name;
  ColumnType type;
};

struct ColumnGroup {
  std::vector<std::optional<ColumnHandle>> columns;  // per input
  std::optional<ColumnType> declared_type;
};

using ColumnGroupKey = std::pair<std::string, ColumnTypeCategory>;
using ColumnGroups = std::map<ColumnGroupKey, ColumnGroup>;

// Two required columns of one name and category but different types are
// InvalidInput "Required column conflicts with another required column of
// the same type category.". Inside one input, of two numerical columns of
// one name the higher type code takes the slot.
std::expected<ColumnGroups, IoError> group_columns_for_merge(std::span<const ColumnarReader> readers,
                                                             std::span<const RequiredColumn> required);

struct OpenedColumnGroup {
  std::vector<std::optional<TypedColumn>> columns;  // per input
  std::optional<ColumnType> declared_type;
};

// Opens the group's columns; a column without values, or (with an alive
// set) without a value in any surviving row, counts as absent.
std::expected<OpenedColumnGroup, IoError> open_column_group(const ColumnGroup& group, const MergeRowMapping& mapping);

// The declared type; else the one type of the present columns; else the
// narrowest numerical type (I64, U64, F64) that the columns' bounds fit.
// requires: a declared type or a present column.
ColumnType merged_column_type(const OpenedColumnGroup& group);

// Coerces every present column to the merged type in place. A non-numerical
// mismatch is InvalidInput "Cannot coerce column of type `{}` to `{}`"; a
// numerical column that the type cannot hold is InvalidInput with an empty
// message.
std::expected<void, IoError> check_column_group_type(ColumnType type, std::vector<std::optional<TypedColumn>>& columns);

// The column as the target numerical type, or nothing when its values do
// not fit it (judged by its bounds).
std::optional<TypedColumn> coerce_numerical(const TypedColumn& column, NumericalType target);

// The column's values as the order-preserving u64 codes a freshly written
// column of its type stores; nothing for IP address, bytes and str columns.
std::optional<Column<std::uint64_t>> to_u64_column(const TypedColumn& column);

// Writes the merged column store of the inputs (in segment order) to out.
// The first error ends the merge; the output is then to be discarded.
std::expected<void, IoError> merge_fast_field_columns(std::span<const ColumnarReader> readers,
                                                      std::span<const RequiredColumn> required,
                                                      const MergeRowMapping& mapping, ColumnSink& out);

}  // namespace sorvik
