/*
 * Exercises the segment updater against a real temporary index directory: what commits write to
 * meta.json, how garbage collection treats segment files, killing the updater, merges racing with
 * deletions and commits, failing merges, and rename faults in storage. The fixture owns the
 * directory, the index, one delete queue and a cursor on that queue taken before anything is
 * pushed. Segments get consecutive document numbers, so a test can name documents by number when
 * it deletes them and when it reads back what a commit holds. Every scheduled job returns
 * something the test waits on, so each step finishes before the next one starts.
 */
#include "search/src/indexer/segment_updater.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <new>
#include <vector>

#include "base/testing/log_capture.h"
#include "search/src/index/segment_reader.h"
#include "search/tests/indexer_fixture.h"
#include "search/tests/memory_directory.h"
#include "search/tests/segment_fixture.h"

namespace sorvik {
namespace {

using testing::FixedDocsWeight;

class SegmentUpdaterTest : public ::testing::Test {
 protected:
  // tmp_ is declared before index_ and so is constructed first; the index is created inside a
  // directory that already exists.
  SegmentUpdaterTest() : index_(testing::create_body_and_count_index(tmp_)) {}

  std::unique_ptr<SegmentUpdater> updater(Opstamp start = 0) {
    // Each updater reads deletions through its own new cursor on the fixture's queue, and its
    // stamper begins at start.
    auto created = SegmentUpdater::create(index_, Stamper(start), queue_.new_cursor(), 2);
    EXPECT_TRUE(created) << created.error().display();
    return std::move(*created);
  }
  // A segment of docs documents numbered on from the last one written.
  SegmentMeta segment(std::size_t docs) {
    std::vector<std::uint64_t> numbers;
    // next_number_ carries on across calls: segment(2) then segment(5) gives numbers 0 1 and then
    // 2 3 4 5 6.
    for (std::size_t i = 0; i < docs; ++i) numbers.push_back(next_number_++);
    return testing::write_numbered_segment(index_, numbers).meta();
  }
  std::vector<std::uint64_t> committed() const { return testing::committed_numbers(index_); }
  // Registers the segment as uncommitted; every deletion queued by the
  // test reaches it.
  void add(SegmentUpdater& u, const SegmentMeta& meta) {
    // The entry carries start_, the cursor made with the fixture, rather than a fresh one, and
    // wait blocks until the updater has run the job.
    auto r = u.schedule_add_segment(SegmentEntry{meta, std::nullopt, start_}).wait();
    ASSERT_TRUE(r) << r.error().display();
  }
  // Merges start only when the test starts them.
  std::unique_ptr<SegmentUpdater> updater_that_merges_nothing() {
    auto u = updater(100);
    auto policy = std::make_shared<testing::MergeEverything>();
    policy->enabled = false;
    u->set_merge_policy(policy);
    return u;
  }
  std::string meta_json() const { return testing::read_file(tmp_.path() / "meta.json"); }
  std::vector<std::string> files_starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  testing::TempDir tmp_;
  Index index_;
  DeleteQueue queue_;
  // queue_ is declared just above, so it already exists here; since the cursor is taken before any
  // push, it sees every entry of the queue.
  const DeleteCursor start_ = queue_.new_cursor();
  std::uint64_t next_number_ = 0;
};

TEST_F(SegmentUpdaterTest, a_commit_without_segments_writes_an_empty_list_and_its_opstamp) {
  auto u = updater();
  // No segment is registered, and the commit answers with the opstamp it was given.
  auto committed = u->schedule_commit(5, std::nullopt).wait();
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(*committed, 5u);
  const std::string text = meta_json();
  // The exact text checks the layout of meta.json: an empty segments array, the opstamp as the
  // last key, and no payload key when no payload was passed.
  EXPECT_NE(text.find("\"segments\": [],"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("  \"opstamp\": 5\n}\n")) << text;
  EXPECT_EQ(text.find("payload"), std::string::npos);
  EXPECT_EQ(u->load_meta()->opstamp, 5u);
}

TEST_F(SegmentUpdaterTest, a_commit_lists_segments_largest_first_with_their_deletes) {
  auto u = updater();
  const SegmentMeta small = segment(2);
  const SegmentMeta large = segment(5);
  add(*u, small);
  add(*u, large);
  // Queued after both adds and before the commit at 4, which applies it and writes a count of 1
  // next to the delete opstamp of a segment.
  queue_.push({3, FixedDocsWeight::of({1})});
  ASSERT_TRUE(u->schedule_commit(4, std::nullopt).wait());
  const std::string text = meta_json();
  const auto at_large = text.find(large->segment_id.to_hyphenated());
  const auto at_small = text.find(small->segment_id.to_hyphenated());
  ASSERT_NE(at_large, std::string::npos);
  ASSERT_NE(at_small, std::string::npos);
  // The larger segment (5 docs) must come first in meta.json, even though the smaller one (2 docs)
  // was added first.
  EXPECT_LT(at_large, at_small);
  EXPECT_NE(text.find("\"num_deleted_docs\": 1,\n        \"opstamp\": 4"), std::string::npos) << text;
  const auto reopened = index_.load_metas();
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->segments.size(), 2u);
  EXPECT_EQ(reopened->opstamp, 4u);
}

TEST_F(SegmentUpdaterTest, a_segment_whose_documents_are_all_deleted_leaves_meta_and_folder) {
  auto u = updater();
  // Held in an optional so that the test can drop its own reference later and let collection
  // remove the files.
  std::optional<SegmentMeta> doomed = segment(2);
  const SegmentMeta kept = segment(1);
  // Only the id string is needed to look for the files once the meta is released.
  const std::string doomed_id = (*doomed)->segment_id.uuid_string();
  add(*u, *doomed);
  add(*u, kept);
  ASSERT_TRUE(u->schedule_commit(1, std::nullopt).wait());
  queue_.push({2, testing::CountEqualsWeight::of(0)});  // the doomed segment holds 0 and 1
  queue_.push({2, testing::CountEqualsWeight::of(1)});
  // The commit at 3 applies both deletions; with no live document left, the doomed segment drops
  // out of meta.json.
  ASSERT_TRUE(u->schedule_commit(3, std::nullopt).wait());
  EXPECT_EQ(meta_json().find((*doomed)->segment_id.to_hyphenated()), std::string::npos);
  EXPECT_NE(meta_json().find(kept->segment_id.to_hyphenated()), std::string::npos);
  // The test's own record kept the files through that commit's collection;
  // the next collection without it removes them.
  EXPECT_FALSE(files_starting_with(doomed_id).empty());
  doomed.reset();
  ASSERT_TRUE(u->garbage_collect_files());
  EXPECT_TRUE(files_starting_with(doomed_id).empty());
  EXPECT_FALSE(files_starting_with(kept->segment_id.uuid_string()).empty());
}

TEST_F(SegmentUpdaterTest, garbage_collection_spares_what_it_does_not_manage_and_the_commit_on_disk) {
  auto u = updater();
  orvel::base::testing::write_file(tmp_.path() / "notes.txt", "not ours");
  std::string on_disk_id;
  std::string garbage_id;
  {
    // A commit on disk that no record in this process names any more (a
    // meta.json replaced although its write was reported failed), and a
    // segment nothing names at all.
    const SegmentMeta orphan = segment(1);
    on_disk_id = orphan->segment_id.uuid_string();
    // testing::commit writes a meta.json naming orphan directly, outside the updater, so no record
    // the updater keeps mentions it.
    ASSERT_TRUE(testing::commit(index_, {orphan}));
    // This segment's meta is a temporary and is discarded at once, so nothing names the written
    // files.
    garbage_id = segment(1)->segment_id.uuid_string();
  }
  auto collected = u->garbage_collect_files();
  ASSERT_TRUE(collected) << collected.error().display();
  EXPECT_TRUE(files_starting_with(garbage_id).empty());
  EXPECT_FALSE(files_starting_with(on_disk_id).empty());
  // A stray file, meta.json and .managed.json are not segment files and must survive the
  // collection.
  for (const char* name : {"notes.txt", "meta.json", ".managed.json"}) {
    EXPECT_TRUE(std::filesystem::exists(tmp_.path() / name)) << name;
  }
}

TEST_F(SegmentUpdaterTest, a_killed_updater_refuses_jobs_at_once) {
  auto u = updater();
  // After kill, both kinds of job fail at once with the same message.
  u->kill();
  EXPECT_FALSE(u->is_alive());
  auto commit = u->schedule_commit(1, std::nullopt).wait();
  ASSERT_FALSE(commit);
  EXPECT_EQ(*commit.error().text_payload(), "Segment updater killed");
  auto add = u->schedule_add_segment(SegmentEntry{segment(1), std::nullopt, queue_.new_cursor()}).wait();
  ASSERT_FALSE(add);
  EXPECT_EQ(*add.error().text_payload(), "Segment updater killed");
}

TEST_F(SegmentUpdaterTest, deletes_committed_while_a_merge_runs_reach_its_output) {
  auto u = updater(100);
  u->set_merge_policy(std::make_shared<testing::MergeEverything>());
  // The merge thread stops in the first deletion it applies, until the
  // test has deleted and committed behind its back.
  auto gate = std::make_shared<testing::GateWeight>();
  queue_.push({1, gate});
  add(*u, segment(3));  // numbers 0 1 2
  add(*u, segment(3));  // numbers 3 4 5: the two are merged
  gate->wait_until_entered();
  // Document number 4 lies in the second segment; it is deleted at 200 while the merge is held,
  // and the commit at 201 applies it to the inputs that are still registered.
  queue_.push({200, testing::CountEqualsWeight::of(4)});
  auto committed_opstamp = u->schedule_commit(201, std::nullopt).wait();
  ASSERT_TRUE(committed_opstamp) << committed_opstamp.error().display();
  // The commit sees the two unmerged inputs, with number 4 gone.
  EXPECT_EQ(committed(), (std::vector<std::uint64_t>{0, 1, 2, 3, 5}));
  gate->open();
  // Once the gate opens, the merge must carry deletion 4 into its output and publish the output
  // under opstamp 201, so the committed numbers stay the same.
  u->wait_merging_threads();
  const auto meta = index_.load_metas();
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->segments.size(), 1u);  // the merge's output, in place of both
  EXPECT_EQ(meta->opstamp, 201u);
  EXPECT_EQ(committed(), (std::vector<std::uint64_t>{0, 1, 2, 3, 5}));
}

TEST_F(SegmentUpdaterTest, merging_segments_whose_documents_are_all_deleted_writes_nothing) {
  auto u = updater(100);
  u->set_merge_policy(std::make_shared<testing::MergeEverything>());
  // Queued before either segment exists, this deletion still reaches both through start_; ids 0 to
  // 2 cover every document of the two-document and the three-document segment.
  queue_.push({1, FixedDocsWeight::of({0, 1, 2})});
  const std::string before = meta_json();
  std::string a;
  std::string b;
  {
    const SegmentMeta first = segment(2);
    const SegmentMeta second = segment(3);
    a = first->segment_id.uuid_string();
    b = second->segment_id.uuid_string();
    add(*u, first);
    add(*u, second);
  }
  u->wait_merging_threads();
  // Two wholly deleted inputs merge into no entry at all, not into an empty segment.
  EXPECT_TRUE(u->segment_manager().all_entries().empty());
  EXPECT_EQ(meta_json(), before);  // a merge of uncommitted segments leaves meta.json alone
  ASSERT_TRUE(u->schedule_commit(500, std::nullopt).wait());
  EXPECT_TRUE(index_.load_metas()->segments.empty());
  EXPECT_TRUE(files_starting_with(a).empty());
  EXPECT_TRUE(files_starting_with(b).empty());
  // After the commit, only meta.json and dot-prefixed files are left.
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "meta.json" || name.starts_with(".")) << name;
  }
}

