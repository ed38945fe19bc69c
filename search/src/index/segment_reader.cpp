/*
 * Opens every component of a segment into an immutable reader and builds per-field
 * term-and-postings readers on demand. open reads the files in a fixed order and turns each
 * failure into an EngineError that names the file. It checks the deletes file against the
 * segment's max_doc and combines it with any extra alive set to count the live documents.
 * field_index_reader then serves queries, caching built readers in a map guarded by a
 * reader-writer lock that copies of the reader share.
 */
#include "search/src/index/segment_reader.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/panic.h"
#include "search/common/debug_text.h"
#include "search/src/termdict/term_dictionary.h"

namespace sorvik {

namespace {

constexpr std::string_view kLogTarget = "sorvik::index::segment_reader";

EngineError open_failure(OpenReadError error) { return EngineError(std::move(error)); }

// The segment's files are many; an error that does not say which one was
// damaged leaves the reader of a log nothing to go on.
EngineError damaged(const IoError& error, const std::string& path) { return EngineError(error.with_path(path)); }

// Used for the terms and postings files. An open failure is passed through, and a bad table inside
// the file is reported with the file's path.
EngineResult<CompositeFile> open_composite(const Segment& segment, SegmentComponent component) {
  auto file = segment.open_read(component);
  if (!file) return std::unexpected(open_failure(std::move(file.error())));
  auto composite = CompositeFile::open(*file);
  if (!composite) return std::unexpected(damaged(composite.error(), segment.relative_path(component)));
  return std::move(*composite);
}

EngineResult<std::optional<BitSet>> open_alive_bitset(const Segment& segment) {
  const auto& deletes = segment.meta()->deletes;
  // No deletes record, or one with zero deleted documents, means every document is alive, and the
  // deletes file is then not read at all.
  if (!deletes || deletes->num_deleted_docs == 0) return std::nullopt;
  const std::string path = segment.relative_path(SegmentComponent::Delete);
  auto file = segment.open_read(SegmentComponent::Delete);
  if (!file) return std::unexpected(open_failure(std::move(file.error())));
  auto bytes = file->read_bytes();
  if (!bytes) return std::unexpected(damaged(bytes.error(), path));
  auto alive = read_alive_bitset(bytes->as_slice());
  if (!alive) return std::unexpected(EngineError(DataCorruption::in_file(path, alive.error())));
  // Readers index the set by document id up to max_doc: a set sized for
  // another segment would answer for documents it does not cover.
  if (alive->max_value() != segment.meta()->max_doc) {
    return std::unexpected(EngineError(DataCorruption::in_file(
        path, "Deletes file covers " + std::to_string(alive->max_value()) + " documents, the segment has " +
                  std::to_string(segment.meta()->max_doc))));
  }
  return std::optional<BitSet>(std::move(*alive));
}

}  // namespace

// Held through a shared_ptr so that copies of a reader see the same cache and the same lock.
struct SegmentReader::FieldReaderCache {
  std::shared_mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<const FieldIndexReader>> readers;
};

// max_doc_ is read from meta_ in the initializer list. This works only because meta_ is declared,
// and so initialized, before it.
SegmentReader::SegmentReader(SegmentMeta meta, std::uint32_t num_docs, CompositeFile terms, CompositeFile postings,
                             CompositeFile positions, FastFieldReaders fast_fields, FieldNormReaders fieldnorms,
                             FileSlice store, std::optional<BitSet> alive, Schema schema)
    : meta_(std::move(meta)),
      max_doc_(meta_->max_doc),
      num_docs_(num_docs),
      terms_(std::move(terms)),
      postings_(std::move(postings)),
      positions_(std::move(positions)),
      fast_fields_(std::move(fast_fields)),
      fieldnorms_(std::move(fieldnorms)),
      store_(std::move(store)),
      alive_(std::move(alive)),
      schema_(std::move(schema)),
      cache_(std::make_shared<FieldReaderCache>()) {}

EngineResult<SegmentReader> SegmentReader::open(const Segment& segment, const std::optional<BitSet>& extra_alive) {
  auto terms = open_composite(segment, SegmentComponent::Terms);
  if (!terms) return std::unexpected(terms.error());

  auto store = segment.open_read(SegmentComponent::Store);
  if (!store) return std::unexpected(open_failure(std::move(store.error())));

  auto postings = open_composite(segment, SegmentComponent::Postings);
  if (!postings) return std::unexpected(postings.error());

  // A segment without positions has no positions file at all.
  CompositeFile positions = CompositeFile::empty();
  // Any failure to open the positions file leaves the empty composite. A file that opens but has a
  // bad table is still an error.
  if (auto file = segment.open_read(SegmentComponent::Positions)) {
    auto composite = CompositeFile::open(*file);
    if (!composite) return std::unexpected(damaged(composite.error(), segment.relative_path(SegmentComponent::Positions)));
    positions = std::move(*composite);
  }

  const Schema& schema = segment.schema();

  auto fast_file = segment.open_read(SegmentComponent::FastFields);
  if (!fast_file) return std::unexpected(open_failure(std::move(fast_file.error())));
  auto fast_fields = FastFieldReaders::open(std::move(*fast_file), schema);
  if (!fast_fields) return std::unexpected(damaged(fast_fields.error(), segment.relative_path(SegmentComponent::FastFields)));

  auto norms_file = segment.open_read(SegmentComponent::FieldNorms);
  if (!norms_file) return std::unexpected(open_failure(std::move(norms_file.error())));
  auto norms = CompositeFile::open(*norms_file);
  if (!norms) return std::unexpected(damaged(norms.error(), segment.relative_path(SegmentComponent::FieldNorms)));

  auto alive = open_alive_bitset(segment);
  if (!alive) return std::unexpected(alive.error());
  // An extra set of the wrong size is a fatal check, not an error result.
  if (extra_alive) ORVEL_CHECK(extra_alive->max_value() == segment.meta()->max_doc);
  std::optional<BitSet> combined = intersect_alive_bitsets(*alive, extra_alive);

  // With a combined set, its len() is the live count; without one, every document counts. Example:
  // max_doc 100 and no deletes give num_docs 100 and num_deleted_docs 0.
  const std::uint32_t num_docs = combined ? static_cast<std::uint32_t>(combined->len()) : segment.meta()->max_doc;
  return SegmentReader(segment.meta(), num_docs, std::move(*terms), std::move(*postings), std::move(positions),
                       std::move(*fast_fields), std::make_shared<const CompositeFile>(std::move(*norms)),
                       std::move(*store), std::move(combined), schema);
}

EngineResult<std::shared_ptr<const FieldIndexReader>> SegmentReader::field_index_reader(Field field) const {
  {
    // The shared lock covers only the lookup. The reader is built with no lock held, so two
    // threads missing the same field may both build one, and the later store replaces the earlier.
    std::shared_lock lock(cache_->mu);
    if (auto it = cache_->readers.find(field.id); it != cache_->readers.end()) return it->second;
  }
  const FieldEntry& entry = schema_.get_field_entry(field);
  const std::optional<RecordOption> record =
      entry.is_indexed() ? entry.index_record_option() : std::optional<RecordOption>();
  // A field that is not indexed gets an empty Basic reader, built anew on each call and never
  // cached.
  if (!record) {
    orvel::base::log_warn(kLogTarget, "Field " + debug_quote(entry.name) + " does not seem indexed.");
    return std::make_shared<const FieldIndexReader>(FieldIndexReader::empty(RecordOption::Basic));
  }
  const auto postings = postings_.open_read(field);
  // No postings section means the field has no terms in this segment. It gets an empty reader with
  // the field's own record option, which is also not cached.
  if (!postings) return std::make_shared<const FieldIndexReader>(FieldIndexReader::empty(*record));
  const auto terms = terms_.open_read(field);
  // Postings exist but the term dictionary does not, so the files disagree with the schema.
  if (!terms) {
    return std::unexpected(EngineError(DataCorruption::comment_only(
        "Failed to open field " + debug_quote(entry.name) +
        "'s term dictionary in the composite file. Has the schema been modified?")));
  }
  const auto positions = positions_.open_read(field);
  if (!positions) {
    return std::unexpected(EngineError(DataCorruption::comment_only(
        "Failed to open field " + debug_quote(entry.name) +
        "'s positions in the composite file. Has the schema been modified?")));
  }
  auto dictionary = TermDictionary::open(*terms);
  if (!dictionary) return std::unexpected(EngineError(dictionary.error()));
  auto reader = FieldIndexReader::open(std::move(*dictionary), *postings, *positions, *record);
  if (!reader) return std::unexpected(EngineError(reader.error()));
  auto shared = std::make_shared<const FieldIndexReader>(std::move(*reader));
  // The exclusive lock is held only around the insert.
  std::unique_lock lock(cache_->mu);
  cache_->readers[field.id] = shared;
  return shared;
}

}  // namespace sorvik
