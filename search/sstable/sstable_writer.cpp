/*
 * Writes a table through one buffered, byte-counting output. SSTableWriterCore checks key order
 * and hands each key's shared-prefix length and suffix to SSTableDeltaWriter. On close_block the
 * delta writer emits the block (values, then keys, compressed when that pays), and the core
 * records the block's byte range and first ordinal. finish closes the last block, writes the
 * 4-byte end marker, the index built from the recorded blocks and the 28-byte trailer, then
 * flushes. A block's last key is shortened into a separator only when the next block's first key
 * arrives, so the final block keeps its full last key.
 */
#include "search/sstable/sstable_writer.h"

#include <zstd.h>

#include <string>

#include "base/panic.h"
#include "search/common/coding.h"
#include "search/sstable/block_reader.h"
#include "search/sstable/keys.h"
#include "search/sstable/leb128.h"

namespace sorvik {

namespace {

constexpr std::size_t kOutputBuffer = 8192;
constexpr std::uint32_t kVersion = 3;

// Keys are printed as decimal byte lists, so "ab" shows as [97, 98], which keeps keys that are not
// text readable in panic messages.
std::string key_debug(std::span<const std::uint8_t> key) {
  std::string out = "[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(key[i]);
  }
  return out + "]";
}

}  // namespace

// The compression context is created on the first block that needs compressing. ZSTD_createCCtx
// can answer null, which flush_block checks before using the context.
struct SSTableDeltaWriter::Zstd {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ~Zstd() { ZSTD_freeCCtx(ctx); }
};

SSTableDeltaWriter::SSTableDeltaWriter(SSTableSink sink) : sink_(std::move(sink)) {
  keys_.reserve(8000);
  buffer_.reserve(kOutputBuffer);
}
SSTableDeltaWriter::~SSTableDeltaWriter() = default;
SSTableDeltaWriter::SSTableDeltaWriter(SSTableDeltaWriter&&) noexcept = default;
SSTableDeltaWriter& SSTableDeltaWriter::operator=(SSTableDeltaWriter&&) noexcept = default;

// Short form: one byte with add in the high nibble and keep in the low, so keep 2 and add 1 give
// 0x12. Beyond 15 in either, a 0x01 marker is followed by both as LEB128, so keep 16 and add 3
// give 01 10 03. add_key only allows add 0 on a block's first key, where keep is 0, so a short
// header of 0x01 (keep 1, add 0) never occurs.
void SSTableDeltaWriter::write_key(std::size_t keep, std::span<const std::uint8_t> suffix) {
  const std::size_t add = suffix.size();
  if (keep > 15 || add > 15) {
    keys_.push_back(0x01);
    write_vint_sstable(keep, keys_);
    write_vint_sstable(add, keys_);
  } else {
    keys_.push_back(static_cast<std::uint8_t>(add << 4 | keep));
  }
  keys_.insert(keys_.end(), suffix.begin(), suffix.end());
}

std::expected<void, IoError> SSTableDeltaWriter::write(std::span<const std::uint8_t> bytes) {
  // written_ counts bytes when they are accepted, before they reach the sink, so block ranges and
  // index_offset are file offsets even while bytes wait in the buffer.
  written_ += bytes.size();
  // The buffer is flushed first so bytes reach the sink in order. After that, bytes of
  // kOutputBuffer or more go straight to the sink, and smaller ones start the new buffer.
  if (buffer_.size() + bytes.size() > kOutputBuffer) {
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= kOutputBuffer) return sink_(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, IoError> SSTableDeltaWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = sink_(buffer_);
  // The buffer is emptied even when the sink failed.
  buffer_.clear();
  return r;
}

std::expected<std::optional<ByteRange>, IoError> SSTableDeltaWriter::flush_block(std::vector<std::uint8_t>& values) {
  // A block holding no keys writes nothing, so a close with nothing pending adds no empty block.
  if (keys_.empty()) return std::nullopt;
  const std::uint64_t start = written_;
  const std::size_t n = values.size() + keys_.size();
  // The limit is checked on the uncompressed size n, values plus keys, whichever form is written.
  if (n > kMaxBlockContent) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "sstable block of " + std::to_string(n) +
                                                                  " bytes is larger than a block may be"));
  }
  std::uint8_t head[5];
  auto write_block = [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                         std::uint8_t compression) -> std::expected<void, IoError> {
    // The length counts the payload plus the compression byte. For example, values 02 00 0A and
    // keys 10 'a' give 5 + 1 = 6.
    put_u32_le(head, static_cast<std::uint32_t>(a.size() + b.size() + 1));
    head[4] = compression;
    if (auto r = write(head); !r) return r;
    if (auto r = write(a); !r) return r;
    return write(b);
  };
  std::expected<void, IoError> r;
  // Payloads of at most kCompressThreshold bytes are written raw, with compression byte 0.
  if (n <= kCompressThreshold) {
    r = write_block(values, keys_, 0);
  } else {
    // The keys are appended after the values so zstd gets one contiguous input of n bytes, which
    // is why values serves as scratch.
    values.insert(values.end(), keys_.begin(), keys_.end());
    if (!zstd_) zstd_ = std::make_unique<Zstd>();
    if (!zstd_->ctx) return std::unexpected(IoError(IoErrorKind::Other, "zstd: cannot create a compression context"));
    // ZSTD_compressBound gives the worst-case compressed size, so the output buffer is always
    // large enough.
    compressed_.resize(ZSTD_compressBound(n));
    const std::size_t c =
        ZSTD_compressCCtx(zstd_->ctx, compressed_.data(), compressed_.size(), values.data(), n, kZstdLevel);
    if (ZSTD_isError(c)) return std::unexpected(IoError(IoErrorKind::Other, ZSTD_getErrorName(c)));
    // The compressed form is kept only when it is strictly smaller. Otherwise the joined
    // values-then-keys bytes are written raw, the same layout as the uncompressed path.
    if (c < n) {
      r = write_block(std::span(compressed_).first(c), {}, 1);
    } else {
      r = write_block(values, {}, 0);
    }
  }
  if (!r) return std::unexpected(r.error());
  keys_.clear();
  values.clear();
  // The range runs from the count before the block's header to the count after its payload.
  return ByteRange{start, written_};
}

