/*
 * Encodes a u64 column with whichever of three codecs promises the smallest body, and reads it
 * back: plain bit packing, one line plus residuals, or one line per 512-row block. On the write
 * side, serialize_column_best_codec_dyn feeds each value once to a stats collector and to every
 * candidate estimator, then finalizes them and compares their estimates. It writes the winner's
 * codec byte and lets that estimator serialize the values in a second pass. On the read side,
 * load_u64_column_values dispatches on the codec byte to an opener that checks lengths and builds
 * a reader over the body's bytes. Readers decode single values through BitUnpacker and ranges
 * through width-specialized bulk decoders.
 */
#include "search/columnar/u64_codecs.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "search/columnar/line.h"

namespace sorvik {

namespace {

// The readers locate blocks with idx >> 9 and idx & 511, which only holds while this stays 512.
constexpr std::uint32_t kLinearBlockLen = 512;
// Added to each deviation so that small negative and small positive deviations, which wrap as
// unsigned, sort in their signed order around 2^63.
constexpr std::uint64_t kDeviationShift = (std::uint64_t{1} << 63) - 1;

IoError invalid_data(const char* message) { return IoError(IoErrorKind::InvalidData, message); }

// The encoded length, found by serializing into a scratch buffer.
std::uint64_t vint_len(std::uint64_t v) {
  std::uint8_t buf[kMaxVIntLen];
  return vint_serialize_into(v, buf);
}

// Rounds bits up to whole bytes: 10 values at 3 bits are 30 bits, which take 4 bytes.
std::uint64_t packed_len(std::uint64_t count, std::uint8_t width) { return (count * width + 7) / 8; }

// Any width up to 56 fits in one 8-byte load even with a 7-bit start offset (56 + 7 = 63). Width
// 64 always starts on a byte boundary.
bool valid_width(std::uint8_t w) { return w <= 56 || w == 64; }

// The width byte is consumed before it is validated.
std::expected<std::uint8_t, IoError> read_width(std::span<const std::uint8_t>* data) {
  if (data->empty()) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  const std::uint8_t w = (*data)[0];
  *data = data->subspan(1);
  if (!valid_width(w)) return std::unexpected(invalid_data("Invalid bit width"));
  return w;
}

// Slope then intercept, as two VInts, the order Line::append_to writes them.
std::expected<Line, IoError> read_line(std::span<const std::uint8_t>* data) {
  auto slope = vint_read_u64(data);
  if (!slope) return std::unexpected(slope.error());
  auto intercept = vint_read_u64(data);
  if (!intercept) return std::unexpected(intercept.error());
  return Line{*slope, *intercept};
}

// --- Estimators -----------------------------------------------------------

class BitpackedEstimator final : public CodecEstimator {
 public:
  void collect(std::uint64_t) override {}
  void finalize() override {}
  // The stats alone fix the size: their header plus num_rows values at the amplitude's width. This
  // estimator is therefore always applicable.
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    return stats.num_bytes() + packed_len(stats.num_rows, compute_num_bits(stats.amplitude()));
  }
  std::expected<void, IoError> serialize(const ColumnStats& stats, const ColumnValueList& values,
                                         ColumnSink& sink) const override {
    if (auto r = stats.write(sink); !r) return r;
    const std::uint8_t width = compute_num_bits(stats.amplitude());
    const DividerU64 divider(stats.gcd);
    BitPacker packer;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto r = packer.write(divider.divide(values[i] - stats.min_value), width, sink); !r) return r;
    }
    return packer.close(sink);
  }
};

// Fits one line to the first 512 values, then streams every value's deviation from that line. With
// fewer than 512 values no line is ever fitted, so estimate answers nullopt and this codec is
// never chosen.
class LinearEstimator final : public CodecEstimator {
 public:
  LinearEstimator() { buffer_.reserve(kLinearBlockLen); }

  void collect(std::uint64_t value) override {
    if (line_) {
      observe(value);
      return;
    }
    buffer_.push_back(value);
    if (buffer_.size() == kLinearBlockLen) {
      line_ = Line::fit(buffer_);
      for (std::uint64_t v : buffer_) observe(v);
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
  }

  void finalize() override {
    // Moves the intercept down by the smallest deviation so every residual is at least zero. For
    // deviations -3 and +5: smallest = shift - 3, the intercept drops by 3, and the residuals
    // become 0 and 8, so width() is 4.
    if (line_) line_->intercept += smallest_ - kDeviationShift;
  }

  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    // The size counts the stats, the line, one width byte, and the packed residuals.
    if (!line_) return std::nullopt;
    return stats.num_bytes() + line_->num_bytes() + 1 + packed_len(stats.num_rows, width());
  }

