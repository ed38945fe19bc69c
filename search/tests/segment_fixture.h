// Hand-written segments for the tests and benchmarks of the index handle
// and its readers: every file of a segment written through the codecs'
// own writers, and commits written as meta.json.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/panic.h"
#include "search/columnar/columnar_writer.h"
#include "search/src/directory/composite_file.h"
#include "search/src/index/index.h"
#include "search/src/index/segment.h"
#include "search/src/postings/fieldnorm.h"
#include "search/src/postings/postings_serializer.h"
#include "search/src/index/alive_bitset.h"
#include "search/src/reader/index_reader.h"
#include "search/src/store/store_writer.h"
#include "search/tests/test_util.h"

namespace sorvik::testing {

// body: text, indexed with frequencies and positions, stored;
// count: u64, stored and fast, not indexed (the number of words).
inline Schema body_and_count_schema() {
  SchemaBuilder builder;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  builder.add_field_entry(FieldEntry{"body", FieldType::text(text)});
  NumericOptions numeric;
  numeric.stored = true;
  numeric.fast = true;
  builder.add_field_entry(FieldEntry{"count", FieldType::u64(numeric)});
  return std::move(builder).build();
}

inline constexpr Field kBody{0};
inline constexpr Field kCount{1};

// A new index of that schema in the folder; a fixture that cannot be set
// up ends the test binary with the reason.
inline Index create_body_and_count_index(const TempDir& tmp) {
  auto created = Index::create_in_dir(tmp.path().string(), body_and_count_schema());
  if (!created) orvel::base::panic("cannot create the test index: " + created.error().display());
  return std::move(*created);
}

// Failures of the writers as one text, for the tests to show.
class SegmentWriteError {
 public:
  static std::string of(const IoError& e) { return e.display(); }
  static std::string of(const OpenWriteError& e) { return e.display(); }
};

#define ORVEL_FIXTURE_TRY(expr)                                                           \
  do {                                                                                   \
    const auto& fixture_result_ = (expr);                                                     \
    if (!fixture_result_) return std::unexpected(SegmentWriteError::of(fixture_result_.error())); \
  } while (0)

// Writes a segment whose document d has the body docs[d] (words split at
// spaces), its norms, its stored bodies and its word counts as a fast field.
// Departures from what the segment writer writes, to show what readers
// and merges make of segments written otherwise.
struct SegmentShape {
  bool without_positions = false;  // no positions file
  bool without_freqs = false;      // every term with documents only, as a JSON field's non-text terms
  bool without_norms = false;      // a norms file without the body's section
};

inline std::expected<Segment, std::string> write_segment(const Index& index, const std::vector<std::string>& docs,
                                                         SegmentShape shape = {}) {
  const bool without_positions = shape.without_positions;
  const bool without_freqs = shape.without_freqs;
  const Segment fresh = index.new_segment();
  std::map<std::string, std::map<std::uint32_t, std::vector<std::uint32_t>>> postings;  // term -> doc -> positions
  auto norms = FieldNormsWriter::for_schema(index.schema());
  ColumnarWriter columns;
  columns.declare_column_type("count", ColumnType::U64, false);
  std::uint64_t total_tokens = 0;
  for (std::uint32_t d = 0; d < docs.size(); ++d) {
    std::istringstream words(docs[d]);
    std::string word;
    std::uint32_t position = 0;
    while (words >> word) postings[word][d].push_back(position++);
    norms.record(d, kBody, position);
    columns.record_numerical(d, "count", NumericalValue::from_u64(position));
    total_tokens += position;
  }
  norms.fill_up_to_max_doc(static_cast<std::uint32_t>(docs.size()));

  auto idx = fresh.open_write(SegmentComponent::Postings);
  ORVEL_FIXTURE_TRY(idx);
  auto term = fresh.open_write(SegmentComponent::Terms);
  ORVEL_FIXTURE_TRY(term);
  CompositeFileWriter idx_file(std::move(*idx));
  CompositeFileWriter term_file(std::move(*term));
  std::optional<CompositeFileWriter> pos_file;
  if (!without_positions) {
    auto pos = fresh.open_write(SegmentComponent::Positions);
    ORVEL_FIXTURE_TRY(pos);
    pos_file.emplace(std::move(*pos));
  }
  WriteHandle discarded_positions(std::make_unique<VecWriter>(std::make_shared<VecWriter::State>()));
  auto field_norms = FieldNormReader(OwnedBytes(std::vector<std::uint8_t>(norms.ids(kBody)->begin(), norms.ids(kBody)->end())));
  // A segment without any term has no section for the field.
  if (!postings.empty()) {
    WriteHandle& pos_section = pos_file ? pos_file->for_field(kBody) : discarded_positions;
    auto field = FieldSerializer::open(RecordOption::WithFreqsAndPositions, total_tokens, idx_file.for_field(kBody),
                                       pos_section, term_file.for_field(kBody), field_norms);
    ORVEL_FIXTURE_TRY(field);
    for (const auto& [text, docs_of_term] : postings) {
      ORVEL_FIXTURE_TRY(field->new_term(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                        static_cast<std::uint32_t>(docs_of_term.size()), !without_freqs));
      for (const auto& [doc, positions] : docs_of_term) {
        if (without_freqs) {
          field->write_doc(doc, 0, {});
          continue;
        }
        std::vector<std::uint32_t> deltas;
        std::uint32_t previous = 0;
        for (std::uint32_t p : positions) {
          deltas.push_back(p - previous);
          previous = p;
        }
        field->write_doc(doc, static_cast<std::uint32_t>(positions.size()), deltas);
      }
      ORVEL_FIXTURE_TRY(field->close_term());
    }
    ORVEL_FIXTURE_TRY(std::move(*field).close());
  }
  ORVEL_FIXTURE_TRY(std::move(idx_file).close());
  ORVEL_FIXTURE_TRY(std::move(term_file).close());
  if (pos_file) ORVEL_FIXTURE_TRY(std::move(*pos_file).close());

  auto norms_file = fresh.open_write(SegmentComponent::FieldNorms);
  ORVEL_FIXTURE_TRY(norms_file);
  if (shape.without_norms) {
    ORVEL_FIXTURE_TRY(CompositeFileWriter(std::move(*norms_file)).close());
  } else {
    ORVEL_FIXTURE_TRY(std::move(norms).serialize(CompositeFileWriter(std::move(*norms_file))));
  }

  auto store_file = fresh.open_write(SegmentComponent::Store);
  ORVEL_FIXTURE_TRY(store_file);
  auto store = StoreWriter::create(std::move(*store_file), Compressor::Lz4, 16384, false);
  ORVEL_FIXTURE_TRY(store);
  for (const auto& body : docs) {
    ORVEL_FIXTURE_TRY(store->store_bytes(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  }
  ORVEL_FIXTURE_TRY(std::move(*store).close());

  auto fast = fresh.open_write(SegmentComponent::FastFields);
  ORVEL_FIXTURE_TRY(fast);
  ORVEL_FIXTURE_TRY(columns.serialize(static_cast<std::uint32_t>(docs.size()), *fast));
  ORVEL_FIXTURE_TRY(std::move(*fast).finalize());

  return fresh.with_max_doc(static_cast<std::uint32_t>(docs.size()));
}

// Writes the deletes file of the segment as of opstamp, with the given
// alive documents, and answers the segment's new record.
inline std::expected<SegmentMeta, std::string> write_deletes(const Index& index, const SegmentMeta& meta,
                                                              const BitSet& alive, Opstamp opstamp) {
  InnerSegmentMeta inner = *meta;
  inner.deletes = DeleteMeta{inner.max_doc - static_cast<std::uint32_t>(alive.len()), opstamp};
  auto file = index.directory().open_write(relative_path(inner, SegmentComponent::Delete));
  ORVEL_FIXTURE_TRY(file);
  ORVEL_FIXTURE_TRY(file->write(alive_bitset_bytes(alive)));
  ORVEL_FIXTURE_TRY(std::move(*file).finalize());
  return index.track_segment_meta(std::move(inner));
}

#undef ORVEL_FIXTURE_TRY

// Commits the segments: meta.json lists exactly them, with a later opstamp.
inline EngineResult<void> commit(const Index& index, const std::vector<SegmentMeta>& segments) {
  auto meta = index.load_metas();
  if (!meta) return std::unexpected(meta.error());
  meta->segments = segments;
  meta->opstamp += 1;
  return save_metas(*meta, index.directory());
}

// An index of the body-and-count schema in a temporary folder, with
// segments written by hand and searchers over chosen sets of them.
struct SegmentsFixture {
  TempDir tmp;
  Index index = create_body_and_count_index(tmp);

  // A searcher over exactly these segments, after committing them.
  std::shared_ptr<const Searcher> searcher_of(const std::vector<SegmentMeta>& segments) {
    if (auto done = commit(index, segments); !done) orvel::base::panic("commit: " + done.error().display());
    auto builder = index.reader_builder();
    builder.reload_policy = ReloadPolicy::Manual;
    auto reader = builder.build();
    if (!reader) orvel::base::panic("reader: " + reader.error().display());
    return reader->searcher();
  }
  SegmentMeta segment(const std::vector<std::string>& docs) {
    auto written = write_segment(index, docs);
    if (!written) orvel::base::panic("segment: " + written.error());
    return written->meta();
  }
  // The segment with only the documents whose flag is set alive.
  SegmentMeta with_deletes(const SegmentMeta& segment, const std::vector<bool>& alive, Opstamp opstamp = 1) {
    BitSet set(static_cast<std::uint32_t>(alive.size()));
    for (std::uint32_t d = 0; d < alive.size(); ++d) {
      if (alive[d]) set.insert(d);
    }
    auto written = write_deletes(index, segment, set, opstamp);
    if (!written) orvel::base::panic("deletes: " + written.error());
    return *written;
  }
};

}  // namespace sorvik::testing
