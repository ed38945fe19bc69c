// Archiving thread pages beside raw SQLite writes of the same rows, and
// trimming a large archive beside the raw deletion of the same threads, in
// the same run, on the same schema.
//
//   Archive/new        archive_thread_detail of a page of 20 replies of a
//                      thread not yet stored (the thread and 20 inserts)
//   Archive/unchanged  the same page archived again (fingerprints equal: the
//                      head rewritten, the replies compared and left alone)
//   RawInsert          the same thread row and 20 reply rows inserted with
//                      hand-prepared statements in one transaction
//   Trim               trim_archived_threads over 100,000 archived threads
//                      with one reply each, keeping none
//   RawDelete          the same rows deleted with hand-prepared chunked
//                      statements (500 numbers each) in one transaction
//
// Pages and trims are the items: compare items_per_second (or the time per
// trim) of each pair.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/store_twins.h"
#include "core/src/storage/db/maintenance.h"
#include "core/src/storage/db/store.h"
#include "core/src/storage/db/thread.h"

namespace {

namespace sdb = orvel::core::storage::db;
namespace api = orvel::core::models::api;

constexpr int kRepliesPerPage = 20;
constexpr int kTrimThreads = 100'000;

struct Fixture : orvel::bench::StoreTwins {
  api::Thread page;  // the head and its 20 replies; numbers set per use

  Fixture() : StoreTwins("orvel-archive-bench-") {
    auto corpus = orvel::bench::Corpus::load();
    const auto posts = corpus ? corpus->posts(kRepliesPerPage + 1, 7)
                              : std::vector<std::string>(kRepliesPerPage + 1, "正文");
    page.fid = 4;
    page.user_hash = "op";
    page.name = "无名氏";
    page.title = "无标题";
    page.content = posts[0];
    page.now = api::Timestamp{1709644029, 0};
    page.reply_count = kRepliesPerPage;
    for (int i = 0; i < kRepliesPerPage; ++i) {
      api::Post r;
      r.user_hash = "hash" + std::to_string(i % 13);
      r.name = "无名氏";
      r.title = "无标题";
      r.content = posts[static_cast<std::size_t>(i + 1)];
      r.now = api::Timestamp{1709644029 + i, 0};
      r.img = i % 5 == 0 ? "2024-03-05/abcdef" : "";
      r.ext = i % 5 == 0 ? ".jpg" : "";
      r.fid = 4;
      page.replies.push_back(std::move(r));
    }
  }

