/*
 * Answers search requests from the full-text index and turns its hits into wire results.
 * search_posts refuses queries outside the bounds. It then hands the params and an answer callback
 * to run_search_query_then, so the search and the reading of its rows run in one task. For forum
 * posts, the hit threads and replies are batch-read from the store. For the user's own posts, hit
 * ids are negated local_ids, and a direct store search takes over when the index fails, unless the
 * search was stopped. The rebuild and status methods read the index's shared rebuild state.
 */
#include "core/src/handlers/search.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/src/handlers/converters.h"
#include "core/src/handlers/errors.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/db/my_post_search.h"
#include "core/src/storage/db/search_rows.h"
#include "core/src/handlers/search_wire.h"
#include "core/src/storage/index/rebuild.h"
#include "core/src/storage/search/query_bounds.h"
#include "core/src/storage/search/run_search.h"

namespace orvel::core::handlers {

namespace {

namespace db = storage::db;
namespace index = storage::index;
using storage::index::DocKind;
using storage::search::is_search_stopped;
using storage::search::query_bounds_refusal;
using storage::search::run_search_query_then;
using storage::search::SearchField;
using storage::search::SearchHitRecord;
using storage::search::SearchOutcome;
using storage::search::SearchParams;
using storage::search::SearchScope;
using storage::search::SearchSortOrder;

// A page number of the store as the wire's int32 carries it.
std::int32_t wire_page(std::uint32_t page) { return static_cast<std::int32_t>(page); }

// The local_id an own post's document stands for: minus the hit's id. The
// index is outside input; an id with no 32-bit negation names no row.
std::optional<std::int32_t> own_post_local_id(std::int32_t hit_id) {
  // This is the only int32 with no positive int32 counterpart. Any other hit converts back, e.g.
  // hit -7 becomes local_id 7.
  if (hit_id == INT32_MIN) return std::nullopt;
  return -hit_id;
}

// How an own post's row appears as a hit's id: minus its local_id (with
// the one value that has no negation kept as it is).
std::int32_t own_post_hit_id(std::int32_t local_id) {
  // Negating in 64 bits keeps the negation itself from overflowing. For example, local_id 7
  // becomes hit id -7, which own_post_local_id turns back into 7.
  return static_cast<std::int32_t>(-static_cast<std::int64_t>(local_id));
}

// Rows by their key; an error event and no row when the batch read failed.
template <typename Row, typename Key, typename Load>
std::unordered_map<std::int32_t, Row> rows_by_key(Load load, Key key, std::string_view failure) {
  std::unordered_map<std::int32_t, Row> out;
  auto rows = load();
  if (!rows) {
    // The empty map returned here makes every hit of this kind count as a ghost downstream.
    base::log_error(kSearchTarget, failure, {{"error", rows.error().chain_text()}});
    return out;
  }
  out.reserve(rows->size());
  for (auto& row : *rows) {
    const std::int32_t k = key(row);
    // emplace leaves an existing key alone, so if two rows share a key the first one read wins.
    out.emplace(k, std::move(row));
  }
  return out;
}

// The thread pages of the own posts that are replies with a number, from
// their archived replies; a reply not archived (or a failed read) is
// absent, and its hit goes to page 1.
std::unordered_map<std::int32_t, std::uint32_t> own_reply_pages(db::LocalStore& store,
                                                                 const std::vector<const models::db::MyPost*>& rows,
                                                                 std::string_view failure) {
  std::vector<std::int32_t> reply_ids;
  for (const auto* row : rows) {
    // Only replies with a nonzero post_id can match an archived reply. Threads and unnumbered
    // replies are not looked up.
    if (row->post_type == "reply" && row->post_id && *row->post_id != 0) reply_ids.push_back(*row->post_id);
  }
  std::unordered_map<std::int32_t, std::uint32_t> pages;
  // With nothing to look up, the store is not read at all.
  if (reply_ids.empty()) return pages;
  auto replies = db::load_replies_by_ids(store, reply_ids);
  if (!replies) {
    base::log_error(kSearchTarget, failure, {{"error", replies.error().chain_text()}});
    return pages;
  }
  // Keyed by reply id, the same value as the own post's post_id, which is how own_post_page finds
  // it.
  for (const auto& reply : *replies) pages.emplace(reply.id, reply.page_num);
  return pages;
}

std::int32_t own_post_page(const models::db::MyPost& row,
                           const std::unordered_map<std::int32_t, std::uint32_t>& reply_pages) {
  // Uses the same filter as own_reply_pages, so exactly the rows that were looked up can get a
  // page other than 1.
  if (row.post_type != "reply" || !row.post_id || *row.post_id == 0) return 1;
  const auto page = reply_pages.find(*row.post_id);
  return page == reply_pages.end() ? 1 : wire_page(page->second);
}

db::MyPostMatch fallback_match(std::span<const SearchField> fields) {
  // No fields named gives db::MyPostMatch's own default, not the all-false start below.
  if (fields.empty()) return {};
  db::MyPostMatch match{false, false, false};
  for (const SearchField field : fields) {
    switch (field) {
      // Title, Name and Content all widen to a content match. For example, {Cookie, Title} sets
      // by_hash and by_content and leaves by_number false.
      case SearchField::ThreadId: match.by_number = true; break;
      case SearchField::Cookie: match.by_hash = true; break;
      case SearchField::Title:
      case SearchField::Name:
      case SearchField::Content: match.by_content = true; break;
    }
  }
  return match;
}

// A failed search of the forum's posts as the front end sees it.
rpc::RpcStatus search_failure_status(const base::Error& error) { return status_from_error(error, kSearchFailedContext); }

}  // namespace

v1::SearchResponse forum_search_response(db::LocalStore& store, SearchOutcome outcome) {
  std::vector<std::int32_t> thread_ids;
  std::vector<std::int32_t> reply_ids;
  // Ids are split by kind so each kind needs one batch read. A hit whose kind is empty goes into
  // neither list.
  for (const SearchHitRecord& hit : outcome.hits) {
    if (hit.kind == DocKind::Thread) thread_ids.push_back(hit.id);
    if (hit.kind == DocKind::Reply) reply_ids.push_back(hit.id);
  }
  std::unordered_map<std::int32_t, models::db::Thread> threads;
  // The read is skipped when no hit is of this kind, leaving the map empty.
  if (!thread_ids.empty()) {
    threads = rows_by_key<models::db::Thread>([&] { return db::load_threads_by_ids(store, thread_ids); },
                                              [](const models::db::Thread& t) { return t.id; },
                                              "批量查询 Thread 失败");
  }
  std::unordered_map<std::int32_t, models::db::Reply> replies;
  if (!reply_ids.empty()) {
    replies = rows_by_key<models::db::Reply>([&] { return db::load_replies_by_ids(store, reply_ids); },
                                             [](const models::db::Reply& r) { return r.id; },
                                             "批量查询 Reply 失败");
  }

  std::vector<v1::SearchHit> hits;
  hits.reserve(outcome.hits.size());
  // Counts hits whose row is missing or whose batch read failed. Such hits are still pushed, with
  // no post and page 1.
  std::uint64_t ghosts = 0;
  for (SearchHitRecord& hit : outcome.hits) {
    std::optional<v1::Post> post;
    // Only a found reply overrides this, with its archived page_num; thread hits always answer
    // page 1.
    std::int32_t page = 1;
    if (hit.kind == DocKind::Thread) {
      // A thread hit may repeat (two documents of one id): copy the row.
      if (auto row = threads.find(hit.id); row != threads.end()) {
        post = archived_thread_post(row->second);
      } else {
        ++ghosts;
      }
    } else if (hit.kind == DocKind::Reply) {
      if (auto row = replies.find(hit.id); row != replies.end()) {
        page = wire_page(row->second.page_num);
        post = archived_reply_post(row->second);
      } else {
        ++ghosts;
      }
    }
    // A text the index holds that names no kind goes out empty.
    const std::string_view kind = hit.kind ? index::doc_kind_text(*hit.kind) : std::string_view();
    // The thread id and score come from the index record, not the row.
    hits.push_back(search_hit(hit.id, std::string(kind), hit.thread_id, hit.score, page, std::move(post)));
  }
  if (ghosts > 0) {
    base::log_warn(kSearchTarget,
                   fmt::format("本次检索有 {} 条索引命中在本地 SQLite 未找到（幽灵文档，已跳过展示，索引可能需要重建）", ghosts),
                   {{"ghost_count", ghosts}});
  }
  // total_count is the index's total, not hits.size(), so ghosts do not lower it.
  return search_response(std::move(hits), std::move(outcome.highlight_terms), outcome.rebuilding,
                         outcome.total_count);
}

v1::SearchResponse my_post_search_response(db::LocalStore& store, SearchOutcome outcome) {
  std::unordered_map<std::int32_t, models::db::MyPost> rows;
  if (!outcome.hits.empty()) {
    std::vector<std::int32_t> local_ids;
    local_ids.reserve(outcome.hits.size());
    for (const SearchHitRecord& hit : outcome.hits) {
      // A hit id of INT32_MIN yields no local id and is left out of the read; the loop below then
      // counts it as a ghost.
      if (auto local_id = own_post_local_id(hit.id)) local_ids.push_back(*local_id);
    }
    rows = rows_by_key<models::db::MyPost>([&] { return db::load_my_posts_by_local_ids(store, local_ids); },
                                           [](const models::db::MyPost& p) { return p.local_id; },
                                           "批量查询 MyPost 失败");
  }
  std::vector<const models::db::MyPost*> found;
  found.reserve(rows.size());
  // The pointers point into rows, which is not changed after this, so they stay valid for
  // own_reply_pages and the loop below.
  for (const auto& [local_id, row] : rows) found.push_back(&row);
  const auto reply_pages = own_reply_pages(store, found, "批量查询 Reply 失败");

  std::vector<v1::SearchHit> hits;
  hits.reserve(outcome.hits.size());
  std::uint64_t ghosts = 0;
  for (const SearchHitRecord& hit : outcome.hits) {
    const auto local_id = own_post_local_id(hit.id);
    const auto row = local_id ? rows.find(*local_id) : rows.end();
    if (row == rows.end()) {
      ++ghosts;
      // A ghost own-post hit goes out typed "reply", with page 1 and no post.
      hits.push_back(search_hit(hit.id, "reply", hit.thread_id, hit.score, 1, std::nullopt));
      continue;
    }
    // The type comes from the stored row, while thread_id and score come from the index.
    hits.push_back(search_hit(hit.id, row->second.post_type, hit.thread_id, hit.score,
                              own_post_page(row->second, reply_pages), own_post_of(row->second)));
  }
  if (ghosts > 0) {
    base::log_warn(
        kSearchTarget,
        fmt::format("本次 MyPost 检索有 {} 条索引命中在本地未找到（幽灵文档，已跳过展示，建议重建搜索索引）", ghosts),
        {{"ghost_count", ghosts}});
  }
  return search_response(std::move(hits), std::move(outcome.highlight_terms), outcome.rebuilding,
                         outcome.total_count);
}

base::Result<v1::SearchResponse> my_posts_fallback_response(db::LocalStore& store, const SearchParams& params) {
  // Only TimeAsc sorts ascending; every other order passes false. limit and offset pass through,
  // so the fallback pages like the index would.
  auto page = db::search_my_posts_in_store(store, params.query, fallback_match(params.fields),
                                           params.sort == SearchSortOrder::TimeAsc, params.limit, params.offset);
  if (!page) return std::unexpected(std::move(page.error()));
  std::vector<const models::db::MyPost*> rows;
  rows.reserve(page->rows.size());
  for (const auto& row : page->rows) rows.push_back(&row);
  const auto reply_pages = own_reply_pages(store, rows, "批量查询 Reply page_num 失败");

  std::vector<v1::SearchHit> hits;
  hits.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    // The match has no rank, so every score is 1.0. The id is the negated local_id, as an index
    // hit would carry it, and thread_id is 0 when the row has none.
    hits.push_back(search_hit(own_post_hit_id(row.local_id), row.post_type, row.thread_id.value_or(0), 1.0F,
                              own_post_page(row, reply_pages), own_post_of(row)));
  }
  // The single highlight term is the lowered query. rebuilding is reported false because the index
  // took no part.
  std::vector<std::string> terms;
  terms.push_back(std::move(page->lowered_query));
  return search_response(std::move(hits), std::move(terms), false, page->total);
}

