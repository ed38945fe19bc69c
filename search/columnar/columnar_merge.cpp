/*
 * Merges the columns of several column-store inputs into one, following a row mapping that either
 * stacks the inputs or keeps only each input's alive rows. Columns are grouped by name and type
 * category, together with the required columns. Each group is opened, columns without surviving
 * values are dropped, a merged type is chosen, and numerical columns are coerced to it through
 * mapped views. Each merged column is then written through the serializer: first its merged index,
 * then its values (u64 codes, compact-space IP addresses, or term ordinals renumbered after a
 * merged dictionary), then little-endian u32 length trailers.
 */
#include "search/columnar/columnar_merge.h"

#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

#include "base/panic.h"
#include "search/columnar/column_index_merge.h"
#include "search/columnar/columnar_serializer.h"
#include "search/columnar/compact_space.h"
#include "search/columnar/dictionary_merger.h"
#include "search/common/coding.h"
#include "search/sstable/keys.h"
#include "search/sstable/sstable_writer.h"

namespace sorvik {

namespace {

// Compared against u64 bounds to tell whether a u64 column can be read as i64.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

IoError invalid_merge_data(const char* message) { return IoError(IoErrorKind::InvalidData, message); }

// --- Value mappings of coerced columns and u64 views -------------------------

// A type's values as the u64 codes the writer stores.
template <class T>
struct ToCode {
  // unmap turns code bounds back into values, so a range filter on the code view runs on the typed
  // list.
  static std::uint64_t map(T v) { return ValueCode<T>::to_code(v); }
  static T unmap(std::uint64_t c) { return ValueCode<T>::from_code(c); }
};

// The same 64-bit pattern under another integer type; built only when every
// value keeps its number.
template <class From, class To>
struct SameBits {
  // A plain integer conversion keeps a value only inside both types' ranges, so coerce_numerical
  // checks the column bounds before building this.
  static To map(From v) { return static_cast<To>(v); }
  static From unmap(To v) { return static_cast<From>(v); }
};

// Integers as the nearest double; back (for range bounds only) saturating.
template <class From>
struct ToDouble {
  static double map(From v) { return static_cast<double>(v); }
  // Converting NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and
  // values past either end are clamped; for example, 1e30 as an i64 bound becomes the largest i64.
  static From unmap(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<From>::min())) return std::numeric_limits<From>::min();
    if (v >= static_cast<double>(std::numeric_limits<From>::max())) return std::numeric_limits<From>::max();
    return static_cast<From>(v);
  }
};

template <class From, class To, class Mapping>
Column<To> mapped(const Column<From>& column) {
  // The view keeps the same row index and holds the inner list through its shared pointer.
  return Column<To>{column.index, std::make_shared<const MappedColumn<From, To, Mapping>>(column.values)};
}

// --- Facts of any opened column ----------------------------------------------

MergeColumnInput merge_input_of(const TypedColumn& column) {
  // The rows of a Bytes or Str column are described by its term-ordinal column.
  return std::visit(
      [](const auto& c) -> MergeColumnInput {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_base_of_v<BytesColumn, C>) {
          return {c.term_ord_column().index, c.term_ord_column().num_values()};
        } else {
          return {c.index, c.num_values()};
        }
      },
      column);
}

const BytesColumn* as_bytes_column(const TypedColumn& column) {
  if (const auto* b = std::get_if<BytesColumn>(&column)) return b;
  if (const auto* s = std::get_if<StrColumn>(&column)) return s;
  return nullptr;
}

std::vector<MergeColumnInput> merge_inputs(const std::vector<std::optional<TypedColumn>>& columns,
                                           std::span<const ColumnarReader> readers) {
  std::vector<MergeColumnInput> inputs;
  inputs.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i]) {
      inputs.push_back(merge_input_of(*columns[i]));
    } else {
      // An input without this column contributes an empty index over its own row count and no
      // values.
      inputs.push_back({ColumnIndex::empty(readers[i].num_rows()), 0});
    }
  }
  return inputs;
}

std::expected<void, IoError> sink_u32(ColumnSink& sink, std::uint32_t v) {
  std::uint8_t b[4];
  put_u32_le(b, v);
  // The trailer is four little-endian bytes.
  return sink.write(b);
}

