// A fresh application directory with an opened store, for the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "core/src/models/db/models.h"
#include "core/src/sql/query.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db::testing {

// A scratch directory that serves as the application directory.
class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("orvel-store") {}
  base::Result<std::filesystem::path> app_dir() const { return path(); }
};

// Logs go nowhere unless a test captures them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_local_store(dir_.app_dir());
    ASSERT_TRUE(opened) << opened.error().chain_text();
    store_.emplace(std::move(*opened));
  }

  LocalStore& store() { return *store_; }
  // Runs raw SQL that the test relies on.
  void sql(std::string_view text) {
    auto st = store_->execute(text);
    ASSERT_TRUE(st) << st.error().chain_text();
  }

  // Raw rows with the fields a test cares about; the others empty or 0.
  struct ThreadRow {
    std::int32_t id = 0;
    std::int32_t forum_id = 0;
    std::string user_hash, name, title, published_at, cached_at;
  };
  void add_thread(const ThreadRow& t) {
    sql("INSERT INTO threads (id, forum_id, user_hash, name, title, content, published_at, img, "
        "ext, admin, sage, hide, content_hash, reply_count, cached_at, fresh, indexed) VALUES (" +
        std::to_string(t.id) + ", " + std::to_string(t.forum_id) + ", '" + t.user_hash + "', '" +
        t.name + "', '" + t.title + "', '', '" + t.published_at + "', '', '', 0, 0, 0, 0, 0, '" +
        t.cached_at + "', 1, 1)");
  }
  void add_reply(std::int32_t id, std::int32_t thread_id, std::string_view user_hash) {
    sql("INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content, "
        "content_hash, published_at, img, ext, admin, sage, hide, indexed) VALUES (" +
        std::to_string(id) + ", " + std::to_string(thread_id) + ", 1, '" + std::string(user_hash) +
        "', '', '', '', 0, '', '', '', 0, 0, 0, 1)");
  }
  struct MyPostRow {
    std::optional<std::int32_t> post_id;  // none: a placeholder
    std::string post_type = "reply";
    std::string user_hash, content, published_at;
    std::optional<std::int32_t> thread_id;
  };
  // The database assigns local_id, from 1 in insertion order.
  void add_my_post(const MyPostRow& p) {
    auto insert = models::db::MyPost::create_statement();
    insert.post_id(p.post_id)
        .thread_id(p.thread_id)
        .page_num(0)
        .post_type(p.post_type)
        .forum_id(std::nullopt)
        .user_hash(p.user_hash)
        .content(p.content)
        .published_at(p.published_at)
        .img("")
        .ext("");
    auto created = sql::exec_insert<models::db::MyPost>(*store_, std::move(insert));
    ASSERT_TRUE(created) << created.error().chain_text();
  }
  void add_favorite(std::int32_t thread_id, std::string_view cached_at = "2024-01-01 00:00:00") {
    sql("INSERT INTO favorites (thread_id, forum_id, forum_name, user_hash, name, title, note, "
        "cached_at) VALUES (" +
        std::to_string(thread_id) + ", 0, '', '', '', '', '', '" + std::string(cached_at) + "')");
  }

  base::testing::SilencedLog quiet_;
  TempDir dir_;
  std::optional<LocalStore> store_;
};

}  // namespace orvel::core::storage::db::testing
