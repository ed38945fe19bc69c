/*
 * Opens a document store from its footer and serves documents by id. open validates the 28-byte
 * footer and splits the body at the footer's offset into block bytes and the skip index. It can
 * also set up an LRU cache of decompressed blocks; the cache and the hit counters are held through
 * shared pointers, so copies of the reader share them. get_document_bytes asks the skip index for
 * the block's checkpoint, reads the block through read_block, and cuts the document out with
 * doc_range_in_block from the offset list at the block's tail. StoreDocIter walks the blocks in
 * order with the same helpers and skips documents the caller marks dead.
 */
#include "search/src/store/store_reader.h"

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "search/common/coding.h"

namespace sorvik {

namespace {

constexpr std::uint32_t kMaxDocStoreVersion = 2;
IoError invalid_data(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }

EngineError corrupt_block(std::string comment) { return EngineError(DataCorruption::comment_only(std::move(comment))); }

}  // namespace

struct StoreReader::Counters {
  // Atomic so that concurrent read_block calls can count without taking the cache lock.
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
};

// Least recently used decompressed blocks, keyed by their byte_start.
class StoreReader::BlockCache {
 public:
  explicit BlockCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<OwnedBytes> get(std::uint64_t key) {
    std::lock_guard lock(mu_);
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // A hit moves the entry to the front, marking it most recently used. The caller receives a
    // copy of the stored OwnedBytes handle.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(std::uint64_t key, OwnedBytes block) {
    std::lock_guard lock(mu_);
    if (const auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(block);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    // At capacity, the back entry (the least recently used) is evicted first. Capacity is never 0
    // here, because open builds a cache only for a positive count.
    if (order_.size() == capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(block));
    // The map holds list iterators, which stay valid across splice and across erasure of other
    // entries, so nothing needs reindexing.
    index_[key] = order_.begin();
  }

 private:
  std::mutex mu_;
  std::size_t capacity_;
  std::list<std::pair<std::uint64_t, OwnedBytes>> order_;  // most recent first
  std::unordered_map<std::uint64_t, std::list<std::pair<std::uint64_t, OwnedBytes>>::iterator> index_;
};

std::expected<StoreReader, IoError> StoreReader::open(const FileSlice& body, std::size_t cache_num_blocks) {
  if (body.len() < kDocStoreFooterLen) {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof,
                                   "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=" +
                                       std::to_string(body.len()) + ")."));
  }
  const auto [rest, footer_slice] = body.split_from_end(kDocStoreFooterLen);
  const auto footer = footer_slice.read_bytes();
  if (!footer) return std::unexpected(footer.error());
  if (footer->len() < kDocStoreFooterLen) {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  const std::uint8_t* f = footer->data();
  // Footer layout: version at byte 0, the skip-index offset at byte 4 and the compressor id at
  // byte 12. The 15 reserved bytes are not read.
  const std::uint32_t version = read_u32_le(f);
  if (version < 1 || version > kMaxDocStoreVersion) {
    return std::unexpected(invalid_data("Invalid doc store version " + std::to_string(version)));
  }
  const std::uint64_t offset = read_u64_le(f + 4);
  const std::uint8_t id = f[12];
  const std::optional<Compressor> compressor = compressor_from_id(id);
  if (!compressor) return std::unexpected(invalid_data("unknown compressor id " + std::to_string(id)));
  // The offset must lie inside the body minus the footer, or the split below would run past the
  // end.
  if (offset > rest.len()) return std::unexpected(invalid_data("doc store offset beyond the end of the store"));

  // data holds the blocks before offset; skip_slice runs from offset up to the footer.
  const auto [data, skip_slice] = rest.split(static_cast<std::size_t>(offset));
  auto skip_bytes = skip_slice.read_bytes();
  if (!skip_bytes) return std::unexpected(skip_bytes.error());
  auto skip_index = SkipIndex::open(std::move(*skip_bytes));
  if (!skip_index) return std::unexpected(skip_index.error());

  StoreReader reader;
  reader.data_ = data;
  reader.skip_index_ = std::make_shared<const SkipIndex>(std::move(*skip_index));
  reader.compressor_ = *compressor;
  reader.version_ = version;
  // With 0 there is no cache object at all, and read_block tests cache_ before each use.
  if (cache_num_blocks > 0) reader.cache_ = std::make_shared<BlockCache>(cache_num_blocks);
  reader.stats_ = std::make_shared<Counters>();
  return reader;
}

BlockCacheStats StoreReader::cache_stats() const {
  return {stats_->hits.load(std::memory_order_relaxed), stats_->misses.load(std::memory_order_relaxed)};
}

std::expected<OwnedBytes, IoError> StoreReader::read_block(const Checkpoint& checkpoint) const {
  if (cache_) {
    // The key is byte_start, which identifies one block within this store.
    if (auto hit = cache_->get(checkpoint.byte_start)) {
      stats_->hits.fetch_add(1, std::memory_order_relaxed);
      return std::move(*hit);
    }
  }
  // Misses count every read not served from the cache, including reads with no cache configured
  // and reads that then fail.
  stats_->misses.fetch_add(1, std::memory_order_relaxed);
  if (checkpoint.byte_start > checkpoint.byte_end || checkpoint.byte_end > data_.len()) {
    return std::unexpected(invalid_data("doc store block outside the store's blocks"));
  }
  const auto stored = data_.read_bytes_slice(static_cast<std::size_t>(checkpoint.byte_start),
                                             static_cast<std::size_t>(checkpoint.byte_end));
  if (!stored) return std::unexpected(stored.error());
  auto block = decompress_block(compressor_, stored->as_slice());
  if (!block) return std::unexpected(block.error());
  // Only a successfully decompressed block enters the cache, so a failing block is read again on
  // every request.
  if (cache_) cache_->put(checkpoint.byte_start, *block);
  return block;
}

EngineResult<std::pair<std::size_t, std::size_t>> StoreReader::doc_range_in_block(const OwnedBytes& block,
                                                                                   std::uint32_t pos) {
  if (block.len() < 4) return std::unexpected(corrupt_block("doc store block shorter than its document count"));
  // The block's tail holds n offsets followed by n. Example: count 3 in a 100-byte block puts the
  // list at bytes 84..100, with offsets at 84, 88 and 92 and n at 96.
  const std::uint32_t count = read_u32_le(block.data() + block.len() - 4);
  // A position past the count means the checkpoint and the block disagree. This is reported as an
  // internal error, not as corruption.
  if (pos >= count) return std::unexpected(EngineError::internal_error("Attempted to read doc from wrong block"));
  const std::uint64_t list_len = 4 + 4 * static_cast<std::uint64_t>(count);
  if (list_len > block.len()) return std::unexpected(corrupt_block("doc store block shorter than its offset list"));
  const std::size_t list_start = block.len() - static_cast<std::size_t>(list_len);
  const std::uint8_t* offsets = block.data() + list_start;
  const std::size_t start = read_u32_le(offsets + 4 * static_cast<std::size_t>(pos));
  const std::size_t end = pos + 1 < count ? read_u32_le(offsets + 4 * (static_cast<std::size_t>(pos) + 1)) : list_start;
  // Checked so that the slice stays inside the document area even when the offsets are damaged.
  if (start > end || end > list_start) return std::unexpected(corrupt_block("doc store offsets out of order"));
  return std::pair{start, end};
}

EngineResult<OwnedBytes> StoreReader::get_document_bytes(std::uint32_t doc) const {
  const auto checkpoint = skip_index_->seek(doc);
  if (!checkpoint) {
    return std::unexpected(EngineError::invalid_argument("Failed to lookup Doc #" + std::to_string(doc) + "."));
  }
  // seek returns the first checkpoint that ends past doc. If that checkpoint also starts past doc,
  // the layers are out of order, and the subtraction below would wrap.
  if (doc < checkpoint->doc_start) return std::unexpected(corrupt_block("doc store skip index out of order"));
  const auto block = read_block(*checkpoint);
  if (!block) return std::unexpected(EngineError(block.error()));
  const auto range = doc_range_in_block(*block, doc - checkpoint->doc_start);
  if (!range) return std::unexpected(range.error());
  return block->slice(range->first, range->second);
}

std::expected<std::vector<Checkpoint>, IoError> StoreReader::block_checkpoints() const {
  auto checkpoints = skip_index_->checkpoints();
  if (!checkpoints) return checkpoints;
  // Stacking and iteration rely on blocks that follow each other from the
  // store's first byte and stay inside the blocks.
  Checkpoint prev{};
  for (const Checkpoint& c : *checkpoints) {
    // prev starts zeroed, so the first checkpoint must begin at doc 0 and byte 0.
    if (!c.follows(prev) || c.byte_end > data_.len()) {
      return std::unexpected(invalid_data("doc store checkpoints do not follow each other"));
    }
    prev = c;
  }
  return checkpoints;
}

StoreDocIter StoreReader::iter_blocks(std::function<bool(std::uint32_t)> is_alive) const {
  StoreDocIter it;
  it.reader_ = this;
  it.is_alive_ = std::move(is_alive);
  auto checkpoints = block_checkpoints();
  // The error is kept and handed out by the first call to next(), instead of failing this call.
  if (!checkpoints) {
    it.checkpoints_error_ = checkpoints.error();
    return it;
  }
  it.checkpoints_ = std::move(*checkpoints);
  if (!it.checkpoints_.empty()) {
    // Since checkpoints start at doc 0, the documents to visit run from 0 to last_doc_ - 1.
    it.last_doc_ = it.checkpoints_.back().doc_end;
    // The first block is loaded now; later blocks load as next() crosses each doc_end.
    it.load_block();
  }
  return it;
}

void StoreDocIter::load_block() {
  if (checkpoint_index_ >= checkpoints_.size()) return;
  auto block = reader_->read_block(checkpoints_[checkpoint_index_]);
  // Only the error kind is kept; next() adds its own message when it reports the error.
  if (block) block_ = std::move(*block);
  else block_ = std::unexpected(block.error().kind());
}

std::optional<EngineResult<OwnedBytes>> StoreDocIter::next() {
  if (checkpoints_error_) {
    IoError e = *checkpoints_error_;
    // Cleared so the following call finds last_doc_ still 0 and returns the end.
    checkpoints_error_.reset();
    return EngineResult<OwnedBytes>(std::unexpected(EngineError(std::move(e))));
  }
  while (doc_ < last_doc_) {
    const std::uint32_t doc = doc_++;
    // A loop rather than a single step, so checkpoints holding no documents are passed over before
    // the block for doc is reached.
    while (checkpoint_index_ < checkpoints_.size() && doc >= checkpoints_[checkpoint_index_].doc_end) {
      ++checkpoint_index_;
      pos_in_block_ = 0;
      load_block();
    }
    if (checkpoint_index_ >= checkpoints_.size()) {
      return EngineResult<OwnedBytes>(std::unexpected(EngineError(DataCorruption::comment_only(
          "the current checkpoint in the doc store iterator is none, this should never happen"))));
    }
    // The position advances for dead documents too, so every later document maps to its own
    // offset.
    const std::uint32_t pos = pos_in_block_++;
    if (is_alive_ && !is_alive_(doc)) continue;
    // A failed block read is reported at each live document of that block; dead documents in it
    // are skipped without an error.
    if (!block_) {
      return EngineResult<OwnedBytes>(
          std::unexpected(EngineError(IoError(block_.error(), "error when reading block in doc store"))));
    }
    const auto range = StoreReader::doc_range_in_block(*block_, pos);
    if (!range) return EngineResult<OwnedBytes>(std::unexpected(range.error()));
    return EngineResult<OwnedBytes>(block_->slice(range->first, range->second));
  }
  return std::nullopt;
}

}  // namespace sorvik
