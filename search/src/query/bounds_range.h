// The two ends of a range of values: each included, excluded or open.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace sorvik {

template <typename T>
struct Bound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::optional<T> bound_value;  // present unless Unbounded

  static Bound included(T v) { return {Kind::Included, std::move(v)}; }
  static Bound excluded(T v) { return {Kind::Excluded, std::move(v)}; }
  static Bound unbounded() { return {}; }
  bool is_unbounded() const { return kind == Kind::Unbounded; }
  // requires: not Unbounded.
  const T& value() const { return *bound_value; }

  friend bool operator==(const Bound&, const Bound&) = default;
};

template <typename T>
struct BoundsRange {
  Bound<T> lower_bound;
  Bound<T> upper_bound;
  friend bool operator==(const BoundsRange&, const BoundsRange&) = default;
};

}  // namespace sorvik
