// The read interface of a column's value list (value index 0 ..
// value_count - 1), the order-preserving u64 codes of the value types, and
// the mapped column that presents one list through a value mapping.
//
// Every value type is stored as a u64 code whose unsigned order is the
// order of the values:
//   u64       itself
//   i64       bits with the sign bit flipped
//   DateTime  its nanosecond count, as i64
//   f64       IEEE bits, all flipped when negative, else the sign bit set
//   bool      false 0, true 1 (any non-zero code reads as true)
//   u32       zero-extended (read back as the low 32 bits)
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/panic.h"
#include "search/common/coding.h"
#include "search/common/date_time.h"

namespace sorvik {

template <class T>
class ColumnValues;

// Walks a value list in index order; holds the list alive. Skipping moves
// the index without decoding.
template <class T>
class ColumnValuesIterator {
 public:
  ColumnValuesIterator(std::shared_ptr<const ColumnValues<T>> column, std::uint32_t end)
      : column_(std::move(column)), end_(end) {}
  std::optional<T> next() {
    if (idx_ >= end_) return std::nullopt;
    return column_->get_val(idx_++);
  }
  void skip(std::uint32_t n) { idx_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{idx_} + n, end_)); }
  std::uint32_t remaining() const { return end_ - idx_; }

 private:
  std::shared_ptr<const ColumnValues<T>> column_;
  std::uint32_t idx_ = 0;
  std::uint32_t end_;
};

// Immutable and shared between threads; every operation is read-only.
// Indexes handed in are below value_count(): callers check (a violation is
// a programming error).
template <class T>
class ColumnValues : public std::enable_shared_from_this<ColumnValues<T>> {
 public:
  virtual ~ColumnValues() = default;

  virtual T get_val(std::uint32_t idx) const = 0;

  virtual void values_at(std::span<const std::uint32_t> indexes, std::span<T> out) const {
    if (indexes.size() != out.size()) orvel::base::panic("assertion failed: indexes.len() == output.len()");
    for (std::size_t k = 0; k < indexes.size(); ++k) out[k] = get_val(indexes[k]);
  }

  virtual void optional_values_at(std::span<const std::uint32_t> indexes, std::span<std::optional<T>> out) const {
    if (indexes.size() != out.size()) orvel::base::panic("assertion failed: indexes.len() == output.len()");
    for (std::size_t k = 0; k < indexes.size(); ++k) out[k] = get_val(indexes[k]);
  }

  virtual void values_in_range(std::uint32_t start, std::span<T> out) const {
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = get_val(start + static_cast<std::uint32_t>(k));
  }

  // values_in_range with `add` added to every value (wrapping), for lists
  // of integers; lists of u64 codes fold it into their decoding, which
  // spares typed views a pass (the i64 view adds 2^63: flipping the top
  // bit).
  virtual void values_in_range_plus(std::uint32_t start, std::span<T> out, T add) const {
    values_in_range(start, out);
    if constexpr (std::is_integral_v<T>) {
      for (auto& v : out) v += add;
    }
  }

  // Appends, ascending, each index i with from <= i < min(to, value_count())
  // whose value lies in lo..hi (both included).
  virtual void indexes_with_value_in(T lo, T hi, std::uint32_t from, std::uint32_t to,
                                     std::vector<std::uint32_t>& out) const {
    if (hi < lo) return;
    to = std::min(to, value_count());
    for (std::uint32_t i = from; i < to; ++i) {
      const T v = get_val(i);
      if (lo <= v && v <= hi) out.push_back(i);
    }
  }

  // Bounds covering every stored value, as the writer recorded them.
  virtual T smallest_value() const = 0;
  virtual T largest_value() const = 0;
  virtual std::uint32_t value_count() const = 0;

  ColumnValuesIterator<T> all_values() const { return {this->shared_from_this(), value_count()}; }
};

// The u64 code of each value type and back.
template <class T>
struct ValueCode;

