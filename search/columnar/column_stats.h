// The head shared by every 64-bit values section of the column store, and
// the exact constant-divisor division its writers use once per value.
//
//   values section := codec byte, codec body
//   codec body     := stats, codec-specific bytes
//   stats          := VInt min_value, VInt gcd, VInt amplitude, VInt num_rows
//
// amplitude is (max_value - min_value) / gcd; a reader recomputes max_value
// from it with wrapping arithmetic. The section has no length of its own:
// the enclosing column layout gives its extent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "search/bitpacker/bitpacker.h"
#include "search/common/io_error.h"
#include "search/common/vint.h"

namespace sorvik {

enum class CodecType : std::uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

// Exact n / d for a divisor fixed in advance: a multiply-high by
// floor((2^64 - 1) / d) lands on the quotient or one below it, and one
// comparison corrects it; powers of two are a shift.
class DividerU64 {
 public:
  // requires: d >= 1.
  explicit DividerU64(std::uint64_t d);
  std::uint64_t divide(std::uint64_t n) const {
    if (is_pow2_) return n >> shift_;
    std::uint64_t q = static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * multiplier_) >> 64);
    if (n - q * divisor_ >= divisor_) ++q;
    return q;
  }
  std::uint64_t divisor() const { return divisor_; }

 private:
  std::uint64_t divisor_;
  std::uint64_t multiplier_ = 0;
  unsigned shift_ = 0;
  bool is_pow2_ = false;
};

struct ColumnStats {
  std::uint64_t gcd = 1;
  std::uint64_t min_value = 0;
  std::uint64_t max_value = 0;
  std::uint32_t num_rows = 0;

  std::uint64_t amplitude() const { return (max_value - min_value) / gcd; }
  std::uint64_t num_bytes() const;
  void append_to(std::vector<std::uint8_t>& out) const;

  template <ByteSink S>
  std::expected<void, IoError> write(S& sink) const {
    std::vector<std::uint8_t> buf;
    append_to(buf);
    return sink.write(buf);
  }

  // Reads the four VInts from the front of *data and advances past them.
  static std::expected<ColumnStats, IoError> read(std::span<const std::uint8_t>* data);

  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// Watches values once and keeps what ColumnStats needs. The gcd is that of
// the differences from the first value, which equals the gcd of all
// pairwise differences.
class ColumnStatsCollector {
 public:
  void collect(std::uint64_t value) {
    if (num_rows_ == 0) {
      min_ = max_ = first_ = value;
    } else {
      min_ = value < min_ ? value : min_;
      max_ = value > max_ ? value : max_;
    }
    ++num_rows_;
    if (num_rows_ == 1) return;
    const std::uint64_t d = value > first_ ? value - first_ : first_ - value;
    if (d == 0 || gcd_ == 1) return;
    if (gcd_ == 0) {
      set_gcd(d);
      return;
    }
    if (divider_->divide(d) * gcd_ == d) return;
    update_gcd(d);
  }

  ColumnStats stats() const;

 private:
  void set_gcd(std::uint64_t g);
  void update_gcd(std::uint64_t d);

  std::uint64_t min_ = 0;
  std::uint64_t max_ = 0;
  std::uint64_t first_ = 0;
  std::uint32_t num_rows_ = 0;
  std::uint64_t gcd_ = 0;  // 0: no difference seen yet
  std::optional<DividerU64> divider_;
};

}  // namespace sorvik
