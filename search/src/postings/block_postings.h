// Reads one term's postings (format in postings_serializer.h) a block of
// 128 documents at a time: the skip reader walks the skip entries, the
// block cursor decodes the current block into fixed buffers padded with
// TERMINATED, seeks across blocks without decoding them and bounds a
// block's best score for block-wise pruning.
//
// A damaged term (skip data or blocks cut short, a tail running past the
// term's bytes, impossible widths) never makes a cursor read outside the
// term's bytes: the cursor stops on TERMINATED and error() tells why.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "search/bitpacker/block_packer.h"
#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"
#include "search/src/postings/block_encoder.h"
#include "search/src/postings/bm25.h"
#include "search/src/postings/doc_cursor.h"
#include "search/src/postings/fieldnorm.h"
#include "search/src/postings/postings_serializer.h"
#include "search/src/schema/schema.h"

namespace sorvik {

// The error of a term's postings that cannot be what they claim:
// "Corrupted postings: <what>".
IoError corrupt_postings(const char* what);

// What the skip reader knows of the current block: a full bit-packed
// block, or the tail (num_docs may be 0).
struct BlockInfo {
  bool bit_packed = false;
  std::uint8_t doc_num_bits = 0;
  bool strict = false;
  std::uint8_t tf_num_bits = 0;
  std::uint32_t tf_sum = 0;
  std::uint8_t block_max_fieldnorm_id = 0;
  std::uint32_t block_max_term_freq = 0;  // a stored 255 reads as 4294967295
  std::uint32_t num_docs = 0;             // tail only
};

class SkipReader {
 public:
  // skip_data: the term's skip entries; record: what each entry holds.
  SkipReader(std::span<const std::uint8_t> skip_data, RecordOption record, std::uint32_t doc_freq);

  // Moves to the next block.
  void advance();
  // Advances until the block's last document is at least target; answers
  // whether it moved. requires: target <= TERMINATED.
  bool seek(std::uint32_t target);

  std::uint32_t last_doc_in_block() const { return last_doc_in_block_; }
  std::uint32_t last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  std::uint64_t byte_offset() const { return byte_offset_; }
  std::uint64_t position_offset() const { return position_offset_; }
  const BlockInfo& block_info() const { return info_; }
  // Set once skip data ran out before the term's last full block.
  const std::optional<IoError>& error() const { return error_; }

 private:
  void read_block_info();
  void to_tail(std::uint32_t num_docs);

  std::span<const std::uint8_t> data_;
  std::size_t entry_len_;
  RecordOption record_;
  std::uint32_t last_doc_in_block_ = TERMINATED;
  std::uint32_t last_doc_in_previous_block_ = 0;
  std::uint32_t remaining_docs_;
  std::uint64_t byte_offset_ = 0;
  std::uint64_t position_offset_ = 0;
  BlockInfo info_;
  std::optional<IoError> error_;
};

enum class FreqReadingMode : std::uint8_t { NoFreq, SkipFreq, ReadFreq };

class BlockSegmentPostings {
 public:
  // postings: the term's bytes; field: what the field records; requested:
  // what the caller wants. Loads the first block. A skip length that runs
  // past the bytes is InvalidData.
  static std::expected<BlockSegmentPostings, IoError> open(std::uint32_t doc_freq, OwnedBytes postings,
                                                           RecordOption field, RecordOption requested);

  void load_block();
  void advance();
  // The index in the loaded block of the first document at least target.
  // requires: target <= TERMINATED.
  std::size_t seek(std::uint32_t target);
  // Moves the skip reader only; decodes nothing.
  void shallow_seek(std::uint32_t target);

  // The loaded block's documents, padded to 128 with TERMINATED.
  const std::array<std::uint32_t, kBlockLen>& doc_buffer() const { return docs_; }
  // The loaded block's frequencies (1 everywhere when not decoded).
  const std::array<std::uint32_t, kBlockLen>& freq_buffer() const { return freqs_; }
  std::span<const std::uint32_t> docs() const { return {docs_.data(), doc_count_}; }
  std::span<const std::uint32_t> freqs() const { return {freqs_.data(), freq_count_}; }
  std::uint32_t doc_freq() const { return doc_freq_; }
  const SkipReader& skip_reader() const { return skip_; }
  bool block_loaded() const { return loaded_; }
  FreqReadingMode freq_reading_mode() const { return mode_; }
  // The corruption that stopped this cursor, if any.
  const std::optional<IoError>& error() const { return error_ ? error_ : skip_.error(); }

  // An upper bound of the scores in the current block.
  float block_max_score(const FieldNormReader& norms, const Bm25Weight& weight);

 private:
  BlockSegmentPostings(std::uint32_t doc_freq, OwnedBytes bytes, std::size_t data_at, RecordOption skip_record,
                       FreqReadingMode mode);
  void unload();
  void fail(IoError error);

  OwnedBytes bytes_;                    // keeps the spans alive
  std::span<const std::uint8_t> data_;  // the blocks, after the skip data
  std::uint32_t doc_freq_;
  SkipReader skip_;
  FreqReadingMode mode_;
  bool loaded_ = false;
  std::optional<float> block_max_score_cache_;
  std::optional<IoError> error_;
  std::size_t doc_count_ = 0;
  std::size_t freq_count_ = 0;
  alignas(16) BlockBuffer docs_;
  alignas(16) BlockBuffer freqs_;
};

// The same bound as a free function, as the pruning scorers call it.
inline float compute_block_max_score(BlockSegmentPostings& block, const FieldNormReader& norms,
                                     const Bm25Weight& weight) {
  return block.block_max_score(norms, weight);
}

}  // namespace sorvik
