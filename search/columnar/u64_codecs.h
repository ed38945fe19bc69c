// The three codecs of 64-bit values sections, the choice among them, and
// opening a section as a typed value list.
//
//   Bitpacked (0)        stats, packed (v - min) / gcd at the width of the
//                        amplitude, one per value
//   Linear (1)           stats, VInt slope, VInt intercept, byte width,
//                        packed v - line(i), one per value (min and gcd
//                        unused)
//   BlockwiseLinear (2)  stats, one bit stream of every block's packed
//                        residuals, the block table, u32 LE table length
//     block      512 values (the last holds the rest); its numbers are
//                (v - min) / gcd minus its own line
//     table      per block: VInt slope, VInt intercept, byte width
//
// Every full block takes 64 x width bytes, so each block starts on a byte
// boundary of the stream. Widths are 0 to 56 or 64.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "search/columnar/column_stats.h"
#include "search/columnar/column_values.h"
#include "search/common/owned_bytes.h"

namespace sorvik {

// The values handed to a writer: a stored list of u64 codes or of u32
// start offsets, read once to estimate and once to write.
class ColumnValueList {
 public:
  ColumnValueList(std::span<const std::uint64_t> values) : u64_(values.data()), size_(values.size()) {}
  ColumnValueList(std::span<const std::uint32_t> values) : u32_(values.data()), size_(values.size()) {}
  ColumnValueList(const std::vector<std::uint64_t>& values) : ColumnValueList(std::span<const std::uint64_t>(values)) {}
  ColumnValueList(const std::vector<std::uint32_t>& values) : ColumnValueList(std::span<const std::uint32_t>(values)) {}
  std::size_t size() const { return size_; }
  std::uint64_t operator[](std::size_t i) const { return u64_ != nullptr ? u64_[i] : u32_[i]; }

 private:
  const std::uint64_t* u64_ = nullptr;
  const std::uint32_t* u32_ = nullptr;
  std::size_t size_;
};

// A byte sink behind a virtual call, so that estimators can serialize into
// any sink.
class ColumnSink {
 public:
  virtual ~ColumnSink() = default;
  virtual std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) = 0;
};

template <ByteSink S>
class ColumnSinkOf final : public ColumnSink {
 public:
  explicit ColumnSinkOf(S& sink) : sink_(sink) {}
  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override { return sink_.write(bytes); }

 private:
  S& sink_;
};

// Watches the values of one column for one codec and predicts its size.
// Calls come in order: collect per value, finalize, estimate, serialize.
class CodecEstimator {
 public:
  virtual ~CodecEstimator() = default;
  virtual void collect(std::uint64_t value) = 0;
  virtual void finalize() = 0;
  // The body's size in bytes, or nothing when the codec cannot hold them.
  virtual std::optional<std::uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Writes the body (without the codec byte).
  virtual std::expected<void, IoError> serialize(const ColumnStats& stats, const ColumnValueList& values,
                                                 ColumnSink& sink) const = 0;
};

std::unique_ptr<CodecEstimator> make_codec_estimator(CodecType codec);

// Writes the codec byte and body of the smallest candidate; on equal sizes
// the earlier candidate wins.
std::expected<void, IoError> serialize_column_best_codec_dyn(const ColumnValueList& values,
                                                             std::span<const CodecType> candidates,
                                                             ColumnSink& sink);

template <ByteSink S>
std::expected<void, IoError> serialize_column_best_codec(const ColumnValueList& values,
                                                         std::span<const CodecType> candidates, S& sink) {
  ColumnSinkOf<S> dyn(sink);
  return serialize_column_best_codec_dyn(values, candidates, dyn);
}

// The candidates for column values and for multivalued start offsets.
inline constexpr CodecType kColumnValueCodecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
inline constexpr CodecType kStartOffsetCodecs[] = {CodecType::Bitpacked, CodecType::Linear};

// The codec readers, over the bytes after the codec byte. They answer u64
// codes. Bodies the stored lengths cannot describe (widths 57 to 63 or
// above 64, fewer packed bytes than the row count needs, a table longer
// than the body) are InvalidData.
std::expected<std::shared_ptr<const ColumnValues<std::uint64_t>>, IoError> open_bitpacked(OwnedBytes body);
std::expected<std::shared_ptr<const ColumnValues<std::uint64_t>>, IoError> open_linear(OwnedBytes body);
std::expected<std::shared_ptr<const ColumnValues<std::uint64_t>>, IoError> open_blockwise_linear(OwnedBytes body);

// Opens a whole values section (codec byte first) as u64 codes.
std::expected<std::shared_ptr<const ColumnValues<std::uint64_t>>, IoError> load_u64_column_values(OwnedBytes section);

// Opens a values section as a list of T: u64, i64, DateTime, double, bool
// or u32.
template <class T>
std::expected<std::shared_ptr<const ColumnValues<T>>, IoError> load_column_values(OwnedBytes section) {
  auto codes = load_u64_column_values(std::move(section));
  if (!codes) return std::unexpected(codes.error());
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return std::move(*codes);
  } else {
    return std::make_shared<const MappedColumn<std::uint64_t, T, CodeMapping<T>>>(std::move(*codes));
  }
}

}  // namespace sorvik
