// A straight line over value indexes: slope is a signed 32.32 fixed-point
// number, intercept unsigned, all arithmetic wrapping modulo 2^64.
//
//   eval(x) = intercept + ((signed)(x * slope) >> 32)   (arithmetic shift)
//   bytes   := VInt slope, VInt intercept
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sorvik {

struct Line {
  std::uint64_t slope = 0;
  std::uint64_t intercept = 0;

  std::uint64_t eval(std::uint32_t x) const {
    const auto p = static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * slope);
    return intercept + static_cast<std::uint64_t>(p >> 32);
  }

  // The line through the first and last value, lowered so that every
  // residual value - eval(i) is as small as it can be while staying
  // non-negative for values within 2^32 below it. requires: values non-empty.
  static Line fit(std::span<const std::uint64_t> values);

  std::uint64_t num_bytes() const;
  void append_to(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace sorvik
