// Token positions of the terms of one field, the field's section of the
// segment's .pos file: the terms' streams one after the other, in term
// order, each located by its term's positions range.
//
//   stream := F:vint  width:u8{F}  block{F}  tail:vint{P mod 128}
//
// P is the number of values of the term and F = P / 128. Each block holds
// 128 values in the four-lane packing (bitpacker/block_packer.h) at its
// width, 16 * width bytes, stored as they are. For each document of the
// term in document order the values are its positions as deltas: p0,
// p1 - p0, ..., so a document's first value sits at the sum of the term
// frequencies of the documents before it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"
#include "search/src/directory/directory.h"
#include "search/src/postings/block_encoder.h"

namespace sorvik {

// Writes the streams of one field's terms into its section.
class PositionSerializer {
 public:
  // Borrows the section writer, which must outlive the serializer.
  explicit PositionSerializer(WriteHandle& section);

  // Appends values to the current term's stream.
  void write_all(std::span<const std::uint32_t> values);
  // Finishes the current term's stream and writes it out.
  IoResult close_term();
  // Bytes written to the section: a term's positions start before its
  // values, its end after close_term.
  std::uint64_t written_bytes() const { return written_bytes_; }

 private:
  void flush_block();

  WriteHandle* section_;
  BlockEncoder encoder_;
  std::vector<std::uint32_t> block_;  // at most 128 values
  std::vector<std::uint8_t> widths_;
  std::vector<std::uint8_t> data_;  // packed blocks, then the tail
  std::uint64_t written_bytes_ = 0;
};

// Reads runs of values of one term's stream by their index. Moves forward
// between rewinds, so reading a term's documents in order costs one pass.
// Every read checks the stream: a damaged one answers InvalidData and
// nothing outside the term's bytes is ever read.
class PositionReader {
 public:
  static std::expected<PositionReader, IoError> open(OwnedBytes stream);

  // Fills out with the values from index on.
  std::expected<void, IoError> read(std::uint64_t index, std::span<std::uint32_t> out);
  // Appends count values from index on as running sums from offset, when
  // they all lie in the block already decoded: what reading a document's
  // positions mostly is, done in one pass from the block. False, with
  // out untouched, when they do not.
  bool append_running_sums_if_loaded(std::uint64_t index, std::uint32_t count, std::uint32_t offset,
                                     std::vector<std::uint32_t>& out) const {
    // Apart, so that a damaged index near the top of the range cannot
    // wrap the sum back into the buffer.
    if (index < loaded_block_ || index - loaded_block_ > buffer_len_ || count > buffer_len_ - (index - loaded_block_)) {
      return false;
    }
    const std::size_t start = out.size();
    out.resize(start + count);
    const std::uint32_t* from = buffer_.data() + (index - loaded_block_);
    std::uint32_t* to = out.data() + start;
    std::uint32_t position = offset;
    for (std::uint32_t i = 0; i < count; ++i) position = to[i] = position + from[i];
    return true;
  }

  // At least as many values as the stream holds, known without decoding
  // it: 128 a block, and a tail of at most 127 values of a byte or more.
  std::uint64_t value_bound() const { return value_bound_; }

 private:
  static constexpr std::uint64_t kNoBlock = (std::uint64_t{1} << 63) - 1;

  explicit PositionReader(OwnedBytes stream) : stream_(std::move(stream)) {}
  std::expected<void, IoError> skip_blocks(std::uint64_t count);
  std::expected<void, IoError> load_block(std::uint64_t block);
  void rewind();

  OwnedBytes stream_;  // keeps the spans below alive
  std::span<const std::uint8_t> full_widths_, full_data_;
  std::span<const std::uint8_t> widths_, data_;  // what is not yet passed
  std::uint64_t anchor_ = 0;                     // value index of the first block in widths_/data_
  std::uint64_t loaded_block_ = kNoBlock;        // value index of the block in buffer_
  std::size_t buffer_len_ = 0;
  std::uint64_t value_bound_ = 0;
  BlockBuffer buffer_{};
};

// Appends the positions of a document whose deltas start at first_index:
// term_freq values, each the running sum of the deltas from offset on.
// term_freq comes from another file than the stream: one the stream cannot
// hold answers InvalidData before anything is allocated for it.
std::expected<void, IoError> append_positions(PositionReader& reader, std::uint64_t first_index,
                                              std::uint32_t term_freq, std::uint32_t offset,
                                              std::vector<std::uint32_t>& out);

}  // namespace sorvik
