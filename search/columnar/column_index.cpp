/*
 * Writes and opens the column index section, which says which rows hold values and where their
 * values lie. serialize_column_index writes the cardinality byte and then the payload for that
 * cardinality. It writes through a CountingSink so that it can return the section length.
 * open_column_index dispatches on the same byte, and MultivaluedIndex::open reads the trailing
 * length to split the optional index from the start offsets. Lookups turn a row into a position in
 * the offsets (its rank among rows with values, or the row itself in format 1) and read two
 * neighbouring offsets.
 */
#include "search/columnar/column_index.h"

#include <algorithm>

#include "base/panic.h"
#include "search/columnar/column_error.h"
#include "search/common/coding.h"

namespace sorvik {

namespace {

using columnar::corrupt;

}  // namespace

std::string_view cardinality_name(Cardinality c) {
  switch (c) {
    case Cardinality::Full:
      return "Full";
    case Cardinality::Optional:
      return "Optional";
    case Cardinality::Multivalued:
      return "Multivalued";
  }
  // Reached only when the value matches none of the three enumerators, for example one cast from a
  // raw byte.
  return "Full";
}

std::expected<std::uint32_t, IoError> serialize_column_index(const SerializableColumnIndex& index, ColumnSink& sink) {
  // Every write goes through counting, so written() at the end is the whole section length,
  // cardinality byte included.
  CountingSink counting(sink);
  // The enumerator values 0, 1 and 2 are the codes that open_column_index switches on.
  const std::uint8_t code = static_cast<std::uint8_t>(index.cardinality);
  if (auto r = counting.write(std::span<const std::uint8_t>(&code, 1)); !r) return std::unexpected(r.error());
  switch (index.cardinality) {
    case Cardinality::Full:
      // Full writes the byte alone, because row r holds value r.
      break;
    case Cardinality::Optional:
      if (auto r = serialize_optional_index(index.rows, index.num_rows, counting); !r) {
        return std::unexpected(r.error());
      }
      break;
    case Cardinality::Multivalued: {
      if (index.start_offsets.size() != index.rows.size() + 1) {
        orvel::base::panic("assertion failed: one start offset per row with values, plus one");
      }
      // The count taken before the optional index gives its byte length, which is written after
      // the offsets.
      const std::uint64_t before = counting.written();
      if (auto r = serialize_optional_index(index.rows, index.num_rows, counting); !r) {
        return std::unexpected(r.error());
      }
      const auto optional_len = static_cast<std::uint32_t>(counting.written() - before);
      if (auto r = serialize_column_best_codec_dyn(ColumnValueList(index.start_offsets), kStartOffsetCodecs, counting);
          !r) {
        return std::unexpected(r.error());
      }
      // The length goes last so that open can read it from the end without knowing the size of the
      // offsets. For example, a 20-byte optional index followed by 30 bytes of offsets ends in 14
      // 00 00 00.
      std::uint8_t len[4];
      put_u32_le(len, optional_len);
      if (auto r = counting.write(len); !r) return std::unexpected(r.error());
      break;
    }
  }
  return static_cast<std::uint32_t>(counting.written());
}

std::expected<MultivaluedIndex, IoError> MultivaluedIndex::open(OwnedBytes bytes, std::uint32_t format_version) {
  // Format 1 has no optional index: the whole payload is offsets indexed by row, and a non-empty
  // list gives offsets_range an entry at last.
  if (format_version == 1) {
    auto start = load_column_values<std::uint32_t>(std::move(bytes));
    if (!start) return std::unexpected(start.error());
    if ((*start)->value_count() == 0) return std::unexpected(corrupt("Multivalued index without start offsets"));
    return MultivaluedIndex(std::nullopt, std::move(*start));
  }
  // The last four bytes are the optional index's length; bytes [0, optional_len) are that index
  // and [optional_len, body_len) are the offsets.
  if (bytes.len() < 4) return std::unexpected(corrupt("Multivalued index shorter than its length field"));
  const std::size_t body_len = bytes.len() - 4;
  const std::uint32_t optional_len = read_u32_le(bytes.data() + body_len);
  if (optional_len > body_len) return std::unexpected(corrupt("Multivalued index length beyond its bytes"));
  auto optional = OptionalIndex::open(bytes.slice(0, optional_len));
  if (!optional) return std::unexpected(optional.error());
  auto start = load_column_values<std::uint32_t>(bytes.slice(optional_len, body_len));
  if (!start) return std::unexpected(start.error());
  // One offset per row with values plus the closing total, which also ensures value_count() >= 1.
  // Widening to 64 bits keeps the + 1 from wrapping.
  if ((*start)->value_count() != std::uint64_t{optional->num_non_null_rows()} + 1) {
    return std::unexpected(corrupt("Multivalued index start offsets do not match its rows"));
  }
  return MultivaluedIndex(std::move(*optional), std::move(*start));
}

ValueRange MultivaluedIndex::offsets_range(std::uint32_t k) const {
  // value_count() >= 1 was checked at open.
  const std::uint32_t last = start_index_->value_count() - 1;
  // A k at or past the last entry gives an empty range at the final total instead of reading
  // get_val(last + 1).
  if (k >= last) {
    const std::uint32_t end = start_index_->get_val(last);
    return {end, end};
  }
  const std::uint32_t start = start_index_->get_val(k);
  // std::max turns a decreasing pair into an empty range; for example, offsets 0, 3, 2 with k = 1
  // give [3, 3).
  return {start, std::max(start, start_index_->get_val(k + 1))};
}

ValueRange MultivaluedIndex::value_range(std::uint32_t row) const {
  if (optional_index_) {
    // In format 2 a row's position is its rank among the rows with values, and a row absent from
    // the optional index has no values.
    const auto rank = optional_index_->rank_if_exists(row);
    if (!rank) return {};
    return offsets_range(*rank);
  }
  // Format 1 positions are rows, so a row at or past the last offset entry has no values.
  if (row >= start_index_->value_count() - 1) return {};
  return offsets_range(row);
}

ValueRange MultivaluedIndex::value_range_for_rows(std::uint32_t from, std::uint32_t to) const {
  std::uint32_t a = from;
  std::uint32_t b = to;
  if (optional_index_) {
    // The ranks of the two ends become positions in the offsets: for rows with values 2, 5 and 9
    // and the rows [3, 10), the positions are 1 and 3.
    a = optional_index_->rank(from);
    b = optional_index_->rank(to);
  }
  const std::uint32_t last = start_index_->value_count() - 1;
  // Clamping to last keeps reads inside the offsets when a position lies past them, and std::max
  // hides decreasing offsets.
  const std::uint32_t start = start_index_->get_val(std::min(a, last));
  const std::uint32_t end = start_index_->get_val(std::min(b, last));
  return {start, std::max(start, end)};
}

std::uint32_t MultivaluedIndex::last_start_at_most(std::uint32_t p, std::uint32_t last, std::uint32_t v) const {
  // Galloping, then bisection: a value far from the last one (many rows
  // without values between them) costs a logarithm, not a scan.
  std::uint32_t lo = p;  // start(lo) <= v, or lo is where the walk began
  // Probes land at p+1, p+3, p+7, p+15 and so on, so a far answer is reached in a logarithmic
  // number of reads.
  std::uint32_t step = 1;
  while (lo < last) {
    const std::uint32_t probe = lo + std::min(step, last - lo);
    // The first probe above v brackets the answer in [lo, probe), and the bisection keeps
    // start(lo) <= v < start(hi) until the two are adjacent.
    if (start_index_->get_val(probe) > v) {
      std::uint32_t hi = probe;  // start(hi) > v
      while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (start_index_->get_val(mid) <= v) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      return lo;
    }
    lo = probe;
    // Growth stops once step passes 2^30, so lo + step cannot overflow; min with last - lo keeps
    // every probe at or below last.
    step = step > (1u << 30) ? step : step * 2;
  }
  // Every probe up to last had start <= v, so the answer is last itself, a position that names no
  // row.
  return lo;
}

void MultivaluedIndex::select_batch_in_place(std::uint32_t start_row, std::vector<std::uint32_t>& value_indexes) const {
  // Returning early skips the rank lookup for an empty batch.
  if (value_indexes.empty()) return;
  const std::uint32_t last = start_index_->value_count() - 1;
  // p walks the positions in the offsets (ranks, or rows in format 1); each
  // value goes to the last position whose start is not above it.
  std::uint32_t p = optional_index_ ? optional_index_->rank(start_row) : start_row;
  std::size_t out = 0;
  for (std::size_t i = 0; i < value_indexes.size(); ++i) {
    const std::uint32_t v = value_indexes[i];
    // Because the values ascend, p only moves forward and the batch costs one forward walk. For
    // example, offsets 0, 2, 5 and values 0, 1, 4 give positions 0, 0, 1.
    p = last_start_at_most(p, last, v);
    // Values of one row map to the same p and are written once; out never passes i, so no unread
    // value is overwritten.
    if (out == 0 || value_indexes[out - 1] != p) value_indexes[out++] = p;
  }
  value_indexes.resize(out);
  if (optional_index_) {
    // Positions past the rows with values (corrupt offsets) name no row.
    const std::uint32_t n = optional_index_->num_non_null_rows();
    while (!value_indexes.empty() && value_indexes.back() >= n) value_indexes.pop_back();
    // The positions so far are ranks, and select_batch rewrites them as row ids; format 1
    // positions are already rows.
    optional_index_->select_batch(value_indexes);
  }
}

ColumnIndex ColumnIndex::optional(OptionalIndex index) {
  ColumnIndex c(Kind::Optional, 0);
  c.optional_ = std::make_shared<const OptionalIndex>(std::move(index));
  return c;
}

ColumnIndex ColumnIndex::multivalued(MultivaluedIndex index) {
  ColumnIndex c(Kind::Multivalued, 0);
  c.multivalued_ = std::make_shared<const MultivaluedIndex>(std::move(index));
  return c;
}

Cardinality ColumnIndex::cardinality() const {
  switch (kind()) {
    case Kind::Full:
      return Cardinality::Full;
    case Kind::Empty:
    case Kind::Optional:
      return Cardinality::Optional;
    case Kind::Multivalued:
      return Cardinality::Multivalued;
  }
  return Cardinality::Full;
}

ValueRange ColumnIndex::value_row_range(std::uint32_t row) const {
  switch (kind()) {
    case Kind::Empty:
      return {};
    case Kind::Full:
      return {row, row + 1};
    case Kind::Optional: {
      const auto rank = as_optional().rank_if_exists(row);
      if (!rank) return {};
      // Optional: each row with a value owns exactly one value, the one at its rank.
      return {*rank, *rank + 1};
    }
    case Kind::Multivalued:
      return as_multivalued().value_range(row);
  }
  return {};
}

ValueRange ColumnIndex::value_row_range_for_docs(std::uint32_t from, std::uint32_t to) const {
  switch (kind()) {
    case Kind::Empty:
      return {};
    case Kind::Full:
      return {from, to};
    case Kind::Optional:
      // The ranks of from and to delimit the values of the Optional rows in between.
      return {as_optional().rank(from), as_optional().rank(to)};
    case Kind::Multivalued:
      return as_multivalued().value_range_for_rows(from, to);
  }
  return {};
}

bool ColumnIndex::has_value(std::uint32_t row) const {
  switch (kind()) {
    case Kind::Empty:
      return false;
    case Kind::Full:
      return true;
    case Kind::Optional:
      return as_optional().contains(row);
    case Kind::Multivalued:
      // Multivalued rows count as having a value only when their range is non-empty, so decreasing
      // offsets read as no value.
      return !as_multivalued().value_range(row).empty();
  }
  return false;
}

std::uint32_t ColumnIndex::num_values_in_row(std::uint32_t row) const {
  switch (kind()) {
    case Kind::Empty:
      return 0;
    case Kind::Full:
      return 1;
    case Kind::Optional:
      return as_optional().contains(row) ? 1 : 0;
    case Kind::Multivalued:
      return as_multivalued().value_range(row).size();
  }
  return 0;
}

std::expected<ColumnIndex, IoError> open_column_index(OwnedBytes bytes, std::uint32_t format_version) {
  if (bytes.is_empty()) {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer."));
  }
  // The first byte is the cardinality code, and rest is the payload that follows it.
  const std::uint8_t code = bytes.data()[0];
  OwnedBytes rest = bytes.slice(1, bytes.len());
  switch (code) {
    case 0:
      // Full has no payload, and any bytes after the code are not read.
      return ColumnIndex::full();
    case 1: {
      auto index = OptionalIndex::open(std::move(rest));
      if (!index) return std::unexpected(index.error());
      return ColumnIndex::optional(std::move(*index));
    }
    case 2: {
      // format_version matters only to the multivalued layout.
      auto index = MultivaluedIndex::open(std::move(rest), format_version);
      if (!index) return std::unexpected(index.error());
      return ColumnIndex::multivalued(std::move(*index));
    }
    default:
      return std::unexpected(corrupt("Invalid data"));
  }
}

}  // namespace sorvik