// Gathers the merged values: per merged row, the values of its input row.
template <class T, class Get>
std::vector<T> merged_values(std::span<const MergeColumnInput> inputs, const MergeRowMapping& mapping, Get&& get) {
  std::vector<T> out;
  // Values come out in merged row order. get receives the input number and a value index inside
  // that input, so a row with several values pushes all of them.
  for_each_merged_row(inputs, mapping, [&](std::size_t input, ValueRange range) {
    for (std::uint32_t v = range.start; v < range.end; ++v) out.push_back(get(input, v));
  });
  return out;
}

// --- Writing one merged column -----------------------------------------------

std::expected<void, IoError> write_u64_like(const std::vector<std::optional<TypedColumn>>& columns,
                                            std::span<const MergeColumnInput> inputs, const MergeRowMapping& mapping,
                                            ColumnSink& sink) {
  std::vector<std::shared_ptr<const ColumnValues<std::uint64_t>>> codes(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Present columns are read as order-preserving u64 codes, so one writer serves numerical, bool
    // and DateTime columns alike.
    if (columns[i]) codes[i] = to_u64_column(*columns[i])->values;
  }
  const MergedColumnIndex index = merge_column_index(inputs, mapping);
  // The index is written first and its length is appended last, so a reader can split the index
  // from the values starting at the end of the column.
  auto index_len = serialize_column_index(index.serializable(), sink);
  if (!index_len) return std::unexpected(index_len.error());
  const auto values = merged_values<std::uint64_t>(
      inputs, mapping, [&](std::size_t input, std::uint32_t v) { return codes[input]->get_val(v); });
  if (auto r = serialize_column_best_codec_dyn(ColumnValueList(values), kColumnValueCodecs, sink); !r) return r;
  return sink_u32(sink, *index_len);
}

std::expected<void, IoError> write_ip(const std::vector<std::optional<TypedColumn>>& columns,
                                      std::span<const MergeColumnInput> inputs, const MergeRowMapping& mapping,
                                      ColumnSink& sink) {
  const MergedColumnIndex index = merge_column_index(inputs, mapping);
  auto index_len = serialize_column_index(index.serializable(), sink);
  if (!index_len) return std::unexpected(index_len.error());
  const auto values = merged_values<u128>(inputs, mapping, [&](std::size_t input, std::uint32_t v) {
    // Every present input here holds IP addresses, because check_column_group_type rejected any
    // other type before this runs.
    return std::get<Column<IpAddrValue>>(*columns[input]).values->get_val(v);
  });
  if (auto r = serialize_compact_space_column(values, sink); !r) return r;
  return sink_u32(sink, *index_len);
}

