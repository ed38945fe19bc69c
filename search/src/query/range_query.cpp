/*
 * Answers range queries over one field. RangeQuery::weight chooses between a walk of the field's
 * term dictionary and a scan of its fast field column, based on the deciding term, which is the
 * lower bound's term unless that bound is open. A column scan first turns both bounds into the
 * column's own value space: u64 codes, IP values, dictionary ordinals, or JSON numbers converted
 * to the column's type. inclusive_range then clamps them, and the result either matches every
 * document or drives ColumnRangeCursor through growing windows of documents. Every match gets the
 * same score, the boost, and explain rebuilds a scorer and seeks the document.
 */
#include "search/src/query/range_query.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/panic.h"
#include "search/automaton/term_streamer.h"
#include "search/common/coding.h"
#include "search/src/index/segment_reader.h"
#include "search/src/query/all_scorer.h"
#include "search/src/query/const_scorer.h"
#include "search/src/query/empty_scorer.h"
#include "search/src/query/logical_ast.h"
#include "search/src/query/term_set.h"
#include "search/src/query/bit_set_cursor.h"

namespace sorvik {

namespace {

using Key = std::vector<std::uint8_t>;

// The term that fixes the field and value type of the whole range. It is the lower bound's term,
// unless the lower bound is unbounded, in which case it is the upper bound's; the constructor's
// check guarantees one of the two holds a term.
const Term& deciding_term(const BoundsRange<Term>& b) {
  return b.lower_bound.is_unbounded() ? b.upper_bound.value() : b.lower_bound.value();
}

// Debug text of one bound, as RangeQuery::debug prints it.
std::string bound_debug(const Bound<Term>& b) {
  switch (b.kind) {
    case Bound<Term>::Kind::Included: return "Included(" + term_debug_text(b.value()) + ")";
    case Bound<Term>::Kind::Excluded: return "Excluded(" + term_debug_text(b.value()) + ")";
    case Bound<Term>::Kind::Unbounded: break;
  }
  return "Unbounded";
}

// Keeps a bound's kind and maps its value with f. An unbounded bound stays unbounded and f is
// never called, so f may assume a term is present.
template <class T, class F>
auto map_bound(const Bound<T>& b, F f) -> Bound<decltype(f(b.value()))> {
  using U = decltype(f(b.value()));
  if (b.is_unbounded()) return Bound<U>::unbounded();
  return {b.kind == Bound<T>::Kind::Included ? Bound<U>::Kind::Included : Bound<U>::Kind::Excluded, f(b.value())};
}

// Same kind and same bytes, in the form the term dictionary walk takes.
FstBound fst_bound(const Bound<Key>& b) {
  if (b.is_unbounded()) return FstBound::unbounded();
  return FstBound{b.kind == Bound<Key>::Kind::Included ? FstBound::Kind::Included : FstBound::Kind::Excluded,
                  b.value()};
}

// Every IO failure while reading a column is reported as cursor corruption.
EngineError column_corruption(const IoError& error) { return cursor_corruption(error); }

// The documents a column has rows for; a column that does not fit the
// segment is damaged.
template <class T>
std::uint32_t column_num_rows(const Column<T>& column, std::uint32_t max_doc) {
  // Each case counts rows as its index stores them, and column_range_scorer compares the count
  // with max_doc. For a multivalued index without an optional index, the start column holds one
  // more value than there are rows: 5 starts mean 4 documents, and an empty start column means
  // none.
  switch (column.index.kind()) {
    case ColumnIndex::Kind::Empty: return column.index.empty_num_rows();
    case ColumnIndex::Kind::Full: return column.num_values();
    case ColumnIndex::Kind::Optional: return column.index.as_optional().num_rows();
    case ColumnIndex::Kind::Multivalued: {
      const auto& multi = column.index.as_multivalued();
      if (multi.optional_index()) return multi.optional_index()->num_rows();
      const std::uint32_t starts = multi.start_index_column()->value_count();
      return starts == 0 ? 0 : starts - 1;
    }
  }
  // Reached only for an index kind outside the enum; answering max_doc lets the size check pass.
  return max_doc;
}

// The scan of a column for the documents with a value in [lo, hi]: windows
// of documents that start at 128 and double up to 100,000 while nothing
// matches, so sparse matches cost few steps.
template <class T>
class ColumnRangeCursor final : public DocCursor {
 public:
  // When [lo, hi] misses every stored value, the scan is finished at once: loaded_ stays empty and
  // doc() answers TERMINATED without any window being read.
  ColumnRangeCursor(Column<T> column, T lo, T hi, std::uint32_t num_docs)
      : column_(std::move(column)), lo_(lo), hi_(hi), num_docs_(num_docs) {
    loaded_.reserve(kStartWindow);
    if (lo_ > column_.values->largest_value() || hi_ < column_.values->smallest_value()) {
      next_start_ = num_docs_;
    } else {
      fetch_block();
    }
  }