  std::expected<void, IoError> serialize(const ColumnStats& stats, const ColumnValueList& values,
                                         ColumnSink& sink) const override {
    if (!line_) orvel::base::panic("a linear body needs its line");
    std::vector<std::uint8_t> head;
    stats.append_to(head);
    line_->append_to(head);
    head.push_back(width());
    if (auto r = sink.write(head); !r) return r;
    BitPacker packer;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Wraps modulo 2^64, as the reader's eval plus residual does.
      const std::uint64_t residual = values[i] - line_->eval(static_cast<std::uint32_t>(i));
      if (auto r = packer.write(residual, width(), sink); !r) return r;
    }
    return packer.close(sink);
  }

 private:
  void observe(std::uint64_t value) {
    const std::uint64_t d = value - line_->eval(row_) + kDeviationShift;
    smallest_ = std::min(smallest_, d);
    largest_ = std::max(largest_, d);
    ++row_;
  }
  std::uint8_t width() const { return compute_num_bits(largest_ - smallest_); }

  std::optional<Line> line_;
  std::vector<std::uint64_t> buffer_;
  std::uint64_t smallest_ = ~std::uint64_t{0};
  std::uint64_t largest_ = 0;
  std::uint32_t row_ = 0;
};

// The residuals of a block against its fitted line, in place; answers the
// line and the width of the largest residual.
std::pair<Line, std::uint8_t> fit_block(std::span<std::uint64_t> block) {
  const Line line = Line::fit(block);
  std::uint64_t largest = 0;
  for (std::size_t j = 0; j < block.size(); ++j) {
    block[j] -= line.eval(static_cast<std::uint32_t>(j));
    largest = std::max(largest, block[j]);
  }
  return {line, compute_num_bits(largest)};
}

class BlockwiseLinearEstimator final : public CodecEstimator {
 public:
  // Fits each block as it fills and keeps only the byte totals.
  BlockwiseLinearEstimator() { buffer_.reserve(kLinearBlockLen); }

  void collect(std::uint64_t value) override {
    buffer_.push_back(value);
    if (buffer_.size() == kLinearBlockLen) end_block();
  }
  void finalize() override {
    // A final partial block is fitted on its own.
    if (!buffer_.empty()) end_block();
  }

  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    // The 4 is the trailing u32 table length. The fits here use the raw values, before min is
    // subtracted; since Line::fit ignores a common shift, the residual widths match those
    // serialize will produce.
    const std::uint64_t b = stats.num_bytes() + table_bytes_ + packed_bytes_ + 4;
    if (stats.gcd < 2) return b;
    // The saving from dividing by the gcd, in single precision.
    const float bits = std::floor(std::log2(static_cast<float>(stats.gcd)));
    const float saving = bits * static_cast<float>(stats.num_rows) * 0.125f;
    const auto s = static_cast<std::uint64_t>(saving);
    return b > s ? b - s : 0;
  }

  std::expected<void, IoError> serialize(const ColumnStats& stats, const ColumnValueList& values,
                                         ColumnSink& sink) const override {
    if (auto r = stats.write(sink); !r) return r;
    const DividerU64 divider(stats.gcd);
    std::vector<std::uint8_t> table;
    std::vector<std::uint64_t> block;
    block.reserve(kLinearBlockLen);
    BitPacker packer;
    // Layout: stats, the packed residuals of every block in one stream, the table of (line, width)
    // per block, and then the table length. A full block is 512 * width bits, a whole number of
    // bytes, so each block starts on a byte boundary in the shared stream.
    for (std::size_t start = 0; start < values.size(); start += kLinearBlockLen) {
      const std::size_t end = std::min<std::size_t>(values.size(), start + kLinearBlockLen);
      block.clear();
      for (std::size_t i = start; i < end; ++i) block.push_back(divider.divide(values[i] - stats.min_value));
      const auto [line, width] = fit_block(block);
      for (std::uint64_t residual : block) {
        if (auto r = packer.write(residual, width, sink); !r) return r;
      }
      line.append_to(table);
      table.push_back(width);
    }
    if (auto r = packer.close(sink); !r) return r;
    // Written last, so a reader finds the table by counting back from the end.
    append_u32_le(table, static_cast<std::uint32_t>(table.size()));
    return sink.write(table);
  }

 private:
  void end_block() {
    const auto [line, width] = fit_block(buffer_);
    packed_bytes_ += packed_len(buffer_.size(), width);
    table_bytes_ += line.num_bytes() + 1;
    buffer_.clear();
  }

  std::vector<std::uint64_t> buffer_;
  std::uint64_t packed_bytes_ = 0;
  std::uint64_t table_bytes_ = 0;
};

