// Reading the blocks of a sorted-string table.
//
//   blocks := block* end
//   block  := len:u32 LE (payload length + 1)  compression:u8  payload[len - 1]
//   end    := a length field below 2 (the writer writes u32 0), or no bytes
//
// compression 1 means the payload is one zstd frame; any other value means
// it is stored as is. The payload is the block's value section (values.h)
// followed by its key section:
//
//   entry  := (add << 4 | keep):u8 suffix[add]         when keep, add < 16
//           | 0x01 keep:leb128 add:leb128 suffix[add]  otherwise
//
// keep is the length of the prefix a key shares with the key before it in
// the same block (0 for a block's first key), suffix the rest of the key.
//
// Damage answers an error, never a read outside the given bytes: a cut
// length or payload is UnexpectedEof ("failed to read block_len", "failed
// to read block content"); entries that run past their block, a keep longer
// than the key before it, a value section that does not decode or holds
// too few values, and zstd frames that declare more than kMaxBlockContent
// bytes are InvalidData; zstd's own failures carry its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <expected>
#include <span>
#include <vector>

#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"
#include "search/sstable/values.h"

namespace sorvik {

// No block the writer makes comes near this: a block is closed once its
// keys pass 4000 bytes, so only a single enormous key could.
inline constexpr std::size_t kMaxBlockContent = 64u << 20;
// The buffer for frames that do not record their content size.
inline constexpr std::size_t kUndeclaredBlockContent = 1u << 20;

class SSTableBlockReader {
 public:
  explicit SSTableBlockReader(OwnedBytes data) : data_(std::move(data)) {}

  // Loads the next block's payload: false at the end of the blocks.
  std::expected<bool, IoError> read_block();
  std::span<const std::uint8_t> block() const { return block_; }

 private:
  OwnedBytes data_;   // what is left to read
  std::span<const std::uint8_t> block_;  // into data_ (raw) or decompressed_
  std::vector<std::uint8_t> decompressed_;
};

// Walks the key entries of consecutive blocks, loading each block's value
// section on the way. Moves forward only.
class SSTableDeltaReaderBase {
 public:
  explicit SSTableDeltaReaderBase(OwnedBytes data) : blocks_(std::move(data)) {}
  virtual ~SSTableDeltaReaderBase() = default;
  SSTableDeltaReaderBase(const SSTableDeltaReaderBase&) = delete;
  SSTableDeltaReaderBase& operator=(const SSTableDeltaReaderBase&) = delete;
  // Moving keeps the views valid: they point into heap buffers that move
  // along.
  SSTableDeltaReaderBase(SSTableDeltaReaderBase&&) noexcept = default;
  SSTableDeltaReaderBase& operator=(SSTableDeltaReaderBase&&) noexcept = default;

  // Moves to the next entry: false at the end of the blocks.
  std::expected<bool, IoError> advance();

  std::size_t keep() const { return keep_; }
  std::span<const std::uint8_t> suffix() const { return suffix_; }
  // The entry's place in its block, which is its value's index.
  std::size_t value_index() const { return value_index_; }

 protected:
  virtual std::optional<std::size_t> load_values(std::span<const std::uint8_t> block) = 0;
  virtual bool has_value(std::size_t index) const = 0;

 private:
  SSTableBlockReader blocks_;
  std::size_t offset_ = 0;  // into the current block
  bool in_block_ = false;
  std::size_t keep_ = 0;
  std::span<const std::uint8_t> suffix_;
  std::size_t value_index_ = 0;
  std::size_t previous_len_ = 0;  // length of the key before, in this block
};

template <class V>
class SSTableDeltaReader final : public SSTableDeltaReaderBase {
 public:
  using SSTableDeltaReaderBase::SSTableDeltaReaderBase;
  const typename V::Value& value() const { return values_.value(value_index()); }

 private:
  std::optional<std::size_t> load_values(std::span<const std::uint8_t> block) override {
    return values_.load(block);
  }
  bool has_value(std::size_t index) const override { return values_.has(index); }

  typename V::Reader values_;
};

struct SSTableBound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::vector<std::uint8_t> key;

  static SSTableBound unbounded() { return {}; }
  static SSTableBound included(std::span<const std::uint8_t> key) { return {Kind::Included, {key.begin(), key.end()}}; }
  static SSTableBound excluded(std::span<const std::uint8_t> key) { return {Kind::Excluded, {key.begin(), key.end()}}; }
  bool is_bounded() const { return kind != Kind::Unbounded; }
};

// Whole keys, their ordinals and values, in order, between two bounds.
template <class V>
class SSTableStreamer {
 public:
  // first_ordinal: the ordinal of the first key in data.
  SSTableStreamer(OwnedBytes data, std::uint64_t first_ordinal, SSTableBound lower = {}, SSTableBound upper = {})
      : reader_(std::move(data)), ordinal_(first_ordinal), lower_(std::move(lower)), upper_(std::move(upper)) {}

  // Moves to the next key inside the bounds that the filter (if any)
  // keeps: false once past them.
  std::expected<bool, IoError> advance();
  // Keys inside the bounds for which filter answers false are passed over.
  void set_key_filter(std::function<bool(std::span<const std::uint8_t>)> filter) { filter_ = std::move(filter); }

  std::span<const std::uint8_t> key() const { return key_; }
  std::uint64_t term_ordinal() const { return ordinal_; }
  const typename V::Value& value() const { return reader_.value(); }

 private:
  SSTableDeltaReader<V> reader_;
  std::vector<std::uint8_t> key_;
  std::uint64_t ordinal_;  // of the current key; the first key's once advanced
  bool started_ = false;
  bool done_ = false;
  SSTableBound lower_, upper_;
  std::function<bool(std::span<const std::uint8_t>)> filter_;
};

}  // namespace sorvik
