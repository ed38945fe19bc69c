// The per-term records of a field's dictionary, packed in blocks of 256 so
// that the record of any ordinal is read directly.
//
//   term_info  := doc_freq:u32 postings_start:u64 postings_len:u32
//                 positions_start:u64 positions_len:u32        (28 bytes)
//   store      := meta_len:u64 term_count:u64 block_meta{blocks} packed
//   block_meta := packed_offset:u64 first:term_info D:u8 P:u8 Q:u8  (39 bytes)
//   packed     := per block, a little-endian bit stream padded to a byte:
//                 (postings_delta:P positions_delta:Q doc_freq:D){n-1}
//                 postings_end_delta:P positions_end_delta:Q
//
// All integers are little-endian. Block b holds ordinals 256b .. 256b+255;
// its first record sits whole in the metadata, the others as offsets from
// the first record's starts. A term's end is the next term's start, or for
// the block's last term the two trailing values: the postings and positions
// of consecutive terms are contiguous because they are written in order.
// A width is the value's significant bits (64 from 2^56 up); readers accept
// widths up to 56, so any value is one unaligned 8-byte read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"

namespace sorvik {

inline constexpr std::size_t kTermInfoLen = 28;
inline constexpr std::size_t kTermInfoBlockLen = 256;
inline constexpr std::size_t kTermInfoBlockMetaLen = 39;

struct TermInfo {
  std::uint32_t doc_freq = 0;
  std::uint64_t postings_start = 0;  // relative to offset 8 of the field's postings section
  std::uint64_t postings_end = 0;
  std::uint64_t positions_start = 0;  // relative to the field's positions section; 0..0 without
  std::uint64_t positions_end = 0;

  std::uint64_t postings_len() const { return postings_end > postings_start ? postings_end - postings_start : 0; }
  std::uint64_t positions_len() const {
    return positions_end > positions_start ? positions_end - positions_start : 0;
  }

  // Appends the 28-byte form. A range longer than 4294967295 bytes cannot
  // be stored: InvalidInput, "assertion failed: num_bytes <= u32::MAX as usize".
  std::expected<void, IoError> serialize(std::vector<std::uint8_t>& out) const;
  // requires: 28 readable bytes at p.
  static TermInfo deserialize(const std::uint8_t* p);

  friend bool operator==(const TermInfo&, const TermInfo&) = default;
};

// Collects the records of one field in ordinal order.
class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter();

  // requires: records pushed in ordinal order, each term's ranges starting
  // where the previous term's ended.
  std::expected<void, IoError> push_term_info(const TermInfo& info);
  std::uint64_t term_count() const { return term_count_; }

  // Flushes the last partial block and appends the whole store to out.
  std::expected<void, IoError> serialize(std::vector<std::uint8_t>& out);

 private:
  std::expected<void, IoError> flush_block();

  std::vector<std::uint8_t> meta_;
  std::vector<std::uint8_t> packed_;
  std::vector<TermInfo> pending_;  // at most one block
  std::uint64_t term_count_ = 0;
};

// Reads records of an opened store. Every read checks the bytes it needs:
// a damaged store answers InvalidData, never a read outside its bytes.
class TermInfoStore {
 public:
  static std::expected<TermInfoStore, IoError> open(OwnedBytes store);

  std::uint64_t num_terms() const { return num_terms_; }
  // requires of the caller nothing: an ordinal at or above the term count
  // is an InvalidInput error.
  std::expected<TermInfo, IoError> get(std::uint64_t ordinal) const;

 private:
  TermInfoStore() = default;
  std::uint64_t num_terms_ = 0;
  OwnedBytes meta_;
  OwnedBytes packed_;
};

}  // namespace sorvik
