/*
 * Builds and reads a table's block index in one of three shapes held in a variant. Version 3 with
 * two blocks or more uses a transducer from separator keys to block numbers plus a store of fitted
 * block addresses. Version 2 is a vector of block metadata copied out of an embedded table. The
 * third shape is one block spanning the whole block region. serialize_v3 writes the transducer,
 * then the metas' length, the metas and the packed data, and open_v3 splits a region in that same
 * order. Key lookups find a block number with locate_with_key and turn it into an address with
 * get_block; ordinal lookups use locate_with_ord.
 */
#include "search/sstable/sstable_index.h"

#include <algorithm>

#include "search/common/coding.h"
#include "search/fst/builder.h"
#include "search/fst/stream.h"
#include "search/sstable/block_reader.h"
#include "search/sstable/keys.h"

namespace sorvik {

// Every failed length check in open_v3 and every read failure in open_v2 answers this same error,
// so the kinds of damage are not told apart.
IoError sstable_corruption() { return IoError(IoErrorKind::InvalidData, "SSTable corruption"); }

namespace {

// When the transducer failed on I/O, the underlying error passes through with its own kind.
// Otherwise the transducer's message is wrapped in the kind the caller picks: Other when writing,
// InvalidData when reading.
IoError from_fst_error(const FstError& e, IoErrorKind kind) {
  if (e.io_error()) return *e.io_error();
  return IoError(kind, e.display());
}

}  // namespace

std::expected<std::uint64_t, IoError> SSTableIndex::serialize_v3(std::span<const BlockMeta> blocks,
                                                                 const SSTableSink& sink) {
  // With zero or one block nothing is written and 0 is returned, which the layout uses as the mark
  // of an empty index.
  if (blocks.size() < 2) return 0;
  auto builder = FstBuilder::create(sink);
  if (!builder) return std::unexpected(from_fst_error(builder.error(), IoErrorKind::Other));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Each separator stays below the next block's first key, so separators rise block by block and
    // are inserted in order. The output stored for each is the block number i, which get_block
    // later turns into an address.
    if (auto r = builder->insert(blocks[i].last_key, i); !r) {
      return std::unexpected(from_fst_error(r.error(), IoErrorKind::Other));
    }
  }
  // finish consumes the builder and answers the transducer's byte length, which the trailer
  // records so open_v3 can split the transducer from the address store.
  auto fst_len = std::move(*builder).finish();
  if (!fst_len) return std::unexpected(from_fst_error(fst_len.error(), IoErrorKind::Other));

  std::vector<std::uint8_t> metas, data;
  std::vector<BlockAddr> group;
  group.reserve(kBlockAddrGroup);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    group.push_back(blocks[i].addr);
    // Addresses are packed a group at a time and the last group may be short. For example, at 128
    // per group, 300 blocks give groups of 128, 128 and 44.
    if (group.size() == kBlockAddrGroup || i + 1 == blocks.size()) {
      if (auto r = BlockAddrStore::serialize_block(group, metas, data); !r) return std::unexpected(r.error());
      group.clear();
    }
  }
  // Only the metas' length is written; the data's length is whatever remains of the region once
  // the metas are split off.
  std::uint8_t len[8];
  put_u64_le(len, metas.size());
  if (auto r = sink(len); !r) return std::unexpected(r.error());
  if (auto r = sink(metas); !r) return std::unexpected(r.error());
  if (auto r = sink(data); !r) return std::unexpected(r.error());
  return *fst_len;
}

std::expected<SSTableIndex, IoError> SSTableIndex::open_v3(OwnedBytes region, std::uint64_t fst_len) {
  // Each length is checked against the bytes that remain before splitting, so a damaged fst_len or
  // metas_len answers corruption instead of a split past the end.
  if (fst_len > region.len()) return std::unexpected(sstable_corruption());
  auto [fst_bytes, rest] = region.split(static_cast<std::size_t>(fst_len));
  auto fst = Fst::open(fst_bytes);
  if (!fst) return std::unexpected(sstable_corruption());
  // Fewer than 8 bytes after the transducer cannot hold the metas' length.
  if (rest.len() < 8) return std::unexpected(sstable_corruption());
  const std::uint64_t metas_len = read_u64_le(rest.data());
  rest.advance(8);
  if (metas_len > rest.len()) return std::unexpected(sstable_corruption());
  auto [metas, data] = rest.split(static_cast<std::size_t>(metas_len));
  return SSTableIndex(V3{std::move(*fst), BlockAddrStore(std::move(metas), std::move(data))});
}