// The merged dictionary holds every term of the inputs (with an alive set,
// only those that a surviving row still uses, or that an input without
// deletes lists); each input's ordinals are renumbered into it.
std::expected<void, IoError> merge_dict_column(const std::vector<std::optional<TypedColumn>>& columns,
                                               std::span<const MergeColumnInput> inputs,
                                               const MergeRowMapping& mapping, ColumnSink& sink) {
  const std::size_t n = columns.size();
  std::vector<const BytesColumn*> dicts(n, nullptr);
  std::vector<std::vector<std::uint64_t>> new_ordinals(n);
  std::vector<std::optional<TermBitSet>> alive_terms(n);
  std::vector<std::optional<SSTableStreamer<VoidValues>>> streams(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!columns[i]) continue;
    dicts[i] = as_bytes_column(*columns[i]);
    const SSTableDictionary& dict = dicts[i]->dictionary();
    // Every term takes at least one byte of the table: a larger count is
    // corrupt and must not size the tables below.
    auto blocks = dict.key_range_bytes(SSTableBound::unbounded(), SSTableBound::unbounded());
    if (!blocks) return std::unexpected(blocks.error());
    if (dict.num_terms() > blocks->bytes.len()) return std::unexpected(invalid_merge_data("Dictionary counts more terms than it holds"));
    // There is one slot per old ordinal; terms dropped below keep 0, which no surviving row reads.
    new_ordinals[i].assign(dict.num_terms(), 0);
    if (const AliveRows* alive = mapping.alive_set(i)) {
      const Column<std::uint64_t>& ords = dicts[i]->term_ord_column();
      // Only inputs with an alive set get a term set; the others keep every term.
      alive_terms[i] = alive_term_ordinals(ords.index, *ords.values, dict.num_terms(), *alive);
    }
    auto stream = dict.open_range_stream(SSTableBound::unbounded(), SSTableBound::unbounded(), std::nullopt, AcceptAll{});
    if (!stream) return std::unexpected(stream.error());
    streams[i] = std::move(*stream);
  }

  // Counts the bytes written so the dictionary's length can be stored as the final trailer.
  CountingSink counting(sink);
  {
    // The enclosing block ends the merger and writer before the index bytes follow in the same
    // sink.
    ColumnDictionaryMerger merger(std::move(streams));
    SSTableWriter<VoidValues> writer([&counting](std::span<const std::uint8_t> bytes) { return counting.write(bytes); });
    std::vector<std::uint8_t> previous;
    std::uint64_t next_ordinal = 0;
    while (true) {
      auto more = merger.advance();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // A stacked mapping drops no row, so every term stays. Otherwise a term stays if any input
      // holding it has no alive set or still uses it. For example, a term used only by deleted
      // rows of input 0 is still kept if input 1, which has no deletes, also lists it.
      bool keep = mapping.is_stacked();
      for (const auto& m : merger.members()) {
        keep = keep || !alive_terms[m.segment_ordinal] || alive_terms[m.segment_ordinal]->contains(m.term_ordinal);
      }
      if (!keep) continue;
      const auto key = merger.key();
      // Input tables out of order would break the table writer's contract.
      if (next_ordinal > 0 && compare_keys(previous, key) >= 0) {
        return std::unexpected(invalid_merge_data("Dictionary keys out of order"));
      }
      if (auto r = writer.insert(key); !r) return r;
      for (const auto& m : merger.members()) {
        auto& table = new_ordinals[m.segment_ordinal];
        // A member ordinal past the counted terms is rejected instead of writing beyond the table.
        if (m.term_ordinal >= table.size()) return std::unexpected(invalid_merge_data("Dictionary holds more terms than it counts"));
        table[m.term_ordinal] = next_ordinal;
      }
      // Kept terms get dense new ordinals 0, 1, 2, ... in key order.
      ++next_ordinal;
      previous.assign(key.begin(), key.end());
    }
    if (auto r = std::move(writer).finish(); !r) return r;
  }
  // At this point only dictionary bytes have passed through the counter.
  const std::uint64_t dictionary_len = counting.written();

  const MergedColumnIndex index = merge_column_index(inputs, mapping);
  auto index_len = serialize_column_index(index.serializable(), counting);
  if (!index_len) return std::unexpected(index_len.error());
  bool ordinal_beyond_dictionary = false;
  const auto values = merged_values<std::uint64_t>(inputs, mapping, [&](std::size_t input, std::uint32_t v) {
    const std::uint64_t old = dicts[input]->term_ord_column().values->get_val(v);
    // The lambda cannot return an error, so it records the condition and returns 0; the error is
    // raised after the pass.
    if (old >= new_ordinals[input].size()) {
      ordinal_beyond_dictionary = true;
      return std::uint64_t{0};
    }
    return new_ordinals[input][old];
  });
  if (ordinal_beyond_dictionary) return std::unexpected(invalid_merge_data("Term ordinal beyond its dictionary"));
  if (auto r = serialize_column_best_codec_dyn(ColumnValueList(values), kColumnValueCodecs, counting); !r) return r;
  if (auto r = sink_u32(counting, *index_len); !r) return r;
  // The dictionary length is the last trailer, after the index length.
  return sink_u32(counting, static_cast<std::uint32_t>(dictionary_len));
}

bool is_numerical(ColumnType t) { return t == ColumnType::I64 || t == ColumnType::U64 || t == ColumnType::F64; }

}  // namespace

// The three numerical types share one category, so they land in one group and can be coerced
// together; every other type is its own category.
ColumnTypeCategory column_type_category(ColumnType type) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      return ColumnTypeCategory::Numerical;
    case ColumnType::Bytes:
      return ColumnTypeCategory::Bytes;
    case ColumnType::Str:
      return ColumnTypeCategory::Str;
    case ColumnType::Bool:
      return ColumnTypeCategory::Bool;
    case ColumnType::IpAddr:
      return ColumnTypeCategory::IpAddr;
    case ColumnType::DateTime:
      return ColumnTypeCategory::DateTime;
  }
  orvel::base::panic("unknown column type");
}

