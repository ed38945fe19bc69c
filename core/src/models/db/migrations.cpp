/*
 * Holds the SQL of the six schema migrations as constants and pairs each with its file name and
 * fixed identifier in EMBEDDED_MIGRATIONS. The texts build on one another: later ones drop, alter
 * or rebuild what earlier ones created. split_migration cuts one text at every breakpoint line so
 * that each statement can be handed on by itself. Nothing here runs SQL. The pieces are views into
 * the text they came from, and the constants here live for the whole program.
 */
#include "core/src/models/db/migrations.h"

namespace orvel::core::models::db {
namespace {

// Tables keyed by the forum's own numbers use a plain primary key; favorites, my_posts and tips
// get AUTOINCREMENT keys assigned by the database. The plain indexes on my_posts.post_id and
// favorites.thread_id are replaced by unique ones in 0002.
constexpr std::string_view kInit = R"sql(CREATE TABLE "forum_groups" (
    "id" INTEGER NOT NULL,
    "sort" INTEGER NOT NULL,
    "name" TEXT NOT NULL,
    "status" TEXT NOT NULL,
    PRIMARY KEY ("id")
);
-- #[brisko::breakpoint]
CREATE TABLE "threads" (
    "id" INTEGER NOT NULL,
    "forum_id" INTEGER NOT NULL,
    "user_hash" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "title" TEXT NOT NULL,
    "content" TEXT NOT NULL,
    "published_at" TEXT NOT NULL,
    "img" TEXT NOT NULL,
    "ext" TEXT NOT NULL,
    "admin" BOOLEAN NOT NULL,
    "sage" BOOLEAN NOT NULL,
    "hide" BOOLEAN NOT NULL,
    "content_hash" BIGINT NOT NULL,
    "reply_count" INTEGER NOT NULL,
    "cached_at" TEXT NOT NULL,
    "fresh" BOOLEAN NOT NULL,
    "indexed" BOOLEAN NOT NULL,
    "last_viewed_at" TEXT,
    "last_viewed_page" INTEGER,
    "last_viewed_reply_id" INTEGER,
    PRIMARY KEY ("id")
);
-- #[brisko::breakpoint]
CREATE INDEX "index_threads_by_forum_id" ON "threads" ("forum_id");
-- #[brisko::breakpoint]
CREATE TABLE "favorites" (
    "local_id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "thread_id" INTEGER NOT NULL,
    "forum_id" INTEGER NOT NULL,
    "forum_name" TEXT NOT NULL,
    "user_hash" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "title" TEXT NOT NULL,
    "note" TEXT NOT NULL,
    "cached_at" TEXT NOT NULL
);
-- #[brisko::breakpoint]
CREATE INDEX "index_favorites_by_thread_id" ON "favorites" ("thread_id");
-- #[brisko::breakpoint]
CREATE INDEX "index_favorites_by_forum_id" ON "favorites" ("forum_id");
-- #[brisko::breakpoint]
CREATE TABLE "notices" (
    "date" BIGINT NOT NULL,
    "content" TEXT NOT NULL,
    "enable" BOOLEAN NOT NULL,
    "dismissed" BOOLEAN NOT NULL,
    "cached_at" TEXT NOT NULL,
    PRIMARY KEY ("date")
);
-- #[brisko::breakpoint]
CREATE TABLE "forums" (
    "id" INTEGER NOT NULL,
    "group_id" INTEGER NOT NULL,
    "sort" INTEGER NOT NULL,
    "name" TEXT NOT NULL,
    "display_name" TEXT NOT NULL,
    "description" TEXT NOT NULL,
    "interval" INTEGER NOT NULL,
    "safe_mode" INTEGER NOT NULL,
    "auto_delete" INTEGER NOT NULL,
    "thread_count" INTEGER NOT NULL,
    "permission_level" INTEGER NOT NULL,
    "forum_fuse_id" INTEGER NOT NULL,
    "created_at" TEXT NOT NULL,
    "updated_at" TEXT NOT NULL,
    "status" TEXT NOT NULL,
    PRIMARY KEY ("id")
);
-- #[brisko::breakpoint]
CREATE INDEX "index_forums_by_group_id" ON "forums" ("group_id");
-- #[brisko::breakpoint]
CREATE TABLE "replies" (
    "id" INTEGER NOT NULL,
    "thread_id" INTEGER NOT NULL,
    "page_num" INTEGER NOT NULL,
    "user_hash" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "title" TEXT NOT NULL,
    "content" TEXT NOT NULL,
    "content_hash" BIGINT NOT NULL,
    "published_at" TEXT NOT NULL,
    "img" TEXT NOT NULL,
    "ext" TEXT NOT NULL,
    "admin" BOOLEAN NOT NULL,
    "sage" BOOLEAN NOT NULL,
    "hide" BOOLEAN NOT NULL,
    "indexed" BOOLEAN NOT NULL,
    PRIMARY KEY ("id")
);
-- #[brisko::breakpoint]
CREATE INDEX "index_replies_by_thread_id" ON "replies" ("thread_id");
-- #[brisko::breakpoint]
CREATE TABLE "my_posts" (
    "local_id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "post_id" INTEGER,
    "thread_id" INTEGER,
    "page_num" INTEGER NOT NULL,
    "post_type" TEXT NOT NULL,
    "forum_id" INTEGER,
    "user_hash" TEXT NOT NULL,
    "content" TEXT NOT NULL,
    "published_at" TEXT NOT NULL
);
-- #[brisko::breakpoint]
CREATE INDEX "index_my_posts_by_post_id" ON "my_posts" ("post_id");
-- #[brisko::breakpoint]
CREATE INDEX "index_my_posts_by_thread_id" ON "my_posts" ("thread_id");
-- #[brisko::breakpoint]
CREATE TABLE "tips" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "api_id" INTEGER,
    "user_hash" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "title" TEXT NOT NULL,
    "content" TEXT NOT NULL,
    "content_hash" BIGINT NOT NULL,
    "published_at" TEXT NOT NULL,
    "img" TEXT NOT NULL,
    "ext" TEXT NOT NULL,
    "admin" BOOLEAN NOT NULL,
    "sage" BOOLEAN NOT NULL,
    "hide" BOOLEAN NOT NULL,
    "cached_at" TEXT NOT NULL
);
)sql";

