/*
 * Merges several segments into one. IndexMerger::open opens a reader for each input that still has
 * live documents and checks the summed live count against MERGED_DOC_LIMIT. write then builds the
 * segment in a fixed order. It first gives every live document a new id, input after input, and
 * writes field norms in that order. The postings step reads those merged norms back through the
 * serializer's segment, so norms must come first. Postings are rebuilt term by term with ids
 * translated, stored documents are stacked block-wise or re-stored one by one, fast-field columns
 * are merged, and closing the serializer completes the segment.
 */
#include "search/src/indexer/segment_merger.h"

#include <array>
#include <chrono>
#include <limits>

#include "base/log.h"
#include "search/common/debug_text.h"
#include "search/columnar/columnar_merge.h"
#include "search/src/indexer/fast_field_writers.h"
#include "search/src/postings/fieldnorm.h"
#include "search/src/store/store_reader.h"
#include "search/src/termdict/term_merger.h"

namespace sorvik {
namespace segment_merger_impl {

// Log target for the step messages and timings below.
constexpr std::string_view kMergerLog = "sorvik::indexer::merger";
// Largest uint32, stored in old_to_new for documents that get no merged id.
constexpr std::uint32_t kNoNewDoc = std::numeric_limits<std::uint32_t>::max();
// A delete-free input store of at least this many blocks is copied block
// by block; smaller ones are re-stored so the merged store does not fill
// up with small blocks.
constexpr std::size_t kMinBlocksToStack = 6;

// Logs "<label> took <n>ms" at debug level when it goes out of scope.
class StepTimer {
 public:
  explicit StepTimer(std::string label) : label_(std::move(label)), start_(std::chrono::steady_clock::now()) {}
  ~StepTimer() {
    // Measured in microseconds, then divided by 1000.0 for fractional milliseconds: 1500 µs is
    // logged as "1.500000ms".
    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
    orvel::base::log_debug(kMergerLog, label_ + " took " + std::to_string(ms.count() / 1000.0) + "ms");
  }

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
};

// The field's token total over the inputs, for the merged segment's BM25
// average field length: exact for inputs without deletes, from the norms
// of the live documents where there are norms, else in proportion to the
// live documents.
EngineResult<std::uint64_t> estimate_field_token_total(std::span<const SegmentReader> readers, Field field) {
  std::uint64_t total = 0;
  for (const SegmentReader& reader : readers) {
    auto index = reader.field_index_reader(field);
    if (!index) return std::unexpected(index.error());
    const std::uint64_t stored = (*index)->total_num_tokens();
    // Without deletes, the count the field index stores is exact.
    if (!reader.has_deletes()) {
      total += stored;
      continue;
    }
    auto norms = fieldnorm_reader_for_field(reader.fieldnorm_readers(), field, reader.max_doc());
    if (!norms) return std::unexpected(norms.error());
    if (*norms) {
      // Norm ids are single bytes, hence 256 buckets. Live documents are counted per id, and each
      // count is multiplied by the length that id stands for. For example, 3 live documents whose
      // id decodes to 4 add 12.
      std::array<std::uint64_t, 256> buckets{};
      for (std::uint32_t d = 0; d < reader.max_doc(); ++d) {
        if (!reader.is_deleted(d)) ++buckets[(*norms)->fieldnorm_id(d)];
      }
      for (std::size_t id = 0; id < buckets.size(); ++id) {
        total += buckets[id] * id_to_fieldnorm(static_cast<std::uint8_t>(id));
      }
    } else if (reader.max_doc() > 0) {
      total += static_cast<std::uint64_t>(static_cast<double>(stored) *
                                          (static_cast<double>(reader.num_docs()) / reader.max_doc()));
    }
  }
  return total;
}

}  // namespace segment_merger_impl

// One norm reader per input in reader order, so segment_ord indexes it directly. Any input lacking
// norms for the field fails the whole call with a schema error.
EngineResult<std::vector<FieldNormReader>> norm_readers_for_field(Field field,
                                                                  std::span<const SegmentReader> readers) {
  std::vector<FieldNormReader> out;
  out.reserve(readers.size());
  for (const SegmentReader& reader : readers) {
    auto norms = fieldnorm_reader_for_field(reader.fieldnorm_readers(), field, reader.max_doc());
    if (!norms) return std::unexpected(norms.error());
    if (!*norms) {
      return std::unexpected(EngineError::schema_error("Field norm not found for field " +
                                                       debug_quote(reader.schema().get_field_entry(field).name) +
                                                       ". Was the field set to record norm during indexing?"));
    }
    out.push_back(std::move(**norms));
  }
  return out;
}

EngineResult<IndexMerger> IndexMerger::open(const Schema& schema, std::span<const Segment> segments,
                                            std::vector<std::optional<BitSet>> alive) {
  std::vector<SegmentReader> readers;
  std::uint64_t max_doc = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const InnerSegmentMeta& meta = *segments[i].meta();
    const std::uint32_t deleted = meta.deletes ? meta.deletes->num_deleted_docs : 0;
    // Inputs with every document deleted get no reader, so segment_ord values later count only the
    // kept readers.
    if (meta.max_doc <= deleted) continue;
    const std::optional<BitSet> none;
    // alive[i] belongs to segments[i] by position; when alive is shorter, the segment is opened
    // without a given bitset.
    auto reader = SegmentReader::open(segments[i], i < alive.size() ? alive[i] : none);
    if (!reader) return std::unexpected(reader.error());
    max_doc += reader->num_docs();
    readers.push_back(std::move(*reader));
  }
  // The sum is kept in 64 bits and checked before it is narrowed to the uint32 document count
  // below.
  if (max_doc >= MERGED_DOC_LIMIT) {
    return std::unexpected(EngineError::invalid_argument("The segment resulting from this merge would have " +
                                                         std::to_string(max_doc) + " docs,which exceeds the limit " +
                                                         std::to_string(MERGED_DOC_LIMIT) + "."));
  }
  return IndexMerger(schema, std::move(readers), static_cast<std::uint32_t>(max_doc));
}

