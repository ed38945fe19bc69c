// Writes the postings of one field: its section of the postings file,
// and, term by term, its term dictionary and positions.
//
//   section    := total_num_tokens:u64 LE term_postings*
//   postings   := [skip_len:VInt skip_entry{B}] full_block{B} [tail]   (B = n / 128)
//   full_block := docs:packed(strict gaps) [freqs:packed(minus one)]
//   tail       := doc_delta:VInt{n mod 128} [freq:VInt{n mod 128}]
//   skip_entry := last_doc:u32 LE doc_width|0x40:u8
//                 [freq_width:u8 [tf_sum:u32 LE] max_norm_id:u8 max_tf:u8]
//
// The skip data are present exactly when the term has 128 documents or
// more. The bracketed parts of a block and a skip entry are present when
// the term records frequencies; tf_sum only when the field also records
// positions (entries of 5, 8 or 12 bytes). Tail deltas are plain
// differences, the first from the last document of the last full block
// (0 without one); tail frequencies are stored as they are. A term's
// record in the dictionary counts its postings from the first byte after
// total_num_tokens.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "search/bitpacker/block_packer.h"
#include "search/common/io_error.h"
#include "search/src/directory/directory.h"
#include "search/src/postings/block_encoder.h"
#include "search/src/postings/doc_cursor.h"
#include "search/src/postings/bm25.h"
#include "search/src/postings/fieldnorm.h"
#include "search/src/postings/positions.h"
#include "search/src/schema/schema.h"
#include "search/src/termdict/term_dictionary.h"

namespace sorvik {

inline constexpr std::uint8_t kStrictDeltaFlag = 0x40;

// Bytes of one skip entry for what a term records.
constexpr std::size_t skip_entry_len(RecordOption record) {
  switch (record) {
    case RecordOption::Basic:
      return 5;
    case RecordOption::WithFreqs:
      return 8;
    case RecordOption::WithFreqsAndPositions:
      return 12;
  }
  return 5;
}

// requires: terms in strictly increasing byte order, each term's documents
// in strictly increasing order below TERMINATED; with positions recorded,
// as many position deltas per document as its term frequency.
class FieldSerializer {
 public:
  // Borrows the three section writers, which must outlive the serializer.
  // positions is used only when the field records positions. Writes the
  // token count.
  static std::expected<FieldSerializer, IoError> open(RecordOption record, std::uint64_t total_num_tokens,
                                                      WriteHandle& postings, WriteHandle& positions,
                                                      WriteHandle& terms, std::optional<FieldNormReader> norms);
  FieldSerializer(FieldSerializer&&) noexcept = default;

  // requires: no term open ("Called new_term, while the previous term was
  // not closed."). term_doc_freq serves only the block-maximum data.
  std::expected<void, IoError> new_term(std::span<const std::uint8_t> term, std::uint32_t term_doc_freq,
                                        bool record_term_freq);
  void write_doc(std::uint32_t doc, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas);
  // Does nothing without an open term.
  std::expected<void, IoError> close_term();
  // Closes an open term, then the term dictionary.
  std::expected<void, IoError> close() &&;

 private:
  FieldSerializer(RecordOption record, WriteHandle& postings, WriteHandle& positions, WriteHandle& terms_section,
                  TermDictionaryBuilder terms, std::optional<FieldNormReader> norms, float average_norm);
  void write_block();
  std::pair<std::uint8_t, std::uint8_t> block_max_pair() const;

  RecordOption record_;
  WriteHandle* postings_;
  std::unique_ptr<PositionSerializer> positions_;  // present when the field records positions
  WriteHandle* terms_section_;
  TermDictionaryBuilder terms_;
  std::optional<FieldNormReader> norms_;
  float average_norm_;

  std::uint64_t base_;  // bytes of the section before the first term
  bool term_open_ = false;
  bool term_has_freqs_ = false;
  std::optional<Bm25Weight> weight_;
  TermInfo info_;
  std::uint32_t doc_count_ = 0;
  std::uint32_t last_block_doc_ = 0;
  std::size_t buffered_ = 0;
  std::array<std::uint32_t, kBlockLen> docs_{};
  std::array<std::uint32_t, kBlockLen> freqs_{};
  std::vector<std::uint8_t> skip_;
  std::vector<std::uint8_t> blocks_;
  std::unique_ptr<BlockEncoder> encoder_;
};

}  // namespace sorvik