// --- Readers --------------------------------------------------------------

// Decodes min + gcd * packed value for the indexes start, start + 1, ...
// into out, as far as each value's 8-byte load stays inside data; returns
// the index where it stopped (the caller reads the rest one by one). With
// the width known at compile time, a group of 8 values (8 x W bits, whole
// bytes) is straight-line code with constant offsets and shifts.
template <unsigned W>
std::uint64_t decode_packed_range_w(std::span<const std::uint8_t> data, std::uint64_t start,
                                    std::span<std::uint64_t> out, std::uint64_t min_value, std::uint64_t gcd) {
  // For W == 0 every value equals min_value and no bytes are read.
  const std::uint64_t end = start + out.size();
  if constexpr (W == 0) {
    std::fill(out.begin(), out.end(), min_value);
    return end;
  } else {
    if (data.size() < 8) return start;
    constexpr std::uint64_t mask = W == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << W) - 1;
    // The last index whose load at byte (i*W)>>3 still has 8 bytes: i*W/8 + 8 <= size. For 16
    // bytes and W = 3, (8*8 + 7) / 3 + 1 = 24; index 23 loads bytes 8..15.
    const std::uint64_t fast_end = std::min(end, ((data.size() - 8) * 8 + 7) / W + 1);
    const std::uint8_t* p = data.data();
    std::uint64_t* o = out.data();
    std::uint64_t idx = start;
    auto one = [&](std::uint64_t i) {
      const std::uint64_t bit = i * W;
      return (read_u64_le(p + (bit >> 3)) >> (bit & 7)) & mask;
    };
    // Steps one by one to a multiple of 8. From there a group of 8 values takes exactly W bytes,
    // starting at byte idx / 8 * W.
    for (; idx < fast_end && idx % 8 != 0; ++idx) *o++ = min_value + gcd * one(idx);
    if constexpr (W == 8 || W == 16 || W == 32) {
      // Whole-byte widths are plain narrow loads, which vectorize.
      using Narrow = std::conditional_t<W == 8, std::uint8_t, std::conditional_t<W == 16, std::uint16_t, std::uint32_t>>;
      // Only whole groups of 8; the remainder goes to the per-value tail below.
      const std::uint64_t n = (fast_end - idx) / 8 * 8;
      const std::uint8_t* q = p + idx * (W / 8);
      if (gcd == 1) {
        for (std::uint64_t k = 0; k < n; ++k) {
          Narrow v;
          std::memcpy(&v, q + k * sizeof(Narrow), sizeof(Narrow));
          o[k] = min_value + v;
        }
      } else {
        for (std::uint64_t k = 0; k < n; ++k) {
          Narrow v;
          std::memcpy(&v, q + k * sizeof(Narrow), sizeof(Narrow));
          o[k] = min_value + gcd * v;
        }
      }
      o += n;
      idx += n;
    }
    for (; idx + 8 <= fast_end; idx += 8) {
      const std::uint8_t* g = p + idx / 8 * W;
      for (unsigned j = 0; j < 8; ++j) {
        o[j] = min_value + gcd * ((read_u64_le(g + j * W / 8) >> (j * W % 8)) & mask);
      }
      o += 8;
    }
    for (; idx < fast_end; ++idx) *o++ = min_value + gcd * one(idx);
    return idx;
  }
}