asio::awaitable<rpc::Reply<v1::SearchResponse>> search_posts(std::shared_ptr<db::LocalStore> store,
                                                             SearchParams params) {
  // The bounds are checked before any search work, and a refusal answers invalid-argument with the
  // refusal text.
  if (auto refusal = query_bounds_refusal(params.query)) {
    co_return std::unexpected(rpc::RpcStatus{rpc::code::kInvalidArgument, std::move(*refusal), {}});
  }
  // The search and the reading of its rows run as one blocking task: one
  // hand-over to the blocking pool per call.
  if (params.scope == SearchScope::MyPosts) {
    // The fallback answers the same request: the answer keeps a copy.
    auto answer = [store, request = params](base::Result<SearchOutcome> outcome) -> rpc::Reply<v1::SearchResponse> {
      if (outcome) return my_post_search_response(*store, std::move(*outcome));
      // Nobody waits for a stopped search: no fallback either.
      if (is_search_stopped(outcome.error())) return std::unexpected(search_failure_status(outcome.error()));
      // The user still finds what they wrote when the index cannot serve.
      base::log_warn(kSearchTarget, "Sorvik 本地发言搜索不可用，降级为 DB LIKE 匹配",
                     {{"error", outcome.error().chain_text()}});
      // Reads request, the copy captured above, because params itself has been moved into
      // run_search_query_then.
      auto fallback = my_posts_fallback_response(*store, request);
      if (!fallback) return std::unexpected(status_from_error(fallback.error(), kMyPostsReadFailedContext));
      return std::move(*fallback);
    };
    auto searching = run_search_query_then(std::move(params), store, std::move(answer));
    co_return co_await std::move(searching);
  }

  auto answer = [store](base::Result<SearchOutcome> outcome) -> rpc::Reply<v1::SearchResponse> {
    // Forum posts have no fallback, so any failure becomes a search-failed status.
    if (!outcome) return std::unexpected(search_failure_status(outcome.error()));
    return forum_search_response(*store, std::move(*outcome));
  };
  auto searching = run_search_query_then(std::move(params), store, std::move(answer));
  co_return co_await std::move(searching);
}

