// Writes a segment's document store (layout in store_reader.h).
//
// Documents are gathered into a block until the block's bytes plus 8 per
// document pass the block size; the block then gets its offset list and
// count and goes to the compressor, which writes it, records its
// checkpoint and at the end writes the skip index and the store footer.
// The compressor works inline or on its own thread
// ("docstore-compressor-thread") fed through a channel of 3 messages; a
// failure on that thread surfaces at the next block handed over or at close.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "search/src/directory/directory.h"
#include "search/src/schema/document.h"
#include "search/src/store/compressor.h"
#include "search/src/store/store_reader.h"

namespace sorvik {

class Schema;

class StoreWriter {
 public:
  // Starts the compressor thread when dedicated_thread; failing to start
  // it is the I/O error.
  static std::expected<StoreWriter, IoError> create(WriteHandle writer, Compressor compressor,
                                                    std::size_t block_size, bool dedicated_thread);
  StoreWriter(StoreWriter&&) noexcept;
  StoreWriter& operator=(StoreWriter&&) noexcept;
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;
  // A writer dropped without close still ends its thread, which finishes the file.
  ~StoreWriter();

  // Appends the document's stored values as the next document.
  IoResult store(const DefaultDocument& doc, const Schema& schema);
  // The same for a document already in byte form (merges).
  IoResult store_bytes(std::span<const std::uint8_t> doc_bytes);
  // Ends the open block and hands it to the compressor.
  IoResult flush_block();
  // Ends the open block, then appends every block of another store as it is.
  // requires: the source uses this writer's compressor.
  IoResult stack_store(StoreReader reader);
  // Ends the open block and finishes the file.
  IoResult close() &&;

  Compressor compressor() const { return compressor_; }
  // Bytes held by the open block and its list of document offsets (blocks
  // handed to the compressor are not counted).
  std::size_t mem_usage() const { return current_block_.capacity() + 4 * doc_pos_.capacity(); }

 private:
  class StoreCompressorCore;
  class Channel;
  struct CompressorMessage;
  struct StoreCompressor;
  StoreWriter();
  IoResult after_document();
  // Threaded mode: queues the message, or reports why the thread ended.
  IoResult send(CompressorMessage message);

  Compressor compressor_ = Compressor::Lz4;
  std::size_t block_size_ = 16384;
  std::vector<std::uint8_t> current_block_;
  std::vector<std::uint32_t> doc_pos_;
  std::uint32_t num_docs_in_current_block_ = 0;
  std::unique_ptr<StoreCompressorCore> inline_core_;  // inline mode
  std::unique_ptr<StoreCompressor> thread_;           // threaded mode: the thread and its channel
};

}  // namespace sorvik
