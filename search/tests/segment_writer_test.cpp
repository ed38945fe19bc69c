#include "search/src/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <functional>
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

namespace sorvik {
namespace {

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// Bytes the process has allocated and not freed; nothing where no
// allocator statistics can be had.
std::optional<std::size_t> heap_in_use() {
  if (&__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  return std::nullopt;
}

// After each document the figure a worker compares with its budget must
// cover what the writer really holds: a document that makes the writer
// hold more than it says could carry it past its budget unseen. Measured
// with the store compressing inline, so no other thread holds a block.
TEST(SegmentWriter, memory_usage_covers_what_a_document_leaves_held) {
  if (!heap_in_use()) GTEST_SKIP() << "no allocator statistics in this build";
  std::mt19937 rng(5);
  auto word = [&] {
    std::string w;
    for (int i = 0; i < 8; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
    return w;
  };
  struct Case {
    const char* name;
    std::function<DefaultDocument()> make;
  };
  const std::vector<Case> cases = {
      {"one huge text", [&] {
         std::string text;
         for (int i = 0; i < 200'000; ++i) text += word() + " ";
         DefaultDocument doc;
         doc.add_text(testing::kModelBody, text);
         return doc;
       }},
      {"one huge word", [&] {
         DefaultDocument doc;
         doc.add_text(testing::kModelBody, std::string(4'000'000, 'q'));
         return doc;
       }},
      {"a huge stored-only value", [&] {
         DefaultDocument doc;
         std::string text;
         while (text.size() < 4'000'000) text += word();  // incompressible enough to keep its size in the store
         doc.add_text(testing::kModelTag, text);
         return doc;
       }},
      {"many values of one field", [&] {
         DefaultDocument doc;
         for (int i = 0; i < 200'000; ++i) doc.add_i64(testing::kModelNum, static_cast<std::int64_t>(rng()));
         return doc;
       }},
      {"many JSON paths", [&] {
         OwnedValue::Object attrs;
         for (int i = 0; i < 50'000; ++i) attrs.emplace_back(word() + word(), OwnedValue(std::int64_t{i}));
         DefaultDocument doc;
         doc.add_value(testing::kModelAttrs, OwnedValue(std::move(attrs)).as_value_ref());
         return doc;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    auto index = IndexBuilder().schema(testing::model_schema()).settings(settings).create_in_dir(tmp.path().string());
    ASSERT_TRUE(index);
    auto writer = SegmentWriter::for_segment(50'000'000, index->new_segment());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_document(AddOperation{0, testing::random_model_doc(rng).to_document()}));
    const std::size_t heap_before = *heap_in_use();
    const std::uint64_t reported_before = writer->mem_usage();
    ASSERT_TRUE(writer->add_document(AddOperation{1, c.make()}));
    const std::size_t heap_after = *heap_in_use();
    const std::uint64_t reported_after = writer->mem_usage();
    // The document itself was consumed and freed; what remains is held.
    const std::int64_t held = static_cast<std::int64_t>(heap_after) - static_cast<std::int64_t>(heap_before);
    const auto reported = static_cast<std::int64_t>(reported_after - reported_before);
    constexpr std::int64_t kSlack = 256 * 1024;
    EXPECT_LE(held, reported + kSlack) << "held " << held << " reported " << reported;
  }
}

}  // namespace
}  // namespace sorvik
