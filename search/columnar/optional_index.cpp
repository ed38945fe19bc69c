/*
 * Encodes and reads the set of rows of an optional column that hold a value, split into blocks of
 * 65,536 rows. serialize_optional_index writes num_rows as a VInt, then each non-empty block as
 * either sorted 16-bit offsets (sparse) or bitmap mini-blocks, each a 64-bit word plus a 16-bit
 * count of set bits in earlier words (dense), then one 32-bit meta per stored block and a 16-bit
 * block count. OptionalIndex::open checks that table and expands it into a Data shared by the
 * index and its cursors, with one Block per block id, empty ones included, so row >> 16 indexes it
 * directly. rank maps a row to the number of non-null rows before it, and SelectCursor::select
 * maps a rank back to its row, caching its block and mini-block between calls.
 */
#include "search/columnar/optional_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "base/panic.h"
#include "search/columnar/column_error.h"
#include "search/common/coding.h"
#include "search/common/vint.h"

namespace sorvik {

namespace {

using columnar::corrupt;

// The format depends only on a block's row count, so writer and reader agree without a flag: from
// kDenseBlockMinRows rows on, a block is stored as a bitmap.
bool is_dense(std::uint32_t rows_in_block) { return rows_in_block >= kDenseBlockMinRows; }

std::uint32_t stored_block_bytes(std::uint32_t rows_in_block) {
  // A sparse block costs 2 bytes per row; e.g. 100 rows take 200 bytes.
  return is_dense(rows_in_block) ? kDenseBlockBytes : 2 * rows_in_block;
}

std::uint16_t read_u16_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void append_u16_le(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// One block, from the offsets (row & 0xFFFF) of its rows.
void append_block(std::span<const std::uint32_t> rows, std::vector<std::uint8_t>& out) {
  // The sparse form lists each row's 16-bit offset in the caller's ascending order, which the
  // reader's bisection relies on.
  if (!is_dense(static_cast<std::uint32_t>(rows.size()))) {
    for (std::uint32_t row : rows) append_u16_le(out, static_cast<std::uint16_t>(row & 0xFFFF));
    return;
  }
  std::array<std::uint64_t, kMiniBlocksPerBlock> words{};
  for (std::uint32_t row : rows) {
    const std::uint32_t offset = row & 0xFFFF;
    // offset >> 6 picks the word and offset & 63 picks the bit; e.g. offset 130 sets bit 2 of word
    // 2.
    words[offset >> 6] |= std::uint64_t{1} << (offset & 63);
  }
  std::uint32_t before = 0;
  for (std::uint64_t word : words) {
    append_u64_le(out, word);
    // Each word is followed by the count of set bits in all earlier words, so a rank inside a
    // mini-block is that count plus one popcount.
    append_u16_le(out, static_cast<std::uint16_t>(before));
    before += static_cast<std::uint32_t>(std::popcount(word));
  }
}

// Where a row stands inside its block: whether it holds a value and how
// many rows before it in the block do.
struct InBlockRank {
  bool present;
  // The count of rows below the offset in this block that hold a value, whether or not the offset
  // itself does.
  std::uint32_t rank;
};

}  // namespace

struct SelectCursor::Data {
  struct Block {
    std::uint32_t rank_before_block;  // rows with a value in all earlier blocks
    std::uint32_t start_byte_offset;  // into block_data
    std::uint32_t num_non_null_rows;  // 0 for a block that is not stored
  };

  std::uint32_t num_rows = 0;
  std::uint32_t num_non_null_rows = 0;
  // Holds only the block bodies, without the VInt head or the meta table; start_byte_offset
  // indexes into these bytes.
  OwnedBytes block_data;
  std::vector<Block> blocks;  // one per block id up to ceil(num_rows / 65,536)

  const std::uint8_t* block_bytes(const Block& b) const { return block_data.data() + b.start_byte_offset; }

