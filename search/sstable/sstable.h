// An opened sorted-string table (the layout is in sstable_writer.h): key
// lookups by ordinal, key bounds turned into ordinal bounds, and streams of
// the keys of a range. Immutable; any number of threads may read it, each
// lookup and stream reading its own bytes.
//
// Every failure is an I/O error: a table too short for its 20-byte footer
// ("failed to fill whole buffer", UnexpectedEof), a version other than 2 or
// 3 ("Unsupported sstable version, expected one of [2, 3], found N",
// Other), an index offset or index that cannot be read ("SSTable
// corruption", InvalidData), a block address outside the blocks
// (InvalidData), and the block decoding errors of block_reader.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "search/common/file_slice.h"
#include "search/automaton/term_streamer.h"
#include "search/common/io_error.h"
#include "search/sstable/block_reader.h"
#include "search/sstable/sstable_index.h"
#include "search/sstable/values.h"

namespace sorvik {

// A key lookup: the key's ordinal, or that of the first key above it.
struct TermOrdHit {
  enum class Kind : std::uint8_t { Exact, Next };
  Kind kind = Kind::Next;
  std::uint64_t ordinal = 0;

  static TermOrdHit exact(std::uint64_t o) { return {Kind::Exact, o}; }
  static TermOrdHit next(std::uint64_t o) { return {Kind::Next, o}; }
  friend bool operator==(const TermOrdHit&, const TermOrdHit&) = default;
};

struct OrdinalBound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::uint64_t ordinal = 0;

  static OrdinalBound unbounded() { return {}; }
  static OrdinalBound included(std::uint64_t o) { return {Kind::Included, o}; }
  static OrdinalBound excluded(std::uint64_t o) { return {Kind::Excluded, o}; }
  friend bool operator==(const OrdinalBound&, const OrdinalBound&) = default;
};

// The search inside one block (the reader positioned before its first
// entry): the ordinal, counted from the block's first key, of key or of
// the first key above it.
std::expected<TermOrdHit, IoError> decode_up_to_or_next(SSTableDeltaReaderBase& block,
                                                        std::span<const std::uint8_t> key);

template <class V>
class SSTable {
 public:
  static std::expected<SSTable, IoError> open(const FileSlice& table);

  std::uint64_t num_terms() const { return num_terms_; }
  std::uint32_t version() const { return version_; }
  const SSTableIndex& index() const { return index_; }

  // Next(2^64 - 1) for a key above every block's separator.
  std::expected<TermOrdHit, IoError> term_ord_or_next(std::span<const std::uint8_t> key) const;
  std::expected<std::pair<OrdinalBound, OrdinalBound>, IoError> term_bounds_to_ordinal_range(
      const SSTableBound& lower, const SSTableBound& upper) const;

  // The whole blocks that can hold keys between the bounds, cut after the
  // block that holds the limit-th ordinal past the first block, and the
  // ordinal of their first key. The keys are not filtered.
  struct KeyRangeBytes {
    OwnedBytes bytes;
    std::uint64_t first_ordinal = 0;
  };
  std::expected<KeyRangeBytes, IoError> key_range_bytes(const SSTableBound& lower, const SSTableBound& upper,
                                                        std::optional<std::uint64_t> limit = std::nullopt) const;
  std::expected<SSTableDeltaReader<V>, IoError> delta_reader_for_key_range(
      const SSTableBound& lower, const SSTableBound& upper, std::optional<std::uint64_t> limit = std::nullopt) const;

  // The keys inside the bounds, in order, with their ordinals and values:
  // open_range_stream without a limit, accepting every key.
  std::expected<SSTableStreamer<V>, IoError> stream(SSTableBound lower = {}, SSTableBound upper = {}) const;

  // The stream of a request: the keys between the two bounds, in order,
  // each with its true ordinal (counting starts from the first ordinal of
  // the block the index names for the lower bound; from 0 when it is open),
  // and of them only the keys the automaton matches whole. A limit reads
  // no block past the one holding the limit-th ordinal after the lower
  // bound's block (as key_range_bytes does): the stream yields at least the
  // first limit keys of the range, possibly a few more, never fewer. A
  // lower bound above every key gives an empty stream. The automaton is
  // copied into the stream.
  template <Automaton A>
  std::expected<SSTableStreamer<V>, IoError> open_range_stream(SSTableBound lower, SSTableBound upper,
                                                               std::optional<std::uint64_t> limit,
                                                               const A& automaton) const {
    auto range = key_range_bytes(lower, upper, limit);
    if (!range) return std::unexpected(range.error());
    SSTableStreamer<V> stream(std::move(range->bytes), range->first_ordinal, std::move(lower), std::move(upper));
    if constexpr (!std::is_same_v<A, AcceptAll>) {
      stream.set_key_filter([automaton](std::span<const std::uint8_t> key) {
        auto state = automaton.start();
        for (const std::uint8_t b : key) {
          if (!automaton.can_match(state)) return false;
          state = automaton.accept(state, b);
        }
        return automaton.is_match(state);
      });
    }
    return stream;
  }

 private:
  SSTable(SSTableIndex index, FileSlice blocks, std::uint64_t num_terms, std::uint32_t version)
      : index_(std::move(index)), blocks_(std::move(blocks)), num_terms_(num_terms), version_(version) {}
  std::expected<OwnedBytes, IoError> read_blocks(std::uint64_t start, std::uint64_t end) const;

  SSTableIndex index_;
  FileSlice blocks_;  // the blocks and the end marker
  std::uint64_t num_terms_;
  std::uint32_t version_;
};

// Term dictionaries store no values.
using SSTableDictionary = SSTable<VoidValues>;

extern template class SSTable<VoidValues>;
extern template class SSTable<RangeValues>;

}  // namespace sorvik
