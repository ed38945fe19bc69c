/*
 * Keeps the local archive of forum threads and replies in step with fetched pages.
 * archive_thread_detail writes one fetched detail page: it holds a per-thread striped mutex,
 * writes the head and the page's replies inside one write transaction, and only after the commit
 * queues the search-index additions and deletions it gathered in an IndexWork. sync_forum_threads
 * writes forum-list entries without a transaction, head first and then the replies the entry
 * shows, and queues index tasks as each write succeeds. Both paths compare a stored 64-bit content
 * fingerprint with the fetched post's, and write nothing for posts that match. The remaining
 * functions read rows back and turn them into API posts.
 */
#include "core/src/storage/db/thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/src/storage/db/content_hash.h"
#include "core/src/storage/db/search_tasks.h"
#include "core/src/storage/memory/caches.h"

namespace orvel::core::storage::db {

namespace api = models::api;
using models::db::format_store_time;
using models::db::parse_store_time;
using models::db::Reply;
using models::db::stored_name;
using models::db::stored_title;
using models::db::StoreInstant;
using models::db::Thread;
using sql::DeleteStatement;
using sql::exec_delete;
using sql::exec_insert;
using sql::exec_query;
using sql::exec_update;
using sql::Executor;
using sql::filter_and;
using sql::key_filter;
using sql::path;
using sql::path_eq_i32;
using sql::path_eq_u32;
using sql::path_in_i32_list;
using sql::path_in_i32_slice;
using sql::UpdateStatement;

// One mutex per stripe, shared by the whole process; two thread ids that map to the same stripe
// serialize their archives even though they are different threads.
std::array<std::mutex, kThreadArchiveStripes> THREAD_ARCHIVE_LOCKS;

// The stripe is the low bits of the id's magnitude, so the mask picks an index in range only when
// kThreadArchiveStripes is a power of two. With 16 stripes, for example, both 37 and -37 give 37 &
// 15 = 5.
std::size_t thread_archive_stripe(std::int32_t thread_id) {
  // Unsigned negation: |INT32_MIN| is 2^31, whose low bits are those of
  // INT32_MIN itself.
  const auto u = static_cast<std::uint32_t>(thread_id);
  const std::uint32_t magnitude = thread_id < 0 ? 0u - u : u;
  return magnitude & (kThreadArchiveStripes - 1);
}

std::mutex& thread_archive_lock(std::int32_t thread_id) {
  return THREAD_ARCHIVE_LOCKS[thread_archive_stripe(thread_id)];
}

// A list entry shows the last `shown` of `reply_count` replies, so shown reply i sits at position
// before + i in the whole thread. With 45 replies, 5 shown and 19 per page, before = 40, and i = 0
// gives 40 / 19 + 1 = page 3. When more are shown than counted, before is 0. The result is capped
// at UINT32_MAX.
std::uint32_t list_reply_page(std::uint32_t reply_count, std::size_t shown, std::size_t i) {
  const std::uint64_t before =
      reply_count > shown ? std::uint64_t{reply_count} - static_cast<std::uint64_t>(shown) : 0;
  const std::uint64_t page = (static_cast<std::uint64_t>(i) + before) / kListRepliesPerPage + 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(page, UINT32_MAX));
}

StoreInstant post_instant(const api::Timestamp& t) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Clamping the seconds keeps the seconds-to-nanoseconds product inside int64, with the extra
  // second of margin left for the t.nanos part that is added afterwards.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  const std::int64_t s = std::clamp<std::int64_t>(t.seconds, -kMaxSeconds, kMaxSeconds);
  return StoreInstant(nanoseconds(seconds(s)) + nanoseconds(t.nanos));
}