// Mirrors the Timeline model column for column and is keyed by the forum's timeline id.
constexpr std::string_view kAddTimelineStorage = R"sql(CREATE TABLE "timelines" (
    "id" INTEGER NOT NULL,
    "name" TEXT NOT NULL,
    "display_name" TEXT NOT NULL,
    "notice" TEXT NOT NULL,
    "max_page" INTEGER NOT NULL,
    PRIMARY KEY ("id")
);
)sql";

// Uniqueness is added by dropping each index and recreating it under the same name. The CREATE
// fails if existing rows already share a value. SQLite lets many NULLs share a unique index, so
// my_posts placeholders with no post_id can still coexist.
constexpr std::string_view kMakeExternalIdsUnique = R"sql(DROP INDEX "index_my_posts_by_post_id";
-- #[brisko::breakpoint]
CREATE UNIQUE INDEX "index_my_posts_by_post_id" ON "my_posts" ("post_id");
-- #[brisko::breakpoint]
DROP INDEX "index_favorites_by_thread_id";
-- #[brisko::breakpoint]
CREATE UNIQUE INDEX "index_favorites_by_thread_id" ON "favorites" ("thread_id");
)sql";

// SQLite accepts ADD COLUMN ... NOT NULL only with a non-null default. The '' default fills rows
// that already exist and matches the img("") and ext("") defaults that MyPost::create_statement
// sets.
constexpr std::string_view kAddMyPostImage =
    R"sql(ALTER TABLE "my_posts" ADD COLUMN "ext" TEXT NOT NULL DEFAULT '';
-- #[brisko::breakpoint]
ALTER TABLE "my_posts" ADD COLUMN "img" TEXT NOT NULL DEFAULT '';
)sql";

