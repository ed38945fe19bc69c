// Every file of one segment, opened for searching, merging and applying
// deletes.
//
// A reader is immutable once opened, except for its cache of per-field
// index readers, which are built on the first query that touches a field.
// It may be used from any number of threads at once; copies share
// everything, the cache included.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "search/common/file_slice.h"
#include "search/src/directory/composite_file.h"
#include "search/src/error.h"
#include "search/src/index/alive_bitset.h"
#include "search/src/index/fast_field_readers.h"
#include "search/src/index/segment.h"
#include "search/src/postings/fieldnorm.h"
#include "search/src/postings/segment_postings.h"
#include "search/src/schema/schema.h"

namespace sorvik {

class SegmentReader {
 public:
  // Opens the segment's files in a fixed order; the first failure ends the
  // open. A file that cannot be opened or whose footer is refused is an
  // OpenReadError naming it; a damaged table, column or norms file an
  // IoError naming it; a deletes file that does not fit the segment a
  // DataCorruption naming it. A missing positions file stands for no
  // positions. extra_alive (sized for the segment) further restricts the
  // alive documents.
  static EngineResult<SegmentReader> open(const Segment& segment,
                                          const std::optional<BitSet>& extra_alive = std::nullopt);

  // The reader of one field's terms and postings, built and cached on first
  // use; an empty reader for a field that is not indexed or has no terms
  // in this segment (not cached). requires: the field is in the schema.
  EngineResult<std::shared_ptr<const FieldIndexReader>> field_index_reader(Field field) const;

  const SegmentId& segment_id() const { return meta_->segment_id; }
  // The record the reader was opened from; holding it keeps the segment's
  // files in use.
  const SegmentMeta& segment_meta() const { return meta_; }
  // The opstamp of the deletes this reader reflects, if any.
  std::optional<Opstamp> delete_opstamp() const {
    return meta_->deletes ? std::optional<Opstamp>(meta_->deletes->opstamp) : std::nullopt;
  }
  std::uint32_t max_doc() const { return max_doc_; }
  std::uint32_t num_docs() const { return num_docs_; }
  std::uint32_t num_deleted_docs() const { return max_doc_ - num_docs_; }
  bool has_deletes() const { return num_docs_ != max_doc_; }
  const Schema& schema() const { return schema_; }
  // Absent when every document is alive.
  const std::optional<BitSet>& alive_bitset() const { return alive_; }
  bool is_deleted(std::uint32_t doc) const { return alive_ && !alive_->contains(doc); }
  const FastFieldReaders& fast_fields() const { return fast_fields_; }
  const FieldNormReaders& fieldnorm_readers() const { return fieldnorms_; }
  // The document store's body, from which searchers open store readers.
  const FileSlice& store_file() const { return store_; }

 private:
  struct FieldReaderCache;
  SegmentReader(SegmentMeta meta, std::uint32_t num_docs,
                CompositeFile terms, CompositeFile postings, CompositeFile positions, FastFieldReaders fast_fields,
                FieldNormReaders fieldnorms, FileSlice store, std::optional<BitSet> alive, Schema schema);

  SegmentMeta meta_;
  std::uint32_t max_doc_;
  std::uint32_t num_docs_;
  CompositeFile terms_;
  CompositeFile postings_;
  CompositeFile positions_;
  FastFieldReaders fast_fields_;
  FieldNormReaders fieldnorms_;
  FileSlice store_;
  std::optional<BitSet> alive_;
  Schema schema_;
  std::shared_ptr<FieldReaderCache> cache_;
};

}  // namespace sorvik