namespace {

// Reinterprets the unsigned fingerprint as the signed value that the content_hash column holds.
// Every comparison against a stored hash goes through this function so that both sides match bit
// for bit.
std::int64_t fingerprint_value(std::uint64_t h) { return static_cast<std::int64_t>(h); }

// Whole seconds only; the nanos part is dropped for the search document.
std::int64_t epoch_seconds(const api::Timestamp& t) { return t.seconds; }

// The searchable text of a stored post differs from the fetched one (the
// fetched title and name with their placeholders emptied).
template <class Row>
bool searchable_text_changed(const Row& row, const api::BasePost& post, const std::string& name,
                             const std::string& title) {
  // The caller passes the name and title already converted by stored_name/stored_title, so
  // placeholders compare as the empty strings the row holds.
  return row.user_hash != post.user_hash || row.name != name || row.title != title ||
         row.content != post.content;
}

// The document carries the stored forms of name and title, the same text the row keeps, so the
// index and the database agree.
SearchPost search_post(DocKind kind, const api::BasePost& post, std::int32_t thread_id) {
  return SearchPost{kind, post.id,  thread_id,    post.user_hash,
                    stored_name(post.name), stored_title(post.title), post.content,
                    epoch_seconds(post.now)};
}

// A new head post as a row of threads; the caller adds the viewing history.
models::db::ThreadCreate new_thread_row(const api::Post& head, std::uint64_t hash,
                                        const std::string& cached_at, bool fresh) {
  // indexed starts false, so a new head counts as unindexed until the index reports that it has
  // committed it.
  auto insert = Thread::create_statement();
  insert.id(head.id)
      .forum_id(head.fid)
      .user_hash(head.user_hash)
      .name(stored_name(head.name))
      .title(stored_title(head.title))
      .content(head.content)
      .published_at(format_store_time(post_instant(head.now)))
      .img(head.img)
      .ext(head.ext)
      .admin(head.admin)
      .sage(head.sage)
      .hide(head.hide)
      .content_hash(fingerprint_value(hash))
      .reply_count(head.reply_count)
      .cached_at(cached_at)
      .fresh(fresh)
      .indexed(false);  // set once the index has committed it
  return insert;
}

models::db::ReplyCreate new_reply_row(const api::BasePost& reply, std::int32_t thread_id,
                                      std::uint32_t page_num, std::uint64_t hash) {
  // Like new_thread_row, except that the reply is placed by thread_id and page_num and starts
  // unindexed.
  auto insert = Reply::create_statement();
  insert.id(reply.id)
      .thread_id(thread_id)
      .page_num(page_num)
      .content_hash(fingerprint_value(hash))
      .user_hash(reply.user_hash)
      .name(stored_name(reply.name))
      .title(stored_title(reply.title))
      .content(reply.content)
      .published_at(format_store_time(post_instant(reply.now)))
      .img(reply.img)
      .ext(reply.ext)
      .admin(reply.admin)
      .sage(reply.sage)
      .hide(reply.hide)
      .indexed(false);  // set once the index has committed it
  return insert;
}

// The assignments that rewrite a stored reply from a fetched one; `page`
// moves it to another page (list sync only).
base::Status rewrite_reply(Executor& db, Reply& row, const api::BasePost& reply,
                           std::uint64_t hash, bool text_changed,
                           std::optional<std::uint32_t> page) {
  // indexed stays true only when the searchable text did not change and the row was already
  // indexed. Changed text therefore marks the row unindexed again until its index task commits.
  models::db::ReplyUpdate update(row);
  if (page) update.page_num(*page);
  update.content(reply.content)
      .title(stored_title(reply.title))
      .name(stored_name(reply.name))
      .user_hash(reply.user_hash)
      .img(reply.img)
      .ext(reply.ext)
      .admin(reply.admin)
      .sage(reply.sage)
      .hide(reply.hide)
      .content_hash(fingerprint_value(hash))
      .indexed(!text_changed && row.indexed);
  return base::with_context(exec_update(db, std::move(update)), "更新 Reply 失败");
}

base::Result<std::vector<Thread>> select_thread(Executor& db, std::int32_t id) {
  return exec_query(db, Thread::all_statement().filter(path_eq_i32(path<&Thread::id>(), id)));
}

// The stored rows of the page's replies that are not archived on this page
// of this thread (another page of it, or another thread), by number.
base::Result<std::unordered_map<std::int32_t, Reply>> replies_archived_elsewhere(
    Executor& db, const api::Thread& page,
    const std::unordered_map<std::int32_t, std::size_t>& on_this_page) {
  // Duplicate numbers are removed first. The lookup then runs in chunks of at most kDeleteChunk
  // ids, which bounds each IN list; 250 ids with a chunk of 100 would take three queries, of 100,
  // 100 and 50 ids.
  std::vector<std::int32_t> ids;
  for (const api::Post& reply : page.replies) {
    if (!on_this_page.contains(reply.id)) ids.push_back(reply.id);
  }
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::unordered_map<std::int32_t, Reply> out;
  for (std::size_t at = 0; at < ids.size(); at += kDeleteChunk) {
    const auto chunk = std::span<const std::int32_t>(ids).subspan(at, std::min(kDeleteChunk, ids.size() - at));
    auto rows = exec_query(db, Reply::all_statement().filter(path_in_i32_slice(path<&Reply::id>(), chunk)));
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& r : *rows) out.emplace(r.id, std::move(r));
  }
  return out;
}