template <std::size_t... Ws>
constexpr auto make_decoders(std::index_sequence<Ws...>) {
  using Fn = std::uint64_t (*)(std::span<const std::uint8_t>, std::uint64_t, std::span<std::uint64_t>, std::uint64_t,
                               std::uint64_t);
  // The table covers widths 0 through 56, one instantiation each.
  return std::array<Fn, sizeof...(Ws)>{&decode_packed_range_w<static_cast<unsigned>(Ws)>...};
}

std::uint64_t decode_packed_range(std::uint8_t width, std::span<const std::uint8_t> data, std::uint64_t start,
                                  std::span<std::uint64_t> out, std::uint64_t min_value, std::uint64_t gcd) {
  static constexpr auto kDecoders = make_decoders(std::make_index_sequence<57>());
  // Width 64 lies outside the table and goes straight to its own instantiation.
  if (width == 64) return decode_packed_range_w<64>(data, start, out, min_value, gcd);
  return kDecoders[width](data, start, out, min_value, gcd);
}


class U64Reader : public ColumnValues<std::uint64_t> {
 public:
  explicit U64Reader(const ColumnStats& stats) : stats_(stats) {}
  // Smallest, largest and count come from the stats without touching the packed data.
  std::uint64_t smallest_value() const override { return stats_.min_value; }
  std::uint64_t largest_value() const override { return stats_.max_value; }
  std::uint32_t value_count() const override { return stats_.num_rows; }

 protected:
  ColumnStats stats_;
};

class BitpackedReader final : public U64Reader {
 public:
  BitpackedReader(const ColumnStats& stats, OwnedBytes data, std::uint8_t width)
      : U64Reader(stats), data_(std::move(data)), unpacker_(width) {}

  std::uint64_t get_val(std::uint32_t idx) const override {
    return stats_.min_value + stats_.gcd * unpacker_.get(idx, data_.as_slice());
  }

  // Scans decode without a call per value (see decode_packed_range).
  void values_in_range(std::uint32_t start, std::span<std::uint64_t> out) const override {
    values_in_range_plus(start, out, 0);
  }
  // Folding add into the base makes each output value + add. The bulk decoder stops where its
  // 8-byte loads would leave the data, and the rest are read one at a time.
  void values_in_range_plus(std::uint32_t start, std::span<std::uint64_t> out, std::uint64_t add) const override {
    const std::span<const std::uint8_t> data = data_.as_slice();
    const std::uint64_t base = stats_.min_value + add;
    const std::uint64_t fast_end = decode_packed_range(unpacker_.bit_width(), data, start, out, base, stats_.gcd);
    for (std::uint64_t idx = fast_end; idx < start + out.size(); ++idx) {
      out[idx - start] = base + stats_.gcd * unpacker_.get(static_cast<std::uint32_t>(idx), data);
    }
  }

  void indexes_with_value_in(std::uint64_t lo, std::uint64_t hi, std::uint32_t from, std::uint32_t to,
                             std::vector<std::uint32_t>& out) const override {
    // Appends to out without clearing it. For min 100, gcd 10 and [105, 139]: lo_off 5 rounds up
    // to packed 1, and hi_off 39 rounds down to packed 3, so the rows hit hold 110, 120 or 130.
    if (lo > hi || hi < stats_.min_value) return;
    to = std::min(to, stats_.num_rows);
    if (from >= to) return;
    // Into the packed domain: ceil for the low bound, floor for the high.
    const std::uint64_t lo_off = lo > stats_.min_value ? lo - stats_.min_value : 0;
    const std::uint64_t hi_off = hi - stats_.min_value;
    const std::uint64_t packed_lo = lo_off / stats_.gcd + (lo_off % stats_.gcd != 0 ? 1 : 0);
    const std::uint64_t packed_hi = hi_off / stats_.gcd;
    if (packed_lo > packed_hi) return;
    std::vector<std::uint32_t> hits;
    unpacker_.row_ids_in_value_range(packed_lo, packed_hi, from, to, data_.as_slice(), hits);
    out.insert(out.end(), hits.begin(), hits.end());
  }

 private:
  OwnedBytes data_;
  BitUnpacker unpacker_;
};

class LinearReader final : public U64Reader {
 public:
  LinearReader(const ColumnStats& stats, OwnedBytes data, Line line, std::uint8_t width)
      : U64Reader(stats), data_(std::move(data)), line_(line), unpacker_(width) {}