// Sorting lets the comparison ignore the order in which the manager lists its entries.
std::vector<SegmentId> ids_of(const std::vector<SegmentEntry>& entries) {
  std::vector<SegmentId> out;
  for (const auto& e : entries) out.push_back(e.segment_id());
  std::sort(out.begin(), out.end());
  return out;
}

// A started merge answers what it wrote, or why it wrote nothing; one that
// fails leaves the registers (and so the index) as they were. The merge
// observer hears of the merge that wrote a segment, before its answer, and
// of no other.
TEST_F(SegmentUpdaterTest, a_started_merge_answers_its_segment_or_its_failure) {
  auto u = updater_that_merges_nothing();
  std::mutex heard_mu;
  std::vector<std::uint64_t> heard;
  // The observer is guarded by a mutex because it is written from the merge side while the test
  // reads it through heard_so_far.
  u->set_merge_observer([&](std::uint64_t docs) {
    std::lock_guard lock(heard_mu);
    heard.push_back(docs);
  });
  auto heard_so_far = [&] {
    std::lock_guard lock(heard_mu);
    return heard;
  };
  const SegmentMeta a = segment(2);
  const SegmentMeta b = segment(3);
  add(*u, a);
  add(*u, b);
  // The result holds an optional segment, present when the merge wrote one; inputs of 2 and 3
  // documents give max_doc 5.
  auto merged = u->start_merge(u->track_merge_operation(100, {a->segment_id, b->segment_id})).wait();
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(*merged);
  EXPECT_EQ((**merged)->max_doc, 5u);
  EXPECT_EQ(ids_of(u->segment_manager().all_entries()), std::vector<SegmentId>{(**merged)->segment_id});
  EXPECT_EQ(heard_so_far(), std::vector<std::uint64_t>{5});

  // The inputs are gone: refused before any thread is involved.
  auto gone = u->start_merge(u->track_merge_operation(100, {a->segment_id})).wait();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), EngineError::Kind::InvalidArgument);

  // An input without the norms of the body fails the merge itself.
  auto plain = testing::write_segment(index_, {"x y"});
  auto without_norms = testing::write_segment(index_, {"x"}, {.without_norms = true});
  ASSERT_TRUE(plain && without_norms);
  add(*u, plain->meta());
  add(*u, without_norms->meta());
  const auto before = ids_of(u->segment_manager().all_entries());
  auto refused = u->start_merge(u->track_merge_operation(
                                    100, {plain->meta()->segment_id, without_norms->meta()->segment_id}))
                     .wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Schema error: 'Field norm not found for field \"body\". Was the field set to record norm during "
            "indexing?'");
  // Wait for any merge work to end before the registers are compared.
  u->wait_merging_threads();
  EXPECT_EQ(ids_of(u->segment_manager().all_entries()), before);
  EXPECT_EQ(heard_so_far(), std::vector<std::uint64_t>{5});
  ASSERT_TRUE(u->schedule_commit(200, std::nullopt).wait());
  // The failed merge left its inputs in place, so the commit holds the earlier merged segment plus
  // plain and without_norms: 3 segments.
  EXPECT_EQ(index_.load_metas()->segments.size(), 3u);
}

