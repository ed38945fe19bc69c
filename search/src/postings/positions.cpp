/*
 * Encodes and decodes one term's position stream. The serializer packs each run of 128 values into
 * a block at its width. At close_term it turns the leftover values into VInts and writes the block
 * count, widths and data together. The reader keeps a cursor (anchor_) at the first block not yet
 * passed, plus one decoded block in buffer_; it skips forward over whole blocks by their widths
 * alone and rewinds only for an earlier index. append_positions turns a document's deltas into
 * absolute positions, taking them straight from the decoded block when it can.
 */
#include "search/src/postings/positions.h"

#include <algorithm>
#include <string>

#include "search/common/vint.h"

namespace sorvik {

namespace {

IoError corrupt_positions(const std::string& what) { return IoError(IoErrorKind::InvalidData, "Corrupted positions: " + what); }

// Bytes of the first count blocks still ahead; only their widths are read.
std::expected<std::uint64_t, IoError> blocks_len(std::span<const std::uint8_t> widths, std::uint64_t count,
                                                 std::size_t available) {
  std::uint64_t len = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Each block takes 16 bytes per bit of width, so widths 3 and 5 give 48 + 80 = 128 bytes; an
    // oversized width is refused before its length is added.
    if (widths[i] > kMaxBlockWidth) return std::unexpected(corrupt_positions("block width above 32"));
    len += packed_block_len(widths[i]);
  }
  if (len > available) return std::unexpected(corrupt_positions("blocks run past the data"));
  return len;
}

}  // namespace

PositionSerializer::PositionSerializer(WriteHandle& section) : section_(&section) {
  block_.reserve(kBlockLen);
  data_.reserve(128000);
}

void PositionSerializer::write_all(std::span<const std::uint32_t> values) {
  for (std::uint32_t v : values) {
    block_.push_back(v);
    // A block is packed as soon as it holds 128 values, so at close_term block_ holds at most 127
    // and flush_block takes the VInt branch.
    if (block_.size() == kBlockLen) flush_block();
  }
}

void PositionSerializer::flush_block() {
  if (block_.size() == kBlockLen) {
    const PackedBlock packed = encoder_.compress_block(block_, false);
    widths_.push_back(packed.width);
    data_.insert(data_.end(), packed.bytes.begin(), packed.bytes.end());
  } else {
    for (std::uint32_t v : block_) vint_encode_u64(v, data_);
  }
  block_.clear();
}

IoResult PositionSerializer::close_term() {
  flush_block();
  std::vector<std::uint8_t> count;
  vint_encode_u64(widths_.size(), count);
  for (const auto* part : {&count, &widths_, &data_}) {
    if (auto r = section_->write(*part); !r) return r;
    written_bytes_ += part->size();
  }
  widths_.clear();
  data_.clear();
  return {};
}

std::expected<PositionReader, IoError> PositionReader::open(OwnedBytes stream) {
  PositionReader reader(std::move(stream));
  std::span<const std::uint8_t> rest = reader.stream_.as_slice();
  const auto num_blocks = vint_read_u64(&rest);
  if (!num_blocks) return std::unexpected(num_blocks.error());
  // Each width takes one byte, so a count above the remaining bytes cannot be genuine and is
  // refused before any span is cut.
  if (*num_blocks > rest.size()) return std::unexpected(corrupt_positions("more block widths than bytes"));
  reader.full_widths_ = rest.first(static_cast<std::size_t>(*num_blocks));
  reader.full_data_ = rest.subspan(static_cast<std::size_t>(*num_blocks));
  // Every tail value takes at least one byte and the tail holds at most 127, so the data length
  // capped at 127 bounds it without decoding: 2 blocks and 300 data bytes give 256 + 127 = 383.
  reader.value_bound_ = *num_blocks * kBlockLen + std::min<std::uint64_t>(kBlockLen - 1, reader.full_data_.size());
  reader.rewind();
  return reader;
}

void PositionReader::rewind() {
  widths_ = full_widths_;
  data_ = full_data_;
  anchor_ = 0;
  loaded_block_ = kNoBlock;
  buffer_len_ = 0;
}