std::expected<SSTableIndex, IoError> SSTableIndex::open_v2(OwnedBytes region) {
  V2 index;
  SSTableStreamer<BlockAddrValues> entries(std::move(region), 0);
  while (true) {
    auto more = entries.advance();
    if (!more) return std::unexpected(sstable_corruption());
    if (!*more) break;
    index.blocks.push_back({{entries.key().begin(), entries.key().end()}, entries.value()});
  }
  return SSTableIndex(std::move(index));
}

SSTableIndex SSTableIndex::single_block(std::uint64_t index_offset) {
  // Start 0, end index_offset and first ordinal 0: the one block covers every byte before the
  // index.
  return SSTableIndex(V3Empty{BlockAddr{0, index_offset, 0}});
}

std::expected<std::optional<std::uint64_t>, IoError> SSTableIndex::locate_with_key(
    std::span<const std::uint8_t> key) const {
  if (const auto* v3 = std::get_if<V3>(&v_)) {
    // The stream starts at the first transducer key at or above key and has no upper bound, and
    // its output is that separator's block number. For example, with separators "b" and "d", key
    // "c" lands on "d" (block 1), and key "e" finds nothing.
    FstBound lower;
    lower.kind = FstBound::Kind::Included;
    lower.key.assign(key.begin(), key.end());
    FstStream walk(v3->fst, std::move(lower), FstBound::unbounded());
    auto found = walk.next();
    if (!found) return std::unexpected(from_fst_error(found.error(), IoErrorKind::InvalidData));
    if (!*found) return std::nullopt;
    return walk.output();
  }
  if (const auto* v2 = std::get_if<V2>(&v_)) {
    // This is the same rule without a transducer: lower_bound finds the first block whose stored
    // key is not below key.
    const auto it = std::lower_bound(v2->blocks.begin(), v2->blocks.end(), key, [](const BlockMeta& b, auto k) {
      return compare_keys(b.last_key, k) < 0;
    });
    if (it == v2->blocks.end()) return std::nullopt;
    return static_cast<std::uint64_t>(it - v2->blocks.begin());
  }
  // The single-block shape sends every key to block 0, even a key above all of the table's keys.
  return std::uint64_t{0};
}

std::optional<BlockAddr> SSTableIndex::get_block(std::uint64_t block) const {
  if (const auto* v3 = std::get_if<V3>(&v_)) return v3->store.get(block);
  if (const auto* v2 = std::get_if<V2>(&v_)) {
    if (block >= v2->blocks.size()) return std::nullopt;
    return v2->blocks[static_cast<std::size_t>(block)].addr;
  }
  // Every block number, in range or not, answers the one block's address.
  return std::get<V3Empty>(v_).block;
}

std::expected<std::optional<BlockAddr>, IoError> SSTableIndex::get_block_with_key(
    std::span<const std::uint8_t> key) const {
  auto block = locate_with_key(key);
  if (!block) return std::unexpected(block.error());
  if (!*block) return std::nullopt;
  return get_block(**block);
}

std::uint64_t SSTableIndex::locate_with_ord(std::uint64_t ordinal) const {
  if (const auto* v3 = std::get_if<V3>(&v_)) {
    const auto found = v3->store.binary_search_ord(ordinal);
    // When the store's search finds nothing, block 0 is answered.
    return found ? found->first : 0;
  }
  if (const auto* v2 = std::get_if<V2>(&v_)) {
    // upper_bound finds the first block starting after ordinal, and the block before it holds the
    // ordinal. For example, with first ordinals 0, 300 and 600, ordinal 450 stops at index 2 and
    // the answer is 1. An ordinal before every start answers 0.
    const auto it = std::upper_bound(v2->blocks.begin(), v2->blocks.end(), ordinal,
                                     [](std::uint64_t o, const BlockMeta& b) { return o < b.addr.first_ordinal; });
    return it == v2->blocks.begin() ? 0 : static_cast<std::uint64_t>(it - v2->blocks.begin() - 1);
  }
  return 0;
}

}  // namespace sorvik
