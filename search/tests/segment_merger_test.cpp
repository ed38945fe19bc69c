/*
 * Tests the index merger end to end. MergeFixture writes segments through the segment writer and
 * marks deletes through the fixture's write_deletes. It then merges segments into a new one
 * through IndexMerger::open, a SegmentSerializer and write, which answers the merged document
 * count. A randomized test compares the merged segment against the model of the surviving
 * documents, using read_view and expected_view. Other tests check renumbering, the order of the
 * logged steps, refusal of inputs written in different shapes, and inputs whose documents are all
 * deleted.
 */
#include "search/src/indexer/segment_merger.h"

#include <gtest/gtest.h>

#include <random>

#include "base/testing/log_capture.h"
#include "search/src/index/index.h"
#include "search/src/indexer/segment_writer.h"
#include "search/tests/segment_fixture.h"
#include "search/tests/segment_model.h"

namespace sorvik {
namespace {

using testing::ModelDoc;
using testing::TempDir;

struct MergeFixture {
  TempDir tmp;
  Index index;

  // The store block size is the only setting the tests vary; the schema is always the model's four
  // fields.
  explicit MergeFixture(std::uint64_t store_block_size = 16384) : index([&] {
    IndexSettings settings;
    settings.docstore_blocksize = store_block_size;
    auto created = IndexBuilder().schema(testing::model_schema()).settings(settings).create_in_dir(tmp.path().string());
    EXPECT_TRUE(created) << created.error().display();
    return std::move(*created);
  }()) {}

  Segment write(const std::vector<ModelDoc>& docs) {
    Segment segment = index.new_segment();
    auto writer = SegmentWriter::for_segment(30'000'000, segment);
    EXPECT_TRUE(writer) << writer.error().display();
    for (const auto& doc : docs) EXPECT_TRUE(writer->add_document(AddOperation{1, doc.to_document()}));
    EXPECT_TRUE(std::move(*writer).finalize());
    // Documents are added in list order, so document d of the returned segment is docs[d], which
    // expected_view relies on.
    return segment.with_max_doc(static_cast<std::uint32_t>(docs.size()));
  }

  // The segment with only the documents of alive left.
  Segment with_deletes(const Segment& segment, const std::vector<bool>& alive) {
    // Builds the serialized alive bitset by hand: a little-endian u32 document count, then 64-bit
    // words in which bit d%64 of word d/64 marks document d as live. For example, 70 documents
    // take 2 words. Reading the bytes back gives the BitSet that write_deletes needs.
    std::vector<std::uint8_t> body(4, 0);
    put_u32_le(body.data(), static_cast<std::uint32_t>(alive.size()));
    std::vector<std::uint64_t> words((alive.size() + 63) / 64, 0);
    for (std::size_t d = 0; d < alive.size(); ++d) {
      if (alive[d]) words[d / 64] |= std::uint64_t{1} << (d % 64);
    }
    for (const auto w : words) append_u64_le(body, w);
    auto bits = read_alive_bitset(body);
    EXPECT_TRUE(bits);
    // The deletes are recorded at opstamp 7.
    auto meta = testing::write_deletes(index, segment.meta(), *bits, 7);
    EXPECT_TRUE(meta) << meta.error();
    return Segment(index, *meta);
  }

  // Merges the inputs into a fresh segment whose max_doc is the count the merger's write answers;
  // any failure to open or write is passed back.
  EngineResult<Segment> merge(const std::vector<Segment>& inputs) {
    auto merger = IndexMerger::open(index.schema(), inputs);
    if (!merger) return std::unexpected(merger.error());
    Segment out = index.new_segment();
    auto serializer = SegmentSerializer::for_segment(out);
    if (!serializer) return std::unexpected(serializer.error());
    auto n = std::move(*merger).write(std::move(*serializer));
    if (!n) return std::unexpected(n.error());
    return out.with_max_doc(*n);
  }
};

// Merged segments hold exactly the live documents of their inputs, input
// after input, and agree with the model of those documents; inputs come
// with and without deletes, some wholly deleted, with stores small enough
// to be re-stored and large enough to be stacked.
TEST(IndexMerger, a_merged_segment_holds_the_live_documents_of_its_inputs_in_stacked_order) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Odd seeds keep 16384-byte store blocks; even seeds use 128-byte blocks.
    MergeFixture f(seed % 2 ? 16384 : 128);
    std::vector<Segment> inputs;
    std::vector<ModelDoc> survivors;
    // Each seed makes one to four inputs of 1 to 150 random documents each.
    const std::size_t num_inputs = 1 + rng() % 4;
    for (std::size_t s = 0; s < num_inputs; ++s) {
      std::vector<ModelDoc> docs(1 + rng() % 150);
      for (auto& d : docs) d = testing::random_model_doc(rng);
      Segment segment = f.write(docs);
      const int kind = static_cast<int>(rng() % 4);  // 0 keep all, 1 delete all, else delete some
      std::vector<bool> alive(docs.size(), kind != 1);
      if (kind >= 2) {
        // About one document in three is deleted.
        for (std::size_t d = 0; d < docs.size(); ++d) alive[d] = rng() % 3 != 0;
      }
      // Inputs that keep every document get no deletes file at all.
      if (kind != 0) segment = f.with_deletes(segment, alive);
      for (std::size_t d = 0; d < docs.size(); ++d) {
        // Survivors are collected input by input, then document by document, which is the order
        // the merge must produce.
        if (alive[d]) survivors.push_back(docs[d]);
      }
      inputs.push_back(segment);
    }
    auto merged = f.merge(inputs);
    ASSERT_TRUE(merged) << merged.error().display();
    ASSERT_EQ(merged->meta()->max_doc, survivors.size());
    // With no survivors only the zero max_doc is checked, and read_view is not run on the empty
    // segment.
    if (survivors.empty()) continue;
    EXPECT_EQ(testing::read_view(*merged), testing::expected_view(survivors));
  }
}