std::expected<void, IoError> PositionReader::skip_blocks(std::uint64_t count) {
  if (count == 0) return {};
  if (count > widths_.size()) return std::unexpected(corrupt_positions("read beyond the end of the stream"));
  const auto len = blocks_len(widths_, count, data_.size());
  if (!len) return std::unexpected(len.error());
  widths_ = widths_.subspan(static_cast<std::size_t>(count));
  data_ = data_.subspan(static_cast<std::size_t>(*len));
  // loaded_block_ is left alone: it is an absolute value index, so the decoded block stays usable
  // after the anchor moves up to it.
  anchor_ += kBlockLen * count;
  return {};
}

std::expected<void, IoError> PositionReader::load_block(std::uint64_t block) {
  if (block > widths_.size()) return std::unexpected(corrupt_positions("read beyond the end of the stream"));
  const auto offset = blocks_len(widths_, block, data_.size());
  if (!offset) return std::unexpected(offset.error());
  std::span<const std::uint8_t> bytes = data_.subspan(static_cast<std::size_t>(*offset));
  if (block < widths_.size()) {
    auto r = uncompress_block_into(widths_[static_cast<std::size_t>(block)], bytes, BlockKind::Plain, 0, buffer_);
    if (!r) return std::unexpected(corrupt_positions(r.error().display()));
    buffer_len_ = kBlockLen;
  } else {
    // The tail: the VInts up to the end of the stream, at most 128.
    buffer_len_ = 0;
    while (!bytes.empty() && buffer_len_ < kBlockLen) {
      const auto v = vint_read_u32(&bytes);
      if (!v) return std::unexpected(corrupt_positions("cut or oversized value in the tail"));
      buffer_[buffer_len_++] = *v;
    }
  }
  loaded_block_ = anchor_ + kBlockLen * block;
  return {};
}

std::expected<void, IoError> PositionReader::read(std::uint64_t index, std::span<std::uint32_t> out) {
  if (out.empty()) return {};
  if (index < anchor_) rewind();
  if (loaded_block_ != kNoBlock && loaded_block_ <= index && index < loaded_block_ + kBlockLen) {
    // The index lies in the block already decoded: the anchor moves up to that block so the loop's
    // next-block number, counted from anchor_, comes out right without decoding again.
    if (auto r = skip_blocks((loaded_block_ - anchor_) / kBlockLen); !r) return r;
  } else {
    if (auto r = skip_blocks((index - anchor_) / kBlockLen); !r) return r;
    if (auto r = load_block(0); !r) return r;
  }
  std::size_t offset = static_cast<std::size_t>(index % kBlockLen);
  std::size_t done = 0;
  // Copies whole remainders while out needs more than the loaded block has left: index 300 with
  // 200 values skips 2 blocks, copies 84 values from offset 44 of the block at 256, loads the
  // block at 384 and takes the last 116 from it.
  while (kBlockLen - offset < out.size() - done) {
    // A block read across must be full; only the tail may be shorter.
    if (buffer_len_ != kBlockLen) return std::unexpected(corrupt_positions("read beyond the end of the stream"));
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(offset), buffer_.end(), out.begin() + done);
    done += kBlockLen - offset;
    if (auto r = load_block((loaded_block_ - anchor_) / kBlockLen + 1); !r) return r;
    offset = 0;
  }
  const std::size_t rest = out.size() - done;
  if (offset + rest > buffer_len_) return std::unexpected(corrupt_positions("read beyond the end of the stream"));
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(offset), rest, out.begin() + done);
  return {};
}

std::expected<void, IoError> append_positions(PositionReader& reader, std::uint64_t first_index,
                                              std::uint32_t term_freq, std::uint32_t offset,
                                              std::vector<std::uint32_t>& out) {
  const std::uint64_t bound = reader.value_bound();
  // Tested apart so a huge first_index cannot wrap the sum below the bound; a term_freq the stream
  // cannot hold is refused before out is resized.
  if (first_index > bound || term_freq > bound - first_index) {
    return std::unexpected(corrupt_positions("term frequency beyond the values of the stream"));
  }
  if (reader.append_running_sums_if_loaded(first_index, term_freq, offset, out)) return {};
  const std::size_t start = out.size();
  out.resize(start + term_freq);
  if (auto r = reader.read(first_index, std::span(out).subspan(start)); !r) {
    out.resize(start);
    return r;
  }
  std::uint32_t position = offset;
  // Running sums from offset: deltas 3, 2, 5 with offset 0 give positions 3, 5, 10.
  for (std::size_t i = start; i < out.size(); ++i) position = out[i] = position + out[i];
  return {};
}

}  // namespace sorvik
