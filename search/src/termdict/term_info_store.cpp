/*
 * Encodes and decodes the per-term records of a dictionary. TermInfoStoreWriter buffers records
 * until 256 are pending. flush_block then writes the block's metadata entry, which holds the first
 * record whole, and bit-packs the other records as offsets from that record's starts. serialize
 * flushes the last partial block and lays out the header, the metadata and the packed bits.
 * TermInfoStore::open checks the header against the byte length and keeps the two areas as slices.
 * get finds the block and the position from the ordinal and reads each field with bits_at.
 */
#include "search/src/termdict/term_info_store.h"

#include <algorithm>
#include <limits>
#include <string>

#include "search/bitpacker/bitpacker.h"
#include "search/common/coding.h"

namespace sorvik {

namespace {

constexpr std::uint8_t kMaxReadableWidth = 56;

IoError corrupt(const std::string& what) {
  return IoError(IoErrorKind::InvalidData, "Corrupted term info store: " + what);
}

// The w bits at stream bit a of data; bytes past the end read as zeros.
// requires: w <= 56.
std::uint64_t bits_at(std::span<const std::uint8_t> data, std::uint64_t a, std::uint8_t w) {
  // A zero-width field stores nothing, so its value is 0 without touching data.
  if (w == 0) return 0;
  const std::uint64_t byte = a >> 3;
  std::uint64_t word = 0;
  // The fast path loads 8 bytes at once. Near the end, the loop assembles only the bytes that
  // exist and leaves the rest zero. With a&7 at most 7 and w at most 56, the wanted bits always
  // lie inside those 64. Example: a = 13, w = 5 reads from byte 1, shifts right by 5 and keeps the
  // low 5 bits.
  if (byte + 8 <= data.size()) {
    word = read_u64_le(data.data() + byte);
  } else {
    for (std::uint64_t i = byte; i < data.size(); ++i) word |= std::uint64_t{data[i]} << (8 * (i - byte));
  }
  return (word >> (a & 7)) & ((std::uint64_t{1} << w) - 1);
}

}  // namespace

std::expected<void, IoError> TermInfo::serialize(std::vector<std::uint8_t>& out) const {
  const std::uint64_t postings = postings_len();
  const std::uint64_t positions = positions_len();
  // Only the lengths are narrowed to u32, while the starts stay u64. An end below its start gives
  // length 0.
  if (postings > std::numeric_limits<std::uint32_t>::max() || positions > std::numeric_limits<std::uint32_t>::max()) {
    // A term this large cannot be described; refusing it keeps the segment
    // from pointing at the wrong bytes.
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "assertion failed: num_bytes <= u32::MAX as usize"));
  }
  append_u32_le(out, doc_freq);
  append_u64_le(out, postings_start);
  append_u32_le(out, static_cast<std::uint32_t>(postings));
  append_u64_le(out, positions_start);
  append_u32_le(out, static_cast<std::uint32_t>(positions));
  return {};
}

TermInfo TermInfo::deserialize(const std::uint8_t* p) {
  TermInfo info;
  info.doc_freq = read_u32_le(p);
  info.postings_start = read_u64_le(p + 4);
  // Each end is rebuilt as its start plus the stored length.
  info.postings_end = info.postings_start + read_u32_le(p + 12);
  info.positions_start = read_u64_le(p + 16);
  info.positions_end = info.positions_start + read_u32_le(p + 24);
  return info;
}

// pending_ never holds more than one block, so this reservation covers all its growth.
TermInfoStoreWriter::TermInfoStoreWriter() { pending_.reserve(kTermInfoBlockLen); }

std::expected<void, IoError> TermInfoStoreWriter::push_term_info(const TermInfo& info) {
  ++term_count_;
  pending_.push_back(info);
  // A full block is flushed at once, so pending_ never holds more than 256 records.
  if (pending_.size() == kTermInfoBlockLen) return flush_block();
  return {};
}

std::expected<void, IoError> TermInfoStoreWriter::flush_block() {
  if (pending_.empty()) return {};
  const TermInfo& first = pending_.front();
  const TermInfo& last = pending_.back();
  std::uint32_t max_doc_freq = 0;
  // The loop starts at 1 because the first record sits whole in the metadata. Only the other
  // records' doc_freq is packed, and only those values size d.
  for (std::size_t i = 1; i < pending_.size(); ++i) max_doc_freq = std::max(max_doc_freq, pending_[i].doc_freq);
  const std::uint8_t d = compute_num_bits(max_doc_freq);
  // The widest offset is the last end minus the first start, since pushed ranges are contiguous
  // and in order. Each width is taken from that maximum.
  const std::uint8_t p = compute_num_bits(last.postings_end - first.postings_start);
  const std::uint8_t q = compute_num_bits(last.positions_end - first.positions_start);

  // The packed offset is the packed area's size before this block's bits. It is a byte offset
  // because each block is closed to a byte boundary. The entry is 8 + 28 + 3 = 39 bytes.
  append_u64_le(meta_, packed_.size());
  if (auto r = first.serialize(meta_); !r) return r;
  meta_.push_back(d);
  meta_.push_back(p);
  meta_.push_back(q);

  VectorSink sink{&packed_};
  BitPacker packer;
  // Record i lands in slot i-1 of p+q+d bits. The two trailing end deltas follow the last slot,
  // which is where get looks for the last record's ends.
  for (std::size_t i = 1; i < pending_.size(); ++i) {
    (void)packer.write(pending_[i].postings_start - first.postings_start, p, sink);
    (void)packer.write(pending_[i].positions_start - first.positions_start, q, sink);
    (void)packer.write(pending_[i].doc_freq, d, sink);
  }
  (void)packer.write(last.postings_end - first.postings_start, p, sink);
  (void)packer.write(last.positions_end - first.positions_start, q, sink);
  (void)packer.close(sink);
  pending_.clear();
  return {};
}

