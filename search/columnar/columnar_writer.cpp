/*
 * Gathers values per column name in arena-backed hash maps, one map per type family, as operation
 * streams of new-row markers and values. Str and bytes writers point into a shared list of term
 * dictionaries by index. Numerical writers also track which numerical types can hold every value
 * seen, or a forced type. serialize lists every column, sorts them by name and type code, and
 * replays each one's operations into row lists, start offsets and values. It then writes the
 * column index, the values and trailing lengths through a ColumnarSerializer, which adds the
 * directory and footer.
 */
#include "search/columnar/columnar_writer.h"

#include <algorithm>
#include <string>

#include "base/panic.h"
#include "search/columnar/compact_space.h"
#include "search/common/coding.h"
#include "search/sstable/keys.h"

namespace sorvik {
namespace {

std::span<const std::uint8_t> name_bytes(std::string_view name) {
  return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

// A forced type accepts only itself; otherwise I64 and U64 depend on the fit flags, and F64 is
// always accepted.
bool type_accepted(const CompatibleNumericalTypes& t, NumericalType type) {
  if (t.forced) return t.forced_type == type;
  switch (type) {
    case NumericalType::I64: return t.fits_i64;
    case NumericalType::U64: return t.fits_u64;
    case NumericalType::F64: return true;
  }
  return false;
}

void accept_value(CompatibleNumericalTypes& t, NumericalValue value) {
  // With a forced type, any value of another numerical type panics instead of being recorded.
  if (t.forced) {
    if (value.type != t.forced_type) {
      orvel::base::panic("Input type forbidden. This column has been forced to type " +
                         std::string(numerical_type_name(t.forced_type)) + ", received " + value.debug());
    }
    return;
  }
  // Once cleared, a fit flag stays false: values 5 then -3 as I64 leave fits_u64 false for good,
  // and any F64 clears both flags.
  switch (value.type) {
    case NumericalType::I64:
      t.fits_u64 = t.fits_u64 && value.i64 >= 0;
      break;
    case NumericalType::U64:
      // Strictly below the largest i64: 2^63 - 1 itself makes the column U64.
      t.fits_i64 = t.fits_i64 && value.u64 < 9223372036854775807ULL;
      break;
    case NumericalType::F64:
      t.fits_i64 = false;
      t.fits_u64 = false;
      break;
  }
}

[[noreturn]] void unreachable() { orvel::base::panic("internal error: entered unreachable code"); }

// A recorded number brought to the column's type, as its order-preserving
// u64 code.
std::uint64_t numerical_code(NumericalValue v, NumericalType column_type) {
  // An F64 value reaching an I64 or U64 column panics instead of being converted.
  switch (column_type) {
    case NumericalType::I64:
      if (v.type == NumericalType::F64) unreachable();
      return i64_to_u64(static_cast<std::int64_t>(v.u64));
    case NumericalType::U64:
      if (v.type == NumericalType::F64) unreachable();
      return v.u64;
    case NumericalType::F64:
      switch (v.type) {
        // Integers in an F64 column become doubles before encoding, so a u64 above 2^53 may be
        // rounded, e.g. 2^53 + 1 becomes 2^53.
        case NumericalType::I64: return f64_to_u64(static_cast<double>(v.i64));
        case NumericalType::U64: return f64_to_u64(static_cast<double>(v.u64));
        case NumericalType::F64: return f64_to_u64(v.f64);
      }
  }
  unreachable();
}

// Writes the trailing length fields as four little-endian bytes.
std::expected<void, IoError> write_u32(ColumnSink& out, std::uint32_t v) {
  std::uint8_t b[4];
  put_u32_le(b, v);
  return out.write(b);
}

}  // namespace

// A row at or past next_row() starts a new row and gets a new-row marker before its value, and
// jumping past it means a row was skipped, so the column becomes at least Optional; a smaller row
// adds another value to a row already begun, making it Multivalued.
void ColumnWriterState::record(std::uint32_t row, std::span<const std::uint8_t> value_op, MemoryArena& arena) {
  const std::uint32_t expected = next_row();
  if (row >= expected) {
    if (row > expected) cardinality = std::max(cardinality, Cardinality::Optional);
    last_row = row;
    has_last_row = true;
    values.append(arena, encode_new_row(row).span());
  } else {
    cardinality = Cardinality::Multivalued;
  }
  // Every call appends the value itself, whichever branch ran.
  values.append(arena, value_op);
}

template <class W>
void ColumnarWriter::record_plain(SharedArenaHashMap& map, std::uint32_t row, std::string_view name,
                                  const EncodedOperation& op) {
  // The lambda gets the stored writer, if any, and returns the updated one for the map to keep.
  map.mutate_or_create<W>(arena_, name_bytes(name), [&](std::optional<W> w) {
    W writer = w.value_or(W{});
    writer.record(row, op.span(), arena_);
    return writer;
  });
}

void ColumnarWriter::record_numerical(std::uint32_t row, std::string_view name, NumericalValue value) {
  const EncodedOperation op = encode_numerical(value);
  numerical_.mutate_or_create<NumericalColumnWriter>(arena_, name_bytes(name), [&](std::optional<NumericalColumnWriter> w) {
    NumericalColumnWriter writer = w.value_or(NumericalColumnWriter{});
    // The type flags are updated before the value is recorded, so a forced-type mismatch panics
    // before anything is written to the arena.
    accept_value(writer.types, value);
    writer.column.record(row, op.span(), arena_);
    return writer;
  });
}

void ColumnarWriter::record_datetime(std::uint32_t row, std::string_view name, std::int64_t nanos) {
  // Dates are recorded as i64 nanoseconds, encoded like an I64 number.
  record_plain<ColumnWriterState>(datetime_, row, name, encode_numerical(NumericalValue::from_i64(nanos)));
}

void ColumnarWriter::record_bool(std::uint32_t row, std::string_view name, bool value) {
  record_plain<ColumnWriterState>(bool_, row, name, encode_bool(value));
}

void ColumnarWriter::record_ip_addr(std::uint32_t row, std::string_view name, const Ipv6Octets& octets) {
  record_plain<ColumnWriterState>(ip_addr_, row, name, encode_ip_addr(octets));
}

void ColumnarWriter::record_str(std::uint32_t row, std::string_view name, std::string_view text) {
  record_term(str_, row, name, name_bytes(text));
}

void ColumnarWriter::record_bytes(std::uint32_t row, std::string_view name, std::span<const std::uint8_t> bytes) {
  record_term(bytes_, row, name, bytes);
}

// A new writer gets the index of a freshly appended dictionary, and dictionary_id stays its index
// into dictionaries_.
StrOrBytesColumnWriter ColumnarWriter::term_writer_or_new(const std::optional<StrOrBytesColumnWriter>& stored) {
  if (stored) return *stored;
  StrOrBytesColumnWriter writer;
  writer.dictionary_id = static_cast<std::uint32_t>(dictionaries_.size());
  dictionaries_.emplace_back();
  return writer;
}

void ColumnarWriter::record_term(SharedArenaHashMap& map, std::uint32_t row, std::string_view name,
                                 std::span<const std::uint8_t> term) {
  map.mutate_or_create<StrOrBytesColumnWriter>(arena_, name_bytes(name), [&](std::optional<StrOrBytesColumnWriter> w) {
    StrOrBytesColumnWriter writer = term_writer_or_new(w);
    // Only the term's id is recorded; ids are turned into dictionary ordinals at serialize time.
    const std::uint32_t id = dictionaries_[writer.dictionary_id].get_or_allocate_id(arena_, term);
    writer.column.record(row, encode_term_id(id).span(), arena_);
    return writer;
  });
}

void ColumnarWriter::declare_column_type(std::string_view name, ColumnType type, bool sort_values_within_row) {
  // Sorting within a row only makes sense for term ordinals, so any other type panics.
  if (sort_values_within_row && type != ColumnType::Str && type != ColumnType::Bytes) {
    orvel::base::panic("sort_values_within_row is only allowed for Bytes and Str columns");
  }
  const auto key = name_bytes(name);
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: {
      const auto numerical = static_cast<NumericalType>(type);
      numerical_.mutate_or_create<NumericalColumnWriter>(arena_, key, [&](std::optional<NumericalColumnWriter> w) {
        NumericalColumnWriter writer = w.value_or(NumericalColumnWriter{});
        // Declaring a type that the recorded values already rule out panics; once forced, later
        // values of another type panic in accept_value.
        if (!type_accepted(writer.types, numerical)) {
          orvel::base::panic("assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
        }
        writer.types.forced = true;
        writer.types.forced_type = numerical;
        return writer;
      });
      break;
    }
    case ColumnType::Bool:
    case ColumnType::IpAddr:
    case ColumnType::DateTime: {
      SharedArenaHashMap& map =
          type == ColumnType::Bool ? bool_ : (type == ColumnType::IpAddr ? ip_addr_ : datetime_);
      // Only creates an empty state, so the column is serialized even if no value is ever
      // recorded.
      map.mutate_or_create<ColumnWriterState>(arena_, key, [](std::optional<ColumnWriterState> w) {
        return w.value_or(ColumnWriterState{});
      });
      break;
    }
    case ColumnType::Str:
    case ColumnType::Bytes: {
      SharedArenaHashMap& map = type == ColumnType::Str ? str_ : bytes_;
      map.mutate_or_create<StrOrBytesColumnWriter>(arena_, key, [&](std::optional<StrOrBytesColumnWriter> w) {
        StrOrBytesColumnWriter writer = term_writer_or_new(w);
        writer.sort_values_within_row = sort_values_within_row;
        return writer;
      });
      break;
    }
  }
}

std::size_t ColumnarWriter::mem_usage() const {
  std::size_t total = arena_.mem_usage();
  // The total counts the arena, all six maps and every term dictionary.
  for (const SharedArenaHashMap* map : {&numerical_, &datetime_, &bool_, &ip_addr_, &bytes_, &str_}) {
    total += map->mem_usage();
  }
  for (const auto& dictionary : dictionaries_) total += dictionary.mem_usage();
  return total;
}

template <class OnValue>
void ColumnarWriter::replay(Cardinality cardinality, OnValue&& on_value) {
  // Replays spare_.ops, filled by the caller for one column, and appends to spare_.rows and
  // spare_.start_offsets, which must be empty on entry.
  ColumnOperationReader reader(spare_.ops);
  ColumnOperation op;
  std::uint32_t current_row = 0;
  bool row_has_value = false;
  std::uint32_t num_values = 0;
  while (reader.next(op)) {
    if (op.is_new_row) {
      if (cardinality == Cardinality::Optional) spare_.rows.push_back(op.row);
      current_row = op.row;
      row_has_value = false;
      continue;
    }
    // A multivalued row is listed when its first value arrives: markers row 0, a, b, row 2, c give
    // rows [0, 2] and start offsets [0, 2, 3] once the closing offset is added.
    if (cardinality == Cardinality::Multivalued && !row_has_value) {
      spare_.rows.push_back(current_row);
      spare_.start_offsets.push_back(num_values);
      row_has_value = true;
    }
    on_value(op.payload);
    ++num_values;
  }
  if (cardinality == Cardinality::Multivalued) spare_.start_offsets.push_back(num_values);
}

// Reads the row lists left by the last replay, so it must run after replay for the same column.
SerializableColumnIndex ColumnarWriter::column_index_of(Cardinality cardinality, std::uint32_t num_rows) const {
  switch (cardinality) {
    case Cardinality::Full: return SerializableColumnIndex::full();
    case Cardinality::Optional: return SerializableColumnIndex::optional(spare_.rows, num_rows);
    case Cardinality::Multivalued:
      return SerializableColumnIndex::multivalued(spare_.rows, num_rows, spare_.start_offsets);
  }
  return SerializableColumnIndex::full();
}

std::expected<void, IoError> ColumnarWriter::write_u64_column(Cardinality cardinality, std::uint32_t num_rows,
                                                              ColumnSink& out) {
  // Layout: column index, values in the best of kColumnValueCodecs, then the index length as u32.
  auto index_len = serialize_column_index(column_index_of(cardinality, num_rows), out);
  if (!index_len) return std::unexpected(index_len.error());
  if (auto r = serialize_column_best_codec(ColumnValueList(spare_.u64_values), kColumnValueCodecs, out); !r) return r;
  return write_u32(out, *index_len);
}

std::expected<void, IoError> ColumnarWriter::serialize(std::uint32_t num_rows, ColumnSink& out) {
  struct Entry {
    std::vector<std::uint8_t> name;
    ColumnType type;
    Addr value;
  };
  std::vector<Entry> columns;
  auto collect = [this, &columns](const SharedArenaHashMap& map, ColumnType type) {
    map.for_each(arena_, [&](std::span<const std::uint8_t> key, Addr value) {
      columns.push_back(Entry{{key.begin(), key.end()}, type, value});
    });
  };
  // The numerical type is chosen from the type flags only now, after every value is known.
  numerical_.for_each(arena_, [&](std::span<const std::uint8_t> key, Addr value) {
    const auto writer = SharedArenaHashMap::read_value<NumericalColumnWriter>(arena_, value);
    columns.push_back(Entry{{key.begin(), key.end()}, to_column_type(writer.types.chosen()), value});
  });
  collect(datetime_, ColumnType::DateTime);
  collect(bool_, ColumnType::Bool);
  collect(ip_addr_, ColumnType::IpAddr);
  collect(bytes_, ColumnType::Bytes);
  collect(str_, ColumnType::Str);
  // The directory needs strictly increasing keys, so columns are ordered by name and then by type
  // code, matching key order.
  std::sort(columns.begin(), columns.end(), [](const Entry& a, const Entry& b) {
    if (const int c = compare_keys(a.name, b.name); c != 0) return c < 0;
    return column_type_code(a.type) < column_type_code(b.type);
  });

  ColumnarSerializer serializer(out);
  for (const Entry& entry : columns) {
    // A 0x00 in a name would make its key ambiguous; such columns are left
    // out.
    if (std::find(entry.name.begin(), entry.name.end(), std::uint8_t{0}) != entry.name.end()) continue;
    // The state sits at the start of every writer record.
    const auto state = SharedArenaHashMap::read_value<ColumnWriterState>(arena_, entry.value);
    // A row recorded past the segment's row count is a caller error and panics.
    if (state.next_row() > num_rows) orvel::base::panic("assertion failed: recorded row below the segment's row count");
    Cardinality cardinality = state.cardinality;
    // A full column that stops early becomes Optional: values in rows 0 to 4 of a 10-row segment
    // leave rows 5 to 9 without one.
    if (cardinality != Cardinality::Multivalued && state.next_row() < num_rows) cardinality = Cardinality::Optional;
    // The spare buffers are reused across columns, so they are cleared before each replay.
    spare_.clear();
    state.values.read_to_end(arena_, spare_.ops);

    serializer.start_column(
        column_key(std::string_view(reinterpret_cast<const char*>(entry.name.data()), entry.name.size()), entry.type));
    // The counting sink keeps the directory's offsets in step with every byte a column writes.
    ColumnSink& sink = serializer.sink();
    switch (entry.type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64:
      case ColumnType::DateTime: {
        const NumericalType type =
            entry.type == ColumnType::DateTime ? NumericalType::I64 : static_cast<NumericalType>(entry.type);
        replay(cardinality, [&](std::span<const std::uint8_t> payload) {
          spare_.u64_values.push_back(numerical_code(decode_numerical(payload), type));
        });
        if (auto r = write_u64_column(cardinality, num_rows, sink); !r) return r;
        break;
      }
      case ColumnType::Bool:
        replay(cardinality, [&](std::span<const std::uint8_t> payload) {
          spare_.u64_values.push_back(decode_bool(payload) ? 1 : 0);
        });
        if (auto r = write_u64_column(cardinality, num_rows, sink); !r) return r;
        break;
      case ColumnType::IpAddr: {
        spare_.ip_values.clear();
        replay(cardinality, [&](std::span<const std::uint8_t> payload) {
          spare_.ip_values.push_back(ip_bytes_to_u128(decode_ip_addr(payload)));
        });
        // IP columns store their values in a compact-space section instead of a u64 codec, but
        // keep the same index-first, length-last frame.
        auto index_len = serialize_column_index(column_index_of(cardinality, num_rows), sink);
        if (!index_len) return std::unexpected(index_len.error());
        if (auto r = serialize_compact_space_column(spare_.ip_values, sink); !r) return r;
        if (auto r = write_u32(sink, *index_len); !r) return r;
        break;
      }
      case ColumnType::Str:
      case ColumnType::Bytes: {
        const auto writer = SharedArenaHashMap::read_value<StrOrBytesColumnWriter>(arena_, entry.value);
        // The dictionary is written first, through its own counter, so its length can be written
        // after the values.
        CountingSink dictionary_sink(sink);
        auto ordinals = dictionaries_[writer.dictionary_id].serialize(arena_, dictionary_sink);
        if (!ordinals) return std::unexpected(ordinals.error());
        replay(cardinality, [&](std::span<const std::uint8_t> payload) {
          // ordinals maps each term id to the term's ordinal in the written dictionary.
          spare_.u64_values.push_back(ordinals->at(decode_term_id(payload)));
        });
        // Sorting happens after the mapping to ordinals, within each row's span [start_offsets[k],
        // start_offsets[k + 1]).
        if (cardinality == Cardinality::Multivalued && writer.sort_values_within_row) {
          for (std::size_t k = 0; k + 1 < spare_.start_offsets.size(); ++k) {
            std::sort(spare_.u64_values.begin() + spare_.start_offsets[k],
                      spare_.u64_values.begin() + spare_.start_offsets[k + 1]);
          }
        }
        if (auto r = write_u64_column(cardinality, num_rows, sink); !r) return r;
        if (auto r = write_u32(sink, static_cast<std::uint32_t>(dictionary_sink.written())); !r) return r;
        break;
      }
    }
    // Records the column's key with the range from start_column to the current offset.
    if (auto r = serializer.end_column(); !r) return r;
  }
  // Every column is written by now, so the directory and footer close the store.
  return std::move(serializer).finish(num_rows);
}

}  // namespace sorvik