  // When the loaded batch runs out, fetch_block reads windows until one yields a document or the
  // segment ends.
  DocId advance() override {
    ++pos_;
    if (pos_ >= loaded_.size()) fetch_block();
    return doc();
  }
  DocId doc() const override { return pos_ < loaded_.size() ? loaded_[pos_] : TERMINATED; }
  // A current document at or past the target already answers the seek.
  DocId seek(DocId target) override {
    if (doc() >= target) return doc();
    // A first seek, or a jump of 128 or more documents past the last seek target, starts the
    // windows small again. Example: after a last target of 1000, a new target of 1100 keeps the
    // grown window, while 2000 resets it to 128.
    if (!last_seek_ || target - *last_seek_ >= kStartWindow) window_ = kStartWindow;
    last_seek_ = target;
    // Skip the loaded documents below the target; past them, start the
    // next window at the target itself.
    while (pos_ < loaded_.size() && loaded_[pos_] < target) ++pos_;
    if (pos_ >= loaded_.size()) {
      // The scan never moves backwards and never starts past num_docs_, which lets fetch_block
      // stop. Example: next_start_ 512, target 3000 and num_docs_ 2000 give 2000, so nothing more
      // is read.
      next_start_ = std::max(next_start_, std::min(target, num_docs_));
      fetch_block();
    }
    while (doc() < target) advance();
    return doc();
  }
  // Fixed estimates from the segment size alone: 1,000 documents give a size hint of 100 and a
  // cost of 800.
  std::uint32_t size_hint() const override { return num_docs_ / 10; }
  std::uint64_t cost() const override { return static_cast<std::uint64_t>(num_docs_ * 0.8); }

 private:
  static constexpr std::uint32_t kStartWindow = 128;
  static constexpr std::uint32_t kMaxWindow = 100'000;

  // The window doubles after every window read, whether or not it matched, and only seek shrinks
  // it. From a fresh start the windows cover [0,128), [128,384), [384,896) and so on, up to
  // 100,000 documents each. The last window is cut at num_docs_, so with 300 documents the second
  // covers [128,300).
  void fetch_block() {
    loaded_.clear();
    pos_ = 0;
    while (loaded_.empty() && next_start_ < num_docs_) {
      const std::uint32_t end = next_start_ + std::min(window_, num_docs_ - next_start_);
      load_window(next_start_, end);
      next_start_ = end;
      window_ = std::min(2 * window_, kMaxWindow);
    }
  }

  // Collects the rows in the window whose value lies in [lo_, hi_], then turns those rows into
  // document ids in place. A full index has one row per document, so its rows already are
  // documents; optional and multivalued indexes translate rows through their own select calls. An
  // empty index has no rows, so the window yields nothing.
  void load_window(std::uint32_t from, std::uint32_t to) {
    const ColumnIndex& index = column_.index;
    if (index.kind() == ColumnIndex::Kind::Empty) return;
    const ValueRange values = index.value_row_range_for_docs(from, to);
    column_.values->indexes_with_value_in(lo_, hi_, values.start, values.end, loaded_);
    switch (index.kind()) {
      case ColumnIndex::Kind::Full:
      case ColumnIndex::Kind::Empty:
        break;
      case ColumnIndex::Kind::Optional:
        index.as_optional().select_batch(loaded_);
        break;
      case ColumnIndex::Kind::Multivalued:
        index.as_multivalued().select_batch_in_place(from, loaded_);
        break;
    }
    // Rows outside the window name no document of it (damaged offsets).
    std::erase_if(loaded_, [&](std::uint32_t d) { return d < from || d >= to; });
  }