std::expected<void, IoError> TermInfoStoreWriter::serialize(std::vector<std::uint8_t>& out) {
  // Flushing first puts the last partial block into meta_ and packed_ before anything is copied
  // out.
  if (auto r = flush_block(); !r) return r;
  append_u64_le(out, meta_.size());
  append_u64_le(out, term_count_);
  out.insert(out.end(), meta_.begin(), meta_.end());
  out.insert(out.end(), packed_.begin(), packed_.end());
  return {};
}

std::expected<TermInfoStore, IoError> TermInfoStore::open(OwnedBytes store) {
  if (store.len() < 16) return std::unexpected(corrupt("shorter than its header"));
  const std::uint64_t meta_len = read_u64_le(store.data());
  TermInfoStore out;
  out.num_terms_ = read_u64_le(store.data() + 8);
  // The subtraction cannot wrap because the length was already checked to be at least 16.
  if (meta_len > store.len() - 16) return std::unexpected(corrupt("block metadata runs past the store"));
  // Each block of 256 terms needs its 39 metadata bytes: a count that the
  // metadata cannot cover would send reads past it.
  const std::uint64_t blocks = meta_len / kTermInfoBlockMetaLen;
  // Example: meta_len 78 gives 2 whole blocks, room for at most 512 terms, so a larger term_count
  // is damage.
  if (out.num_terms_ > blocks * kTermInfoBlockLen) return std::unexpected(corrupt("more terms than blocks"));
  out.meta_ = store.slice(16, 16 + meta_len);
  out.packed_ = store.slice(16 + meta_len, store.len());
  return out;
}

std::expected<TermInfo, IoError> TermInfoStore::get(std::uint64_t ordinal) const {
  if (ordinal >= num_terms_) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "term ordinal " + std::to_string(ordinal) +
                                                                  " beyond the " + std::to_string(num_terms_) +
                                                                  " terms of the dictionary"));
  }
  const std::uint64_t block = ordinal / kTermInfoBlockLen;
  const std::uint64_t k = ordinal % kTermInfoBlockLen;
  // Example: ordinal 600 is block 2, position 88, with its metadata at byte 78.
  const std::uint64_t at = block * kTermInfoBlockMetaLen;
  if (at + kTermInfoBlockMetaLen > meta_.len()) return std::unexpected(corrupt("block metadata cut short"));
  const std::uint8_t* meta = meta_.data() + at;
  const TermInfo first = TermInfo::deserialize(meta + 8);
  // The first record of a block needs nothing from the packed area.
  if (k == 0) return first;

  const std::uint64_t offset = read_u64_le(meta);
  const std::uint8_t d = meta[36];
  const std::uint8_t p = meta[37];
  const std::uint8_t q = meta[38];
  // bits_at reads a field from one 8-byte load and so takes widths only up to 56. Wider fields are
  // rejected rather than read.
  if (d > kMaxReadableWidth || p > kMaxReadableWidth || q > kMaxReadableWidth) {
    return std::unexpected(corrupt("bit width above 56"));
  }
  // An offset exactly at the end leaves an empty span. bits_at then reads zeros and never reads
  // outside packed_.
  if (offset > packed_.len()) return std::unexpected(corrupt("block offset beyond the packed area"));
  const std::span<const std::uint8_t> data = packed_.as_slice().subspan(offset);
  const std::uint64_t w = std::uint64_t{p} + q + d;
  // Slot k-1 starts at (k-1)·w. The next slot's first fields, or the trailing deltas for the
  // block's last term, give the ends. Example: p 10, q 6, d 4 gives w 20. For k 3, postings start
  // is bits 40..49, positions start 50..55, doc_freq 56..59, postings end 60..69 and positions end
  // 70..75.
  const std::uint64_t base = (k - 1) * w;
  TermInfo info;
  info.postings_start = first.postings_start + bits_at(data, base, p);
  info.postings_end = first.postings_start + bits_at(data, base + w, p);
  info.positions_start = first.positions_start + bits_at(data, base + p, q);
  info.positions_end = first.positions_start + bits_at(data, base + w + p, q);
  info.doc_freq = static_cast<std::uint32_t>(bits_at(data, base + p + q, d));
  return info;
}

}  // namespace sorvik