template <>
struct ValueCode<std::uint64_t> {
  static std::uint64_t to_code(std::uint64_t v) { return v; }
  static std::uint64_t from_code(std::uint64_t c) { return c; }
};
template <>
struct ValueCode<std::int64_t> {
  static std::uint64_t to_code(std::int64_t v) { return i64_to_u64(v); }
  static std::int64_t from_code(std::uint64_t c) { return u64_to_i64(c); }
};
template <>
struct ValueCode<DateTime> {
  static std::uint64_t to_code(DateTime v) { return i64_to_u64(v.nanos); }
  static DateTime from_code(std::uint64_t c) { return DateTime::from_timestamp_nanos(u64_to_i64(c)); }
};
template <>
struct ValueCode<double> {
  static std::uint64_t to_code(double v) { return f64_to_u64(v); }
  static double from_code(std::uint64_t c) { return u64_to_f64(c); }
};
template <>
struct ValueCode<bool> {
  static std::uint64_t to_code(bool v) { return v ? 1 : 0; }
  static bool from_code(std::uint64_t c) { return c != 0; }
};
template <>
struct ValueCode<std::uint32_t> {
  static std::uint64_t to_code(std::uint32_t v) { return v; }
  static std::uint32_t from_code(std::uint64_t c) { return static_cast<std::uint32_t>(c); }
};

template <class T>
struct CodeMapping;

// A list of type A presented as type B. Mapping supplies B map(A) and its
// inverse A unmap(B); the range filter runs on the inner list over the
// unmapped bounds, so the mapping must preserve order.
template <class A, class B, class Mapping>
class MappedColumn final : public ColumnValues<B> {
 public:
  explicit MappedColumn(std::shared_ptr<const ColumnValues<A>> inner) : inner_(std::move(inner)) {}

  B get_val(std::uint32_t idx) const override { return Mapping::map(inner_->get_val(idx)); }
  // Through the inner list's own range read: straight into out for the
  // i64 view (u64 and i64 may alias), else a chunk at a time.
  void values_in_range(std::uint32_t start, std::span<B> out) const override {
    if constexpr (std::is_same_v<A, std::uint64_t> && std::is_same_v<B, std::int64_t> &&
                  std::is_same_v<Mapping, CodeMapping<std::int64_t>>) {
      // The i64 of a code is the code plus 2^63, read as signed.
      inner_->values_in_range_plus(start, std::span<A>(reinterpret_cast<A*>(out.data()), out.size()), kU64SignBit);
      return;
    }
    A chunk[256];
    for (std::size_t pos = 0; pos < out.size(); pos += 256) {
      const std::size_t n = std::min<std::size_t>(256, out.size() - pos);
      inner_->values_in_range(start + static_cast<std::uint32_t>(pos), std::span(chunk, n));
      for (std::size_t k = 0; k < n; ++k) out[pos + k] = Mapping::map(chunk[k]);
    }
  }
  void indexes_with_value_in(B lo, B hi, std::uint32_t from, std::uint32_t to,
                             std::vector<std::uint32_t>& out) const override {
    inner_->indexes_with_value_in(Mapping::unmap(lo), Mapping::unmap(hi), from, to, out);
  }
  B smallest_value() const override { return Mapping::map(inner_->smallest_value()); }
  B largest_value() const override { return Mapping::map(inner_->largest_value()); }
  std::uint32_t value_count() const override { return inner_->value_count(); }

 private:
  std::shared_ptr<const ColumnValues<A>> inner_;
};

// Reads u64 codes as values of T.
template <class T>
struct CodeMapping {
  static T map(std::uint64_t code) { return ValueCode<T>::from_code(code); }
  static std::uint64_t unmap(T value) { return ValueCode<T>::to_code(value); }
};

// A value list held in memory, with its bounds; used to fit lines over a
// buffer of values.
class VecColumn final : public ColumnValues<std::uint64_t> {
 public:
  explicit VecColumn(std::span<const std::uint64_t> values);
  std::uint64_t get_val(std::uint32_t idx) const override {
    if (idx >= values_.size()) orvel::base::panic("index out of bounds");
    return values_[idx];
  }
  std::uint64_t smallest_value() const override { return min_; }
  std::uint64_t largest_value() const override { return max_; }
  std::uint32_t value_count() const override { return static_cast<std::uint32_t>(values_.size()); }

 private:
  std::span<const std::uint64_t> values_;
  std::uint64_t min_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace sorvik