std::expected<ColumnGroups, IoError> group_columns_for_merge(std::span<const ColumnarReader> readers,
                                                             std::span<const RequiredColumn> required) {
  ColumnGroups groups;
  // A group is created the first time its key is seen, with one empty slot per reader.
  auto group_of = [&](const std::string& name, ColumnType type) -> ColumnGroup& {
    auto [it, created] = groups.try_emplace(ColumnGroupKey{name, column_type_category(type)});
    if (created) it->second.columns.resize(readers.size());
    return it->second;
  };
  // A 0x00 inside a name would break the byte order of the merged keys;
  // the writer never stores such a column, so neither does the merge.
  const auto has_zero = [](const std::string& name) { return name.find('\0') != std::string::npos; };
  for (const RequiredColumn& r : required) {
    // A required column with a zero byte is skipped, while an input column with one is an error
    // below.
    if (has_zero(r.name)) continue;
    ColumnGroup& group = group_of(r.name, r.type);
    // The first required entry fixes the declared type; a repeat with the same type is accepted.
    if (!group.declared_type) {
      group.declared_type = r.type;
    } else if (*group.declared_type != r.type) {
      return std::unexpected(IoError(IoErrorKind::InvalidInput,
                                     "Required column conflicts with another required column of the same type category."));
    }
  }
  for (std::size_t i = 0; i < readers.size(); ++i) {
    auto columns = readers[i].iter_columns();
    if (!columns) return std::unexpected(columns.error());
    // Key order puts the higher type code of a name last: it takes the slot.
    for (auto& [name, handle] : *columns) {
      if (has_zero(name)) return std::unexpected(invalid_merge_data("Column name holds a zero byte"));
      group_of(name, handle.column_type()).columns[i] = std::move(handle);
    }
  }
  return groups;
}

std::expected<OpenedColumnGroup, IoError> open_column_group(const ColumnGroup& group, const MergeRowMapping& mapping) {
  OpenedColumnGroup opened;
  opened.declared_type = group.declared_type;
  opened.columns.resize(group.columns.size());
  for (std::size_t i = 0; i < group.columns.size(); ++i) {
    if (!group.columns[i]) continue;
    auto column = group.columns[i]->open();
    if (!column) return std::unexpected(column.error());
    // Columns whose values no surviving row uses are left out, so they neither sway the merged
    // type nor block a coercion.
    if (column_has_surviving_values(merge_input_of(*column), mapping, i)) opened.columns[i] = std::move(*column);
  }
  return opened;
}

ColumnType merged_column_type(const OpenedColumnGroup& group) {
  // A declared type always wins. For mixed numerical types, I64 is chosen when no u64 column
  // reaches kI64Max, else U64 when no i64 column is negative, else F64; any F64 column forces F64.
  // For example, i64 bounds -3..10 with u64 bounds 0..2^63 give F64.
  if (group.declared_type) return *group.declared_type;
  std::set<ColumnType> types;
  for (const auto& c : group.columns) {
    if (c) types.insert(typed_column_type(*c));
  }
  // merge_fast_field_columns skips groups that have neither, so this fires only on misuse.
  if (types.empty()) orvel::base::panic("assertion failed: a merged column needs a type or a column");
  if (types.size() == 1) return *types.begin();
  bool fits_i64 = true;
  bool fits_u64 = true;
  for (const auto& c : group.columns) {
    if (!c) continue;
    if (const auto* i = std::get_if<Column<std::int64_t>>(&*c)) {
      if (i->values->smallest_value() < 0 || i->values->largest_value() < 0) fits_u64 = false;
    } else if (const auto* u = std::get_if<Column<std::uint64_t>>(&*c)) {
      if (u->values->smallest_value() >= kI64Max || u->values->largest_value() >= kI64Max) fits_i64 = false;
    } else if (std::holds_alternative<Column<double>>(*c)) {
      fits_i64 = false;
      fits_u64 = false;
    } else {
      orvel::base::panic("assertion failed: only numerical columns share a group");
    }
  }
  if (fits_i64) return ColumnType::I64;
  return fits_u64 ? ColumnType::U64 : ColumnType::F64;
}

std::optional<TypedColumn> coerce_numerical(const TypedColumn& column, NumericalType target) {
  // Coercion is refused when the recorded bounds do not fit: a negative i64 minimum to U64, a u64
  // maximum above kI64Max to I64, or F64 to either integer type.
  if (const auto* i = std::get_if<Column<std::int64_t>>(&column)) {
    switch (target) {
      case NumericalType::I64:
        return column;
      case NumericalType::U64:
        if (i->values->smallest_value() < 0) return std::nullopt;
        return mapped<std::int64_t, std::uint64_t, SameBits<std::int64_t, std::uint64_t>>(*i);
      case NumericalType::F64:
        return mapped<std::int64_t, double, ToDouble<std::int64_t>>(*i);
    }
  }
  if (const auto* u = std::get_if<Column<std::uint64_t>>(&column)) {
    switch (target) {
      case NumericalType::I64:
        if (u->values->largest_value() > kI64Max) return std::nullopt;
        return mapped<std::uint64_t, std::int64_t, SameBits<std::uint64_t, std::int64_t>>(*u);
      case NumericalType::U64:
        return column;
      case NumericalType::F64:
        return mapped<std::uint64_t, double, ToDouble<std::uint64_t>>(*u);
    }
  }
  if (std::holds_alternative<Column<double>>(column) && target == NumericalType::F64) return column;
  return std::nullopt;
}