// What an archive hands to the index once it has committed.
struct IndexWork {
  // Each queued document is paired with its label. deleted_replies holds the numbers of rows this
  // archive removed, which are later dropped from the index.
  std::vector<std::pair<SearchPost, std::string_view>> index;
  std::vector<std::int32_t> deleted_replies;
};

// Steps of archive_thread_detail inside its transaction.
base::Status archive_in_transaction(Transaction& tx, const api::Thread& page,
                                    std::int32_t thread_id, std::uint32_t page_num, bool fresh,
                                    bool replayed, std::optional<Thread> stored,
                                    IndexWork& work) {
  // One timestamp serves as both cached_at and last_viewed_at for this archive.
  const std::string now = format_store_time(std::chrono::system_clock::now());
  const std::uint64_t head_hash = post_content_hash(page);
  const std::string head_name = stored_name(page.name);
  const std::string head_title = stored_title(page.title);

  if (stored) {
    Thread& row = *stored;
    // A reindex is needed only when the fingerprint differs and the searchable text differs too. A
    // change seen only in flags or images rewrites the row but keeps its indexed state.
    const bool changed = fingerprint_value(head_hash) != row.content_hash &&
                         searchable_text_changed(row, page, head_name, head_title);
    UpdateStatement<Thread> update(row);
    update.set<&Thread::reply_count>(page.reply_count)
        .set<&Thread::title>(head_title)
        .set<&Thread::name>(head_name)
        .set<&Thread::content>(page.content)
        .set<&Thread::user_hash>(page.user_hash)
        .set<&Thread::img>(page.img)
        .set<&Thread::ext>(page.ext)
        .set<&Thread::admin>(page.admin)
        .set<&Thread::sage>(page.sage)
        .set<&Thread::hide>(page.hide)
        .set<&Thread::content_hash>(fingerprint_value(head_hash))
        .set<&Thread::cached_at>(now)
        .set<&Thread::fresh>(fresh)
        .set<&Thread::indexed>(!changed && row.indexed)
        .set<&Thread::last_viewed_at>(now)
        .set<&Thread::last_viewed_page>(page_num);
    if (auto st = exec_update(tx, std::move(update)); !st) {
      return std::unexpected(std::move(st.error()).context("更新 Thread 失败"));
    }
    // An updated head is queued only when its text changed, whereas a newly inserted head is
    // always queued.
    if (changed) work.index.emplace_back(search_post(DocKind::Thread, page, page.id), kLabelChangedThread);
  } else {
    auto insert = new_thread_row(page, head_hash, now, fresh);
    insert.last_viewed_at(now).last_viewed_page(page_num);
    if (auto created = exec_insert<Thread>(tx, std::move(insert)); !created) {
      return std::unexpected(std::move(created.error()).context("插入新 Thread 失败"));
    }
    work.index.emplace_back(search_post(DocKind::Thread, page, page.id), kLabelNewThread);
  }

  // The page's first reply is already stored under another page number of this thread. Only the
  // head is refreshed, and no replies are inserted, moved or deleted for this page number.
  if (replayed) return {};

  // The stored rows of exactly this page. A row not marked in `seen` by the loop below is deleted
  // at the end.
  auto rows = exec_query(tx, Reply::all_statement().filter(filter_and(
                                 path_eq_i32(path<&Reply::thread_id>(), thread_id),
                                 path_eq_u32(path<&Reply::page_num>(), page_num))));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_map<std::int32_t, std::size_t> by_id;  // reply number -> index in rows
  by_id.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) by_id.emplace((*rows)[i].id, i);
  std::vector<bool> seen(rows->size(), false);

  // Fetched before the loop, so each reply the page lists that is not on this page costs no
  // separate query.
  auto elsewhere = replies_archived_elsewhere(tx, page, by_id);
  if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));

  // A reply number is a key of the whole archive: the forum's page may
  // still list one twice, or list a reply that another thread holds. Such
  // a reply is passed over (the first of one number is kept, another
  // thread's row stays where it is) and the rest of the page is archived.
  std::unordered_set<std::int32_t> taken;
  taken.reserve(page.replies.size());
  for (const api::Post& reply : page.replies) {
    // The first occurrence of a number wins. A later duplicate neither writes anything nor marks a
    // row as seen.
    if (!taken.insert(reply.id).second) {
      base::log_warn(kStoreLogTarget, "串详情页含重复的回复编号，仅归档第一条",
                     {{"thread_id", thread_id}, {"page", page_num}, {"reply_id", reply.id}});
      continue;
    }
    const std::uint64_t hash = post_content_hash(reply);
    const auto it = by_id.find(reply.id);
    if (it != by_id.end()) {
      seen[it->second] = true;
      Reply& row = (*rows)[it->second];
      // An identical fingerprint means nothing is written, but the row still counts as seen, so it
      // is not deleted.
      if (fingerprint_value(hash) == row.content_hash) continue;
      const bool changed =
          searchable_text_changed(row, reply, stored_name(reply.name), stored_title(reply.title));
      if (auto st = rewrite_reply(tx, row, reply, hash, changed, std::nullopt); !st) return st;
      if (changed) work.index.emplace_back(search_post(DocKind::Reply, reply, thread_id), kLabelChangedReply);
    } else if (auto other = elsewhere->find(reply.id); other != elsewhere->end()) {
      Reply& row = other->second;
      // A reply whose number belongs to another thread's row is left where it is, and nothing is
      // queued for it.
      if (row.thread_id != thread_id) {
        base::log_warn(kStoreLogTarget, "回复编号已归档于其他串，保留原记录",
                       {{"thread_id", thread_id},
                        {"page", page_num},
                        {"reply_id", reply.id},
                        {"archived_thread_id", row.thread_id}});
        continue;
      }
      // The forum moved this reply of the thread to this page (replies
      // before it were deleted): it follows.
      const bool changed =
          fingerprint_value(hash) != row.content_hash &&
          searchable_text_changed(row, reply, stored_name(reply.name), stored_title(reply.title));
      // Passing page_num moves the row to this page as part of the rewrite.
      if (auto st = rewrite_reply(tx, row, reply, hash, changed, page_num); !st) return st;
      if (changed) work.index.emplace_back(search_post(DocKind::Reply, reply, thread_id), kLabelChangedReply);
    } else {
      auto created = exec_insert<Reply>(tx, new_reply_row(reply, thread_id, page_num, hash));
      if (!created) return std::unexpected(std::move(created.error()).context("插入 Reply 失败"));
      work.index.emplace_back(search_post(DocKind::Reply, reply, thread_id), kLabelNewReply);
    }
  }

  // Stored rows of this page that the fetched page no longer lists are deleted. Their numbers are
  // queued for removal from the index once the transaction commits.
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (seen[i]) continue;
    const Reply& gone = (*rows)[i];
    auto deleted = exec_delete(tx, DeleteStatement<Reply>{key_filter(gone)});
    if (!deleted) {
      return std::unexpected(std::move(deleted.error()).context("删除已失效 of Reply 记录失败"));
    }
    work.deleted_replies.push_back(gone.id);
  }
  return {};
}

}  // namespace