// Created with thread_id as its primary key and the same columns that favorites has after 0005, so
// one ThreadMark declaration serves both tables.
constexpr std::string_view kAddBlockedThreads = R"sql(CREATE TABLE "blocked_threads" (
    "thread_id" INTEGER NOT NULL,
    "forum_id" INTEGER NOT NULL,
    "forum_name" TEXT NOT NULL,
    "user_hash" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "title" TEXT NOT NULL,
    "note" TEXT NOT NULL,
    "cached_at" TEXT NOT NULL,
    PRIMARY KEY ("thread_id")
);
-- #[brisko::breakpoint]
CREATE INDEX "index_blocked_threads_by_forum_id" ON "blocked_threads" ("forum_id");
)sql";

// The copy leaves out local_id, so each favourite keeps only its thread_id as its key. Duplicate
// thread_ids cannot stop the INSERT, because 0002 already made that column unique. Dropping the
// old table also drops its indexes, which is why both are recreated after the rename.
constexpr std::string_view kFavoriteThreadIdKey =
    R"sql(-- favorites 的主键由自增的 local_id 改为 thread_id。
-- SQLite 无法删除主键列，
-- 因此重建该表（新建、复制、删除、改名），保留已有的收藏。
CREATE TABLE "favorites_new" (
    "thread_id" INTEGER NOT NULL PRIMARY KEY,
    "forum_id" INTEGER NOT NULL,
    "forum_name" TEXT NOT NULL,
    "user_hash" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "title" TEXT NOT NULL,
    "note" TEXT NOT NULL,
    "cached_at" TEXT NOT NULL
);
-- #[brisko::breakpoint]
INSERT INTO "favorites_new" ("thread_id", "forum_id", "forum_name", "user_hash", "name", "title", "note", "cached_at")
SELECT "thread_id", "forum_id", "forum_name", "user_hash", "name", "title", "note", "cached_at" FROM "favorites";
-- #[brisko::breakpoint]
DROP TABLE "favorites";
-- #[brisko::breakpoint]
ALTER TABLE "favorites_new" RENAME TO "favorites";
-- #[brisko::breakpoint]
CREATE INDEX "index_favorites_by_forum_id" ON "favorites" ("forum_id");
-- #[brisko::breakpoint]
CREATE UNIQUE INDEX "index_favorites_by_thread_id" ON "favorites" ("thread_id");
)sql";

}  // namespace

// The order of entries must stay as it is: 0002 drops indexes made by 0000, and 0005 rebuilds a
// table from 0000. A new migration goes at the end, and the array size changes here and in the
// header.
const std::array<EmbeddedMigration, 6> EMBEDDED_MIGRATIONS = {{
    {"0000_init.sql", kInit, 749007968500627574ULL},
    {"0001_add_timeline_storage.sql", kAddTimelineStorage, 34988433447601821ULL},
    {"0002_make_external_ids_unique.sql", kMakeExternalIdsUnique, 8242213637648520547ULL},
    {"0003_add_mypost_image.sql", kAddMyPostImage, 2059717697410361389ULL},
    {"0004_add_blocked_threads.sql", kAddBlockedThreads, 1436856322565723031ULL},
    {"0005_favorite_thread_id_key.sql", kFavoriteThreadIdKey, 1858852559252924886ULL},
}};

// Example: kAddMyPostImage gives two pieces, the first ALTER ending in ";" and the second ending
// in ";\n". Text with no breakpoint, including empty text, gives exactly one piece. Two
// breakpoints in a row give an empty piece.
std::vector<std::string_view> split_migration(std::string_view sql) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = sql.find(kMigrationBreakpoint);
    if (at == std::string_view::npos) {
      pieces.push_back(sql);
      return pieces;
    }
    pieces.push_back(sql.substr(0, at));
    // Dropping the whole marker, with both of its line feeds, makes the next piece start at its
    // statement's first character. Each earlier piece therefore ends right at its ";".
    sql.remove_prefix(at + kMigrationBreakpoint.size());
  }
}

}  // namespace orvel::core::models::db