  std::uint64_t get_val(std::uint32_t idx) const override {
    // Linear bodies store neither min nor gcd: the value is the line plus the residual, modulo
    // 2^64.
    return line_.eval(idx) + unpacker_.get(idx, data_.as_slice());
  }

  // The residuals through the bulk unpacking, then the line.
  void values_in_range(std::uint32_t start, std::span<std::uint64_t> out) const override {
    values_in_range_plus(start, out, 0);
  }
  void values_in_range_plus(std::uint32_t start, std::span<std::uint64_t> out, std::uint64_t add) const override {
    const auto data = data_.as_slice();
    // The residuals are decoded with add as their base and gcd 1; the line is added in a second
    // pass.
    const std::uint64_t fast_end = decode_packed_range(unpacker_.bit_width(), data, start, out, add, 1);
    for (std::uint64_t idx = fast_end; idx < start + out.size(); ++idx) {
      out[idx - start] = add + unpacker_.get(static_cast<std::uint32_t>(idx), data);
    }
    for (std::size_t k = 0; k < out.size(); ++k) out[k] += line_.eval(start + static_cast<std::uint32_t>(k));
  }

 private:
  OwnedBytes data_;
  Line line_;
  BitUnpacker unpacker_;
};

struct Block {
  Line line;
  BitUnpacker unpacker;
  // The byte offset in the shared residual stream where this block's residuals begin.
  std::size_t data_start_offset;
};

class BlockwiseLinearReader final : public U64Reader {
 public:
  BlockwiseLinearReader(const ColumnStats& stats, OwnedBytes data, std::shared_ptr<const std::vector<Block>> blocks)
      : U64Reader(stats), data_(std::move(data)), blocks_(std::move(blocks)) {}

  std::uint64_t get_val(std::uint32_t idx) const override {
    // idx >> 9 picks the block and j is the row inside it; the stored number is rescaled by gcd
    // and min.
    const Block& block = (*blocks_)[idx >> 9];
    const std::uint32_t j = idx & (kLinearBlockLen - 1);
    const std::uint64_t n =
        block.line.eval(j) + block.unpacker.get(j, data_.as_slice().subspan(block.data_start_offset));
    return stats_.min_value + stats_.gcd * n;
  }

  // A block's residuals at a time through the bulk unpacking, then its line.
  void values_in_range(std::uint32_t start, std::span<std::uint64_t> out) const override {
    values_in_range_plus(start, out, 0);
  }
  void values_in_range_plus(std::uint32_t start, std::span<std::uint64_t> out, std::uint64_t add) const override {
    const std::uint64_t base = stats_.min_value + add;
    // Splits out at block boundaries. For start 500 and 30 values: 12 rows from j = 500 of block
    // 0, then 18 from j = 0 of block 1.
    for (std::size_t pos = 0; pos < out.size();) {
      const std::uint32_t idx = start + static_cast<std::uint32_t>(pos);
      const Block& block = (*blocks_)[idx >> 9];
      const std::uint32_t j = idx & (kLinearBlockLen - 1);
      const std::size_t n = std::min<std::size_t>(kLinearBlockLen - j, out.size() - pos);
      const auto residuals = out.subspan(pos, n);
      const auto data = data_.as_slice().subspan(block.data_start_offset);
      const std::uint64_t fast_end = decode_packed_range(block.unpacker.bit_width(), data, j, residuals, 0, 1);
      for (std::uint64_t k = fast_end; k < j + n; ++k) {
        residuals[k - j] = block.unpacker.get(static_cast<std::uint32_t>(k), data);
      }
      for (std::size_t k = 0; k < n; ++k) {
        residuals[k] = base + stats_.gcd * (block.line.eval(j + static_cast<std::uint32_t>(k)) + residuals[k]);
      }
      pos += n;
    }
  }

 private:
  OwnedBytes data_;
  std::shared_ptr<const std::vector<Block>> blocks_;
};

IoError short_data() { return invalid_data("Packed data shorter than its row count"); }

}  // namespace

// An empty span leaves min_ and max_ at their defaults.
VecColumn::VecColumn(std::span<const std::uint64_t> values) : values_(values) {
  if (!values.empty()) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    min_ = *lo;
    max_ = *hi;
  }
}

