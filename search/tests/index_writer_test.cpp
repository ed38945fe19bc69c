#include "search/src/indexer/index_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/testing/log_capture.h"
#include "search/src/index/segment_reader.h"
#include "search/src/indexer/segment_updater.h"
#include "search/tests/indexer_fixture.h"
#include "search/tests/segment_fixture.h"

namespace sorvik {
namespace {

using testing::FixedDocsWeight;

constexpr std::uint64_t kBudget = 15'000'000;

using testing::committed_numbers;
using testing::numbered_doc;

class IndexWriterTest : public ::testing::Test {
 protected:
  IndexWriterTest() : index_(testing::create_body_and_count_index(tmp_)) {}

  IndexWriter writer(std::uint64_t workers = 1) {
    auto lock = index_.directory().take_lock(index_writer_lock());
    EXPECT_TRUE(lock);
    auto created = IndexWriter::create(index_, IndexWriterOptions{kBudget, workers, 4}, std::move(*lock));
    EXPECT_TRUE(created) << created.error().display();
    return std::move(*created);
  }
  Opstamp add(IndexWriter& w, std::uint64_t n) {
    auto r = w.add_document(numbered_doc(n));
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(0);
  }
  Opstamp commit(IndexWriter& w) {
    auto r = w.commit();
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(0);
  }

