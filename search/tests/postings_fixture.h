// One field's postings written in memory through the postings serializer
// and read back, for the tests of the postings cursors and of everything
// that walks them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/src/postings/postings_serializer.h"
#include "search/src/postings/segment_postings.h"
#include "search/tests/test_util.h"

namespace sorvik::testing {

// One document of a term as the tests give it. The positions are absolute, and write_field turns
// them into gaps. With positions recorded there must be tf of them, a count the serializer
// asserts.
struct Posting {
  std::uint32_t doc;
  std::uint32_t tf;
  std::vector<std::uint32_t> positions;  // absolute, increasing
};

// One term and its documents in increasing order. With record_term_freq false the term is written
// without frequencies, and every frequency then reads back as 1.
struct TermPostings {
  std::string term;
  std::vector<Posting> postings;
  bool record_term_freq = true;
};

// The bytes of the postings, positions and term dictionary files. open_field uses them as the
// postings slice, the positions slice and the dictionary.
struct WrittenField {
  std::vector<std::uint8_t> idx, pos, term;
};

// The three files a field serializer writes, in memory.
struct FieldFiles {
  // The states are declared before the handles, so each writer is built on a state that already
  // exists. The states keep the bytes reachable once writing is done.
  std::shared_ptr<VecWriter::State> idx = std::make_shared<VecWriter::State>();
  std::shared_ptr<VecWriter::State> pos = std::make_shared<VecWriter::State>();
  std::shared_ptr<VecWriter::State> term = std::make_shared<VecWriter::State>();
  WriteHandle idx_w{std::make_unique<VecWriter>(idx)};
  WriteHandle pos_w{std::make_unique<VecWriter>(pos)};
  WriteHandle term_w{std::make_unique<VecWriter>(term)};
};

// Writes every term in order: each is opened with its document count, fed document by document and
// closed, and then the field is closed. The norms and total_tokens go to the serializer as they
// are, and the token count lands at the start of the postings file.
inline WrittenField write_field(RecordOption record, const std::vector<TermPostings>& terms,
                                std::optional<FieldNormReader> norms = std::nullopt, std::uint64_t total_tokens = 0) {
  FieldFiles files;
  {
    auto field = FieldSerializer::open(record, total_tokens, files.idx_w, files.pos_w, files.term_w, std::move(norms));
    EXPECT_TRUE(field);
    for (const auto& t : terms) {
      EXPECT_TRUE(field->new_term(std::span(reinterpret_cast<const std::uint8_t*>(t.term.data()), t.term.size()),
                                  static_cast<std::uint32_t>(t.postings.size()), t.record_term_freq));
      for (const auto& p : t.postings) {
        // Gaps are taken from the previous position, the first from 0: positions 3, 5, 9 become 3,
        // 2, 4.
        std::vector<std::uint32_t> deltas;
        std::uint32_t previous = 0;
        for (std::uint32_t position : p.positions) {
          deltas.push_back(position - previous);
          previous = position;
        }
        // Only a field that records positions receives the gaps; any other field gets each
        // document with none.
        field->write_doc(p.doc, p.tf, record == RecordOption::WithFreqsAndPositions ? deltas : std::vector<std::uint32_t>{});
      }
      EXPECT_TRUE(field->close_term());
    }
    EXPECT_TRUE(std::move(*field).close());
  }
  // The serializer is closed and out of scope before the handles are flushed and their bytes
  // copied out.
  EXPECT_TRUE(files.idx_w.flush() && files.pos_w.flush() && files.term_w.flush());
  return {files.idx->bytes, files.pos->bytes, files.term->bytes};
}

// Reopens what write_field wrote; record should be the option the field was written with.
inline FieldIndexReader open_field(const WrittenField& w, RecordOption record) {
  auto dict = TermDictionary::open(FileSlice::from_bytes(OwnedBytes(w.term)));
  EXPECT_TRUE(dict) << dict.error().display();
  auto reader = FieldIndexReader::open(std::move(*dict), FileSlice::from_bytes(OwnedBytes(w.idx)),
                                       FileSlice::from_bytes(OwnedBytes(w.pos)), record);
  EXPECT_TRUE(reader) << reader.error().display();
  return std::move(*reader);
}

// A cursor over one term, which must exist. requested may ask for less than the field recorded.
inline SegmentPostings postings_of(const FieldIndexReader& field, std::string_view term, RecordOption requested) {
  auto info = field.terms().lookup(term);
  EXPECT_TRUE(info && *info);
  auto postings = field.postings_for_term_info(**info, requested);
  EXPECT_TRUE(postings) << postings.error().display();
  return std::move(*postings);
}

}  // namespace sorvik::testing
