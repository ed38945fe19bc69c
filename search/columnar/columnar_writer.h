// Gathers the fast-field values of one segment while its documents are
// indexed, and writes them as the segment's column store.
//
// A column is a (name, ColumnType) pair; the three numerical types share
// one column per name, whose final type is the narrowest of I64, U64, F64
// that holds every value recorded (unless a declaration forced it). Per
// column the writer keeps, in one shared arena, the list of byte-coded
// operations (column_operation.h) and a small state in the record of its
// name in one of six arena hash maps. Str and bytes values are recorded as
// ids into a per-column dictionary, in order of first appearance; the
// ordinals of the written dictionary replace them at serialization.
//
// Rows arrive in non-decreasing order per column; a column's cardinality
// rises from Full to Optional (a row skipped) to Multivalued (a second value
// for a row) and never falls. One indexing thread uses a writer; nothing is
// locked. Misuse (another numerical type for a forced column, a sort flag
// on a non-text column, a declaration the values already exclude) is fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "search/columnar/column_index.h"
#include "search/columnar/column_operation.h"
#include "search/columnar/column_type.h"
#include "search/columnar/columnar_serializer.h"
#include "search/columnar/dictionary_builder.h"
#include "search/columnar/u64_codecs.h"
#include "search/common/io_error.h"
#include "search/stacker/arena_hashmap.h"
#include "search/stacker/expull.h"
#include "search/stacker/memory_arena.h"

namespace sorvik {

// What every column keeps, by value in its map record.
struct ColumnWriterState {
  std::uint32_t last_row = 0;
  bool has_last_row = false;
  Cardinality cardinality = Cardinality::Full;
  ExpUnrolledLinkedList values;

  // Files one value (already encoded) under row.
  void record(std::uint32_t row, std::span<const std::uint8_t> value_op, MemoryArena& arena);
  // The row after the last one that got a new-row operation.
  std::uint32_t next_row() const { return has_last_row ? last_row + 1 : 0; }
};

struct CompatibleNumericalTypes {
  bool forced = false;
  NumericalType forced_type = NumericalType::I64;
  bool fits_i64 = true;
  bool fits_u64 = true;

  NumericalType chosen() const {
    if (forced) return forced_type;
    if (fits_i64) return NumericalType::I64;
    if (fits_u64) return NumericalType::U64;
    return NumericalType::F64;
  }
};

struct NumericalColumnWriter {
  ColumnWriterState column;
  CompatibleNumericalTypes types;
};

struct StrOrBytesColumnWriter {
  ColumnWriterState column;
  std::uint32_t dictionary_id = 0;
  bool sort_values_within_row = false;
};

class ColumnarWriter {
 public:
  ColumnarWriter() = default;
  ColumnarWriter(const ColumnarWriter&) = delete;
  ColumnarWriter& operator=(const ColumnarWriter&) = delete;

  void record_numerical(std::uint32_t row, std::string_view name, NumericalValue value);
  // nanos: already cut to the field's precision; stored as I64.
  void record_datetime(std::uint32_t row, std::string_view name, std::int64_t nanos);
  void record_bool(std::uint32_t row, std::string_view name, bool value);
  void record_ip_addr(std::uint32_t row, std::string_view name, const Ipv6Octets& octets);
  void record_str(std::uint32_t row, std::string_view name, std::string_view text);
  void record_bytes(std::uint32_t row, std::string_view name, std::span<const std::uint8_t> bytes);

  // Creates the column ahead of its values (it is written even if it never
  // gets one), fixes a numerical column's type, and sets the sort flag of a
  // str or bytes column.
  void declare_column_type(std::string_view name, ColumnType type, bool sort_values_within_row);

  // Pages of the arena and slots of the six maps and the dictionaries; the
  // scratch buffers are not counted.
  std::size_t mem_usage() const;

  // Writes every column, the directory and the footer. num_rows: the
  // segment's row count, above every recorded row. Called once, after the
  // last value. The output's error stops it at once.
  std::expected<void, IoError> serialize(std::uint32_t num_rows, ColumnSink& out);
  template <ByteSink S>
  std::expected<void, IoError> serialize(std::uint32_t num_rows, S& out) {
    ColumnSinkOf<S> dyn(out);
    return serialize(num_rows, static_cast<ColumnSink&>(dyn));
  }

 private:
  struct SpareBuffers {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> start_offsets;
    std::vector<std::uint64_t> u64_values;
    std::vector<unsigned __int128> ip_values;
    std::vector<std::uint8_t> ops;
    void clear() {
      rows.clear();
      start_offsets.clear();
      u64_values.clear();
      ip_values.clear();
      ops.clear();
    }
  };

  // The stored writer, or a new one with a dictionary of its own.
  StrOrBytesColumnWriter term_writer_or_new(const std::optional<StrOrBytesColumnWriter>& stored);
  void record_term(SharedArenaHashMap& map, std::uint32_t row, std::string_view name, std::span<const std::uint8_t> term);
  template <class W>
  void record_plain(SharedArenaHashMap& map, std::uint32_t row, std::string_view name, const EncodedOperation& op);

  // Replays a column's operations into spare_.rows / start_offsets, handing
  // each value's payload to on_value.
  template <class OnValue>
  void replay(Cardinality cardinality, OnValue&& on_value);
  // The index description of the rows and offsets replay() gathered.
  SerializableColumnIndex column_index_of(Cardinality cardinality, std::uint32_t num_rows) const;
  std::expected<void, IoError> write_u64_column(Cardinality cardinality, std::uint32_t num_rows, ColumnSink& out);

  // The maps keep their records in arena_ beside the operation lists: a
  // writer with three numerical columns then holds one arena page, not
  // seven, and its memory use stays the bytes it records.
  SharedArenaHashMap numerical_;
  SharedArenaHashMap datetime_;
  SharedArenaHashMap bool_;
  SharedArenaHashMap ip_addr_;
  SharedArenaHashMap bytes_;
  SharedArenaHashMap str_;
  MemoryArena arena_;
  std::vector<DictionaryBuilder> dictionaries_;
  SpareBuffers spare_;
};

}  // namespace sorvik
