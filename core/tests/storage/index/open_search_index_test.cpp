#include "core/src/storage/index/search_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "core/src/runtime/runtime.h"
#include "search/src/query/term_query.h"

namespace orvel::core::storage::index {
namespace {

namespace fs = std::filesystem;

class OpenSearchIndex : public ::testing::Test {
 protected:
  void TearDown() override { SEARCH_INDEX.store(nullptr); }

  base::Result<bool> open() { return open_search_index(dir(), words_); }
  std::string dir() const { return (tmp_.path() / "search_index").string(); }

  // Adds one post through the open writer and commits it.
  void add_committed(std::int32_t id) {
    auto index = load_search_index();
    ASSERT_TRUE(index && index->writer);
    SearchPost post{DocKind::Thread, id, id, "h", "", "", "内容", 0};
    ASSERT_TRUE(index->writer->add_document(build_post_search_document(index->fields, post)));
    ASSERT_TRUE(index->writer->commit());
  }

  std::uint64_t count_id(std::int64_t id) {
    auto index = load_search_index();
    EXPECT_TRUE(index->reader.reload());
    auto count = sorvik::TermQuery(id_term(index->fields, id), sorvik::RecordOption::Basic)
                     .count(*index->reader.searcher());
    EXPECT_TRUE(count.has_value());
    return count.value_or(0);
  }

  void close() { SEARCH_INDEX.store(nullptr); }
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
    auto old = sorvik::Index::create_in_dir(dir(), std::move(builder).build());
    ASSERT_TRUE(old);
  }
  leave_sentinel();
  base::testing::CapturedLog log;
  auto fresh = open();
  ASSERT_TRUE(fresh) << fresh.error().chain_text();
  EXPECT_TRUE(*fresh);
  EXPECT_FALSE(sentinel_kept());
  EXPECT_TRUE(field_entries_equal(load_search_index()->index.schema(), fields.schema));
  EXPECT_EQ(log.count("索引 Schema 发生变化，已清空索引，开始重建"), 1u);
}

TEST_F(OpenSearchIndex, damaged_meta_json_leads_to_a_new_index) {
  ASSERT_TRUE(open());
  add_committed(42);
  close();
  base::testing::write_file(fs::path(dir()) / "meta.json", "{ not json");
  auto fresh = open();
  ASSERT_TRUE(fresh) << fresh.error().chain_text();
  EXPECT_TRUE(*fresh);
  EXPECT_TRUE(load_search_index()->writable);
  EXPECT_EQ(count_id(42), 0u);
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
  ASSERT_NE(second, first);
  EXPECT_FALSE(second->writable);
  EXPECT_FALSE(second->writer.has_value());
  EXPECT_EQ(count_id(42), 1u);
  EXPECT_EQ(log.count("搜索索引初始化完成 | 只读模式（写锁被另一实例占用）"), 1u);
}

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
  Runtime runtime(1);
  auto measure = [&]() -> asio::awaitable<base::Status> {
    sizes.push_back(co_await spawn_index_dir_size(dir()));
    sizes.push_back(co_await spawn_index_dir_size(dir() + "/missing"));
    co_return base::Status{};
  };
  ASSERT_TRUE(runtime.block_on(measure()));
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{6, 0}));
}

}  // namespace
}  // namespace orvel::core::storage::index
