/*
 * Opens a table from its footer and index, and answers lookups by reading only the blocks the
 * index names. open splits off the 20-byte footer, then the index region; a version-3 region ends
 * with an 8-byte FST length. term_ord_or_next scans one block with decode_up_to_or_next and makes
 * the result table-wide with that block's first ordinal. key_range_bytes turns key bounds and a
 * limit into one byte range of whole blocks, which delta readers and streamers then decode.
 */
#include "search/sstable/sstable.h"

#include <limits>
#include <string>

#include "search/common/coding.h"

namespace sorvik {

namespace {

constexpr std::size_t kFooterLen = 20;

}  // namespace

std::expected<TermOrdHit, IoError> decode_up_to_or_next(SSTableDeltaReaderBase& block,
                                                        std::span<const std::uint8_t> key) {
  // ok is how many leading bytes of key the last compared entry matched, and ord counts the
  // entries already known to lie below key.
  std::uint64_t ord = 0;
  std::size_t ok = 0;  // leading bytes of key the current entry is known to match
  while (true) {
    auto more = block.advance();
    if (!more) return std::unexpected(more.error());
    // Every entry in the block is below key, so ord is one past the last of them.
    if (!*more) return TermOrdHit::next(ord);
    const std::size_t keep = block.keep();
    const auto suffix = block.suffix();
    // Keeping more than ok bytes repeats the previous entry's byte at position ok, which was below
    // key's, so this entry is below key too.
    if (keep > ok) {
      ++ord;
      continue;
    }
    // The entry changes a byte that already matched key; entries are sorted, so it lies above key.
    if (keep < ok) return TermOrdHit::next(ord);
    bool smaller = false;
    std::size_t i = 0;
    for (; i < suffix.size() && ok < key.size(); ++i) {
      if (suffix[i] < key[ok]) {
        smaller = true;
        break;
      }
      if (suffix[i] > key[ok]) return TermOrdHit::next(ord);
      ++ok;
    }
    if (smaller) {
      ++ord;
      continue;
    }
    // The whole key matched: the hit is exact when the entry ends there, and otherwise the entry
    // extends key and is the next key above it.
    if (ok == key.size()) {
      return keep + suffix.size() == key.size() ? TermOrdHit::exact(ord) : TermOrdHit::next(ord);
    }
    ++ord;  // the entry is a proper prefix of key
  }
}

template <class V>
std::expected<SSTable<V>, IoError> SSTable<V>::open(const FileSlice& table) {
  if (table.len() < kFooterLen) {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  auto [body, footer_slice] = table.split_from_end(kFooterLen);
  auto footer = footer_slice.read_bytes();
  if (!footer) return std::unexpected(footer.error());
  // The read footer is checked again, since the read may deliver fewer bytes than the slice spans.
  if (footer->len() < kFooterLen) {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  // The footer holds the index offset (u64 LE), the term count (u64 LE) and the version (u32 LE).
  const std::uint64_t index_offset = read_u64_le(footer->data());
  const std::uint64_t num_terms = read_u64_le(footer->data() + 8);
  const std::uint32_t version = read_u32_le(footer->data() + 16);
  if (version != 2 && version != 3) {
    return std::unexpected(IoError(IoErrorKind::Other, "Unsupported sstable version, expected one of [2, 3], found " +
                                                           std::to_string(version)));
  }
  // The index offset splits the blocks from the index region, so it must lie inside the body.
  if (index_offset > body.len()) return std::unexpected(sstable_corruption());
  auto [blocks, index_slice] = body.split(static_cast<std::size_t>(index_offset));
  auto region = index_slice.read_bytes();
  if (!region) return std::unexpected(region.error());
  if (version == 2) {
    auto index = SSTableIndex::open_v2(std::move(*region));
    if (!index) return std::unexpected(index.error());
    return SSTable(std::move(*index), std::move(blocks), num_terms, version);
  }
  if (region->len() < 8) return std::unexpected(sstable_corruption());
  const std::uint64_t fst_len = read_u64_le(region->data() + region->len() - 8);
  // An FST length of 0 stands for a table whose index is a single block, built from the index
  // offset alone.
  if (fst_len == 0) return SSTable(SSTableIndex::single_block(index_offset), std::move(blocks), num_terms, version);
  auto index = SSTableIndex::open_v3(region->slice(0, region->len() - 8), fst_len);
  if (!index) return std::unexpected(index.error());
  return SSTable(std::move(*index), std::move(blocks), num_terms, version);
}

template <class V>
std::expected<OwnedBytes, IoError> SSTable<V>::read_blocks(std::uint64_t start, std::uint64_t end) const {
  // Checked here, so that a damaged address in the index becomes InvalidData before any slice is
  // taken.
  if (start > end || end > blocks_.len()) {
    return std::unexpected(IoError(IoErrorKind::InvalidData, "sstable block address lies outside the blocks"));
  }
  return blocks_.read_bytes_slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
}

template <class V>
std::expected<TermOrdHit, IoError> SSTable<V>::term_ord_or_next(std::span<const std::uint8_t> key) const {
  auto addr = index_.get_block_with_key(key);
  if (!addr) return std::unexpected(addr.error());
  if (!*addr) return TermOrdHit::next(std::numeric_limits<std::uint64_t>::max());
  auto bytes = read_blocks((*addr)->start, (*addr)->end);
  if (!bytes) return std::unexpected(bytes.error());
  SSTableDeltaReader<V> block(std::move(*bytes));
  auto hit = decode_up_to_or_next(block, key);
  if (!hit) return hit;
  // The block search counts from the block's first key; for example, a hit at 3 in a block
  // starting at ordinal 250 gives 253.
  hit->ordinal += (*addr)->first_ordinal;
  return hit;
}

template <class V>
std::expected<std::pair<OrdinalBound, OrdinalBound>, IoError> SSTable<V>::term_bounds_to_ordinal_range(
    const SSTableBound& lower, const SSTableBound& upper) const {
  using K = SSTableBound::Kind;
  std::pair<OrdinalBound, OrdinalBound> out;
  if (lower.is_bounded()) {
    auto hit = term_ord_or_next(lower.key);
    if (!hit) return std::unexpected(hit.error());
    // An excluded lower key starts after itself only when it exists; an absent key's next ordinal
    // is included either way.
    const bool exclude = lower.kind == K::Excluded && hit->kind == TermOrdHit::Kind::Exact;
    out.first = exclude ? OrdinalBound::excluded(hit->ordinal) : OrdinalBound::included(hit->ordinal);
  }
  if (upper.is_bounded()) {
    auto hit = term_ord_or_next(upper.key);
    if (!hit) return std::unexpected(hit.error());
    // The ordinal is included only when an included upper key exists; otherwise the next key's
    // ordinal is an exclusive end.
    const bool include = upper.kind == K::Included && hit->kind == TermOrdHit::Kind::Exact;
    out.second = include ? OrdinalBound::included(hit->ordinal) : OrdinalBound::excluded(hit->ordinal);
  }
  return out;
}

template <class V>
std::expected<typename SSTable<V>::KeyRangeBytes, IoError> SSTable<V>::key_range_bytes(
    const SSTableBound& lower, const SSTableBound& upper, std::optional<std::uint64_t> limit) const {
  std::optional<std::uint64_t> first_block, last_block;
  if (lower.is_bounded()) {
    auto found = index_.locate_with_key(lower.key);
    if (!found) return std::unexpected(found.error());
    // No block can hold the lower key, which lies above every key, so the range is empty.
    if (!*found) return KeyRangeBytes{};
    first_block = *found;
  }
  if (upper.is_bounded()) {
    auto found = index_.locate_with_key(upper.key);
    if (!found) return std::unexpected(found.error());
    last_block = *found;
  }
  std::uint64_t start = 0, first_ordinal = 0;
  if (first_block) {
    const auto addr = index_.get_block(*first_block);
    if (!addr) return KeyRangeBytes{};
    start = addr->start;
    first_ordinal = addr->first_ordinal;
  }
  if (limit) {
    // The limit counts from the block after the first, so keys of the first block below the lower
    // bound do not use it up. For example, with limit 100 and that block starting at ordinal 500,
    // reading ends with the block holding ordinal 600. With no such block, the limit is ignored.
    const std::uint64_t after_first = first_block ? *first_block + 1 : 0;
    if (const auto addr = index_.get_block(after_first)) {
      const std::uint64_t limit_block = index_.locate_with_ord(addr->first_ordinal + *limit);
      last_block = last_block ? std::min(*last_block, limit_block) : limit_block;
    }
  }
  // Without a last block, or an address for it, the range runs to the end of the blocks, end
  // marker included.
  std::uint64_t end = blocks_.len();
  if (last_block) {
    if (const auto addr = index_.get_block(*last_block)) end = addr->end;
  }
  auto bytes = read_blocks(start, end);
  if (!bytes) return std::unexpected(bytes.error());
  return KeyRangeBytes{std::move(*bytes), first_ordinal};
}

template <class V>
std::expected<SSTableDeltaReader<V>, IoError> SSTable<V>::delta_reader_for_key_range(
    const SSTableBound& lower, const SSTableBound& upper, std::optional<std::uint64_t> limit) const {
  auto range = key_range_bytes(lower, upper, limit);
  if (!range) return std::unexpected(range.error());
  return SSTableDeltaReader<V>(std::move(range->bytes));
}

template <class V>
std::expected<SSTableStreamer<V>, IoError> SSTable<V>::stream(SSTableBound lower, SSTableBound upper) const {
  return open_range_stream(std::move(lower), std::move(upper), std::nullopt, AcceptAll{});
}

template class SSTable<VoidValues>;
template class SSTable<RangeValues>;

}  // namespace sorvik
