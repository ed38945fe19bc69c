/*
 * Runs open_search_index against a temporary folder and checks the flag it returns, the instance
 * it publishes in SEARCH_INDEX and the log lines it writes. Most tests follow the same steps:
 * open, add and commit posts through the published writer, unpublish with close(), change the
 * folder, then open again. The returned bool is true when the opened index holds no documents,
 * whether the folder is new, was wiped or was kept empty. A sentinel file placed in the folder
 * shows whether a reopen kept the folder or wiped it. Further tests cover index_needs_rebuild, the
 * read-only fallback while another instance holds the writer, and spawn_index_dir_size.
 */
#include "core/src/storage/index/search_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "core/src/runtime/runtime.h"
#include "search/src/indexer/merge_policy.h"
#include "search/src/indexer/segment_updater.h"
#include "search/src/query/term_query.h"

namespace orvel::core::storage::index {
namespace {

namespace fs = std::filesystem;

class OpenSearchIndex : public ::testing::Test {
 protected:
  // Clearing the global stops one test's instance from reaching the next test, whose
  // load_search_index would otherwise return it.
  void TearDown() override { SEARCH_INDEX.store(nullptr); }

  // words_ is never filled, so every open here passes an empty word list; the value of the result
  // is the fresh flag.
  base::Result<bool> open() { return open_search_index(dir(), words_); }
  std::string dir() const { return (tmp_.path() / "search_index").string(); }

  // Adds one post through the open writer and commits it.
  void add_committed(std::int32_t id) {
    // ASSERT_* inside this void helper only leaves the helper, so the calling test goes on after a
    // failure here; the post uses id both as its id and as its thread id.
    auto index = load_search_index();
    ASSERT_TRUE(index && index->writer);
    SearchPost post{DocKind::Thread, id, id, "h", "", "", "内容", 0};
    ASSERT_TRUE(index->writer->add_document(build_post_search_document(index->fields, post)));
    ASSERT_TRUE(index->writer->commit());
  }

  std::uint64_t count_id(std::int64_t id) {
    auto index = load_search_index();
    // The reload is needed because a commit made through the writer reaches this searcher only
    // after a reload.
    EXPECT_TRUE(index->reader.reload());
    auto count = sorvik::TermQuery(id_term(index->fields, id), sorvik::RecordOption::Basic)
                     .count(*index->reader.searcher());
    EXPECT_TRUE(count.has_value());
    // A failed query is recorded by the EXPECT above and is then counted as 0.
    return count.value_or(0);
  }

  // This only unpublishes the instance; anything still holding a shared_ptr to it, such as first
  // in the read-only test, keeps it alive.
  void close() { SEARCH_INDEX.store(nullptr); }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir())) names.push_back(entry.path().filename().string());
    return names;
  }
  // The sentinel is a file the index does not know about: it survives a reopen that keeps the
  // folder and is gone after a reopen that wipes it.
  void leave_sentinel() { base::testing::write_file(fs::path(dir()) / "sentinel", "x"); }
  bool sentinel_kept() const { return fs::exists(fs::path(dir()) / "sentinel"); }

  base::testing::TempDir tmp_;
  std::vector<std::string> words_;
};

TEST_F(OpenSearchIndex, new_folder_gets_a_writable_fresh_index) {
  base::testing::CapturedLog log;
  auto fresh = open();
  ASSERT_TRUE(fresh) << fresh.error().chain_text();
  EXPECT_TRUE(*fresh);
  auto index = load_search_index();
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->writable);
  EXPECT_TRUE(fs::exists(fs::path(dir()) / "meta.json"));
  // The read-write log line must appear exactly once for a single open.
  EXPECT_EQ(log.count("搜索索引初始化完成 | 读写模式"), 1u);
}

TEST_F(OpenSearchIndex, healthy_index_is_kept_and_not_fresh) {
  ASSERT_TRUE(open());
  add_committed(42);
  close();
  leave_sentinel();
  auto fresh = open();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);
  EXPECT_TRUE(sentinel_kept());
  // The published reader is current from the start, without a reload.
  EXPECT_EQ(search_index_doc_count(load_search_index()), 1u);
  EXPECT_EQ(count_id(42), 1u);
}

// index_needs_rebuild is true while the index has no documents, and true again once the marker
// file exists, even though a document is committed by then.
TEST_F(OpenSearchIndex, needs_rebuild_when_marked_or_empty) {
  ASSERT_TRUE(open());
  const SearchFields fields = build_search_schema();
  auto index = load_search_index();
  EXPECT_TRUE(index_needs_rebuild(dir(), index->index, fields.schema));  // no document yet
  add_committed(42);
  EXPECT_FALSE(index_needs_rebuild(dir(), index->index, fields.schema));
  base::testing::write_file(fs::path(dir()) / kRebuildMarker, "");
  EXPECT_TRUE(index_needs_rebuild(dir(), index->index, fields.schema));
}