std::optional<Column<std::uint64_t>> to_u64_column(const TypedColumn& column) {
  return std::visit(
      [](const auto& c) -> std::optional<Column<std::uint64_t>> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Column<std::uint64_t>>) {
          return c;
        } else if constexpr (std::is_same_v<C, Column<bool>> || std::is_same_v<C, Column<std::int64_t>> ||
                             std::is_same_v<C, Column<double>> || std::is_same_v<C, Column<DateTime>>) {
          using T = std::decay_t<decltype(c.values->get_val(0))>;
          return mapped<T, std::uint64_t, ToCode<T>>(c);
        } else {
          return std::nullopt;
        }
      },
      column);
}

std::expected<void, IoError> check_column_group_type(ColumnType type, std::vector<std::optional<TypedColumn>>& columns) {
  for (auto& c : columns) {
    if (!c) continue;
    // Non-numerical types have no conversion and must match the merged type exactly.
    if (!is_numerical(type)) {
      const ColumnType own = typed_column_type(*c);
      if (own != type) {
        return std::unexpected(IoError(IoErrorKind::InvalidInput, "Cannot coerce column of type `" +
                                                                      std::string(column_type_name(own)) + "` to `" +
                                                                      std::string(column_type_name(type)) + "`"));
      }
      continue;
    }
    // The cast holds because the numerical column types share codes 0 to 2 with NumericalType. The
    // coerced view replaces the column in place, so later writers read every input as the merged
    // type.
    auto coerced = coerce_numerical(*c, static_cast<NumericalType>(type));
    if (!coerced) return std::unexpected(IoError(IoErrorKind::InvalidInput, ""));
    c = std::move(*coerced);
  }
  return {};
}

std::expected<void, IoError> merge_fast_field_columns(std::span<const ColumnarReader> readers,
                                                      std::span<const RequiredColumn> required,
                                                      const MergeRowMapping& mapping, ColumnSink& out) {
  const std::size_t mapped_inputs =
      mapping.is_stacked() ? mapping.segment_row_ends().size() : mapping.alive_sets().size();
  if (mapped_inputs != readers.size()) orvel::base::panic("assertion failed: one mapping entry per merged input");
  auto groups = group_columns_for_merge(readers, required);
  if (!groups) return std::unexpected(groups.error());
  ColumnarSerializer serializer(out);
  for (const auto& [key, group] : *groups) {
    auto opened = open_column_group(group, mapping);
    if (!opened) return std::unexpected(opened.error());
    const bool any_present =
        std::any_of(opened->columns.begin(), opened->columns.end(), [](const auto& c) { return c.has_value(); });
    // A group with no declared type and no surviving column writes nothing, while a required
    // column is written even when every input lacks it.
    if (!opened->declared_type && !any_present) continue;
    const ColumnType type = merged_column_type(*opened);
    if (auto r = check_column_group_type(type, opened->columns); !r) return r;
    // Built after coercion, from the columns as they will be read.
    const std::vector<MergeColumnInput> inputs = merge_inputs(opened->columns, readers);
    // The key pairs the name with the merged type.
    serializer.start_column(column_key(key.first, type));
    std::expected<void, IoError> written;
    switch (type) {
      case ColumnType::Bytes:
      case ColumnType::Str:
        written = merge_dict_column(opened->columns, inputs, mapping, serializer.sink());
        break;
      case ColumnType::IpAddr:
        written = write_ip(opened->columns, inputs, mapping, serializer.sink());
        break;
      // Numerical, Bool and DateTime columns all go through u64 codes.
      default:
        written = write_u64_like(opened->columns, inputs, mapping, serializer.sink());
        break;
    }
    if (!written) return written;
    if (auto r = serializer.end_column(); !r) return r;
  }
  // The serializer closes with the merged row count taken from the mapping.
  return std::move(serializer).finish(mapping.num_rows());
}

}  // namespace sorvik
