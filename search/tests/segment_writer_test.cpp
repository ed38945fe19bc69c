#include "search/src/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "search/src/index/index.h"
#include "search/tests/segment_model.h"

namespace sorvik {
namespace {

using testing::ModelDoc;
using testing::TempDir;

struct SegmentWriterFixture {
  TempDir tmp;
  Index index = [&] {
    auto created = Index::create_in_dir(tmp.path().string(), testing::model_schema());
    EXPECT_TRUE(created) << created.error().display();
    return std::move(*created);
  }();

  // Writes the documents as one segment; answers it with its document count.
  Segment write(const std::vector<ModelDoc>& docs, std::uint64_t budget = 30'000'000) {
    Segment segment = index.new_segment();
    auto writer = SegmentWriter::for_segment(budget, segment);
    EXPECT_TRUE(writer) << writer.error().display();
    for (std::size_t i = 0; i < docs.size(); ++i) {
      auto added = writer->add_document(AddOperation{100 + i, docs[i].to_document()});
      EXPECT_TRUE(added) << added.error().display();
    }
    auto opstamps = std::move(*writer).finalize();
    EXPECT_TRUE(opstamps) << opstamps.error().display();
    EXPECT_EQ(opstamps->size(), docs.size());
    for (std::size_t i = 0; i < opstamps->size(); ++i) EXPECT_EQ((*opstamps)[i], 100 + i);
    return segment.with_max_doc(static_cast<std::uint32_t>(docs.size()));
  }
};

TEST(SegmentWriter, written_segments_read_back_as_the_model_of_their_documents) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<ModelDoc> docs(1 + rng() % 300);
    for (auto& d : docs) d = testing::random_model_doc(rng);
    SegmentWriterFixture f;
    const Segment segment = f.write(docs);
    const auto expected = testing::expected_view(docs);
    ASSERT_FALSE(expected.body.empty() || expected.attrs.empty() || expected.num.empty());
    EXPECT_EQ(testing::read_view(segment), expected);
  }
}

}  // namespace
}  // namespace sorvik