TEST(IndexMerger, renumbers_by_stacking_the_live_documents) {
  MergeFixture f;
  auto doc = [](std::string tag) {
    ModelDoc d;
    d.tag = std::move(tag);
    d.bodies = {"word " + d.tag};
    return d;
  };
  // The first input loses its middle document, so a0 and a2 become documents 0 and 1, and the
  // second input's b0 and b1 follow as 2 and 3.
  const Segment first = f.with_deletes(f.write({doc("a0"), doc("a1"), doc("a2")}), {true, false, true});
  const Segment second = f.write({doc("b0"), doc("b1")});
  auto merged = f.merge({first, second});
  ASSERT_TRUE(merged) << merged.error().display();
  const auto view = testing::read_view(*merged);
  EXPECT_EQ(view.tags, (std::vector<std::string>{"a0", "a2", "b0", "b1"}));
  // The term of the deleted document is gone with it.
  EXPECT_FALSE(view.body.contains("a1"));
  // Every body holds "word", so its postings list exactly the four surviving documents.
  EXPECT_EQ(view.body.at("word").size(), 4u);
}

TEST(IndexMerger, logs_its_steps_in_order) {
  MergeFixture f;
  ModelDoc d;
  d.bodies = {"one"};
  const Segment a = f.write({d});
  const Segment b = f.write({d});
  // Capture starts after the inputs are written, so only the merge's own lines are seen.
  orvel::base::testing::CapturedLog log("debug");
  ASSERT_TRUE(f.merge({a, b}));
  std::vector<std::string> steps;
  for (const std::string& line : log.lines()) {
    // Only lines from the merger's log target count, and each step must match the line's message
    // field exactly.
    if (line.find("sorvik::indexer::merger") == std::string::npos) continue;
    for (const char* step : {"write-fieldnorms", "write-postings", "write-storagefields", "write-storable-field",
                             "write-fastfields", "close-serializer"}) {
      if (line.find("\"message\":\"" + std::string(step) + "\"") != std::string::npos) steps.push_back(step);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"write-fieldnorms", "write-postings", "write-storagefields",
                                             "write-storable-field", "write-fastfields", "close-serializer"}));
  // Indexed fields: body, num and attrs.
  EXPECT_EQ(log.count("write-postings-for-field took "), 3u);
  EXPECT_EQ(log.count("write-storable-fields took "), 1u);
  EXPECT_EQ(log.count("write-fast-fields took "), 1u);
}

// An input written unlike the others fails the merge rather than be
// papered over: a term must keep or lack frequencies in every input alike,
// and a segment without the norms of a field that records them cannot lend
// its documents lengths (the merge would write made-up ones).
TEST(IndexMerger, an_input_written_unlike_the_others_fails_the_merge) {
  // Each case writes a plain segment of "x y" and an odd segment of "x" with one departure.
  // Opening the merger over both succeeds; only the write must fail.
  struct Case {
    std::string name;
    testing::SegmentShape shape;
    EngineError::Kind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"without frequencies", {.without_freqs = true}, EngineError::Kind::DataCorruption,
       "Term freqs are inconsistent across segments"},
      {"without norms", {.without_norms = true}, EngineError::Kind::SchemaError,
       "Schema error: 'Field norm not found for field \"body\". Was the field set to record norm during "
       "indexing?'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const Index index = testing::create_body_and_count_index(tmp);
    auto plain = testing::write_segment(index, {"x y"});
    auto odd = testing::write_segment(index, {"x"}, c.shape);
    ASSERT_TRUE(plain && odd);
    auto merger = IndexMerger::open(index.schema(), std::vector<Segment>{*plain, *odd});
    ASSERT_TRUE(merger);
    auto serializer = SegmentSerializer::for_segment(index.new_segment());
    ASSERT_TRUE(serializer);
    auto merged = std::move(*merger).write(std::move(*serializer));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), c.kind);
    EXPECT_NE(merged.error().display().find(c.display), std::string::npos) << merged.error().display();
    if (c.kind == EngineError::Kind::SchemaError) {
      EXPECT_EQ(merged.error().display(), c.display);
      // The lookup alone: fine over the plain input, the same error over both.
      std::vector<SegmentReader> readers;
      for (const Segment& s : {*plain, *odd}) readers.push_back(*SegmentReader::open(s));
      // Over the first reader alone, which is the plain segment, the lookup succeeds.
      EXPECT_TRUE(norm_readers_for_field(testing::kBody, std::span(readers).first(1)));
      auto lookup = norm_readers_for_field(testing::kBody, readers);
      ASSERT_FALSE(lookup);
      EXPECT_EQ(lookup.error().display(), c.display);
    }
  }
}

TEST(IndexMerger, inputs_whose_documents_are_all_deleted_contribute_nothing) {
  MergeFixture f;
  ModelDoc d;
  d.tag = "x";
  d.bodies = {"gone"};
  // Both inputs have every document deleted, so the merger's max_doc is 0 before anything is
  // written.
  const Segment a = f.with_deletes(f.write({d, d}), {false, false});
  const Segment b = f.with_deletes(f.write({d}), {false});
  auto merger = IndexMerger::open(f.index.schema(), std::vector<Segment>{a, b});
  ASSERT_TRUE(merger);
  EXPECT_EQ(merger->max_doc(), 0u);
}

}  // namespace
}  // namespace sorvik