  testing::TempDir tmp_;
  Index index_;
};

TEST(IndexWriterOptions, the_budget_is_shared_by_at_most_eight_workers_of_at_least_15_mb) {
  struct Case {
    std::uint64_t budget, processors, workers, share;
  };
  const std::vector<Case> cases = {
      {50'000'000, 1, 1, 50'000'000}, {50'000'000, 2, 2, 25'000'000}, {50'000'000, 3, 3, 16'666'666},
      {50'000'000, 16, 3, 16'666'666}, {14'999'999, 4, 1, 14'999'999}, {15'000'000, 1, 1, 15'000'000},
      {800'000'000, 32, 8, 100'000'000},
  };
  for (const auto& c : cases) {
    const auto o = options_for_budget(c.budget, c.processors);
    EXPECT_EQ(o.num_worker_threads, c.workers) << c.budget << " " << c.processors;
    EXPECT_EQ(o.memory_budget_per_thread, c.share) << c.budget << " " << c.processors;
    EXPECT_EQ(o.num_merge_threads, 4u);
  }
}

TEST_F(IndexWriterTest, refuses_options_out_of_range) {
  struct Case {
    IndexWriterOptions options;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{14'999'999, 1, 4}, "The memory arena in bytes per thread needs to be at least 15000000."},
      {{4'293'967'295, 1, 4}, "The memory arena in bytes per thread cannot exceed 4293967295"},
      {{15'000'000, 0, 4}, "At least one worker thread is required, got 0"},
  };
  for (const auto& c : cases) {
    auto lock = index_.directory().take_lock(index_writer_lock());
    ASSERT_TRUE(lock);
    auto created = IndexWriter::create(index_, c.options, std::move(*lock));
    ASSERT_FALSE(created);
    EXPECT_EQ(*created.error().text_payload(), c.text);
  }
  // Each refusal released the lock again.
  auto lock = index_.directory().take_lock(index_writer_lock());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(IndexWriter::create(index_, {4'293'967'294, 1, 4}, std::move(*lock)));
}

TEST_F(IndexWriterTest, a_second_writer_fails_on_the_lock_until_the_first_is_gone) {
  {
    auto first = index_.writer_with_budget(kBudget);
    ASSERT_TRUE(first) << first.error().display();
    auto second = index_.writer_with_budget(kBudget);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), EngineError::Kind::LockFailure);
    ASSERT_NE(second.error().lock_context(), nullptr);
    EXPECT_EQ(**second.error().lock_context(), kWriterLockBusy);
  }
  EXPECT_TRUE(index_.writer_with_budget(kBudget));
}

TEST_F(IndexWriterTest, reopening_continues_from_the_last_commit_opstamp) {
  Opstamp committed = 0;
  {
    IndexWriter w = writer(2);
    for (std::uint64_t n = 0; n < 5; ++n) add(w, n);
    committed = commit(w);
    add(w, 99);  // never committed: gone with the writer
  }
  EXPECT_EQ(committed_numbers(index_), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  auto reopened = Index::open_in_dir(tmp_.path().string());
  ASSERT_TRUE(reopened);
  index_ = std::move(*reopened);
  IndexWriter w = writer();
  EXPECT_EQ(w.committed_opstamp(), committed);
  EXPECT_EQ(add(w, 5), committed);
  EXPECT_GT(commit(w), committed);
  EXPECT_EQ(committed_numbers(index_), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(IndexWriterTest, a_commit_without_changes_still_takes_a_larger_opstamp) {
  IndexWriter w = writer();
  const Opstamp first = commit(w);
  const Opstamp second = commit(w);
  EXPECT_GT(second, first);
  EXPECT_EQ(index_.load_metas()->opstamp, second);
  EXPECT_TRUE(index_.load_metas()->segments.empty());
}

TEST_F(IndexWriterTest, add_delete_and_add_again_before_one_commit) {
  IndexWriter w = writer();
  const Opstamp a = add(w, 0);
  const Opstamp b = add(w, 1);
  // Matches every id a segment of this test can have: only the documents
  // added before the deletion are reached.
  const Opstamp d = w.delete_by_weight(FixedDocsWeight::of({0, 1, 2, 3}));
  const Opstamp c = add(w, 2);
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
  EXPECT_LT(d, c);
  commit(w);
  EXPECT_EQ(committed_numbers(index_), std::vector<std::uint64_t>{2});
}

TEST_F(IndexWriterTest, deleting_everything_reaches_documents_still_queued_and_spares_later_ones) {
  IndexWriter w = writer(3);
  for (std::uint64_t n = 0; n < 4; ++n) add(w, n);
  commit(w);
  for (std::uint64_t n = 10; n < 40; ++n) add(w, n);  // some still queued or in a worker's segment
  const Opstamp before = add(w, 40);
  const Opstamp cleared = w.delete_all_documents();
  EXPECT_GT(cleared, before);  // the opstamp never goes back
  add(w, 50);
  commit(w);
  EXPECT_EQ(committed_numbers(index_), std::vector<std::uint64_t>{50});
  EXPECT_GT(add(w, 51), cleared);
  commit(w);
  EXPECT_EQ(committed_numbers(index_), (std::vector<std::uint64_t>{50, 51}));
}

TEST_F(IndexWriterTest, a_writer_dropped_with_uncommitted_additions_leaves_the_commit_alone) {
  {
    IndexWriter w = writer(2);
    add(w, 1);
    commit(w);
    for (std::uint64_t n = 2; n < 20; ++n) add(w, n);
    w.delete_all_documents();
  }
  EXPECT_EQ(committed_numbers(index_), std::vector<std::uint64_t>{1});
}

// A rebuild that cannot finish must not leave its emptying behind for the
// next commit to publish.
TEST_F(IndexWriterTest, rollback_forgets_everything_since_the_last_commit_and_keeps_the_lock) {
  IndexWriter w = writer(2);
  for (std::uint64_t n : {1, 2, 3}) add(w, n);
  commit(w);
  const Opstamp committed = index_.load_metas()->opstamp;
  w.delete_all_documents();
  for (std::uint64_t n = 10; n < 30; ++n) add(w, n);
  // Some of them already written out as uncommitted segments.
  ASSERT_TRUE(w.rollback());
  EXPECT_EQ(index_.load_metas()->opstamp, committed);
  // Still the folder's only writer.
  auto second = index_.writer_with_budget(15'000'000);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), EngineError::Kind::LockFailure);
  // And a working one: the next commit holds the old documents and the new.
  add(w, 40);
  commit(w);
  EXPECT_EQ(committed_numbers(index_), (std::vector<std::uint64_t>{1, 2, 3, 40}));
}

TEST_F(IndexWriterTest, one_document_makes_one_segment_whatever_the_worker_count) {
  IndexWriter w = writer(3);
  add(w, 7);
  commit(w);
  const auto meta = index_.load_metas();
  ASSERT_EQ(meta->segments.size(), 1u);
  EXPECT_EQ(meta->segments[0]->max_doc, 1u);
}

TEST_F(IndexWriterTest, logs_the_commit_steps) {
  orvel::base::testing::CapturedLog log("info");
  IndexWriter w = writer();
  const Opstamp opstamp = commit(w);
  EXPECT_EQ(log.with_message("Preparing commit").size(), 1u);
  EXPECT_EQ(log.with_message("Prepared commit " + std::to_string(opstamp)).size(), 1u);
  EXPECT_EQ(log.with_message("committing " + std::to_string(opstamp)).size(), 1u);
  EXPECT_EQ(log.with_message("save metas").size(), 1u);
}

TEST_F(IndexWriterTest, a_failed_worker_is_reported_by_the_next_commit_and_replaced) {
  for (const std::uint64_t workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    IndexWriter w = writer(workers);
    const Opstamp committed = index_.load_metas()->opstamp;
    DefaultDocument bad;
    bad.add_text(testing::kCount, "not a number");  // a text in the u64 field fails its worker
    ASSERT_TRUE(w.add_document(std::move(bad)));
    // Once the failure has killed the queue, additions fail at once rather
    // than wait on a queue fewer workers read.
    EngineResult<Opstamp> refused = 0;
    for (int i = 0; i < 20'000 && refused; ++i) {
      refused = w.add_document(numbered_doc(100));
      if (refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(refused);
    EXPECT_EQ(*refused.error().text_payload(), kWriterKilledOnAdd);
    auto failed = w.commit();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), EngineError::Kind::SchemaError);
    EXPECT_EQ(index_.load_metas()->opstamp, committed);  // meta.json untouched
    // The full set of workers reads the new queue.
    for (std::uint64_t n = 0; n < 2 * workers; ++n) add(w, 200 + n);
    commit(w);
    const auto numbers = committed_numbers(index_);
    for (std::uint64_t n = 0; n < 2 * workers; ++n) {
      EXPECT_TRUE(std::binary_search(numbers.begin(), numbers.end(), 200 + n)) << n;
    }
    w.delete_all_documents();
    commit(w);
  }
}

TEST_F(IndexWriterTest, deleting_a_term_reaches_what_came_before_in_every_segment) {
  IndexWriter w = writer(2);
  for (std::uint64_t n : {0, 1, 2}) add(w, n);
  commit(w);  // 1 now lives in a committed segment
  for (std::uint64_t n : {3, 4}) add(w, n);
  const Opstamp before = add(w, 5);
  auto deleted = w.delete_term(Term::for_str(testing::kBody, "1"));
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_GT(*deleted, before);
  ASSERT_TRUE(w.delete_term(Term::for_str(testing::kBody, "4")));
  add(w, 1);  // added after the deletion: stays
  auto nothing = w.delete_term(Term::for_str(testing::kBody, "absent"));
  ASSERT_TRUE(nothing);
  commit(w);
  EXPECT_EQ(committed_numbers(index_), (std::vector<std::uint64_t>{0, 1, 2, 3, 5}));
}

TEST_F(IndexWriterTest, a_term_that_cannot_be_deleted_is_reported_not_dropped) {
  IndexWriter w = writer();
  add(w, 3);
  const Opstamp before = add(w, 4);
  // The count field is stored and fast but not indexed.
  auto refused = w.delete_term(Term::for_u64(testing::kCount, 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::SchemaError);
  EXPECT_GT(add(w, 5), before + 1);  // its opstamp was used up all the same
  commit(w);
  EXPECT_EQ(committed_numbers(index_), (std::vector<std::uint64_t>{3, 4, 5}));
}

}  // namespace
}  // namespace sorvik
