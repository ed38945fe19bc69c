/*
 * Holds the summary of a numeric column (minimum, gcd, maximum and row count) and its vint form.
 * In that form the maximum is stored as an amplitude in gcd steps and rebuilt on read. The
 * collector keeps a running gcd together with a DividerU64 for it.
 */
#include "search/columnar/column_stats.h"

#include <bit>
#include <numeric>

#include "base/panic.h"

namespace sorvik {

DividerU64::DividerU64(std::uint64_t d) : divisor_(d) {
  if (d == 0) orvel::base::panic("attempt to divide by zero");
  // A power of two divides by shifting; any other divisor keeps floor((2^64 - 1) / d) as a
  // multiplier.
  if (std::has_single_bit(d)) {
    is_pow2_ = true;
    shift_ = static_cast<unsigned>(std::countr_zero(d));
  } else {
    multiplier_ = ~std::uint64_t{0} / d;
  }
}

std::uint64_t ColumnStats::num_bytes() const {
  // Each value is encoded into the same scratch buffer only to learn its length, so the sum
  // matches what append_to writes.
  std::uint8_t buf[kMaxVIntLen];
  return vint_serialize_into(min_value, buf) + vint_serialize_into(gcd, buf) + vint_serialize_into(amplitude(), buf) +
         vint_serialize_into(num_rows, buf);
}

void ColumnStats::append_to(std::vector<std::uint8_t>& out) const {
  vint_encode_u64(min_value, out);
  vint_encode_u64(gcd, out);
  vint_encode_u64(amplitude(), out);
  vint_encode_u64(num_rows, out);
}

std::expected<ColumnStats, IoError> ColumnStats::read(std::span<const std::uint8_t>* data) {
  ColumnStats stats;
  auto min_value = vint_read_u64(data);
  if (!min_value) return std::unexpected(min_value.error());
  auto gcd = vint_read_u64(data);
  if (!gcd) return std::unexpected(gcd.error());
  if (*gcd == 0) return std::unexpected(IoError(IoErrorKind::InvalidData, "GCD of 0 is forbidden"));
  auto amplitude = vint_read_u64(data);
  if (!amplitude) return std::unexpected(amplitude.error());
  auto num_rows = vint_read_u64(data);
  if (!num_rows) return std::unexpected(num_rows.error());
  stats.min_value = *min_value;
  stats.gcd = *gcd;
  // For example, min 10, gcd 5 and amplitude 4 give a max of 30.
  stats.max_value = *min_value + *gcd * *amplitude;
  stats.num_rows = static_cast<std::uint32_t>(*num_rows);
  return stats;
}

ColumnStats ColumnStatsCollector::stats() const {
  ColumnStats s;
  // A gcd still at 0 is reported as 1, which read() accepts.
  s.gcd = gcd_ == 0 ? 1 : gcd_;
  s.min_value = min_;
  s.max_value = max_;
  s.num_rows = num_rows_;
  return s;
}

void ColumnStatsCollector::set_gcd(std::uint64_t g) {
  gcd_ = g;
  // The divider is rebuilt with every gcd, so it matches gcd_; a gcd of 0 makes DividerU64 panic.
  divider_.emplace(g);
}

// std::gcd(d, 0) is d, so an update from a gcd of 0 sets the gcd to d.
void ColumnStatsCollector::update_gcd(std::uint64_t d) { set_gcd(std::gcd(d, gcd_)); }

}  // namespace sorvik