Line Line::fit(std::span<const std::uint64_t> values) {
  if (values.empty()) orvel::base::panic("assertion failed: a line needs at least one value");
  const std::size_t n = values.size();
  // One value needs no slope; its default line leaves the value to the residual.
  if (n == 1) return Line{};
  const std::uint64_t first = values.front();
  const std::uint64_t last = values.back();
  const std::uint64_t steps = n - 1;
  Line line;
  const std::uint64_t rise = last - first;
  if (rise <= (std::uint64_t{1} << 63)) {
    // The slope is rise per step scaled by 2^32. For first 100, last 612 and 513 values: (512 <<
    // 32) / 512 = 2^32, one per row. A rise of 2^32 or more falls back to a flat line.
    line.slope = rise < (std::uint64_t{1} << 32) ? (rise << 32) / steps : 0;
  } else {
    const std::uint64_t fall = first - last;
    // A falling line stores the bitwise complement of the scaled fall per step.
    line.slope = fall < (std::uint64_t{1} << 32) ? ~((fall << 32) / steps) : 0;
  }
  // The lowest candidate intercept, measured from just below the first
  // value so that a shift of every value does not change the choice.
  const std::uint64_t origin = first - ((std::uint64_t{1} << 32) - 1);
  std::uint64_t best_key = ~std::uint64_t{0};
  std::uint64_t best = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t candidate = values[i] - Line{line.slope, 0}.eval(static_cast<std::uint32_t>(i));
    const std::uint64_t key = candidate - origin;
    // i == 0 makes sure the first candidate is taken even if its key is the maximum.
    if (i == 0 || key < best_key) {
      best_key = key;
      best = candidate;
    }
  }
  line.intercept = best;
  return line;
}

// Matches the byte count that append_to writes.
std::uint64_t Line::num_bytes() const { return vint_len(slope) + vint_len(intercept); }

void Line::append_to(std::vector<std::uint8_t>& out) const {
  vint_encode_u64(slope, out);
  vint_encode_u64(intercept, out);
}

std::unique_ptr<CodecEstimator> make_codec_estimator(CodecType codec) {
  switch (codec) {
    case CodecType::Bitpacked:
      return std::make_unique<BitpackedEstimator>();
    case CodecType::Linear:
      return std::make_unique<LinearEstimator>();
    case CodecType::BlockwiseLinear:
      return std::make_unique<BlockwiseLinearEstimator>();
  }
  // Reached only for a value outside the three enumerators.
  orvel::base::panic("unknown codec type");
}

std::expected<void, IoError> serialize_column_best_codec_dyn(const ColumnValueList& values,
                                                             std::span<const CodecType> candidates,
                                                             ColumnSink& sink) {
  std::vector<std::unique_ptr<CodecEstimator>> estimators;
  for (CodecType c : candidates) estimators.push_back(make_codec_estimator(c));
  ColumnStatsCollector collector;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint64_t v = values[i];
    collector.collect(v);
    for (auto& e : estimators) e->collect(v);
  }
  for (auto& e : estimators) e->finalize();
  const ColumnStats stats = collector.stats();
  std::optional<std::size_t> best;
  std::uint64_t best_size = 0;
  for (std::size_t k = 0; k < estimators.size(); ++k) {
    const auto size = estimators[k]->estimate(stats);
    // Only strictly smaller sizes win, so on a tie the earlier candidate stays. An empty candidate
    // list, or one where every estimate is nullopt, gives the error below.
    if (size && (!best || *size < best_size)) {
      best = k;
      best_size = *size;
    }
  }
  if (!best) return std::unexpected(invalid_data("No available applicable codec."));
  // The codec byte is the enum value, which load_u64_column_values reads back.
  const std::uint8_t code = static_cast<std::uint8_t>(candidates[*best]);
  if (auto r = sink.write(std::span<const std::uint8_t>(&code, 1)); !r) return r;
  return estimators[*best]->serialize(stats, values, sink);
}

