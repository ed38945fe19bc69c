// Commits under failing storage: every write, sync and rename of a writer's
// life fails in turn, then the power is cut (whatever was never synced is
// forgotten). The index must then open at a commit no older than the last
// one acknowledged, holding exactly that commit's documents.
#include <gtest/gtest.h>

#include "search/src/indexer/index_writer.h"
#include "search/tests/indexer_fixture.h"
#include "search/tests/memory_directory.h"

namespace sorvik {
namespace {

using testing::committed_numbers;
using testing::numbered_doc;
using Numbers = std::vector<std::uint64_t>;

// What one run of the scenario saw acknowledged.
struct Acknowledged {
  std::optional<Opstamp> first;   // commit of documents 0 1 2
  std::optional<Opstamp> second;  // then 3 4 5 added and 1 deleted
};

Acknowledged run_scenario(const Index& index) {
  Acknowledged acked;
  auto lock = index.directory().take_lock(index_writer_lock());
  if (!lock) return acked;
  auto writer = IndexWriter::create(index, IndexWriterOptions{15'000'000, 1, 4}, std::move(*lock));
  if (!writer) return acked;
  for (std::uint64_t n : {0, 1, 2}) (void)writer->add_document(numbered_doc(n));
  if (auto r = writer->commit()) acked.first = *r;
  for (std::uint64_t n : {3, 4, 5}) (void)writer->add_document(numbered_doc(n));
  writer->delete_by_weight(testing::CountEqualsWeight::of(1));
  if (auto r = writer->commit()) acked.second = *r;
  return acked;
}

TEST(IndexWriterFaults, no_acknowledged_commit_is_lost_and_meta_json_is_never_torn) {
  std::size_t failed_first = 0;
  std::size_t failed_second = 0;
  const std::size_t runs = testing::sweep_faults([&](std::size_t fail_at) {
    SCOPED_TRACE(fail_at);
    testing::MemoryDirectory disk;
    auto created = IndexBuilder().schema(testing::body_and_count_schema()).create(disk.clone_boxed());
    EXPECT_TRUE(created) << created.error().display();
    auto faulty = std::make_unique<testing::FaultyDirectory>(disk.clone_boxed(), fail_at);
    const testing::FaultyDirectory* fault = faulty.get();
    auto opened = Index::open(std::move(faulty));
    EXPECT_TRUE(opened) << opened.error().display();
    std::optional<Index> index = std::move(*opened);
    const Acknowledged acked = run_scenario(*index);
    const bool fired = fault->fault_fired();
    failed_first += acked.first ? 0 : 1;
    failed_second += acked.second ? 0 : 1;
    index.reset();
    disk.power_cut();

    auto reopened = Index::open(disk.clone_boxed());
    EXPECT_TRUE(reopened) << reopened.error().display();
    if (!reopened) return fired;
    auto meta = reopened->load_metas();
    EXPECT_TRUE(meta) << meta.error().display();
    const Numbers numbers = committed_numbers(*reopened);
    if (acked.second) {
      EXPECT_GE(meta->opstamp, *acked.second);
      // Documents of a worker that failed before the first commit were
      // reported lost by that commit; the rest is all there.
      if (acked.first) {
        EXPECT_EQ(numbers, (Numbers{0, 2, 3, 4, 5}));
      } else {
        EXPECT_TRUE(numbers == (Numbers{0, 2, 3, 4, 5}) || numbers == (Numbers{3, 4, 5})) << ::testing::PrintToString(numbers);
      }
    } else if (acked.first) {
      EXPECT_GE(meta->opstamp, *acked.first);
      EXPECT_TRUE(numbers == (Numbers{0, 1, 2}) || numbers == (Numbers{0, 2, 3, 4, 5}))
          << ::testing::PrintToString(numbers);
    } else {
      EXPECT_TRUE(numbers.empty() || numbers == (Numbers{0, 1, 2}) || numbers == (Numbers{0, 2, 3, 4, 5}) ||
                  numbers == (Numbers{3, 4, 5}))
          << ::testing::PrintToString(numbers);
    }
    return fired;
  });
  EXPECT_GT(runs, 10u);
  EXPECT_GT(failed_first, 0u);
  EXPECT_GT(failed_second, 0u);
}

}  // namespace
}  // namespace sorvik