  // The page as thread `id`, its replies numbered after it.
  const api::Thread& page_for(std::int32_t id) {
    page.id = id;
    for (int i = 0; i < kRepliesPerPage; ++i) page.replies[static_cast<std::size_t>(i)].id = id + 1 + i;
    return page;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Thread numbers step by the page's size so that replies never collide.
std::int32_t next_thread_id() {
  static std::int32_t next = 1'000'000;
  next += kRepliesPerPage + 1;
  return next;
}

void BM_Archive(benchmark::State& state) {
  Fixture& f = fixture();
  const bool unchanged = state.range(0) == 1;
  const std::int32_t repeated = next_thread_id();
  if (unchanged) (void)sdb::archive_thread_detail(*f.store, f.page_for(repeated), repeated, 1, true);
  for (auto _ : state) {
    const std::int32_t id = unchanged ? repeated : next_thread_id();
    auto st = sdb::archive_thread_detail(*f.store, f.page_for(id), id, 1, true);
    if (!st) state.SkipWithError(st.error().chain_text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Archive)->ArgName("unchanged")->Arg(0)->Arg(1);

constexpr const char* kRawThread =
    "INSERT INTO threads (id, forum_id, user_hash, name, title, content, published_at, img, ext, "
    "admin, sage, hide, content_hash, reply_count, cached_at, fresh, indexed, last_viewed_at, "
    "last_viewed_page) VALUES (?1, ?2, ?3, '', '', ?4, ?5, '', '', 0, 0, 0, ?6, ?7, ?5, 1, 1, ?5, 1)";
constexpr const char* kRawReply =
    "INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content, content_hash, "
    "published_at, img, ext, admin, sage, hide, indexed) VALUES (?1, ?2, 1, ?3, '', '', ?4, ?5, ?6, "
    "?7, ?8, 0, 0, 0, 1)";

void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

void BM_RawInsert(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3_stmt *thread = nullptr, *reply = nullptr;
  sqlite3_prepare_v3(f.raw, kRawThread, -1, SQLITE_PREPARE_PERSISTENT, &thread, nullptr);
  sqlite3_prepare_v3(f.raw, kRawReply, -1, SQLITE_PREPARE_PERSISTENT, &reply, nullptr);
  const std::string time = "2024-03-05 21:07:09";
  for (auto _ : state) {
    const api::Thread& p = f.page_for(next_thread_id());
    sqlite3_exec(f.raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int(thread, 1, p.id);
    sqlite3_bind_int(thread, 2, p.fid);
    bind_text(thread, 3, p.user_hash);
    bind_text(thread, 4, p.content);
    bind_text(thread, 5, time);
    sqlite3_bind_int64(thread, 6, 12345);
    sqlite3_bind_int64(thread, 7, p.reply_count);
    if (sqlite3_step(thread) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(f.raw));
    sqlite3_reset(thread);
    for (const api::Post& r : p.replies) {
      sqlite3_bind_int(reply, 1, r.id);
      sqlite3_bind_int(reply, 2, p.id);
      bind_text(reply, 3, r.user_hash);
      bind_text(reply, 4, r.content);
      sqlite3_bind_int64(reply, 5, 12345);
      bind_text(reply, 6, time);
      bind_text(reply, 7, r.img);
      bind_text(reply, 8, r.ext);
      if (sqlite3_step(reply) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(f.raw));
      sqlite3_reset(reply);
    }
    sqlite3_exec(f.raw, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(thread);
  sqlite3_finalize(reply);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsert);

// Fills the database behind `db` with kTrimThreads threads of one reply each
// (numbers from 1), the older half cached long ago.
void fill_for_trim(sqlite3* db) {
  sqlite3_exec(db,
               "DELETE FROM replies; DELETE FROM threads; BEGIN IMMEDIATE;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
               "INSERT INTO threads (id, forum_id, user_hash, name, title, content, published_at, "
               "img, ext, admin, sage, hide, content_hash, reply_count, cached_at, fresh, indexed) "
               "SELECT i, 4, 'op', '', '', 'content', '2024-03-05 21:07:09', '', '', 0, 0, 0, i, 1, "
               "CASE WHEN i % 2 = 0 THEN '2020-01-01 00:00:00' ELSE '2024-03-05 21:07:09' END, 1, 1 "
               "FROM n;"
               "INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content, "
               "content_hash, published_at, img, ext, admin, sage, hide, indexed) "
               "SELECT id + 10000000, id, 1, 'u', '', '', 'reply', 0, published_at, '', '', 0, 0, 0, 1 "
               "FROM threads; COMMIT;",
               nullptr, nullptr, nullptr);
}

void BM_Trim(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3* typed_side = nullptr;
  sqlite3_open_v2((f.dir / "typed" / "data.db").c_str(), &typed_side, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(typed_side, 5000);
  sdb::TrimPolicy keep_none;
  keep_none.use_min_count = true;
  for (auto _ : state) {
    state.PauseTiming();
    fill_for_trim(typed_side);
    state.ResumeTiming();
    auto outcome = sdb::trim_archived_threads(*f.store, keep_none);
    if (!outcome || outcome->first != static_cast<std::uint64_t>(kTrimThreads)) {
      state.SkipWithError("trim failed");
    }
  }
  sqlite3_close_v2(typed_side);
}
BENCHMARK(BM_Trim)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RawDelete(benchmark::State& state) {
  Fixture& f = fixture();
  // "?,?,...?" for a chunk of 500.
  std::string marks;
  for (std::size_t i = 0; i < sdb::kDeleteChunk; ++i) marks += i == 0 ? "?" : ",?";
  sqlite3_stmt *replies = nullptr, *threads = nullptr;
  const std::string del_replies = "DELETE FROM replies WHERE thread_id IN (" + marks + ")";
  const std::string del_threads = "DELETE FROM threads WHERE id IN (" + marks + ")";
  sqlite3_prepare_v3(f.raw, del_replies.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &replies, nullptr);
  sqlite3_prepare_v3(f.raw, del_threads.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &threads, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    fill_for_trim(f.raw);
    state.ResumeTiming();
    // The raw side reads the numbers too, as the job must.
    std::vector<std::int32_t> ids;
    sqlite3_stmt* all = nullptr;
    sqlite3_prepare_v2(f.raw, "SELECT id FROM threads", -1, &all, nullptr);
    while (sqlite3_step(all) == SQLITE_ROW) ids.push_back(sqlite3_column_int(all, 0));
    sqlite3_finalize(all);
    sqlite3_exec(f.raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (std::size_t at = 0; at < ids.size(); at += sdb::kDeleteChunk) {
      for (sqlite3_stmt* s : {replies, threads}) {
        for (std::size_t i = 0; i < sdb::kDeleteChunk; ++i) {
          const std::size_t k = at + i;
          if (k < ids.size()) {
            sqlite3_bind_int(s, static_cast<int>(i + 1), ids[k]);
          } else {
            sqlite3_bind_null(s, static_cast<int>(i + 1));
          }
        }
        if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(f.raw));
        sqlite3_reset(s);
      }
    }
    sqlite3_exec(f.raw, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(replies);
  sqlite3_finalize(threads);
}
BENCHMARK(BM_RawDelete)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
