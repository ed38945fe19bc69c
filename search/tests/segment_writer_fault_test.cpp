// Segments written and merged on storage that fails: every write and sync
// of the scenario fails in turn. A failure must be reported; a run that
// reports success must have written a segment that reads back whole.
#include <gtest/gtest.h>

#include <random>

#include "search/src/indexer/segment_merger.h"
#include "search/src/indexer/segment_writer.h"
#include "search/tests/memory_directory.h"
#include "search/tests/segment_model.h"

namespace sorvik {
namespace {

using testing::FaultyDirectory;
using testing::MemoryDirectory;
using testing::ModelDoc;

struct FaultFixture {
  MemoryDirectory disk;
  Index index;
  std::vector<ModelDoc> docs;

  // The index is created on the healthy disk before any fault is armed; each run then reopens the
  // same contents through a faulty view.
  explicit FaultFixture(bool compressor_thread) : index([&] {
    IndexSettings settings;
    settings.docstore_blocksize = 256;  // many store blocks, many writes
    settings.docstore_compress_dedicated_thread = compressor_thread;
    auto created = IndexBuilder().schema(testing::model_schema()).settings(settings).create(disk.clone_boxed());
    EXPECT_TRUE(created) << created.error().display();
    return std::move(*created);
  }()) {
    // A fixed seed makes the 60 documents the same in every run, so a given fail_at hits the same
    // step each time.
    std::mt19937 rng(11);
    docs.resize(60);
    for (auto& d : docs) d = testing::random_model_doc(rng);
  }

  // The index seen through storage that fails its fail_at-th write or sync.
  std::pair<FaultyDirectory, Index> faulty(std::size_t fail_at) {
    // Only writes and syncs are counted and failed here; the fault at step fail_at fires once the
    // view reaches it.
    FaultyDirectory probe(disk.clone_boxed(), fail_at, testing::kFaultWrite | testing::kFaultSync);
    auto opened = Index::open(probe.clone_boxed());
    EXPECT_TRUE(opened) << opened.error().display();
    return {std::move(probe), std::move(*opened)};
  }

  static EngineResult<Segment> write(const Index& index, const std::vector<ModelDoc>& docs) {
    Segment segment = index.new_segment();
    auto writer = SegmentWriter::for_segment(30'000'000, segment);
    if (!writer) return std::unexpected(writer.error());
    for (const auto& doc : docs) {
      // The first failing add or finalize ends the run, and its error is returned instead of a
      // segment.
      if (auto r = writer->add_document(AddOperation{0, doc.to_document()}); !r) return std::unexpected(r.error());
    }
    if (auto r = std::move(*writer).finalize(); !r) return std::unexpected(r.error());
    return segment.with_max_doc(static_cast<std::uint32_t>(docs.size()));
  }
};

TEST(SegmentWriterFaults, every_failed_write_or_sync_is_reported) {
  // The same sweep runs with the store compressing inline and again with a dedicated compressor
  // thread.
  for (const bool thread : {false, true}) {
    SCOPED_TRACE(thread);
    FaultFixture f(thread);
    const auto expected = testing::expected_view(f.docs);
    const std::size_t runs = testing::sweep_faults([&](std::size_t fail_at) {
      auto [probe, index] = f.faulty(fail_at);
      auto written = FaultFixture::write(index, f.docs);
      // A fired fault must surface as an error; a run the fault never reached must succeed and
      // read back exactly as the model.
      if (probe.fault_fired()) {
        EXPECT_FALSE(written) << "fault at step " << fail_at << " reported as success";
      } else if (!written) {
        ADD_FAILURE() << written.error().display();
      } else {
        EXPECT_EQ(testing::read_view(*written), expected);
      }
      // Each run reports whether its fault fired; the sweep must count more than 10 runs.
      return probe.fault_fired();
    });
    EXPECT_GT(runs, 10u);
  }
}

TEST(SegmentWriterFaults, every_failed_write_or_sync_of_a_merge_is_reported) {
  FaultFixture f(false);
  const std::vector<ModelDoc> first(f.docs.begin(), f.docs.begin() + 30);
  const std::vector<ModelDoc> second(f.docs.begin() + 30, f.docs.end());
  auto a = FaultFixture::write(f.index, first);
  auto b = FaultFixture::write(f.index, second);
  ASSERT_TRUE(a && b);
  const auto expected = testing::expected_view(f.docs);
  const std::size_t runs = testing::sweep_faults([&](std::size_t fail_at) {
    auto [probe, index] = f.faulty(fail_at);
    // The merger reads its inputs through the healthy f.index, so only the writes and syncs of the
    // output can fail.
    auto merger = IndexMerger::open(f.index.schema(), std::vector<Segment>{*a, *b});
    EXPECT_TRUE(merger);
    const Segment output = index.new_segment();
    // Starts as an error, so a serializer that cannot be opened leaves a failure in merged rather
    // than success.
    EngineResult<std::uint32_t> merged = std::unexpected(EngineError::internal_error("not run"));
    if (auto serializer = SegmentSerializer::for_segment(output)) {
      merged = std::move(*merger).write(std::move(*serializer));
    } else {
      merged = std::unexpected(serializer.error());
    }
    if (probe.fault_fired()) {
      EXPECT_FALSE(merged) << "fault at step " << fail_at << " reported as success";
    } else if (!merged) {
      ADD_FAILURE() << merged.error().display();
    } else {
      EXPECT_EQ(testing::read_view(output.with_max_doc(*merged)), expected);
    }
    return probe.fault_fired();
  });
  EXPECT_GT(runs, 10u);
}

}  // namespace
}  // namespace sorvik
