// How the rows of the segments being merged become the rows of the merged
// segment. Inputs are numbered by their segment ordinal, in the order the
// segment merger passes them.
//
//   Stacked   no input lost a row: input i takes the merged rows
//             [end of input i-1, end of input i), in its own order
//   Shuffled  some rows were deleted: merged row k is the input row named by
//             entry k; rows no entry names are dropped
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/panic.h"

namespace sorvik {

struct SegmentRow {
  std::uint32_t segment_ordinal = 0;
  std::uint32_t row_id = 0;
  friend bool operator==(const SegmentRow&, const SegmentRow&) = default;
};

// A borrowed view of one input's alive set: bit r of word r / 64 is set
// while row r survives. The words must outlive the merge.
class AliveRows {
 public:
  // requires: words.size() >= ceil(num_bits / 64).
  AliveRows(std::span<const std::uint64_t> words, std::uint32_t num_bits) : words_(words), num_bits_(num_bits) {
    if (words.size() < (std::uint64_t{num_bits} + 63) / 64) orvel::base::panic("assertion failed: alive set words");
  }

  std::uint32_t num_bits() const { return num_bits_; }
  bool is_alive(std::uint32_t row) const {
    return row < num_bits_ && ((words_[row / 64] >> (row % 64)) & 1) != 0;
  }
  // Calls f(row) for the alive rows in ascending order while f returns
  // true; returns false when f stopped the walk.
  template <class F>
  bool for_each_alive(F&& f) const {
    for (std::size_t w = 0; w * 64 < num_bits_; ++w) {
      std::uint64_t bits = words_[w];
      while (bits != 0) {
        const auto row = static_cast<std::uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(bits)));
        if (row >= num_bits_) return true;
        if (!f(row)) return false;
        bits &= bits - 1;
      }
    }
    return true;
  }

 private:
  std::span<const std::uint64_t> words_;
  std::uint32_t num_bits_;
};

class MergeRowMapping {
 public:
  // segment_row_ends: running totals of the inputs' row counts.
  // requires: the totals never decrease.
  static MergeRowMapping stacked(std::vector<std::uint32_t> segment_row_ends) {
    if (!std::is_sorted(segment_row_ends.begin(), segment_row_ends.end())) {
      orvel::base::panic("assertion failed: segment row ends never decrease");
    }
    MergeRowMapping m;
    m.stacked_ = true;
    m.segment_row_ends_ = std::move(segment_row_ends);
    return m;
  }
  // alive_sets: one per input, absent for an input that lost no row.
  static MergeRowMapping shuffled(std::vector<SegmentRow> new_to_old_rows,
                                  std::vector<std::optional<AliveRows>> alive_sets) {
    MergeRowMapping m;
    m.new_to_old_rows_ = std::move(new_to_old_rows);
    m.alive_sets_ = std::move(alive_sets);
    return m;
  }

  bool is_stacked() const { return stacked_; }
  const std::vector<std::uint32_t>& segment_row_ends() const { return segment_row_ends_; }
  const std::vector<SegmentRow>& new_to_old_rows() const { return new_to_old_rows_; }
  const std::vector<std::optional<AliveRows>>& alive_sets() const { return alive_sets_; }

  // The alive set of an input, or nothing (Stacked, or no row deleted).
  const AliveRows* alive_set(std::size_t input) const {
    if (stacked_ || input >= alive_sets_.size() || !alive_sets_[input]) return nullptr;
    return &*alive_sets_[input];
  }

  std::uint32_t num_rows() const {
    if (stacked_) return segment_row_ends_.empty() ? 0 : segment_row_ends_.back();
    return static_cast<std::uint32_t>(new_to_old_rows_.size());
  }

  // Stacked: the merged rows [start, end) of an input.
  std::pair<std::uint32_t, std::uint32_t> stacked_rows(std::size_t input) const {
    return {input == 0 ? 0 : segment_row_ends_[input - 1], segment_row_ends_[input]};
  }

 private:
  MergeRowMapping() = default;

  bool stacked_ = false;
  std::vector<std::uint32_t> segment_row_ends_;
  std::vector<SegmentRow> new_to_old_rows_;
  std::vector<std::optional<AliveRows>> alive_sets_;
};

}  // namespace sorvik
