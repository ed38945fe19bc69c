#include "search/src/indexer/index_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/testing/log_capture.h"
#include "search/src/index/segment_reader.h"
#include "search/src/schema/doc_binary.h"
#include "search/src/indexer/segment_updater.h"
#include "search/tests/indexer_fixture.h"
#include "search/tests/memory_directory.h"
#include "search/tests/segment_fixture.h"
#include "search/tests/segment_model.h"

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

// Set once, the observer hears of the writer's merges for its whole life:
// a rollback builds the writer's machinery anew and keeps it.
TEST_F(IndexWriterTest, the_merge_observer_hears_merges_after_a_rollback) {
  IndexWriter w = writer();
  std::atomic<std::uint64_t> heard{0};
  w.set_merge_observer([&heard](std::uint64_t docs) { heard.fetch_add(docs); });
  ASSERT_TRUE(w.rollback());
  for (std::uint64_t n : {1, 2}) add(w, n);
  commit(w);
  add(w, 3);
  const Opstamp committed = commit(w);
  std::vector<SegmentId> ids;
  const auto metas = index_.load_metas();
  ASSERT_TRUE(metas);
  for (const auto& segment : metas->segments) ids.push_back(segment->segment_id);
  ASSERT_EQ(ids.size(), 2u);
  SegmentUpdater& updater = w.segment_updater();
  auto merged = updater.start_merge(updater.track_merge_operation(committed, ids)).wait();
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(heard.load(), 3u);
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

// A worker fails on the first write of its segment's files (the store
// writes its blocks inline here, and the documents do not compress below
// a block).
TEST(IndexWriterFailures, a_failed_worker_is_reported_by_the_next_commit_and_replaced) {
  std::mt19937 rng(3);
  std::string incompressible;
  for (int i = 0; i < 40'000; ++i) incompressible.push_back(static_cast<char>('a' + rng() % 26));
  for (const std::uint64_t workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    testing::MemoryDirectory disk;
    IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    ASSERT_TRUE(IndexBuilder().schema(testing::body_and_count_schema()).settings(settings).create(disk.clone_boxed()));
    auto index = Index::open(std::make_unique<testing::FaultyDirectory>(disk.clone_boxed(), 1, testing::kFaultWrite));
    ASSERT_TRUE(index);
    auto lock = index->directory().take_lock(index_writer_lock());
    ASSERT_TRUE(lock);
    auto w = IndexWriter::create(*index, IndexWriterOptions{kBudget, workers, 4}, std::move(*lock));
    ASSERT_TRUE(w) << w.error().display();
    const Opstamp committed = index->load_metas()->opstamp;
    // Once the failure has killed the queue, additions fail at once rather
    // than wait on a queue fewer workers read.
    EngineResult<Opstamp> refused = 0;
    for (int i = 0; i < 20'000 && refused; ++i) {
      DefaultDocument doc = numbered_doc(100);
      doc.add_text(testing::kBody, incompressible);
      refused = w->add_document(std::move(doc));
      if (refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(refused);
    EXPECT_EQ(*refused.error().text_payload(), kWriterKilledOnAdd);
    auto failed = w->commit();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), EngineError::Kind::IoError);
    EXPECT_EQ(index->load_metas()->opstamp, committed);  // meta.json untouched
    // The full set of workers reads the new queue.
    for (std::uint64_t n = 0; n < 2 * workers; ++n) ASSERT_TRUE(w->add_document(numbered_doc(200 + n)));
    ASSERT_TRUE(w->commit());
    const auto numbers = committed_numbers(*index);
    for (std::uint64_t n = 0; n < 2 * workers; ++n) {
      EXPECT_TRUE(std::binary_search(numbers.begin(), numbers.end(), 200 + n)) << n;
    }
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

// The count field is fast but not indexed: its values still name the
// documents to delete.
TEST_F(IndexWriterTest, deleting_a_term_of_a_fast_field_that_is_not_indexed_reaches_its_value) {
  IndexWriter w = writer(2);
  for (std::uint64_t n : {3, 4, 5}) add(w, n);
  commit(w);
  add(w, 3);
  const Opstamp before = add(w, 6);
  auto deleted = w.delete_term(Term::for_u64(testing::kCount, 3));
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_GT(*deleted, before);
  add(w, 3);  // after the deletion: stays
  commit(w);
  EXPECT_EQ(committed_numbers(index_), (std::vector<std::uint64_t>{3, 4, 5, 6}));
}

// An index of the model schema (a stored-only text, a JSON field) with a
// writer of one worker.
struct ModelIndex {
  testing::TempDir tmp;
  std::optional<Index> index;
  std::optional<IndexWriter> writer;
  ModelIndex() {
    auto created = Index::create_in_dir(tmp.path().string(), testing::model_schema());
    if (!created) return;
    index.emplace(std::move(*created));
    auto lock = index->directory().take_lock(index_writer_lock());
    if (!lock) return;
    auto w = IndexWriter::create(*index, IndexWriterOptions{kBudget, 1, 4}, std::move(*lock));
    if (w) writer.emplace(std::move(*w));
  }
  // Documents in the commit, deleted ones included.
  std::uint32_t committed_docs() const {
    auto segments = index->searchable_segments();
    EXPECT_TRUE(segments);
    std::uint32_t docs = 0;
    for (const Segment& segment : segments.value_or(std::vector<Segment>{})) docs += segment.meta()->max_doc;
    return docs;
  }
};

// A field neither indexed nor fast names no document: the deletion could
// never happen, and the caller hears so rather than a success.
TEST(IndexWriterRefusals, a_term_that_cannot_be_deleted_is_reported_not_dropped) {
  ModelIndex m;
  std::optional<IndexWriter>& w = m.writer;
  ASSERT_TRUE(m.index && w);
  testing::ModelDoc doc;
  doc.tag = "x";
  const Opstamp before = *w->add_document(doc.to_document());
  auto refused = w->delete_term(Term::for_str(testing::kModelTag, "x"));  // stored only
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::SchemaError);
  EXPECT_GT(*w->add_document(doc.to_document()), before + 1);  // its opstamp was used up all the same
  ASSERT_TRUE(w->commit());
  EXPECT_EQ(m.committed_docs(), 2u);
}

// A document the segment writer cannot take is refused to the caller,
// before it is queued: in a worker the refusal would end the worker and
// lose the other documents of its segment.
TEST(IndexWriterRefusals, a_document_that_cannot_be_indexed_is_refused_and_the_rest_kept) {
  ModelIndex m;
  std::optional<IndexWriter>& w = m.writer;
  ASSERT_TRUE(m.index && w);
  const auto nested = [](std::size_t levels, bool objects) {
    OwnedValue v = OwnedValue(std::int64_t{1});
    for (std::size_t i = 0; i < levels; ++i) {
      v = objects ? OwnedValue(OwnedValue::Object{{"k", std::move(v)}}) : OwnedValue(OwnedValue::Array{std::move(v)});
    }
    return v;
  };
  struct Case {
    std::string name;
    std::function<DefaultDocument()> doc;
    EngineError::Kind kind;
    std::string text;
  };
  const std::string too_deep = "Field \"attrs\" holds values nested more than 256 levels deep";
  const std::vector<Case> cases = {
      {"objects", [&] {
         DefaultDocument d;
         d.add_value(testing::kModelAttrs, nested(kMaxStoredValueDepth + 1, true).as_value_ref());
         return d;
       }, EngineError::Kind::InvalidArgument, too_deep},
      {"arrays inside an object", [&] {
         DefaultDocument d;
         d.add_value(testing::kModelAttrs,
                     OwnedValue(OwnedValue::Object{{"w", nested(kMaxStoredValueDepth, false)}}).as_value_ref());
         return d;
       }, EngineError::Kind::InvalidArgument, too_deep},
      {"a text for a number field", [&] {
         DefaultDocument d;
         d.add_text(testing::kModelNum, "three");
         return d;
       }, EngineError::Kind::SchemaError, "Expected a I64 for field \"num\""},
  };
  std::uint64_t kept = 0;
  testing::ModelDoc plain;
  plain.bodies = {"kept"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w->add_document(plain.to_document()));
    ++kept;
    auto refused = w->add_document(c.doc());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_NE(refused.error().display().find(c.text), std::string::npos) << refused.error().display();
    ASSERT_TRUE(w->add_document(plain.to_document()));
    ++kept;
  }
  // The deepest value the store keeps is indexed as any other.
  DefaultDocument deepest;
  deepest.add_value(testing::kModelAttrs, nested(kMaxStoredValueDepth, true).as_value_ref());
  ASSERT_TRUE(w->add_document(std::move(deepest)));
  ++kept;
  auto committed = w->commit();
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(m.committed_docs(), kept);
}

}  // namespace
}  // namespace sorvik
