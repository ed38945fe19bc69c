/*
 * Writes and reads the layered skip index that maps document ids to the byte ranges of store
 * blocks. SkipIndexBuilder keeps a byte buffer and an open group for each layer; a full group is
 * encoded into its layer and summarised as one checkpoint pushed into the layer above, so layers
 * fill from the bottom up as checkpoints arrive. write closes the open groups the same way, then
 * emits the layer count, the cumulative end offsets and the layers top first. SkipIndex::open
 * slices those layers out of one buffer, and seek walks from the top layer down, using each found
 * checkpoint's byte_start as the place to read in the next layer.
 */
#include "search/src/store/skip_index.h"

#include "base/panic.h"
#include "search/common/vint.h"

namespace sorvik {

namespace {

IoError corrupt(std::string what) { return IoError(IoErrorKind::InvalidData, std::move(what)); }

}  // namespace

void encode_checkpoint_block(std::span<const Checkpoint> checkpoints, std::vector<std::uint8_t>& out) {
  vint_encode_u64(checkpoints.size(), out);
  if (checkpoints.empty()) return;
  // Only the first checkpoint's starts are written. The others are rebuilt by adding spans, which
  // is why each checkpoint must follow the one before it.
  vint_encode_u64(checkpoints[0].doc_start, out);
  vint_encode_u64(checkpoints[0].byte_start, out);
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    const Checkpoint& c = checkpoints[i];
    if (i > 0 && !c.follows(checkpoints[i - 1])) {
      orvel::base::panic("assertion failed: checkpoint.follows(prev_checkpoint)");
    }
    // Spans, not absolute ends: for example, docs 16..24 at bytes 1000..1450 write 8 and 450.
    vint_encode_u64(c.doc_end - c.doc_start, out);
    vint_encode_u64(c.byte_end - c.byte_start, out);
  }
}

std::expected<std::vector<Checkpoint>, IoError> decode_checkpoint_block(std::span<const std::uint8_t>* bytes) {
  // No block at all is a cut layer, not a damaged count.
  if (bytes->empty()) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, ""));
  const auto count = vint_read_u32(bytes);
  if (!count) return std::unexpected(count.error());
  std::vector<Checkpoint> out;
  if (*count == 0) return out;
  const auto doc_start = vint_read_u32(bytes);
  if (!doc_start) return std::unexpected(doc_start.error());
  const auto byte_start = vint_read_u64(bytes);
  if (!byte_start) return std::unexpected(byte_start.error());
  std::uint32_t doc = *doc_start;
  std::uint64_t byte = *byte_start;
  // Each checkpoint takes two bytes at least: the count cannot outgrow the input.
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto doc_span = vint_read_u32(bytes);
    if (!doc_span) return std::unexpected(doc_span.error());
    const auto byte_span = vint_read_u32(bytes);
    if (!byte_span) return std::unexpected(byte_span.error());
    // The starts come from the running totals, and the ends are filled by the overflow-checked
    // additions below.
    Checkpoint c{doc, 0, byte, 0};
    if (__builtin_add_overflow(doc, *doc_span, &c.doc_end) ||
        __builtin_add_overflow(byte, std::uint64_t{*byte_span}, &c.byte_end)) {
      return std::unexpected(corrupt("checkpoint beyond the range of documents or bytes"));
    }
    out.push_back(c);
    // The next checkpoint starts where this one ended, mirroring the encoder's follows()
    // requirement.
    doc = c.doc_end;
    byte = c.byte_end;
  }
  return out;
}

Checkpoint SkipIndexBuilder::flush_group(Layer& layer) {
  // The summary's byte range is an offset within this layer's bytes, not within the store.
  const std::uint64_t start = layer.bytes.size();
  encode_checkpoint_block(layer.group, layer.bytes);
  // The group is never empty here: insert calls this only right after a push, and write only for a
  // non-empty group.
  const Checkpoint summary{layer.group.front().doc_start, layer.group.back().doc_end, start, layer.bytes.size()};
  layer.group.clear();
  return summary;
}

void SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  Checkpoint pending = checkpoint;
  // Cascades upward. For example, the 64th checkpoint fills a layer-0 group; its summary is the
  // 8th entry of layer 1, which flushes in turn and starts layer 2.
  for (std::size_t level = 0;; ++level) {
    if (level == layers_.size()) layers_.emplace_back();
    Layer& layer = layers_[level];
    layer.group.push_back(pending);
    // A group below kGroupSize stays open until more checkpoints arrive or write closes it.
    if (layer.group.size() < kGroupSize) return;
    pending = flush_group(layer);
  }
}

void SkipIndexBuilder::write(std::vector<std::uint8_t>& out) && {
  std::optional<Checkpoint> pending;
  for (Layer& layer : layers_) {
    // The summary of the partial group below joins this layer's open group before that group is
    // closed, so every upper layer covers the trailing documents too.
    if (pending) layer.group.push_back(*pending);
    // With no summary from below and an empty group, this layer adds nothing to the layer above.
    if (layer.group.empty()) pending.reset();
    else pending = flush_group(layer);
  }
  // Example: layers of 120, 30 and 5 bytes (layer 0 to layer 2) give end offsets 5, 35 and 155, in
  // top-first order.
  vint_encode_u64(layers_.size(), out);
  std::uint64_t end = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->bytes.size();
    vint_encode_u64(end, out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    out.insert(out.end(), it->bytes.begin(), it->bytes.end());
  }
}

std::expected<SkipIndex, IoError> SkipIndex::open(OwnedBytes data) {
  std::span<const std::uint8_t> rest = data.as_slice();
  const auto num_layers = vint_read_u64(&rest);
  if (!num_layers) return std::unexpected(num_layers.error());
  // One byte per end offset at least.
  if (*num_layers > rest.size()) return std::unexpected(corrupt("skip index claims more layers than it holds"));
  std::vector<std::uint64_t> ends;
  ends.reserve(*num_layers);
  for (std::uint64_t i = 0; i < *num_layers; ++i) {
    const auto end = vint_read_u64(&rest);
    if (!end) return std::unexpected(end.error());
    ends.push_back(*end);
  }
  // The header is everything consumed so far: the count and the end offsets.
  const std::size_t header = data.len() - rest.size();
  std::vector<OwnedBytes> layers;
  layers.reserve(ends.size());
  std::uint64_t start = 0;
  for (const std::uint64_t end : ends) {
    // Offsets count from the first byte after the header. Refusing decreasing or oversized ends
    // keeps every slice inside the data.
    if (end < start || end > rest.size()) return std::unexpected(corrupt("skip index layer outside the index"));
    layers.push_back(data.slice(header + start, header + end));
    start = end;
  }
  return SkipIndex(std::move(layers));
}

std::optional<Checkpoint> SkipIndex::seek(std::uint32_t doc) const {
  std::uint64_t start = 0;
  std::optional<Checkpoint> found;
  for (const OwnedBytes& layer : layers_) {
    // A checkpoint from the layer above that points past this layer marks the data as damaged.
    if (start > layer.len()) return std::nullopt;
    std::span<const std::uint8_t> rest = layer.as_slice().subspan(start);
    found.reset();
    // Blocks are decoded one at a time until a checkpoint ends past doc. Because checkpoints are
    // in doc order, the first such checkpoint is the one to descend through.
    while (!found && !rest.empty()) {
      const auto block = decode_checkpoint_block(&rest);
      if (!block) return std::nullopt;
      for (const Checkpoint& c : *block) {
        if (c.doc_end > doc) {
          found = c;
          break;
        }
      }
    }
    if (!found) return std::nullopt;
    // In upper layers, byte_start is an offset into the next lower layer. After the last layer
    // (layer 0) it is a store offset, and found is returned.
    start = found->byte_start;
  }
  return found;
}

std::expected<std::vector<Checkpoint>, IoError> SkipIndex::checkpoints() const {
  std::vector<Checkpoint> out;
  if (layers_.empty()) return out;
  // layers_.back() is layer 0, with one checkpoint per store block.
  std::span<const std::uint8_t> rest = layers_.back().as_slice();
  while (!rest.empty()) {
    const auto block = decode_checkpoint_block(&rest);
    if (!block) return std::unexpected(block.error());
    out.insert(out.end(), block->begin(), block->end());
  }
  return out;
}

}  // namespace sorvik