// An empty index is kept, so the sentinel survives, but it is still reported fresh so that the
// caller fills it.
TEST_F(OpenSearchIndex, empty_index_is_kept_but_fresh) {
  ASSERT_TRUE(open());
  close();
  leave_sentinel();
  auto fresh = open();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh);
  EXPECT_TRUE(sentinel_kept());
}

TEST_F(OpenSearchIndex, interrupted_rebuild_wipes_the_index) {
  ASSERT_TRUE(open());
  add_committed(42);
  close();
  leave_sentinel();
  base::testing::write_file(fs::path(dir()) / kRebuildMarker, "");
  base::testing::CapturedLog log;
  auto fresh = open();
  ASSERT_TRUE(fresh) << fresh.error().chain_text();
  EXPECT_TRUE(*fresh);
  // Wiping removes everything in the folder, the marker included, so the post committed earlier
  // cannot be found afterwards.
  EXPECT_FALSE(sentinel_kept());
  EXPECT_FALSE(fs::exists(fs::path(dir()) / kRebuildMarker));
  EXPECT_EQ(count_id(42), 0u);
  EXPECT_EQ(log.count("检测到上一次索引重建被中断，已清空索引，开始重建"), 1u);
}

TEST_F(OpenSearchIndex, changed_schema_wipes_the_index) {
  // The same fields with another analyser on content.
  SearchFields fields = build_search_schema();
  sorvik::SchemaBuilder builder;
  for (auto entry : fields.schema.fields()) {
    if (entry.name == "content") {
      auto options = *entry.field_type.options_as<sorvik::TextOptions>();
      options.indexing->tokenizer = "default";
      entry.field_type = sorvik::FieldType::text(options);
    }
    builder.add_field_entry(entry);
  }
  fs::create_directories(dir());
  {
    // The scope closes the index it created before open_search_index works on the same folder.
    auto old = sorvik::Index::create_in_dir(dir(), std::move(builder).build());
    ASSERT_TRUE(old);
  }
  leave_sentinel();
  base::testing::CapturedLog log;
  auto fresh = open();
  ASSERT_TRUE(fresh) << fresh.error().chain_text();
  EXPECT_TRUE(*fresh);
  EXPECT_FALSE(sentinel_kept());
  // The index rebuilt after the wipe carries the schema from build_search_schema, not the altered
  // one.
  EXPECT_TRUE(field_entries_equal(load_search_index()->index.schema(), fields.schema));
  EXPECT_EQ(log.count("索引 Schema 发生变化，已清空索引，开始重建"), 1u);
}

TEST_F(OpenSearchIndex, damaged_meta_json_leads_to_a_new_index) {
  ASSERT_TRUE(open());
  add_committed(42);
  close();
  // Unparseable meta.json produces a new, empty, writable index instead of an error.
  base::testing::write_file(fs::path(dir()) / "meta.json", "{ not json");
  auto fresh = open();
  ASSERT_TRUE(fresh) << fresh.error().chain_text();
  EXPECT_TRUE(*fresh);
  EXPECT_TRUE(load_search_index()->writable);
  EXPECT_EQ(count_id(42), 0u);
}

// The largest file of the index with this extension.
fs::path largest_with_extension(const std::string& dir, const std::string& extension) {
  fs::path found;
  std::uintmax_t size = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != extension) continue;
    // found.empty() accepts the first match even when it is 0 bytes long; on equal sizes the file
    // met first in iteration order is kept, and the result is empty when nothing matches.
    if (found.empty() || entry.file_size() > size) {
      found = entry.path();
      size = entry.file_size();
    }
  }
  return found;
}