// A deletion whose query runs out of memory.
class ThrowingWeight final : public Weight {
 public:
  // A merge that applies this deletion meets bad_alloc as a thrown exception, not as an error
  // result.
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader&, Score) const override {
    throw std::bad_alloc();
  }
  EngineResult<ScoreExplanation> explain(const SegmentReader&, DocId doc) const override {
    return std::unexpected(does_not_match(doc));
  }
};

// A merge thread that throws is reported, the waiter learns the merge
// failed, and the inputs stay where they were.
TEST_F(SegmentUpdaterTest, a_merge_that_throws_is_reported_and_leaves_its_inputs) {
  auto u = updater_that_merges_nothing();
  const SegmentMeta a = segment(2);
  const SegmentMeta b = segment(2);
  add(*u, a);
  add(*u, b);
  // Queued after both adds, so the merge of a and b meets it while applying deletions.
  queue_.push({50, std::make_shared<ThrowingWeight>()});
  const auto before = ids_of(u->segment_manager().all_entries());
  orvel::base::testing::CapturedLog log("debug");
  auto merged = u->start_merge(u->track_merge_operation(100, {a->segment_id, b->segment_id})).wait();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind(), EngineError::Kind::SystemError);
  EXPECT_EQ(*merged.error().text_payload(), "Merge operation failed.");
  u->wait_merging_threads();
  // The escaped exception is logged exactly once, under the text counted here.
  EXPECT_EQ(log.count("uncaught merge panic"), 1u);
  EXPECT_EQ(ids_of(u->segment_manager().all_entries()), before);
}

