// Replies written through the typed statements beside the same rows written
// with hand-prepared SQLite statements, in the same run, on the same schema.
//
//   Insert/typed    exec_insert (INSERT ... RETURNING, record loaded back)
//   Insert/raw      one prepared INSERT, bound and stepped
//   Upsert/typed    select by id, then exec_insert or exec_update
//   Upsert/raw      the same three statements, prepared by hand
//
// Rows go in transactions of kBatch rows; the argument 0 writes new ids
// every iteration, 1 rewrites the same ids (the update path of the upsert).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/corpus.h"
#include "bench/store_twins.h"
#include "core/src/models/db/models.h"
#include "core/src/sql/query.h"
#include "core/src/storage/db/store.h"

namespace {

namespace sql = orvel::core::sql;
using orvel::core::models::db::Reply;
using orvel::core::models::db::ReplyUpdate;

// Rows per transaction and the number of fixture rows; SetItemsProcessed counts this many per
// iteration.
constexpr int kBatch = 100;

// Built once and shared by all four benchmarks through fixture(); the typed side writes through
// StoreTwins::store and the raw side through StoreTwins::raw, each to its own database.
struct Fixture : orvel::bench::StoreTwins {
  std::vector<Reply> rows;

  Fixture() : StoreTwins("orvel-store-bench-") {
    auto corpus = orvel::bench::Corpus::load();
    // Without a corpus every row gets the same short text, so the benchmarks still run.
    const auto posts =
        corpus ? corpus->posts(kBatch, 42) : std::vector<std::string>(kBatch, "正文");
    for (int i = 0; i < kBatch; ++i) {
      Reply r;
      r.thread_id = 60000000;
      // Nineteen rows to a page: i 0 to 18 is page 1, i 19 is page 2, i 99 is page 6.
      r.page_num = 1 + static_cast<std::uint32_t>(i / 19);
      r.user_hash = "hash" + std::to_string(i % 13);
      r.content = posts[static_cast<std::size_t>(i)];
      // The hash is whatever the standard library's std::hash gives, so it can differ between
      // builds; it only has to fill the column.
      r.content_hash = static_cast<std::int64_t>(std::hash<std::string>{}(r.content));
      r.published_at = "2024-03-05 21:07:09";
      // Every fifth row (i 0, 5, 10 and so on, twenty of the hundred) carries an image name and
      // extension.
      r.img = i % 5 == 0 ? "2024-03-05/abcdef" : "";
      r.ext = i % 5 == 0 ? ".jpg" : "";
      rows.push_back(std::move(r));
    }
  }
};

// The static is built on the first call and kept until exit, so rows written by one benchmark are
// still in the databases when the next runs.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Copies every field of the row except indexed; the id comes from the caller's counter rather than
// r.id.
orvel::core::models::db::ReplyCreate typed_create(const Reply& r, std::int32_t id) {
  auto c = Reply::create_statement();
  c.id(id).thread_id(r.thread_id).page_num(r.page_num).user_hash(r.user_hash).name(r.name);
  c.title(r.title).content(r.content).content_hash(r.content_hash).published_at(r.published_at);
  c.img(r.img).ext(r.ext).admin(r.admin).sage(r.sage).hide(r.hide);
  return c;
}

void typed_write(benchmark::State& state, bool upsert) {
  Fixture& f = fixture();
  const bool same_ids = state.range(0) == 1;
  // Shared by the insert and upsert runs of the typed side and kept across runs, so a fresh-id run
  // never meets ids written by an earlier fresh-id run; raw_write has its own counter for its own
  // database.
  static std::int32_t fresh_ids = 1;
  std::int32_t next = fresh_ids;
  for (auto _ : state) {
    // Each same-id iteration rewrites ids 1 to kBatch.
    if (same_ids) next = 1;
    auto tx = f.store->begin();
    for (const Reply& r : f.rows) {
      const std::int32_t id = next++;
      if (upsert) {
        auto found = sql::exec_query(
            *tx, sql::select_all<Reply>().filter(sql::path_eq_i32(sql::path<&Reply::id>(), id)));
        // Once ids 1 to kBatch exist, every same-id upsert row takes this path; fresh ids are
        // absent and fall through to the insert.
        if (!found->empty()) {
          ReplyUpdate update(found->front());
          update.page_num(r.page_num)
              .user_hash(r.user_hash)
              .name(r.name)
              .title(r.title)
              .content(r.content);
          update.content_hash(r.content_hash)
              .img(r.img)
              .ext(r.ext)
              .admin(r.admin)
              .sage(r.sage)
              .hide(r.hide);
          // Matches the raw update, which sets indexed = 0.
          update.indexed(false);
          // SkipWithError does not leave the loop; the remaining rows of the batch are still
          // written.
          if (!sql::exec_update(*tx, std::move(update))) state.SkipWithError("update failed");
          // Skips the insert below, since the row has been updated.
          continue;
        }
      } else if (same_ids) {
        // Insert-only cannot rewrite an id: clear the batch first.
        (void)sql::exec_delete(
            *tx, sql::DeleteStatement<Reply>{sql::path_eq_i32(sql::path<&Reply::id>(), id)});
      }
      // Reached for fresh ids, for same-id inserts just after the delete above, and for upserts
      // whose select found nothing.
      auto created = sql::exec_insert<Reply>(*tx, typed_create(r, id));
      if (!created) state.SkipWithError(created.error().chain_text().c_str());
      // Keeps the loaded-back record alive so its reading is part of the timing.
      benchmark::DoNotOptimize(created);
    }
    (void)tx->commit();
  }
  // Only fresh-id runs move the counter on; same-id runs reuse 1 to kBatch and leave later fresh
  // ids unused.
  if (!same_ids) fresh_ids = next;
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Fourteen bound values; indexed is the literal 0.
constexpr const char* kRawInsert =
    "INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content, content_hash, "
    "published_at, "
    "img, ext, admin, sage, hide, indexed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, 0)";
// Column order here is the order raw_load reads by position.
constexpr const char* kRawSelect =
    "SELECT id, thread_id, page_num, user_hash, name, title, content, content_hash, published_at, "
    "img, ext, admin, "
    "sage, hide, indexed FROM replies WHERE id = ?1";
// ?1 is the id in the WHERE; thread_id and published_at are left as they are, as the typed update
// sets neither.
constexpr const char* kRawUpdate =
    "UPDATE replies SET page_num = ?2, user_hash = ?3, name = ?4, title = ?5, content = ?6, "
    "content_hash = ?7, "
    "img = ?8, ext = ?9, admin = ?10, sage = ?11, hide = ?12, indexed = 0 WHERE id = ?1";
constexpr const char* kRawDelete = "DELETE FROM replies WHERE id = ?1";

// SQLITE_STATIC makes SQLite read v in place, so v must stay unchanged until the value is rebound
// or the statement finalized; every string bound here belongs to the fixture's rows, which live
// until exit.
void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

// A NULL column gives an empty string; the length comes from sqlite3_column_bytes after the text
// call, so bytes past any embedded zero are kept.
std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p == nullptr ? std::string()
                      : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

Reply raw_load(sqlite3_stmt* s) {
  Reply r;
  r.id = sqlite3_column_int(s, 0);
  r.thread_id = sqlite3_column_int(s, 1);
  // Read as a 64-bit value so page numbers up to the full unsigned 32-bit range survive.
  r.page_num = static_cast<std::uint32_t>(sqlite3_column_int64(s, 2));
  r.user_hash = column_text(s, 3);
  r.name = column_text(s, 4);
  r.title = column_text(s, 5);
  r.content = column_text(s, 6);
  r.content_hash = sqlite3_column_int64(s, 7);
  r.published_at = column_text(s, 8);
  r.img = column_text(s, 9);
  r.ext = column_text(s, 10);
  r.admin = sqlite3_column_int(s, 11) != 0;
  r.sage = sqlite3_column_int(s, 12) != 0;
  r.hide = sqlite3_column_int(s, 13) != 0;
  r.indexed = sqlite3_column_int(s, 14) != 0;
  return r;
}

void raw_write(benchmark::State& state, bool upsert) {
  Fixture& f = fixture();
  const bool same_ids = state.range(0) == 1;
  sqlite3_stmt *insert = nullptr, *select = nullptr, *update = nullptr, *del = nullptr;
  // All four statements are prepared once per run, outside the timed loop, and finalized after it.
  sqlite3_prepare_v3(f.raw, kRawInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
  sqlite3_prepare_v3(f.raw, kRawSelect, -1, SQLITE_PREPARE_PERSISTENT, &select, nullptr);
  sqlite3_prepare_v3(f.raw, kRawUpdate, -1, SQLITE_PREPARE_PERSISTENT, &update, nullptr);
  sqlite3_prepare_v3(f.raw, kRawDelete, -1, SQLITE_PREPARE_PERSISTENT, &del, nullptr);
  static std::int32_t fresh_ids = 1;
  std::int32_t next = fresh_ids;
  for (auto _ : state) {
    if (same_ids) next = 1;
    // IMMEDIATE takes the write lock at the start of the batch.
    sqlite3_exec(f.raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const Reply& r : f.rows) {
      const std::int32_t id = next++;
      if (upsert) {
        sqlite3_bind_int(select, 1, id);
        const bool exists = sqlite3_step(select) == SQLITE_ROW;
        if (exists) {
          // Load the row into a record as the typed side does, to compare
          // like with like.
          Reply old = raw_load(select);
          benchmark::DoNotOptimize(old);
        }
        // The select is reset before the update steps so its read ends; its binding is simply
        // overwritten for the next id.
        sqlite3_reset(select);
        if (exists) {
          sqlite3_bind_int(update, 1, id);
          sqlite3_bind_int64(update, 2, r.page_num);
          bind_text(update, 3, r.user_hash);
          bind_text(update, 4, r.name);
          bind_text(update, 5, r.title);
          bind_text(update, 6, r.content);
          sqlite3_bind_int64(update, 7, r.content_hash);
          bind_text(update, 8, r.img);
          bind_text(update, 9, r.ext);
          // The bools bind as 0 or 1.
          sqlite3_bind_int(update, 10, r.admin);
          sqlite3_bind_int(update, 11, r.sage);
          sqlite3_bind_int(update, 12, r.hide);
          if (sqlite3_step(update) != SQLITE_DONE) state.SkipWithError("update failed");
          sqlite3_reset(update);
          continue;
        }
      } else if (same_ids) {
        // Insert-only cannot rewrite an id, so the same-id run deletes it first, as the typed side
        // does.
        sqlite3_bind_int(del, 1, id);
        sqlite3_step(del);
        sqlite3_reset(del);
      }
      sqlite3_bind_int(insert, 1, id);
      sqlite3_bind_int(insert, 2, r.thread_id);
      sqlite3_bind_int64(insert, 3, r.page_num);
      bind_text(insert, 4, r.user_hash);
      bind_text(insert, 5, r.name);
      bind_text(insert, 6, r.title);
      bind_text(insert, 7, r.content);
      sqlite3_bind_int64(insert, 8, r.content_hash);
      bind_text(insert, 9, r.published_at);
      bind_text(insert, 10, r.img);
      bind_text(insert, 11, r.ext);
      sqlite3_bind_int(insert, 12, r.admin);
      sqlite3_bind_int(insert, 13, r.sage);
      sqlite3_bind_int(insert, 14, r.hide);
      // The message comes from the connection and describes the step that just failed.
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(f.raw));
      sqlite3_reset(insert);
    }
    sqlite3_exec(f.raw, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Same rule as the typed side: only fresh-id runs advance this function's counter.
  if (!same_ids) fresh_ids = next;
  for (auto* s : {insert, select, update, del}) sqlite3_finalize(s);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Each pair sets the same write beside the same write, differing only in typed or raw statements.
void BM_ReplyInsert_Typed(benchmark::State& state) { typed_write(state, false); }
void BM_ReplyInsert_Raw(benchmark::State& state) { raw_write(state, false); }
void BM_ReplyUpsert_Typed(benchmark::State& state) { typed_write(state, true); }
void BM_ReplyUpsert_Raw(benchmark::State& state) { raw_write(state, true); }

// Argument 0 writes new ids on every iteration; argument 1 rewrites ids 1 to kBatch.
BENCHMARK(BM_ReplyInsert_Typed)->Arg(0)->Arg(1);
BENCHMARK(BM_ReplyInsert_Raw)->Arg(0)->Arg(1);
BENCHMARK(BM_ReplyUpsert_Typed)->Arg(0)->Arg(1);
BENCHMARK(BM_ReplyUpsert_Raw)->Arg(0)->Arg(1);

}  // namespace