// A segment that cannot be opened any more is no reason to run without
// search for good: the index starts over and the store refills it.
TEST_F(OpenSearchIndex, damaged_segment_leads_to_a_new_index) {
  struct Case {
    const char* name;
    const char* extension;
    double keep;  // the share of the file kept; below 0: the file deleted
  };
  const Case cases[] = {
      {"truncated store", ".store", 0.5},     {"truncated idx", ".idx", 0.5},
      {"truncated term", ".term", 0.1},       {"empty term", ".term", 0.0},
      {"truncated fast", ".fast", 0.3},       {"truncated fieldnorm", ".fieldnorm", 0.5},
      {"truncated del", ".del", 0.1},         {"deleted del", ".del", -1},
      {"deleted term", ".term", -1},          {"deleted store", ".store", -1},
      {"truncated pos", ".pos", 0.5},         {"truncated store end", ".store", 0.99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a missing folder, so files cut or deleted by the previous case are
    // gone.
    fs::remove_all(dir());
    ASSERT_TRUE(open());
    {
      auto index = load_search_index();
      // No merge: the deletion below stays in a file of its own.
      auto no_merges = std::make_shared<sorvik::LogMergePolicy>();
      no_merges->min_num_segments = 1000;
      index->writer->segment_updater().set_merge_policy(no_merges);
      for (std::int32_t id = 1; id <= 40; ++id) {
        SearchPost post{DocKind::Thread, id, id, "h", "", "", "内容 " + std::to_string(id) + " 更多的文字", 0};
        ASSERT_TRUE(index->writer->add_document(build_post_search_document(index->fields, post)));
      }
      ASSERT_TRUE(index->writer->commit());
    }
    close();
    ASSERT_TRUE(open());
    {
      auto index = load_search_index();
      // Posts indexed again: their first documents are deleted.
      for (std::int32_t id = 3; id <= 12; ++id) {
        ASSERT_TRUE(index->writer->delete_term(id_term(index->fields, id)));
        SearchPost again{DocKind::Thread, id, id, "h", "", "", "内容 again", 0};
        ASSERT_TRUE(index->writer->add_document(build_post_search_document(index->fields, again)));
      }
      ASSERT_TRUE(index->writer->commit());
    }
    close();
    const fs::path victim = largest_with_extension(dir(), c.extension);
    // On failure the folder listing is printed, to show which extensions did exist.
    ASSERT_FALSE(victim.empty()) << ::testing::PrintToString(listing());
    if (c.keep < 0) {
      fs::remove(victim);
    } else {
      // The cut copy replaces the file instead of a truncation in place: a
      // thread of the closed instance may still be finishing a reload
      // through its maps of the old file, and a map whose file shrank under
      // it faults on the next read past the new end.
      const auto kept = static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(victim)) * c.keep);
      const fs::path cut = victim.string() + ".cut";
      fs::copy_file(victim, cut);
      fs::resize_file(cut, kept);
      fs::rename(cut, victim);
    }
    base::testing::CapturedLog log;
    auto fresh = open();
    ASSERT_TRUE(fresh) << fresh.error().chain_text();
    EXPECT_TRUE(*fresh);
    ASSERT_TRUE(load_search_index()->writable);
    EXPECT_EQ(search_index_doc_count(load_search_index()), 0u);
    EXPECT_EQ(log.count("索引文件损坏，已清空索引，开始重建"), 1u);
    // Unpublishing here lets the next case remove the folder while no published instance points at
    // it.
    close();
  }
}

TEST_F(OpenSearchIndex, second_writer_gets_a_read_only_index) {
  ASSERT_TRUE(open());
  add_committed(42);
  // The first instance keeps its writer (and the lock) while the second opens.
  auto first = load_search_index();
  base::testing::CapturedLog log;
  auto fresh = open();
  ASSERT_TRUE(fresh) << fresh.error().chain_text();
  EXPECT_FALSE(*fresh);
  auto second = load_search_index();
  // The second open publishes a new instance in place of the first, which only the local first
  // still holds.
  ASSERT_NE(second, first);
  EXPECT_FALSE(second->writable);
  EXPECT_FALSE(second->writer.has_value());
  // count_id runs on the second, read-only instance, whose reader already sees the post committed
  // by the first.
  EXPECT_EQ(count_id(42), 1u);
  EXPECT_EQ(log.count("搜索索引初始化完成 | 只读模式（写锁被另一实例占用）"), 1u);
}

// A plain file where the folder belongs makes open fail with the directory error, and nothing gets
// published.
TEST_F(OpenSearchIndex, unopenable_folder_is_an_error_and_publishes_nothing) {
  fs::create_directories(tmp_.path());
  base::testing::write_file(tmp_.path() / "search_index", "a file, not a folder");
  auto fresh = open();
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), "创建 sorvik 索引目录失败");
  EXPECT_FALSE(load_search_index());
}

TEST_F(OpenSearchIndex, dir_size_counts_nested_files_once_and_ends_on_a_link_loop) {
  fs::create_directories(fs::path(dir()) / "sub");
  base::testing::write_file(fs::path(dir()) / "a", "1234");
  base::testing::write_file(fs::path(dir()) / "sub" / "b", "12");
  // A link back to the folder: followed, but the folder is counted once.
  fs::create_directory_symlink(dir(), fs::path(dir()) / "sub" / "loop");
  std::vector<std::uint64_t> sizes;
  // One runtime thread, and block_on drives the coroutine to its end before sizes is checked.
  Runtime runtime(1);
  auto measure = [&]() -> asio::awaitable<base::Status> {
    sizes.push_back(co_await spawn_index_dir_size(dir()));
    sizes.push_back(co_await spawn_index_dir_size(dir() + "/missing"));
    co_return base::Status{};
  };
  ASSERT_TRUE(runtime.block_on(measure()));
  // 4 bytes of a plus 2 of b make 6; following the link back to the folder adds nothing more, and
  // a missing folder measures 0 rather than failing.
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{6, 0}));
}

}  // namespace
}  // namespace orvel::core::storage::index
