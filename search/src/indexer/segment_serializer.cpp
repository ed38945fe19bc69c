/*
 * Opens the six files of a segment under construction and finishes them in a fixed order.
 * for_segment registers all six names with the directory's managed list in one call, then creates
 * the store, fast-field, field-norm, term, postings and positions files in that order, returning
 * the first failure. close() finishes the field norms only while they are still held, then the
 * fast fields, the inverted index and the store, stopping at the first error.
 */
#include "search/src/indexer/segment_serializer.h"

#include <array>
#include <string>
#include <string_view>

namespace sorvik {

EngineResult<SegmentSerializer> SegmentSerializer::for_segment(const Segment& segment) {
  // One synced save of the managed list for the six files, not one each.
  const std::array<SegmentComponent, 6> components = {SegmentComponent::Store,      SegmentComponent::FastFields,
                                                      SegmentComponent::FieldNorms, SegmentComponent::Terms,
                                                      SegmentComponent::Postings,   SegmentComponent::Positions};
  // The strings own the relative paths. The views passed to register_files point into them, so the
  // strings must live through that call.
  std::array<std::string, 6> names;
  std::array<std::string_view, 6> views;
  for (std::size_t i = 0; i < components.size(); ++i) {
    names[i] = segment.relative_path(components[i]);
    views[i] = names[i];
  }
  // Registration comes before any open_write, so a file created here is already on the managed
  // list. Files left behind by a later failure can then be found by garbage collection.
  if (auto r = segment.index().directory().register_files(views); !r) return std::unexpected(wrap_io_error(r.error()));
  auto store_file = segment.open_write(SegmentComponent::Store);
  if (!store_file) return std::unexpected(EngineError(store_file.error()));
  const IndexSettings& settings = segment.index().settings();
  // The block size setting is cast to size_t for the writer. The compressor and the
  // dedicated-thread flag come from the same index settings.
  auto store = StoreWriter::create(std::move(*store_file), settings.docstore_compression,
                                   static_cast<std::size_t>(settings.docstore_blocksize),
                                   settings.docstore_compress_dedicated_thread);
  if (!store) return std::unexpected(EngineError(store.error()));
  auto fast = segment.open_write(SegmentComponent::FastFields);
  if (!fast) return std::unexpected(EngineError(fast.error()));
  auto fieldnorms = segment.open_write(SegmentComponent::FieldNorms);
  if (!fieldnorms) return std::unexpected(EngineError(fieldnorms.error()));
  auto terms = segment.open_write(SegmentComponent::Terms);
  if (!terms) return std::unexpected(EngineError(terms.error()));
  auto postings = segment.open_write(SegmentComponent::Postings);
  if (!postings) return std::unexpected(EngineError(postings.error()));
  auto positions = segment.open_write(SegmentComponent::Positions);
  if (!positions) return std::unexpected(EngineError(positions.error()));
  // The field-norm file is wrapped as a composite file. The three inverted-index files go to one
  // serializer, which also takes the segment's schema.
  return SegmentSerializer(segment, std::move(*store), std::move(*fast), CompositeFileWriter(std::move(*fieldnorms)),
                           InvertedIndexSerializer(std::move(*terms), std::move(*postings), std::move(*positions),
                                                   segment.schema()));
}

EngineResult<void> SegmentSerializer::close() && {
  // Empty once extract_fieldnorms_serializer has taken the writer, and then skipped here.
  if (fieldnorms_) {
    if (auto r = std::move(*fieldnorms_).close(); !r) return std::unexpected(wrap_io_error(r.error()));
    // Reset after a successful close, so the optional no longer holds a writer that has already
    // been closed.
    fieldnorms_.reset();
  }
  if (auto r = std::move(fast_).finalize(); !r) return std::unexpected(wrap_io_error(r.error()));
  // postings_ is set by the only constructor shown and is never reset, so dereferencing it here
  // does not depend on extraction.
  if (auto r = std::move(*postings_).close(); !r) return std::unexpected(wrap_io_error(r.error()));
  if (auto r = std::move(store_).close(); !r) return std::unexpected(wrap_io_error(r.error()));
  return {};
}

}  // namespace sorvik