EngineResult<std::uint32_t> IndexMerger::write(SegmentSerializer serializer) && {
  using namespace segment_merger_impl;
  // The document mapping: live documents stacked input after input.
  std::vector<MergeInputDocs> inputs;
  bool any_deletes = false;
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    MergeInputDocs input{readers_[i].max_doc(), nullptr};
    if (readers_[i].has_deletes()) {
      any_deletes = true;
      // Points into the reader's own bitset; readers_ outlives inputs for the rest of this call.
      input.alive = &*readers_[i].alive_bitset();
    }
    inputs.push_back(input);
  }
  std::vector<DocAddress> mapping;
  mapping.reserve(max_doc_);
  // After this, mapping[n] is the old address of merged document n, live documents only.
  collect_alive_doc_addresses(inputs, mapping);
  // The live count from open must equal the documents the mapping found.
  ORVEL_CHECK(mapping.size() == max_doc_);
  // old_to_new[i][old id]: the merged id, or kNoNewDoc for a deleted document.
  std::vector<std::vector<std::uint32_t>> old_to_new(readers_.size());
  for (std::size_t i = 0; i < readers_.size(); ++i) old_to_new[i].assign(readers_[i].max_doc(), kNoNewDoc);
  // Inverts the mapping. Take input 0 with 3 documents (doc 1 deleted) and input 1 with 2: the
  // mapping is (0,0),(0,2),(1,0),(1,1), so old_to_new[0] is {0, kNoNewDoc, 1} and old_to_new[1] is
  // {2, 3}.
  for (std::uint32_t n = 0; n < mapping.size(); ++n) old_to_new[mapping[n].segment_ord][mapping[n].doc_id] = n;

  // Field norms.
  orvel::base::log_debug(kMergerLog, "write-fieldnorms");
  // Norms are written only when the serializer offers a fieldnorms serializer.
  if (auto norms_file = serializer.extract_fieldnorms_serializer()) {
    std::vector<std::uint8_t> ids;
    for (const Field field : fields_with_norms(schema_)) {
      auto per_reader = norm_readers_for_field(field, readers_);
      if (!per_reader) return std::unexpected(per_reader.error());
      ids.clear();
      ids.reserve(max_doc_);
      // Walking the mapping in order gives merged document n the norm id of its old document.
      for (const DocAddress& a : mapping) ids.push_back((*per_reader)[a.segment_ord].fieldnorm_id(a.doc_id));
      if (auto r = norms_file->write_section(field, ids); !r) return std::unexpected(wrap_io_error(r.error()));
    }
    if (auto r = std::move(*norms_file).close(); !r) return std::unexpected(wrap_io_error(r.error()));
  }

  // Postings.
  orvel::base::log_debug(kMergerLog, "write-postings");
  // Reads back the norms just written, so each field's postings serializer gets norms indexed by
  // merged id.
  auto norms_slice = serializer.segment().open_read(SegmentComponent::FieldNorms);
  if (!norms_slice) return std::unexpected(EngineError(norms_slice.error()));
  auto merged_norms = open_fieldnorm_readers(*norms_slice);
  if (!merged_norms) return std::unexpected(merged_norms.error());
  std::vector<std::uint32_t> positions;
  positions.reserve(1000);
  std::vector<std::uint32_t> deltas;
  for (std::uint32_t f = 0; f < schema_.num_fields(); ++f) {
    const Field field{f};
    // Looked up for every field before the indexed check, so a failing lookup stops the merge even
    // for non-indexed fields.
    auto field_norms = fieldnorm_reader_for_field(*merged_norms, field, max_doc_);
    if (!field_norms) return std::unexpected(field_norms.error());
    const FieldEntry& entry = schema_.get_field_entry(field);
    if (!entry.is_indexed()) continue;
    const StepTimer timer("write-postings-for-field");
    const std::optional<RecordOption> record = entry.index_record_option();
    // An indexed field must declare what its postings record.
    ORVEL_CHECK(record.has_value());

    std::vector<std::shared_ptr<const FieldIndexReader>> field_readers;
    std::vector<TermDictionary> dictionaries;
    for (const SegmentReader& reader : readers_) {
      auto index = reader.field_index_reader(field);
      if (!index) return std::unexpected(index.error());
      dictionaries.push_back((*index)->terms());
      field_readers.push_back(std::move(*index));
    }
    // Walks the terms of all input dictionaries together. For each term, matching_segments names
    // the inputs holding it and the term's ordinal in each.
    TermMerger terms(std::move(dictionaries));
    auto total_tokens = estimate_field_token_total(readers_, field);
    if (!total_tokens) return std::unexpected(total_tokens.error());
    auto field_serializer = serializer.postings_serializer().new_field(field, *total_tokens, std::move(*field_norms));
    if (!field_serializer) return std::unexpected(wrap_io_error(field_serializer.error()));

    std::vector<std::pair<std::uint32_t, SegmentPostings>> kept;
    while (true) {
      auto more = terms.advance();
      if (!more) return std::unexpected(wrap_io_error(more.error()));
      if (!*more) break;
      kept.clear();
      std::uint32_t doc_freq = 0;
      for (const SegmentTermOrdinal& holder : terms.matching_segments()) {
        const SegmentReader& reader = readers_[holder.segment];
        auto info = terms.dictionary(holder.segment).term_info_at(holder.term_ordinal);
        if (!info) return std::unexpected(wrap_io_error(info.error()));
        auto postings = field_readers[holder.segment]->postings_for_term_info(*info, *record);
        if (!postings) return std::unexpected(wrap_io_error(postings.error()));
        // With deletes, the postings are counted against the alive set; otherwise the dictionary's
        // doc_freq is already the live count.
        const std::uint32_t live = reader.has_deletes() ? postings->count_alive(*reader.alive_bitset())
                                                        : info->doc_freq;
        // An input whose holders of the term are all deleted contributes no postings.
        if (live == 0) continue;
        doc_freq += live;
        kept.emplace_back(holder.segment, std::move(*postings));
      }
      // Every document holding the term is gone: so is the term.
      if (doc_freq == 0) continue;
      // Whether frequencies are present is taken from the first kept input; every other kept input
      // must agree, else the data is reported corrupt.
      const bool has_freqs = !kept.front().second.block_cursor().freqs().empty();
      for (auto& [segment, postings] : kept) {
        if (!postings.block_cursor().freqs().empty() != has_freqs) {
          return std::unexpected(EngineError(DataCorruption::comment_only("Term freqs are inconsistent across segments")));
        }
      }
      // doc_freq is the live total over the kept inputs, so it equals the number of write_doc
      // calls that follow.
      if (auto r = field_serializer->new_term(terms.key(), doc_freq, has_freqs); !r) {
        return std::unexpected(wrap_io_error(r.error()));
      }
      for (auto& [segment, postings] : kept) {
        const std::vector<std::uint32_t>& new_ids = old_to_new[segment];
        for (std::uint32_t doc = postings.doc(); doc != TERMINATED; doc = postings.advance()) {
          // An id beyond the input's table is treated like a deleted document.
          const std::uint32_t new_doc = doc < new_ids.size() ? new_ids[doc] : kNoNewDoc;
          if (new_doc == kNoNewDoc) continue;
          std::uint32_t tf = 0;
          deltas.clear();
          if (has_freqs) {
            positions.clear();
            // Absolute positions become gaps: positions {2, 5, 9} give deltas {2, 3, 4}.
            if (auto r = postings.append_positions(0, positions); !r) return std::unexpected(wrap_io_error(r.error()));
            tf = postings.term_freq();
            std::uint32_t previous = 0;
            for (const std::uint32_t p : positions) {
              deltas.push_back(p - previous);
              previous = p;
            }
          }
          // Without frequencies, tf stays 0 and deltas stays empty.
          field_serializer->write_doc(new_doc, tf, deltas);
        }
        // A damaged block ends a cursor early: that must fail the merge,
        // not drop the rest of the term's documents.
        if (postings.error()) return std::unexpected(wrap_io_error(*postings.error()));
      }
      if (auto r = field_serializer->close_term(); !r) return std::unexpected(wrap_io_error(r.error()));
    }
    if (auto r = std::move(*field_serializer).close(); !r) return std::unexpected(wrap_io_error(r.error()));
  }

  // Stored documents.
  orvel::base::log_debug(kMergerLog, "write-storagefields");
  {
    const StepTimer timer("write-storable-fields");
    orvel::base::log_debug(kMergerLog, "write-storable-field");
    StoreWriter& store = serializer.store_writer();
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      const SegmentReader& reader = readers_[i];
      auto source = StoreReader::open(reader.store_file(), 1);
      if (!source) return std::unexpected(wrap_io_error(source.error()));
      bool stack = false;
      // Block stacking needs an input without deletes whose compressor matches the output's;
      // anything else takes the document-by-document path.
      if (!reader.has_deletes() && source->compressor() == store.compressor()) {
        auto checkpoints = source->block_checkpoints();
        if (!checkpoints) return std::unexpected(wrap_io_error(checkpoints.error()));
        // Inputs with fewer blocks than kMinBlocksToStack are re-stored rather than stacked.
        stack = checkpoints->size() >= kMinBlocksToStack;
      }
      if (stack) {
        if (auto r = store.stack_store(std::move(*source)); !r) return std::unexpected(wrap_io_error(r.error()));
        continue;
      }
      // Only live documents are yielded, and they are written in old-id order, which matches their
      // merged ids within this input.
      StoreDocIter docs = source->iter_blocks([&reader](std::uint32_t d) { return !reader.is_deleted(d); });
      while (auto doc = docs.next()) {
        if (!*doc) return std::unexpected(doc->error());
        if (auto r = store.store_bytes((*doc)->as_slice()); !r) return std::unexpected(wrap_io_error(r.error()));
      }
    }
  }

  // Fast fields.
  orvel::base::log_debug(kMergerLog, "write-fastfields");
  {
    const StepTimer timer("write-fast-fields");
    std::vector<RequiredColumn> required;
    for (const FieldEntry& entry : schema_.fields()) {
      if (!entry.is_fast()) continue;
      // Only fast fields of a kind with a declared column type are required of the column merge.
      if (const auto column = declared_fast_column(entry.field_type.kind())) {
        required.push_back(RequiredColumn{entry.name, column->first});
      }
    }
    std::vector<ColumnarReader> columnars;
    for (const SegmentReader& reader : readers_) columnars.push_back(reader.fast_fields().columnar());
    std::optional<MergeRowMapping> rows;
    // Without any deletes, merged rows are the inputs end to end, given as cumulative ends:
    // max_docs 3 and 2 give {3, 5}.
    if (!any_deletes) {
      std::vector<std::uint32_t> ends;
      std::uint32_t end = 0;
      for (const SegmentReader& reader : readers_) ends.push_back(end += reader.max_doc());
      rows = MergeRowMapping::stacked(std::move(ends));
    } else {
      std::vector<SegmentRow> new_to_old;
      new_to_old.reserve(mapping.size());
      // With deletes, each merged row names its old input and row, in the same order as the
      // document mapping used above.
      for (const DocAddress& a : mapping) new_to_old.push_back(SegmentRow{a.segment_ord, a.doc_id});
      std::vector<std::optional<AliveRows>> alive_sets;
      for (std::size_t i = 0; i < readers_.size(); ++i) {
        if (readers_[i].has_deletes()) {
          // Inputs with deletes pass their alive words; inputs without deletes pass nothing,
          // meaning every row is kept.
          alive_sets.emplace_back(AliveRows(readers_[i].alive_bitset()->words(), readers_[i].max_doc()));
        } else {
          alive_sets.emplace_back(std::nullopt);
        }
      }
      rows = MergeRowMapping::shuffled(std::move(new_to_old), std::move(alive_sets));
    }
    ColumnSinkOf<WriteHandle> out(serializer.fast_field_write());
    if (auto r = merge_fast_field_columns(columnars, required, *rows, out); !r) {
      return std::unexpected(wrap_io_error(r.error()));
    }
  }

  orvel::base::log_debug(kMergerLog, "close-serializer");
  if (auto r = std::move(serializer).close(); !r) return std::unexpected(r.error());
  // The merged segment's document count, equal to the number of live documents over all inputs.
  return max_doc_;
}

}  // namespace sorvik