  Column<T> column_;
  T lo_;
  T hi_;
  std::uint32_t num_docs_;
  // Document ids of the current batch. pos_ marks the current one, and doc() answers TERMINATED
  // once pos_ passes the end.
  std::vector<DocId> loaded_;
  std::size_t pos_ = 0;
  // The first document not yet scanned; window_ is the size of the next window to read.
  std::uint32_t next_start_ = 0;
  std::uint32_t window_ = kStartWindow;
  // The target of the last seek, used to tell a short step from a jump.
  std::optional<DocId> last_seek_;
};

// The inclusive range in the column's value space, or nothing when no
// value can match.
template <class T>
std::optional<std::pair<T, T>> inclusive_range(const Bound<T>& lower, const Bound<T>& upper, T min, T max) {
  // Starts from the column's own [min, max] and narrows it by each bound, stepping an excluded
  // bound one inwards; stepping past the type's limit means no value can match. Example: min 10,
  // max 50, lower Excluded(20) and upper Excluded(30) give [21, 29]. Lower Excluded(60) gives a
  // start of 61, above the end of 50, so nothing.
  T start = min;
  T end = max;
  if (lower.kind == Bound<T>::Kind::Included) start = std::max(lower.value(), min);
  if (lower.kind == Bound<T>::Kind::Excluded) {
    if (lower.value() == std::numeric_limits<T>::max()) return std::nullopt;
    start = std::max<T>(lower.value() + 1, min);
  }
  if (upper.kind == Bound<T>::Kind::Included) end = upper.value();
  if (upper.kind == Bound<T>::Kind::Excluded) {
    // An excluded upper bound of 0 leaves the range empty; subtracting one would wrap for an
    // unsigned type.
    if (upper.value() == 0) return std::nullopt;
    end = upper.value() - 1;
  }
  if (start > end) return std::nullopt;
  return std::pair(start, end);
}

template <class T>
EngineResult<std::unique_ptr<Scorer>> column_range_scorer(Column<T> column, const Bound<T>& lower,
                                                          const Bound<T>& upper, const SegmentReader& segment,
                                                          Score boost, bool all_shortcut) {
  // A column whose row count differs from the segment's document count cannot be mapped to
  // document ids, so it is reported as corrupt rather than scanned.
  const std::uint32_t max_doc = segment.max_doc();
  if (column_num_rows(column, max_doc) != max_doc) {
    return std::unexpected(column_corruption(IoError(IoErrorKind::InvalidData, "Column rows do not fit the segment")));
  }
  const T min = column.values->smallest_value();
  const T max = column.values->largest_value();
  auto range = inclusive_range(lower, upper, min, max);
  if (!range) return std::make_unique<EmptyScorer>();
  // When every stored value lies inside the range and the index is full (one value per row), every
  // document matches and no column is read. A boost of exactly 1 needs no wrapper.
  if (all_shortcut && min >= range->first && max <= range->second && column.index.kind() == ColumnIndex::Kind::Full) {
    if (boost == 1.0F) return std::make_unique<AllScorer>(max_doc);
    return std::make_unique<ConstScorer>(std::make_unique<AllScorer>(max_doc), boost);
  }
  // Otherwise every matching document gets the same score, the boost.
  return std::make_unique<ConstScorer>(
      std::make_unique<ColumnRangeCursor<T>>(std::move(column), range->first, range->second, max_doc), boost);
}

std::string expected_number_text(const Term& term) {
  return "Expected term with u64, i64, f64 or date, but got " + term_debug_text(term);
}

// A numeric bound as the column's u64 code: the 8 payload bytes of a u64,
// i64, f64 or date term are that code already.
EngineResult<Bound<std::uint64_t>> numeric_code_bound(const Bound<Term>& b) {
  // The eight value bytes are read big-endian, so bytes 00 00 00 00 00 00 01 2C give 300. Any
  // other term type, or a value that is not eight bytes long, is refused as an invalid argument.
  if (b.is_unbounded()) return Bound<std::uint64_t>::unbounded();
  const Term& t = b.value();
  const TermType type = t.value_type();
  const auto bytes = t.serialized_value_bytes();
  if ((type != TermType::U64 && type != TermType::I64 && type != TermType::F64 && type != TermType::Date) ||
      bytes.size() != 8) {
    return std::unexpected(EngineError::invalid_argument(expected_number_text(t)));
  }
  std::uint64_t code = 0;
  for (const std::uint8_t byte : bytes) code = (code << 8) | byte;
  return map_bound(b, [code](const Term&) { return code; });
}

EngineResult<Bound<IpAddrValue>> ip_bound(const Bound<Term>& b) {
  if (b.is_unbounded()) return Bound<IpAddrValue>::unbounded();
  // An IP term must hold 17 value bytes. The leading byte is skipped and the remaining 16 are read
  // big-endian into one value.
  const auto bytes = b.value().as_bytes();
  if (b.value().value_type() != TermType::IpAddr || bytes.size() != 17) {
    return std::unexpected(EngineError::invalid_argument("Expected ip address"));
  }
  IpAddrValue v = 0;
  for (std::size_t i = 1; i < 17; ++i) v = (v << 8) | bytes[i];
  return map_bound(b, [v](const Term&) { return v; });
}

// Keeps the ordinal and the bound's kind.
Bound<std::uint64_t> from_ordinal(const OrdinalBound& b) {
  switch (b.kind) {
    case OrdinalBound::Kind::Included: return Bound<std::uint64_t>::included(b.ordinal);
    case OrdinalBound::Kind::Excluded: return Bound<std::uint64_t>::excluded(b.ordinal);
    case OrdinalBound::Kind::Unbounded: break;
  }
  return Bound<std::uint64_t>::unbounded();
}

// Text and bytes: the bounds become term ordinals of the column's
// dictionary, then the ordinals column is scanned.
EngineResult<std::unique_ptr<Scorer>> dictionary_range_scorer(const EngineResult<std::optional<BytesColumn>>& column,
                                                              const Bound<Key>& lower, const Bound<Key>& upper,
                                                              const SegmentReader& segment, Score boost) {
  // A failed column lookup passes its error on, and a field with no such column in this segment
  // matches nothing.
  if (!column) return std::unexpected(column.error());
  if (!*column) return std::make_unique<EmptyScorer>();
  auto to_sstable = [](const Bound<Key>& b) {
    if (b.is_unbounded()) return SSTableBound::unbounded();
    return b.kind == Bound<Key>::Kind::Included ? SSTableBound::included(b.value()) : SSTableBound::excluded(b.value());
  };
  // The byte bounds are located in the column's dictionary and become bounds on term ordinals. The
  // ordinal column is then scanned like any numeric column, with the match-all shortcut allowed.
  auto ordinals = (*column)->dictionary().term_bounds_to_ordinal_range(to_sstable(lower), to_sstable(upper));
  if (!ordinals) return std::unexpected(column_corruption(ordinals.error()));
  return column_range_scorer((*column)->term_ord_column(), from_ordinal(ordinals->first),
                             from_ordinal(ordinals->second), segment, boost, true);
}

// Drops the first skip bytes of each bound's value bytes, clamped to the value's length. JSON
// bounds skip the path part so only the value remains, and plain fields pass 0.
Bound<Key> value_key_bound(const Bound<Term>& b, std::size_t skip) {
  return map_bound(b, [skip](const Term& t) {
    const auto v = t.serialized_value_bytes().subspan(std::min(skip, t.serialized_value_bytes().size()));
    return Key(v.begin(), v.end());
  });
}

// A JSON numeric bound turned into the column's type, so that the column
// values it selects are exactly those the bound accepts.
struct ConvertedBound {
  // Value is a bound on column codes, and Open means no limit on that side. Nothing means the
  // bound excludes every value the column can hold, so the range is empty.
  enum class Kind : std::uint8_t { Value, Open, Nothing } kind = Kind::Open;
  Bound<std::uint64_t> bound;
};

// A lower bound below the column's range becomes open, and one above it empties the range; an
// upper bound mirrors this. Example on a U64 column: lower Included(-5) becomes open, and upper
// Included(-5) becomes Nothing.
ConvertedBound convert_json_number(const Bound<Term>& b, ColumnType column_type, bool is_lower) {
  if (b.is_unbounded()) return {ConvertedBound::Kind::Open, Bound<std::uint64_t>::unbounded()};
  const Term& t = b.value();
  const auto type = *t.json_value_type();
  const auto raw = t.json_value_bytes();
  std::uint64_t payload = 0;
  for (const std::uint8_t byte : raw) payload = (payload << 8) | byte;
  const bool included = b.kind == Bound<Term>::Kind::Included;
  auto keep = [&](std::uint64_t code, bool incl) {
    return ConvertedBound{ConvertedBound::Kind::Value,
                          incl ? Bound<std::uint64_t>::included(code) : Bound<std::uint64_t>::excluded(code)};
  };
  const ConvertedBound below = is_lower ? ConvertedBound{ConvertedBound::Kind::Open, {}}
                                        : ConvertedBound{ConvertedBound::Kind::Nothing, {}};
  const ConvertedBound above = is_lower ? ConvertedBound{ConvertedBound::Kind::Nothing, {}}
                                        : ConvertedBound{ConvertedBound::Kind::Open, {}};
  // A float column stores float codes. A float term's bytes already are that code, and integer
  // terms are converted to double first.
  if (column_type == ColumnType::F64) {
    double v = 0;
    if (type == TermType::F64) return keep(payload, included);
    v = type == TermType::I64 ? static_cast<double>(u64_to_i64(payload)) : static_cast<double>(payload);
    return keep(f64_to_u64(v), included);
  }
  // An integer column: the value as a wide signed number, fractions rounded
  // inwards.
  __int128 value = 0;
  bool inclusive = included;
  if (type == TermType::I64) {
    value = u64_to_i64(payload);
  } else if (type == TermType::U64) {
    value = payload;
  } else {
    const double d = u64_to_f64(payload);
    // NaN matches nothing.
    if (std::isnan(d)) return {ConvertedBound::Kind::Nothing, {}};
    // Both limits lie beyond every value either integer column type holds, so such values are
    // settled as below or above before the cast to a wide integer.
    if (d < -9.3e18) return below;
    if (d > 1.9e19) return above;
    // Lower bounds round up and upper bounds round down, and a dropped fraction makes the bound
    // inclusive. Example on an integer column: lower Excluded(2.5) becomes Included(3) and upper
    // Excluded(2.5) becomes Included(2), selecting the same integers.
    const double rounded = is_lower ? std::ceil(d) : std::floor(d);
    if (rounded != d) inclusive = true;
    value = static_cast<__int128>(rounded);
  }
  // The limits of the column's own type: signed 64-bit for I64, unsigned 64-bit otherwise.
  const __int128 lo = column_type == ColumnType::I64 ? std::numeric_limits<std::int64_t>::min() : 0;
  const __int128 hi = column_type == ColumnType::I64 ? static_cast<__int128>(std::numeric_limits<std::int64_t>::max())
                                                     : static_cast<__int128>(std::numeric_limits<std::uint64_t>::max());
  if (value < lo) return below;
  if (value > hi) return above;
  const std::uint64_t code = column_type == ColumnType::I64 ? i64_to_u64(static_cast<std::int64_t>(value))
                                                            : static_cast<std::uint64_t>(value);
  return keep(code, inclusive);
}

// The column types accepted in a lookup by name for plain numeric fields, JSON numbers and JSON
// dates.
constexpr std::array<ColumnType, 4> kNumericColumns = {ColumnType::U64, ColumnType::I64, ColumnType::F64,
                                                      ColumnType::DateTime};
constexpr std::array<ColumnType, 3> kJsonNumberColumns = {ColumnType::F64, ColumnType::I64, ColumnType::U64};
constexpr std::array<ColumnType, 1> kDateColumns = {ColumnType::DateTime};

EngineResult<std::unique_ptr<Scorer>> u64_scan(const FastFieldReaders& fast, std::span<const ColumnType> types,
                                               const std::string& name, const Bound<std::uint64_t>& lower,
                                               const Bound<std::uint64_t>& upper, const SegmentReader& segment,
                                               Score boost) {
  // An IO failure is reported as corrupt data with the same text, other errors pass on unchanged,
  // and a missing column matches nothing.
  auto column = fast.u64_column_for_types(types, name);
  if (!column) {
    if (column.error().kind() == EngineError::Kind::IoError) {
      return std::unexpected(column_corruption(IoError(IoErrorKind::InvalidData, column.error().display())));
    }
    return std::unexpected(column.error());
  }
  if (!*column) return std::make_unique<EmptyScorer>();
  return column_range_scorer(std::move((*column)->first), lower, upper, segment, boost, true);
}

EngineResult<std::unique_ptr<Scorer>> json_range_scorer(const BoundsRange<Term>& bounds, const std::string& name,
                                                        const SegmentReader& segment, Score boost) {
  const Term& decider = deciding_term(bounds);
  const auto type = decider.json_value_type();
  ORVEL_CHECK_MSG(type.has_value(), "expected json type in term");
  const FastFieldReaders& fast = segment.fast_fields();
  const std::size_t path_len = decider.json_path_bytes()->size() + 2;  // path, end byte, type code
  // The deciding term's JSON value type picks the column kind.
  switch (*type) {
    case TermType::Str: {
      // A lookup failure is kept in column and returned by dictionary_range_scorer. A column that
      // opens as something other than a string column leaves column empty, so nothing matches.
      auto handle = fast.typed_column(name, ColumnType::Str);
      EngineResult<std::optional<BytesColumn>> column = std::optional<BytesColumn>();
      if (!handle) {
        column = std::unexpected(handle.error());
      } else if (*handle) {
        auto opened = (*handle)->open();
        if (!opened) return std::unexpected(column_corruption(opened.error()));
        if (auto* str = std::get_if<StrColumn>(&*opened)) column = std::optional<BytesColumn>(*str);
      }
      return dictionary_range_scorer(column, value_key_bound(bounds.lower_bound, path_len),
                                     value_key_bound(bounds.upper_bound, path_len), segment, boost);
    }
    case TermType::I64:
    case TermType::U64:
    case TermType::F64: {
      // Bounds are converted to whichever numeric type the column found has, and either side
      // converting to Nothing empties the range.
      auto column = fast.u64_column_for_types(std::span<const ColumnType>(kJsonNumberColumns), name);
      if (!column) return std::unexpected(column.error());
      if (!*column) return std::make_unique<EmptyScorer>();
      const ColumnType column_type = (*column)->second;
      const auto lower = convert_json_number(bounds.lower_bound, column_type, true);
      const auto upper = convert_json_number(bounds.upper_bound, column_type, false);
      if (lower.kind == ConvertedBound::Kind::Nothing || upper.kind == ConvertedBound::Kind::Nothing) {
        return std::make_unique<EmptyScorer>();
      }
      return column_range_scorer(std::move((*column)->first), lower.bound, upper.bound, segment, boost, true);
    }
    case TermType::Date: {
      // Date values are read big-endian into one u64 and compared against date columns only.
      auto lower = map_bound(bounds.lower_bound, [](const Term& t) {
        std::uint64_t c = 0;
        for (const std::uint8_t byte : t.json_value_bytes()) c = (c << 8) | byte;
        return c;
      });
      auto upper = map_bound(bounds.upper_bound, [](const Term& t) {
        std::uint64_t c = 0;
        for (const std::uint8_t byte : t.json_value_bytes()) c = (c << 8) | byte;
        return c;
      });
      return u64_scan(fast, kDateColumns, name, lower, upper, segment, boost);
    }
    // Any other JSON value type is refused.
    default:
      return std::unexpected(EngineError::invalid_argument("unsupported value bytes type in json term value_bytes " +
                                                           std::string(term_type_name(*type))));
  }
}

}  // namespace

// At least one bound must hold a term, because deciding_term depends on it.
RangeQuery::RangeQuery(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {
  ORVEL_CHECK_MSG(!bounds_.lower_bound.is_unbounded() || !bounds_.upper_bound.is_unbounded(),
                  "At least one bound must be set");
}

Field RangeQuery::field() const { return deciding_term(bounds_).field(); }

std::string RangeQuery::debug() const {
  return "RangeQuery { bounds: BoundsRange { lower_bound: " + bound_debug(bounds_.lower_bound) +
         ", upper_bound: " + bound_debug(bounds_.upper_bound) + " } }";
}

// Fast fields are scanned by column, except facets, which go through the term dictionary like any
// field that is not fast. A JSON field that is not fast is refused.
EngineResult<std::unique_ptr<Weight>> RangeQuery::weight(const ScoringMode& mode) const {
  const Term& decider = deciding_term(bounds_);
  const FieldEntry& entry = mode.schema().get_field_entry(decider.field());
  const bool fast = entry.is_fast();
  if (fast && decider.value_type() != TermType::Facet) return std::make_unique<FastFieldRangeWeight>(bounds_);
  if (entry.field_type.kind() == FieldTypeKind::JsonObject) {
    return std::unexpected(
        EngineError::invalid_argument("RangeQuery on JSON is only supported for fast fields currently"));
  }
  // Keys are the full value bytes of each bound's term, with nothing skipped.
  return std::make_unique<TermRangeWeight>(decider.field(), value_key_bound(bounds_.lower_bound, 0),
                                           value_key_bound(bounds_.upper_bound, 0));
}

EngineResult<std::unique_ptr<Scorer>> TermRangeWeight::scorer(const SegmentReader& segment, Score boost) const {
  auto reader = segment.field_index_reader(field_);
  if (!reader) return std::unexpected(reader.error());
  // Every term of the field between the two bounds is accepted, and their documents are gathered
  // into a bit set over the segment; limit_ is passed on to that walk.
  auto docs = automaton_docs(**reader, AcceptAll{}, fst_bound(lower_), fst_bound(upper_), segment.max_doc(), limit_);
  if (!docs) return std::unexpected(wrap_io_error(docs.error()));
  return std::make_unique<ConstScorer>(std::make_unique<BitSetCursor>(std::move(*docs)), boost);
}

EngineResult<ScoreExplanation> TermRangeWeight::explain(const SegmentReader& segment, DocId doc) const {
  // The scorer is rebuilt with boost 1 and seeked to the document. A document it does not reach is
  // reported as not matching; otherwise the score is the constant 1.
  auto scorer = this->scorer(segment, 1.0F);
  if (!scorer) return std::unexpected(scorer.error());
  if ((*scorer)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return ScoreExplanation("RangeQuery", 1.0F);
}

EngineResult<std::unique_ptr<Scorer>> FastFieldRangeWeight::scorer(const SegmentReader& segment, Score boost) const {
  const Term& decider = deciding_term(bounds_);
  const FieldEntry& entry = segment.schema().get_field_entry(decider.field());
  // The field kind picks the column kind and the way bounds are turned into its values.
  const std::string name = field_column_name(decider, segment.schema());
  const FastFieldReaders& fast = segment.fast_fields();
  switch (entry.field_type.kind()) {
    case FieldTypeKind::Str:
    case FieldTypeKind::Bytes: {
      EngineResult<std::optional<BytesColumn>> column = std::optional<BytesColumn>();
      if (entry.field_type.kind() == FieldTypeKind::Str) {
        auto str = fast.string_column(name);
        if (!str) {
          column = std::unexpected(str.error());
        } else if (*str) {
          column = std::optional<BytesColumn>(**str);
        }
      } else {
        column = fast.bytes_column(name);
      }
      // A missing column passes through as an empty optional and matches nothing in
      // dictionary_range_scorer, while IO failures become corruption.
      if (!column && column.error().kind() == EngineError::Kind::IoError) {
        return std::unexpected(column_corruption(IoError(IoErrorKind::InvalidData, column.error().display())));
      }
      return dictionary_range_scorer(column, value_key_bound(bounds_.lower_bound, 0),
                                     value_key_bound(bounds_.upper_bound, 0), segment, boost);
    }
    case FieldTypeKind::IpAddr: {
      auto lower = ip_bound(bounds_.lower_bound);
      if (!lower) return std::unexpected(lower.error());
      auto upper = ip_bound(bounds_.upper_bound);
      if (!upper) return std::unexpected(upper.error());
      auto column = open_ip_column_for_range(fast, name);
      if (!column) {
        if (column.error().kind() == EngineError::Kind::IoError) {
          return std::unexpected(column_corruption(IoError(IoErrorKind::InvalidData, column.error().display())));
        }
        return std::unexpected(column.error());
      }
      if (!*column) return std::make_unique<EmptyScorer>();
      // The match-all shortcut is turned off for IP columns, so they are always scanned.
      return column_range_scorer(std::move(**column), *lower, *upper, segment, boost, false);
    }
    case FieldTypeKind::JsonObject:
      return json_range_scorer(bounds_, name, segment, boost);
    default: {
      // Numeric and date fields, and any other kind, land here; a bound whose term is not an
      // eight-byte number is refused.
      auto lower = numeric_code_bound(bounds_.lower_bound);
      if (!lower) return std::unexpected(lower.error());
      auto upper = numeric_code_bound(bounds_.upper_bound);
      if (!upper) return std::unexpected(upper.error());
      return u64_scan(fast, kNumericColumns, name, *lower, *upper, segment, boost);
    }
  }
}

EngineResult<ScoreExplanation> FastFieldRangeWeight::explain(const SegmentReader& segment, DocId doc) const {
  auto scorer = this->scorer(segment, 1.0F);
  if (!scorer) return std::unexpected(scorer.error());
  if ((*scorer)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  // Reports the score that the scorer built with boost 1 gives the document.
  return ScoreExplanation("Const", (*scorer)->score());
}

}  // namespace sorvik
