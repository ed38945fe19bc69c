/*
 * Decodes a sorted-string table's blocks in three layers, each moving forward only.
 * SSTableBlockReader cuts the next length-prefixed block off the remaining bytes and inflates it
 * when it is zstd-compressed. SSTableDeltaReaderBase has its subclass load a block's value
 * section, then walks the key entries after it. SSTableStreamer rebuilds whole keys from those
 * entries, counts their ordinals and applies the bounds and the filter. A block's span, and every
 * suffix taken from it, holds only until the next read_block call, which may reuse decompressed_.
 */
#include "search/sstable/block_reader.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "search/common/coding.h"
#include "search/sstable/keys.h"
#include "search/sstable/leb128.h"

namespace sorvik {

namespace {

IoError invalid(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

}  // namespace

std::expected<bool, IoError> SSTableBlockReader::read_block() {
  // Cleared first, so that a false or an error leaves no view of an earlier block.
  block_ = {};
  if (data_.is_empty()) return false;
  if (data_.len() < 4) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to read block_len"));
  const std::uint32_t len = read_u32_le(data_.data());
  data_.advance(4);
  // A length of 0 or 1 is the end marker: 0 is what the writer writes, and 1 would describe an
  // empty payload.
  if (len < 2) return false;
  if (data_.is_empty()) return std::unexpected(invalid("sstable block has no compression byte"));
  const std::uint8_t compression = data_.data()[0];
  data_.advance(1);
  // len is at least 2 here, so payload_len is at least 1; for example, len 9 gives an 8-byte
  // payload.
  const std::size_t payload_len = len - 1;
  if (data_.len() < payload_len) {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to read block content"));
  }
  const OwnedBytes payload = data_.advance(payload_len);
  if (compression != 1) {
    block_ = payload.as_slice();
    return true;
  }
  // A size declared in the frame header sizes the buffer exactly, and one above kMaxBlockContent
  // is refused before anything is allocated.
  const unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.len());
  std::size_t capacity;
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) {
    // Not a frame at all: decompressing answers zstd's own account of it.
    capacity = kUndeclaredBlockContent;
  } else if (declared > kMaxBlockContent) {
    return std::unexpected(invalid("sstable block declares " + std::to_string(declared) +
                                   " bytes, more than a block can hold"));
  } else {
    capacity = static_cast<std::size_t>(declared);
  }
  // Without a declared size the buffer is the fixed kUndeclaredBlockContent, so larger content
  // fails inside zstd instead of growing the buffer.
  decompressed_.resize(capacity);
  // A fresh context for each block, freed by the unique_ptr on every return path.
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return std::unexpected(IoError(IoErrorKind::Other, "zstd: cannot create a decompression context"));
  const std::size_t n = ZSTD_decompressDCtx(ctx.get(), decompressed_.data(), capacity, payload.data(), payload.len());
  if (ZSTD_isError(n)) return std::unexpected(IoError(IoErrorKind::Other, ZSTD_getErrorName(n)));
  // Shrinks to the bytes actually produced.
  decompressed_.resize(n);
  block_ = decompressed_;
  return true;
}

// A block is loaded when none is open yet or the current one's entries are used up; its value
// section is decoded first, and key entries start at the offset that decoding reports.
std::expected<bool, IoError> SSTableDeltaReaderBase::advance() {
  if (!in_block_ || offset_ == blocks_.block().size()) {
    auto more = blocks_.read_block();
    if (!more) return std::unexpected(more.error());
    in_block_ = *more;
    if (!*more) return false;
    const auto consumed = load_values(blocks_.block());
    // The reported length must lie inside the block, or the subspan below would start past its
    // end.
    if (!consumed || *consumed > blocks_.block().size()) {
      return std::unexpected(invalid("sstable block value section is damaged"));
    }
    offset_ = *consumed;
    value_index_ = 0;
    previous_len_ = 0;
  } else {
    ++value_index_;
  }
  auto rest = blocks_.block().subspan(offset_);
  if (rest.empty()) return false;
  const std::uint8_t header = rest[0];
  rest = rest.subspan(1);
  std::uint64_t keep, add;
  // Header 0x01 escapes to two LEB128 lengths; any other byte packs keep in the low nibble and add
  // in the high one, so 0x35 keeps 5 bytes and adds 3, and keep 1 with add 0 needs the escaped
  // form.
  if (header == 0x01) {
    const auto k = read_vint_sstable(&rest);
    const auto a = k ? read_vint_sstable(&rest) : std::nullopt;
    if (!a) return std::unexpected(invalid("sstable key entry runs past its block"));
    keep = *k;
    add = *a;
  } else {
    keep = header & 0x0F;
    add = header >> 4;
  }
  // These checks keep suffix_ inside the block and keep_ within the key held from the entry
  // before.
  if (add > rest.size()) return std::unexpected(invalid("sstable key entry runs past its block"));
  if (keep > previous_len_) return std::unexpected(invalid("sstable key entry keeps more than the key before it"));
  if (!has_value(value_index_)) return std::unexpected(invalid("sstable block holds fewer values than keys"));
  keep_ = static_cast<std::size_t>(keep);
  suffix_ = rest.first(static_cast<std::size_t>(add));
  previous_len_ = keep_ + suffix_.size();
  // The offset moves to just past the suffix, which lies inside the block.
  offset_ = static_cast<std::size_t>(suffix_.data() + suffix_.size() - blocks_.block().data());
  return true;
}

template <class V>
std::expected<bool, IoError> SSTableStreamer<V>::advance() {
  // Keys skipped for the lower bound or the filter still advance ordinal_; the first entry keeps
  // first_ordinal and each later one adds 1.
  while (!done_) {
    auto more = reader_.advance();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (started_) ++ordinal_;
    started_ = true;
    // key_ still holds the previous key, so its first keep bytes are the shared prefix; for
    // example, "apple" with keep 3 and suffix "ly" becomes "apply".
    key_.resize(reader_.keep() + reader_.suffix().size());
    std::copy(reader_.suffix().begin(), reader_.suffix().end(), key_.begin() + static_cast<std::ptrdiff_t>(reader_.keep()));
    if (lower_.is_bounded()) {
      const int c = compare_keys(key_, lower_.key);
      if (c < 0 || (c == 0 && lower_.kind == SSTableBound::Kind::Excluded)) continue;
      lower_ = SSTableBound::unbounded();  // keys only grow from here
    }
    if (upper_.is_bounded()) {
      const int c = compare_keys(key_, upper_.key);
      // Keys only grow, so the first key past the upper bound ends the stream.
      if (c > 0 || (c == 0 && upper_.kind == SSTableBound::Kind::Excluded)) break;
    }
    if (filter_ && !filter_(key_)) continue;
    return true;
  }
  // done_ makes every later call answer false without reading further.
  done_ = true;
  return false;
}

template class SSTableStreamer<VoidValues>;
template class SSTableStreamer<RangeValues>;
template class SSTableStreamer<BlockAddrValues>;

}  // namespace sorvik
