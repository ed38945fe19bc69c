// Opened columns: a column index over a shared list of values, for every
// value type, and the dictionary-encoded str and bytes columns.
//
//   numerical, date-time, bool :=  column index, values section, L:u32 LE
//   str, bytes                 :=  dictionary (sorted-string table of the
//                                  distinct terms, byte order), column index,
//                                  values section of term ordinals, L:u32 LE,
//                                  T:u32 LE (the dictionary's length)
//   IP address                 :=  column index, VInt value count, codec
//                                  byte 1, compact-space body, L:u32 LE
//
// L is the length of the column index section. Opened columns are
// immutable, share their bytes, and may be read from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "search/columnar/column_index.h"
#include "search/columnar/column_type.h"
#include "search/columnar/column_values.h"
#include "search/common/date_time.h"
#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"
#include "search/sstable/sstable.h"

namespace sorvik {

// An IPv6 address (IPv4 ones mapped) as one big-endian 128-bit number.
using IpAddrValue = unsigned __int128;

template <class T>
struct Column {
  ColumnIndex index;
  std::shared_ptr<const ColumnValues<T>> values;

  Cardinality cardinality() const { return index.cardinality(); }
  std::uint32_t num_values() const { return values->value_count(); }

  // The value indexes of a row, cut to the values that exist: a damaged
  // index cannot send a reader past the value list.
  ValueRange value_row_range(std::uint32_t row) const {
    ValueRange r = index.value_row_range(row);
    const std::uint32_t n = values->value_count();
    r.end = std::min(r.end, n);
    r.start = std::min(r.start, r.end);
    return r;
  }
  std::optional<T> first(std::uint32_t row) const {
    const ValueRange r = value_row_range(row);
    if (r.empty()) return std::nullopt;
    return values->get_val(r.start);
  }
  // Appends the row's values to out.
  void values_for_row(std::uint32_t row, std::vector<T>& out) const {
    const ValueRange r = value_row_range(row);
    for (std::uint32_t i = r.start; i < r.end; ++i) out.push_back(values->get_val(i));
  }
};

class BytesColumn {
 public:
  BytesColumn(std::shared_ptr<const SSTableDictionary> dictionary, Column<std::uint64_t> term_ords)
      : dictionary_(std::move(dictionary)), term_ords_(std::move(term_ords)) {}

  const SSTableDictionary& dictionary() const { return *dictionary_; }
  const std::shared_ptr<const SSTableDictionary>& shared_dictionary() const { return dictionary_; }
  const Column<std::uint64_t>& term_ord_column() const { return term_ords_; }
  std::uint64_t num_terms() const { return dictionary_->num_terms(); }
  // Appends the row's term ordinals to out.
  void term_ords(std::uint32_t row, std::vector<std::uint64_t>& out) const { term_ords_.values_for_row(row, out); }

 private:
  std::shared_ptr<const SSTableDictionary> dictionary_;
  Column<std::uint64_t> term_ords_;
};

// A bytes column whose terms are UTF-8 text by construction.
class StrColumn : public BytesColumn {
 public:
  explicit StrColumn(BytesColumn column) : BytesColumn(std::move(column)) {}
};

// Any opened column; the variant order is that of the column types' use in
// the engine, not of their codes.
using TypedColumn = std::variant<Column<bool>, Column<std::int64_t>, Column<std::uint64_t>, Column<double>,
                                 Column<IpAddrValue>, Column<DateTime>, BytesColumn, StrColumn>;

ColumnType typed_column_type(const TypedColumn& column);

// The openers, over a column's bytes and the format version of its file.
// Damaged bytes (lengths beyond the bytes, indexes that do not match their
// values, undecodable sections) answer InvalidData or the section's own
// error.
std::expected<Column<std::int64_t>, IoError> open_i64_column(OwnedBytes bytes, std::uint32_t format_version);
std::expected<Column<std::uint64_t>, IoError> open_u64_column(OwnedBytes bytes, std::uint32_t format_version);
std::expected<Column<double>, IoError> open_f64_column(OwnedBytes bytes, std::uint32_t format_version);
std::expected<Column<bool>, IoError> open_bool_column(OwnedBytes bytes, std::uint32_t format_version);
std::expected<Column<DateTime>, IoError> open_date_time_column(OwnedBytes bytes, std::uint32_t format_version);
std::expected<Column<IpAddrValue>, IoError> open_ip_column(OwnedBytes bytes, std::uint32_t format_version);
// The same column with its addresses as their compact-space codes, which
// keep the order of the addresses.
std::expected<Column<std::uint64_t>, IoError> open_ip_column_codes(OwnedBytes bytes, std::uint32_t format_version);
std::expected<BytesColumn, IoError> open_bytes_column(OwnedBytes bytes, std::uint32_t format_version);
std::expected<StrColumn, IoError> open_str_column(OwnedBytes bytes, std::uint32_t format_version);

}  // namespace sorvik