asio::awaitable<rpc::Reply<v1::SearchResponse>> search(HandlerContext context, v1::SearchRequest request) {
  // The wire request is converted once into SearchParams; search_posts does the rest.
  auto searching = search_posts(context.store, search_params_from_wire(request));
  co_return co_await std::move(searching);
}
asio::awaitable<rpc::Reply<v1::SuccessResponse>> rebuild_search_index(HandlerContext context, v1::EmptyRequest) {
  v1::SuccessResponse out;
  // Named: g++ 12 destroys a temporary in a co_await expression twice.
  auto starting = index::start_requested_rebuild(context.store);
  // success is whatever start_requested_rebuild reports once awaited.
  out.set_success(co_await std::move(starting));
  co_return out;
}

asio::awaitable<rpc::Reply<v1::SearchIndexStatusResponse>> get_search_index_status(HandlerContext, v1::EmptyRequest) {
  // The open index, the in-progress flag and the last status are read separately, so they describe
  // nearby but not necessarily the same moment.
  const auto open = index::load_search_index();
  const bool rebuilding = index::REBUILD_IN_PROGRESS.load();
  const auto last = index::REBUILD_STATUS.load();
  co_return search_index_status_response(open != nullptr, rebuilding, last.get(),
                                         index::search_index_doc_count(open), index::last_commit_error());
}

}  // namespace orvel::core::handlers