// Looks up the stored row of the page's first reply and returns its page number, but only when
// that row belongs to this thread. An empty page gives nullopt.
base::Result<std::optional<std::uint32_t>> stored_first_reply_page(LocalStore& store, const api::Thread& page) {
  if (page.replies.empty()) return std::nullopt;
  auto rows = exec_query(store, Reply::all_statement().filter(path_eq_i32(
                                    path<&Reply::id>(), page.replies.front().id)));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A reply of another thread says nothing about this page: the archive
  // passes it over as a collision.
  for (const Reply& row : *rows) {
    if (row.thread_id == page.id) return row.page_num;
  }
  return std::nullopt;
}

base::Result<bool> is_replayed_page(LocalStore& store, const api::Thread& page,
                                    std::uint32_t page_num) {
  auto stored = stored_first_reply_page(store, page);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A page is replayed when its first reply is stored under a different page number. Asked for
  // page 3 while that reply is stored on page 2 gives true; an unknown first reply gives false.
  return stored->has_value() && **stored != page_num;
}

base::Result<std::optional<Thread>> load_archived_thread(LocalStore& store, std::int32_t thread_id) {
  auto rows = select_thread(store, thread_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

base::Result<std::vector<Reply>> load_archived_replies(LocalStore& store, std::int32_t thread_id,
                                                       std::int32_t page) {
  // A negative page returns empty without a query; casting it to uint32 would otherwise turn -1
  // into 4294967295.
  if (page < 0) return std::vector<Reply>{};
  auto rows = exec_query(store, Reply::all_statement().filter(
                                    filter_and(path_eq_i32(path<&Reply::thread_id>(), thread_id),
                                               path_eq_u32(path<&Reply::page_num>(), static_cast<std::uint32_t>(page)))));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Rows are returned in ascending reply number, with a stable order among equal numbers.
  std::ranges::stable_sort(*rows, {}, &Reply::id);
  return std::move(*rows);
}

base::Status archive_thread_detail(LocalStore& store, const api::Thread& page,
                                   std::int32_t thread_id, std::uint32_t page_num, bool fresh) {
  // A page whose head is another thread would store that thread under
  // this request and block this thread's own archive.
  if (page.id != thread_id) {
    // The check runs before the lock or any read, so a mismatched page writes nothing.
    return base::make_error(fmt::format("串详情页的主贴编号 ({}) 与请求的串 ({}) 不符，未归档", page.id, thread_id));
  }
  // The lock is held from the replay check through the commit, so two archives of the same thread,
  // or of threads sharing a stripe, never interleave their reads and writes.
  std::lock_guard lock(thread_archive_lock(thread_id));

  auto replayed = is_replayed_page(store, page, page_num);
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  // The head is read before the transaction begins, still under the lock, and then handed to the
  // transaction steps as an optional row.
  auto stored = select_thread(store, thread_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto tx = store.begin();
  if (!tx) return std::unexpected(std::move(tx.error()));

  std::optional<Thread> row;
  if (!stored->empty()) row = std::move(stored->front());
  IndexWork work;
  if (auto st = archive_in_transaction(*tx, page, thread_id, page_num, fresh, *replayed,
                                       std::move(row), work);
      !st) {
    // Returning drops tx, whose destructor issues ROLLBACK, so none of the page's writes persist.
    return st;  // the transaction goes with this scope: rolled back
  }
  if (auto st = tx->commit(); !st) {
    return std::unexpected(std::move(st.error()).context("提交串详情归档事务失败（已自动回滚）"));
  }

  // Index tasks start only after a successful commit, so the index never receives posts that the
  // database rolled back.
  for (auto& [post, label] : work.index) start_index_post(std::move(post), label);
  for (std::int32_t id : work.deleted_replies) start_delete_post_document(id);
  return {};
}

namespace {

// One list entry's head post: left alone when its counts, flags and
// fingerprint are unchanged, else its list-visible fields are rewritten.
base::Status sync_list_head(LocalStore& store, const api::Thread& entry) {
  auto stored = select_thread(store, entry.id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::uint64_t hash = post_content_hash(entry);

  if (!stored->empty()) {
    Thread& row = stored->front();
    // Nothing is written when the list shows the same counts, flags and fingerprint as the stored
    // head.
    if (row.reply_count == entry.reply_count && row.sage == entry.sage &&
        row.hide == entry.hide && row.admin == entry.admin &&
        row.content_hash == fingerprint_value(hash)) {
      return {};
    }
    // Only a change of content triggers a reindex here; the update below does not write the name
    // or title from the list entry.
    const bool content_changed = row.content != entry.content;
    UpdateStatement<Thread> update(row);
    update.set<&Thread::reply_count>(entry.reply_count)
        .set<&Thread::sage>(entry.sage)
        .set<&Thread::hide>(entry.hide)
        .set<&Thread::admin>(entry.admin)
        .set<&Thread::content>(entry.content)
        .set<&Thread::content_hash>(fingerprint_value(hash))
        .set<&Thread::fresh>(false);
    if (auto st = exec_update(store, std::move(update)); !st) {
      return std::unexpected(std::move(st.error()).context("更新 Thread 元数据失败"));
    }
    // Cached detail pages of this thread are dropped because its head row changed.
    invalidate_thread_pages(entry.id);
    if (content_changed) start_index_post(search_post(DocKind::Thread, entry, entry.id), kLabelChangedThread);
    return {};
  }

  // A thread first seen in a list is stored as not fresh and with no viewing history.
  auto insert = new_thread_row(entry, hash, format_store_time(std::chrono::system_clock::now()),
                               /*fresh=*/false);
  if (auto created = exec_insert<Thread>(store, std::move(insert)); !created) {
    return std::unexpected(std::move(created.error()).context("同步版块时插入新 Thread 失败"));
  }
  start_index_post(search_post(DocKind::Thread, entry, entry.id), kLabelNewThread);
  return {};
}

// The replies a list entry shows, placed on their pages.
base::Status sync_list_replies(LocalStore& store, const api::Thread& entry) {
  // An entry with no shown replies, or with a reply count of zero, writes no replies.
  if (entry.replies.empty() || entry.reply_count == 0) return {};
  std::vector<std::int32_t> ids;
  ids.reserve(entry.replies.size());
  for (const auto& r : entry.replies) ids.push_back(r.id);
  auto rows = exec_query(
      store, Reply::all_statement().filter(path_in_i32_list(path<&Reply::id>(), std::move(ids))));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Each stored row answers one shown reply: a number shown twice is new
  // the second time.
  std::unordered_map<std::int32_t, Reply> candidates;
  for (auto& r : *rows) candidates.emplace(r.id, std::move(r));

  const std::size_t shown = entry.replies.size();
  for (std::size_t i = 0; i < shown; ++i) {
    const api::Post& reply = entry.replies[i];
    const std::uint32_t page = list_reply_page(entry.reply_count, shown, i);
    const std::uint64_t hash = post_content_hash(reply);
    // extract removes the candidate from the map, so the second time a number is shown it finds
    // nothing and takes the insert branch.
    auto node = candidates.extract(reply.id);
    if (!node.empty() && node.mapped().thread_id != entry.id) {
      base::log_warn(kStoreLogTarget, "回复编号已归档于其他串，保留原记录",
                     {{"thread_id", entry.id},
                      {"page", page},
                      {"reply_id", reply.id},
                      {"archived_thread_id", node.mapped().thread_id}});
      continue;
    }
    if (!node.empty()) {
      Reply& row = node.mapped();
      // Skipped only when the row is already on the computed page and its fingerprint matches.
      if (row.page_num == page && row.content_hash == fingerprint_value(hash)) continue;
      const bool changed =
          row.content_hash != fingerprint_value(hash) &&
          searchable_text_changed(row, reply, stored_name(reply.name), stored_title(reply.title));
      // The rewrite also moves the row to the page computed from the list position.
      if (auto st = rewrite_reply(store, row, reply, hash, changed, page); !st) return st;
      if (changed) start_index_post(search_post(DocKind::Reply, reply, entry.id), kLabelChangedReply);
    } else {
      auto created = exec_insert<Reply>(store, new_reply_row(reply, entry.id, page, hash));
      if (!created) return std::unexpected(std::move(created.error()).context("插入 Reply 失败"));
      start_index_post(search_post(DocKind::Reply, reply, entry.id), kLabelNewReply);
    }
  }
  return {};
}

}  // namespace

// Entries are written in order, each without a transaction. The first failure stops the walk, and
// entries written before it stay written.
base::Status sync_forum_threads(LocalStore& store, std::span<const api::Thread> entries) {
  for (const api::Thread& entry : entries) {
    if (auto st = sync_list_head(store, entry); !st) return st;
    if (auto st = sync_list_replies(store, entry); !st) return st;
  }
  return {};
}

// The cached pages are dropped even when no row exists for the thread.
base::Status mark_thread_stale(LocalStore& store, std::int32_t thread_id) {
  auto stored = select_thread(store, thread_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->empty()) {
    UpdateStatement<Thread> update(stored->front());
    update.set<&Thread::fresh>(false);
    if (auto st = exec_update(store, std::move(update)); !st) {
      return std::unexpected(std::move(st.error()).context("失效 Thread 缓存失败"));
    }
  }
  invalidate_thread_pages(thread_id);
  return {};
}

// A single transaction covers every chunk. Within each chunk the replies are deleted before their
// thread rows. The returned count is the number of ids passed in, duplicates included, not the
// number of rows deleted.
base::Result<std::uint64_t> delete_threads_batch(LocalStore& store,
                                                 std::span<const std::int32_t> thread_ids) {
  if (thread_ids.empty()) return std::uint64_t{0};
  auto tx = store.begin();
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (std::size_t at = 0; at < thread_ids.size(); at += kDeleteChunk) {
    const auto chunk = thread_ids.subspan(at, std::min(kDeleteChunk, thread_ids.size() - at));
    auto replies = exec_delete(
        *tx, DeleteStatement<Reply>{path_in_i32_slice(path<&Reply::thread_id>(), chunk)});
    if (!replies) return std::unexpected(std::move(replies.error()).context("批量删除回复失败"));
    auto threads =
        exec_delete(*tx, DeleteStatement<Thread>{path_in_i32_slice(path<&Thread::id>(), chunk)});
    if (!threads) return std::unexpected(std::move(threads.error()).context("批量删除主贴失败"));
  }
  if (auto st = tx->commit(); !st) {
    return std::unexpected(std::move(st.error()).context("提交批量删除失败"));
  }
  // Index documents are removed only after the deletion has committed.
  for (std::int32_t id : thread_ids) start_delete_thread_documents(id);
  return static_cast<std::uint64_t>(thread_ids.size());
}

// Removes every cached page whose key has this thread id, whatever page it is.
void invalidate_thread_pages(std::int32_t thread_id) {
  memory::thread_page_cache().remove_if(
      [thread_id](const memory::ThreadPageKey& key) { return key.thread_id == thread_id; });
}

namespace {

// Flooring keeps the nanos part non-negative for instants before the epoch: -1.5 s becomes seconds
// -2 and nanos 500000000.
api::Timestamp timestamp_of(std::string_view store_time) {
  const auto since = parse_store_time(store_time).time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return api::Timestamp{secs.count(), static_cast<std::int32_t>((since - secs).count())};
}

// The strings are moved out of `row`, which is left with emptied fields. shown_name and
// shown_title restore the placeholder forms for display.
template <class Row>
void fill_base_post(api::BasePost& post, Row& row) {
  post.id = row.id;
  post.user_hash = std::move(row.user_hash);
  post.name = models::db::shown_name(row.name);
  post.title = models::db::shown_title(row.title);
  post.content = std::move(row.content);
  post.now = timestamp_of(row.published_at);
  post.img = std::move(row.img);
  post.ext = std::move(row.ext);
  post.admin = row.admin;
  post.sage = row.sage;
  post.hide = row.hide;
}

}  // namespace

// The row is taken by value, so fill_base_post moves strings out of the function's own copy and
// not out of the caller's row.
api::Thread thread_row_to_forum_thread(Thread row) {
  api::Thread out;
  fill_base_post(out, row);
  out.fid = row.forum_id;
  out.reply_count = row.reply_count;
  return out;
}

// A reply carries no reply count of its own, so the field is set to 0.
api::BasePost reply_row_to_base_post(Reply row) {
  api::BasePost out;
  fill_base_post(out, row);
  out.reply_count = 0;
  return out;
}

}  // namespace orvel::core::storage::db