  // Callers skip blocks with zero rows before calling, since such blocks have no stored bytes to
  // read.
  InBlockRank rank_in_block(const Block& b, std::uint32_t offset) const {
    const std::uint8_t* p = block_bytes(b);
    if (is_dense(b.num_non_null_rows)) {
      const std::uint8_t* mini = p + kMiniBlockBytes * (offset >> 6);
      const std::uint64_t bits = read_u64_le(mini);
      const std::uint32_t bit = offset & 63;
      // below keeps the bits under the offset; e.g. offset 5 and word 0b101101 give below 0b01101,
      // popcount 3, so the rank is the stored count plus 3, and the row is present because bit 5
      // is set.
      const std::uint64_t below = bits & ((std::uint64_t{1} << bit) - 1);
      // Counters of a corrupt block may claim more rows than the block has;
      // ranks stay within the block's count all the same.
      const std::uint32_t rank = std::min<std::uint32_t>(
          read_u16_le(mini + 8) + static_cast<std::uint32_t>(std::popcount(below)), b.num_non_null_rows);
      return {((bits >> bit) & 1) != 0 && rank < b.num_non_null_rows, rank};
    }
    // Bisection over the ascending offsets: the position where offset is or
    // would be.
    std::uint32_t lo = 0;
    std::uint32_t hi = b.num_non_null_rows;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (read_u16_le(p + 2 * mid) < offset) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // lo may equal the block's count when the offset lies past every stored one, so the read is
    // guarded first.
    const bool present = lo < b.num_non_null_rows && read_u16_le(p + 2 * lo) == offset;
    return {present, lo};
  }
};

std::expected<void, IoError> serialize_optional_index(std::span<const std::uint32_t> rows, std::uint32_t num_rows,
                                                      ColumnSink& sink) {
  // A row beyond the count would make an index that no reader accepts.
  if (!rows.empty() && rows.back() >= num_rows) orvel::base::panic("assertion failed: optional index rows below num_rows");
  std::vector<std::uint8_t> buf;
  // The head is num_rows as a VInt; block bodies follow, and the meta table and block count trail
  // them, so open reads the count from the last two bytes.
  vint_encode_u64(num_rows, buf);
  std::vector<std::uint32_t> metas;
  std::size_t i = 0;
  while (i < rows.size()) {
    // rows >> 16 is the block id; the inner loop takes the run of rows that share it.
    const std::uint32_t block_id = rows[i] >> 16;
    std::size_t j = i;
    while (j < rows.size() && (rows[j] >> 16) == block_id) ++j;
    // Strictly ascending rows cannot put more than 65,536 into one block.
    if (j - i > kOptionalBlockRows) orvel::base::panic("assertion failed: optional index rows strictly ascending");
    // The block count is written in 16 bits, so a 65,536th stored block is refused.
    if (metas.size() == kMaxStoredBlocks) {
      return std::unexpected(IoError(IoErrorKind::InvalidInput, "Optional index holds more than 65535 blocks"));
    }
    append_block(rows.subspan(i, j - i), buf);
    // A meta packs the block id into its low 16 bits and the row count minus one into its high 16;
    // e.g. a full block of 65,536 rows stores 65,535.
    metas.push_back(block_id | static_cast<std::uint32_t>(j - i - 1) << 16);
    // Dense blocks are 10 KiB each: hand them on rather than hold them all.
    if (buf.size() >= 16 * kDenseBlockBytes) {
      if (auto r = sink.write(buf); !r) return r;
      buf.clear();
    }
    i = j;
  }
  // The metas go after every block body, so the bodies can be flushed early while the metas stay
  // small in memory.
  for (std::uint32_t meta : metas) append_u32_le(buf, meta);
  append_u16_le(buf, static_cast<std::uint16_t>(metas.size()));
  return sink.write(buf);
}

std::expected<OptionalIndex, IoError> OptionalIndex::open(OwnedBytes bytes) {
  if (bytes.len() < 2) return std::unexpected(corrupt("Optional index shorter than its block count"));
  const std::span<const std::uint8_t> all = bytes.as_slice();
  // The block count sits in the last two bytes; vint_read_u64 reads the row count from the front
  // of head and moves head past it.
  const std::uint32_t num_metas = read_u16_le(all.data() + all.size() - 2);
  std::span<const std::uint8_t> head = all.first(all.size() - 2);
  auto num_rows = vint_read_u64(&head);
  if (!num_rows) return std::unexpected(num_rows.error());
  if (*num_rows > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(corrupt("Optional index row count above 32 bits"));
  }
  if (head.size() < std::size_t{4} * num_metas) {
    return std::unexpected(corrupt("Optional index block table longer than its bytes"));
  }
  // e.g. 40 bytes in all, a 1-byte VInt and 2 metas give data_start 1, data_len 29, and the metas
  // starting at byte 30.
  const std::size_t data_start = all.size() - 2 - head.size();
  const std::size_t data_len = head.size() - std::size_t{4} * num_metas;
  const std::uint8_t* metas = head.data() + data_len;

  auto data = std::make_shared<SelectCursor::Data>();
  data->num_rows = static_cast<std::uint32_t>(*num_rows);
  data->block_data = bytes.slice(data_start, data_start + data_len);
  // This is computed in 64 bits, because a row count near 2^32 plus 65,535 would wrap in 32.
  const std::uint64_t num_blocks = (std::uint64_t{data->num_rows} + kOptionalBlockRows - 1) / kOptionalBlockRows;
  data->blocks.reserve(num_blocks);
  std::uint32_t rows_before = 0;
  std::uint64_t byte_offset = 0;
  for (std::uint32_t m = 0; m < num_metas; ++m) {
    const std::uint32_t meta = read_u32_le(metas + 4 * m);
    const std::uint32_t block_id = meta & 0xFFFF;
    const std::uint32_t count = (meta >> 16) + 1;
    // Block ids must strictly ascend; an id below the blocks already filled means a repeated or
    // backward entry.
    if (block_id < data->blocks.size()) return std::unexpected(corrupt("Optional index blocks out of order"));
    if (block_id >= num_blocks) return std::unexpected(corrupt("Optional index block beyond its row count"));
    const std::uint64_t rows_in_block =
        std::min<std::uint64_t>(kOptionalBlockRows, std::uint64_t{data->num_rows} - std::uint64_t{block_id} * kOptionalBlockRows);
    if (count > rows_in_block) return std::unexpected(corrupt("Optional index block holds more rows than it has"));
    // The sum is taken in 64 bits, so a large count cannot wrap past data_len.
    if (byte_offset + stored_block_bytes(count) > data_len) {
      return std::unexpected(corrupt("Optional index block data shorter than its block table"));
    }
    while (data->blocks.size() < block_id) data->blocks.push_back({rows_before, static_cast<std::uint32_t>(byte_offset), 0});
    data->blocks.push_back({rows_before, static_cast<std::uint32_t>(byte_offset), count});
    rows_before += count;
    byte_offset += stored_block_bytes(count);
  }
  while (data->blocks.size() < num_blocks) data->blocks.push_back({rows_before, static_cast<std::uint32_t>(byte_offset), 0});
  data->num_non_null_rows = rows_before;
  return OptionalIndex(std::move(data));
}

std::uint32_t OptionalIndex::num_rows() const { return data_->num_rows; }
std::uint32_t OptionalIndex::num_non_null_rows() const { return data_->num_non_null_rows; }

std::uint32_t OptionalIndex::rank(std::uint32_t row) const {
  // A row past the end ranks after every non-null row.
  if (row >= data_->num_rows) return data_->num_non_null_rows;
  const auto& block = data_->blocks[row >> 16];
  // An empty block stores no bytes, and every row in it ranks at the count of earlier blocks.
  if (block.num_non_null_rows == 0) return block.rank_before_block;
  return block.rank_before_block + data_->rank_in_block(block, row & 0xFFFF).rank;
}

std::optional<std::uint32_t> OptionalIndex::rank_if_exists(std::uint32_t row) const {
  if (row >= data_->num_rows) return std::nullopt;
  const auto& block = data_->blocks[row >> 16];
  if (block.num_non_null_rows == 0) return std::nullopt;
  const InBlockRank r = data_->rank_in_block(block, row & 0xFFFF);
  if (!r.present) return std::nullopt;
  return block.rank_before_block + r.rank;
}

OptionalRowIterator OptionalIndex::iter_rows(std::uint32_t from, std::uint32_t to, std::uint32_t row_offset) const {
  // Ranks must satisfy from <= to <= num_non_null_rows; anything else panics rather than yield
  // rows past the end.
  if (from > to || to > data_->num_non_null_rows) orvel::base::panic("assertion failed: ranks within the index");
  return OptionalRowIterator(select_cursor(), from, to, row_offset);
}

void OptionalIndex::select_batch(std::span<std::uint32_t> ranks) const {
  SelectCursor cursor = select_cursor();
  // One cursor serves the whole batch, so ascending ranks reuse the cached block and mini-block.
  for (std::uint32_t& r : ranks) r = cursor.select(r);
}

std::uint32_t SelectCursor::select(std::uint32_t rank) {
  const Data& d = *data_;
  if (rank >= d.num_non_null_rows) orvel::base::panic("assertion failed: select rank below num_non_null_rows");
  // The cached block covers ranks [rank_before_block_, end_rank_); outside it the search starts
  // again from block 0 when the rank goes back, and otherwise from the cached block.
  if (rank >= end_rank_ || rank < rank_before_block_) {
    // The last block whose earlier rows do not exceed the rank holds it
    // (empty blocks share the count of the block after them).
    std::size_t b = rank < rank_before_block_ ? 0 : block_;
    while (b + 1 < d.blocks.size() && d.blocks[b + 1].rank_before_block <= rank) ++b;
    // e.g. blocks with earlier counts [0, 5, 5, 9] and rank 6 stop at block 2, which holds ranks 5
    // to 8, skipping the empty block 1.
    block_ = b;
    block_first_row_ = static_cast<std::uint32_t>(b) << 16;
    rank_before_block_ = d.blocks[b].rank_before_block;
    // The last block has no upper rank, so its range ends at the 32-bit maximum.
    end_rank_ = b + 1 < d.blocks.size() ? d.blocks[b + 1].rank_before_block : std::numeric_limits<std::uint32_t>::max();
    // The mini-block cache is only valid inside one block, so it resets here.
    mini_block_ = 0;
  }
  const Data::Block& block = d.blocks[block_];
  const std::uint32_t in_block = rank - rank_before_block_;
  const std::uint8_t* p = d.block_bytes(block);
  // In a sparse block the rank within the block indexes the stored offsets directly.
  if (!is_dense(block.num_non_null_rows)) return block_first_row_ + read_u16_le(p + 2 * in_block);
  // Inside a dense block: the last mini-block whose earlier rows do not
  // exceed the rank, then the right set bit of its word.
  if (read_u16_le(p + kMiniBlockBytes * mini_block_ + 8) > in_block) mini_block_ = 0;
  // mini_block_ persists between calls and is reset to 0 above when its count already exceeds
  // in_block; the loop then moves forward to the last mini-block whose earlier count is not above
  // in_block.
  while (mini_block_ + 1 < kMiniBlocksPerBlock && read_u16_le(p + kMiniBlockBytes * (mini_block_ + 1) + 8) <= in_block) {
    ++mini_block_;
  }
  const std::uint8_t* mini = p + kMiniBlockBytes * mini_block_;
  std::uint64_t bits = read_u64_le(mini);
  // Clearing the lowest set bit skip times leaves the wanted row's bit lowest; e.g. in_block 7
  // with 4 rows counted before this word clears 3 bits.
  for (std::uint32_t skip = in_block - read_u16_le(mini + 8); skip > 0 && bits != 0; --skip) bits &= bits - 1;
  // A word with too few bits (corrupt data) still names a row of this block.
  const std::uint32_t bit = std::min(std::countr_zero(bits), 63);
  // The row is the block's first row plus 64 per earlier mini-block plus the bit position.
  return block_first_row_ + 64 * mini_block_ + bit;
}

}  // namespace sorvik