std::expected<std::shared_ptr<const ColumnValues<std::uint64_t>>, IoError> open_bitpacked(OwnedBytes body) {
  auto rest = body.as_slice();
  auto stats = ColumnStats::read(&rest);
  if (!stats) return std::unexpected(stats.error());
  // The width is not stored; it is recomputed from the stats exactly as the writer did.
  const std::uint8_t width = compute_num_bits(stats->amplitude());
  // Checking the length up front lets the reader unpack any index below num_rows from data.
  if (rest.size() < packed_len(stats->num_rows, width)) return std::unexpected(short_data());
  OwnedBytes data = body.slice(body.len() - rest.size(), body.len());
  return std::make_shared<const BitpackedReader>(*stats, std::move(data), width);
}

std::expected<std::shared_ptr<const ColumnValues<std::uint64_t>>, IoError> open_linear(OwnedBytes body) {
  auto rest = body.as_slice();
  auto stats = ColumnStats::read(&rest);
  if (!stats) return std::unexpected(stats.error());
  auto line = read_line(&rest);
  if (!line) return std::unexpected(line.error());
  auto width = read_width(&rest);
  if (!width) return std::unexpected(width.error());
  if (rest.size() < packed_len(stats->num_rows, *width)) return std::unexpected(short_data());
  OwnedBytes data = body.slice(body.len() - rest.size(), body.len());
  return std::make_shared<const LinearReader>(*stats, std::move(data), *line, *width);
}

std::expected<std::shared_ptr<const ColumnValues<std::uint64_t>>, IoError> open_blockwise_linear(OwnedBytes body) {
  auto rest = body.as_slice();
  auto stats = ColumnStats::read(&rest);
  if (!stats) return std::unexpected(stats.error());
  // The table's length is read from the last four bytes, and the residual stream lies between the
  // stats and the table.
  if (rest.size() < 4) return std::unexpected(invalid_data("Block table length missing"));
  const std::uint32_t table_len = read_u32_le(rest.data() + rest.size() - 4);
  if (table_len > rest.size() - 4) return std::unexpected(invalid_data("Block table longer than its body"));
  const std::size_t stream_len = rest.size() - 4 - table_len;
  const std::size_t stream_start = body.len() - rest.size();
  auto table = rest.subspan(stream_len, table_len);
  const std::uint64_t num_blocks = (std::uint64_t{stats->num_rows} + kLinearBlockLen - 1) / kLinearBlockLen;
  auto blocks = std::make_shared<std::vector<Block>>();
  // An entry takes at least three bytes: never reserve past what the table can hold.
  blocks->reserve(std::min<std::uint64_t>(num_blocks, table.size() / 3));
  std::uint64_t offset = 0;
  for (std::uint64_t b = 0; b < num_blocks; ++b) {
    auto line = read_line(&table);
    if (!line) return std::unexpected(line.error());
    auto width = read_width(&table);
    if (!width) return std::unexpected(width.error());
    // Every block except the last holds 512 rows; the last holds the remainder.
    const std::uint64_t rows = std::min<std::uint64_t>(kLinearBlockLen, stats->num_rows - b * kLinearBlockLen);
    if (offset + packed_len(rows, *width) > stream_len) return std::unexpected(short_data());
    blocks->push_back(Block{*line, BitUnpacker(*width), static_cast<std::size_t>(offset)});
    // A full block's residuals take 512 * width / 8 = 64 * width bytes; only the last block can be
    // shorter, and nothing follows it.
    offset += std::uint64_t{64} * *width;
  }
  OwnedBytes data = body.slice(stream_start, stream_start + stream_len);
  return std::make_shared<const BlockwiseLinearReader>(*stats, std::move(data), std::move(blocks));
}

std::expected<std::shared_ptr<const ColumnValues<std::uint64_t>>, IoError> load_u64_column_values(OwnedBytes section) {
  // Only codec bytes 0, 1 and 2 are accepted; the rest of the section is the codec's body.
  if (section.is_empty() || section.as_slice()[0] >= 3) {
    return std::unexpected(invalid_data("Failed to read codec type"));
  }
  const auto codec = static_cast<CodecType>(section.as_slice()[0]);
  OwnedBytes body = section.slice(1, section.len());
  switch (codec) {
    case CodecType::Bitpacked:
      return open_bitpacked(std::move(body));
    case CodecType::Linear:
      return open_linear(std::move(body));
    case CodecType::BlockwiseLinear:
      return open_blockwise_linear(std::move(body));
  }
  // Reached only for an enum value outside the three cases.
  return std::unexpected(invalid_data("Failed to read codec type"));
}

}  // namespace sorvik