void shorten_separator_key(std::vector<std::uint8_t>& last, std::span<const std::uint8_t> next_key) {
  if (compare_keys(last, next_key) >= 0) {
    orvel::base::panic("Keys should be increasing. (" + key_debug(last) + " >= " + key_debug(next_key) + ")");
  }
  // Any key from the last key up to (not including) the next one would
  // do; a shorter one keeps the index small.
  const std::size_t common = common_prefix_len(last, next_key);
  // Here last is a prefix of next (for example "ab" before "abc"), and no shorter key would stay
  // at least last, so it is kept.
  if (last.size() == common) return;
  // Only bytes after the first differing one are bumped: the first byte that is not 0xFF is
  // incremented and the key is cut just after it. For example, "abcdef" before "abz" has common 2,
  // 'd' becomes 'e', giving "abce", which is above "abcdef" yet below "abz" because 'c' is
  // untouched. If every later byte is 0xFF, the key stays whole.
  for (std::size_t p = common + 1; p < last.size(); ++p) {
    if (last[p] != 0xFF) {
      ++last[p];
      last.resize(p + 1);
      return;
    }
  }
}

void SSTableWriterCore::add_key(std::span<const std::uint8_t> key) {
  // On the first key of any block after the first, the previous block's stored last key becomes
  // its separator, since only now is the next block's first key known.
  if (first_ordinal_of_block_ == num_terms_ && !blocks_.empty()) shorten_separator_key(blocks_.back().last_key, key);
  // previous_key_ is cleared when a block closes, so keep is 0 for a block's first key and each
  // block's keys decode without the block before it.
  const std::size_t keep = common_prefix_len(previous_key_, key);
  // The check is skipped while previous_key_ is empty. A block's first key is then checked against
  // the previous block's last key by shorten_separator_key.
  if (!previous_key_.empty()) {
    // The key is increasing if it extends the previous key or is greater at the first differing
    // byte; equal keys and prefixes of the previous key fail both tests.
    const bool extends = keep == previous_key_.size() && keep < key.size();
    const bool above = keep < previous_key_.size() && keep < key.size() && key[keep] > previous_key_[keep];
    if (!extends && !above) {
      orvel::base::panic("Keys should be increasing. (" + key_debug(previous_key_) + " >= " + key_debug(key) + ")");
    }
  }
  previous_key_.assign(key.begin(), key.end());
  delta_.write_key(keep, key.subspan(keep));
  ++num_terms_;
}

std::expected<void, IoError> SSTableWriterCore::close_block(std::vector<std::uint8_t>& values) {
  auto range = delta_.flush_block(values);
  if (!range) return std::unexpected(range.error());
  if (*range) {
    // The last key is stored in full and shortened later by add_key. first_ordinal_of_block_ is
    // the ordinal of this block's first key, and after the push it moves to the next key's
    // ordinal.
    blocks_.push_back({previous_key_, BlockAddr{(*range)->start, (*range)->end, first_ordinal_of_block_}});
    first_ordinal_of_block_ = num_terms_;
    previous_key_.clear();
  }
  return {};
}

std::expected<void, IoError> SSTableWriterCore::finish(std::vector<std::uint8_t>& values) {
  if (auto r = close_block(values); !r) return r;
  const std::uint8_t end_marker[4] = {0, 0, 0, 0};
  if (auto r = delta_.write(end_marker); !r) return r;
  // index_offset is taken after the end marker, so it points at the index's first byte.
  const std::uint64_t index_offset = delta_.written();
  auto fst_len = SSTableIndex::serialize_v3(blocks_, [this](std::span<const std::uint8_t> bytes) {
    return delta_.write(bytes);
  });
  if (!fst_len) return std::unexpected(fst_len.error());
  // The trailer holds fst_len, index_offset and num_terms as u64 and the version as u32, 28 bytes
  // in all. For example, a table with no keys is the end marker, then 0, 4, 0 and 3: 32 bytes.
  std::uint8_t trailer[28];
  put_u64_le(trailer, *fst_len);
  put_u64_le(trailer + 8, index_offset);
  put_u64_le(trailer + 16, num_terms_);
  put_u32_le(trailer + 24, kVersion);
  if (auto r = delta_.write(trailer); !r) return r;
  return delta_.flush();
}

}  // namespace sorvik