// Two committed segments, then a commit whose meta.json cannot be written,
// then a merge of the committed segments, which rewrites meta.json.
struct FailedCommitRun {
  // Renames the faulty view has seen just before the second commit; it is used to aim the fault at
  // that commit's first rename.
  std::size_t renames_before_second_commit = 0;
  bool second_commit_failed = false;
  Opstamp opstamp_on_disk = 0;
  std::vector<std::uint64_t> numbers_on_disk;
};

// fail_at counts renames on the faulty view; a value such as 100'000 is larger than the run ever
// reaches, so every rename goes through.
FailedCommitRun run_failed_commit_then_merge(std::size_t fail_at) {
  FailedCommitRun run;
  testing::MemoryDirectory disk;
  auto created = IndexBuilder().schema(testing::body_and_count_schema()).create(disk.clone_boxed());
  EXPECT_TRUE(created);
  // The faulty view and the later fault-free reopen share disk's contents; only the updater's
  // index sees renames fail.
  auto faulty = std::make_unique<testing::FaultyDirectory>(disk.clone_boxed(), fail_at, testing::kFaultRename);
  const testing::FaultyDirectory* fault = faulty.get();
  auto index = Index::open(std::move(faulty));
  EXPECT_TRUE(index);
  DeleteQueue queue;
  auto u = SegmentUpdater::create(*index, Stamper(10), queue.new_cursor(), 2);
  EXPECT_TRUE(u);
  auto policy = std::make_shared<testing::MergeEverything>();
  // Merges stay off until the second commit has been attempted, so the merge considered after
  // add(3) is the only one.
  policy->enabled = false;
  (*u)->set_merge_policy(policy);
  auto add = [&](std::uint64_t n) {
    const SegmentMeta meta = testing::write_numbered_segment(*index, {n}).meta();
    EXPECT_TRUE((*u)->schedule_add_segment(SegmentEntry{meta, std::nullopt, queue.new_cursor()}).wait());
  };
  add(0);
  add(1);
  EXPECT_TRUE((*u)->schedule_commit(20, std::nullopt).wait());
  add(2);
  run.renames_before_second_commit = fault->steps_seen();
  run.second_commit_failed = !(*u)->schedule_commit(30, std::nullopt).wait();
  policy->enabled = true;
  add(3);  // considers merges: the committed pair among them
  (*u)->wait_merging_threads();
  // The updater is destroyed before storage is reopened, so its merges have finished.
  u->reset();
  // Reopened without faults, the index shows what actually reached storage.
  auto on_disk = Index::open(disk.clone_boxed());
  EXPECT_TRUE(on_disk);
  run.opstamp_on_disk = on_disk->load_metas()->opstamp;
  run.numbers_on_disk = testing::committed_numbers(*on_disk);
  return run;
}

TEST(SegmentUpdaterFaults, a_failed_commit_is_never_published_by_a_later_merge) {
  const FailedCommitRun dry = run_failed_commit_then_merge(100'000);
  ASSERT_FALSE(dry.second_commit_failed);
  EXPECT_EQ(dry.numbers_on_disk, (std::vector<std::uint64_t>{0, 1, 2}));
  // The first rename of the second commit is its meta.json.
  const FailedCommitRun failed = run_failed_commit_then_merge(dry.renames_before_second_commit + 1);
  ASSERT_TRUE(failed.second_commit_failed);
  // With that rename failed, storage keeps the first commit, opstamp 20 and numbers 0 and 1; the
  // merge that followed must not rewrite meta.json with segment 2 from the failed commit.
  EXPECT_EQ(failed.opstamp_on_disk, 20u);
  EXPECT_EQ(failed.numbers_on_disk, (std::vector<std::uint64_t>{0, 1}));
}

}  // namespace
}  // namespace sorvik
