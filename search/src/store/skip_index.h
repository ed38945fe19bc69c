// Where each block of a document store lies, and the layered index over it.
//
//   checkpoint_block := count:VInt32 [doc_start:VInt32 byte_start:VInt64]  (when count > 0)
//                       (doc_span:VInt32 byte_span:VInt32){count}
//   skip_index       := L:VInt end_offset:VInt{L} layer{L}
//
// Layer 0 holds one checkpoint per block, in groups of 8 encoded as
// checkpoint blocks back to back; each group of layer k becomes one
// checkpoint of layer k + 1 that covers the group's documents and points at
// the group's bytes inside layer k. Layers are listed top first; the end
// offsets are cumulative, counted from the first byte after the header.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"

namespace sorvik {

struct Checkpoint {
  std::uint32_t doc_start = 0;
  std::uint32_t doc_end = 0;  // one past the block's last document
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;

  bool follows(const Checkpoint& prev) const {
    return doc_start == prev.doc_end && byte_start == prev.byte_end;
  }
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// requires: each checkpoint follows the one before it
// ("assertion failed: checkpoint.follows(prev_checkpoint)").
void encode_checkpoint_block(std::span<const Checkpoint> checkpoints, std::vector<std::uint8_t>& out);
// Reads one checkpoint block off the front of *bytes: no byte at all is
// UnexpectedEof with an empty message; a cut block or sums that overflow
// are InvalidData.
std::expected<std::vector<Checkpoint>, IoError> decode_checkpoint_block(std::span<const std::uint8_t>* bytes);

class SkipIndexBuilder {
 public:
  static constexpr std::size_t kGroupSize = 8;
  // requires: checkpoints inserted in order, each following the last.
  void insert(const Checkpoint& checkpoint);
  // Closes the open groups and appends the serialised index.
  void write(std::vector<std::uint8_t>& out) &&;

 private:
  struct Layer {
    std::vector<std::uint8_t> bytes;
    std::vector<Checkpoint> group;
  };
  // Encodes the layer's group and returns the summary checkpoint.
  static Checkpoint flush_group(Layer& layer);
  std::vector<Layer> layers_;
};

class SkipIndex {
 public:
  // Reads the header; a cut header, a layer count the bytes cannot hold or
  // end offsets that decrease or pass the end are InvalidData.
  static std::expected<SkipIndex, IoError> open(OwnedBytes data);

  std::size_t num_layers() const { return layers_.size(); }
  // The layer-0 checkpoint of the block holding the document, or nothing
  // (past the last document, or damaged layers).
  std::optional<Checkpoint> seek(std::uint32_t doc) const;
  // Every checkpoint of layer 0 in order; a damaged layer is InvalidData.
  std::expected<std::vector<Checkpoint>, IoError> checkpoints() const;

 private:
  explicit SkipIndex(std::vector<OwnedBytes> layers) : layers_(std::move(layers)) {}
  std::vector<OwnedBytes> layers_;  // top layer first
};

}  // namespace sorvik
