/*
 * Keeps the MyPost table of the user's own posts in step with the forum. A row is confirmed when
 * it holds the forum's post_id and is a placeholder when it does not. upsert_my_post picks one of
 * four paths: refresh a row that already holds the number, confirm a placeholder that is the same
 * post by time and text, skip a placeholder that a confirmed row already covers, or insert.
 * list_my_posts reads the whole table under MY_POSTS_LOCK and then runs reconcile, drop_timeless,
 * sort_for_listing and drop_duplicates in that order, writing their repairs back to the store.
 * Each insert and update here is followed by start_index_my_post.
 */
#include "core/src/storage/db/my_posts.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "common/src/ast/compare.h"
#include "core/src/config/settings.h"
#include "core/src/models/db/store_time.h"
#include "core/src/storage/db/search_tasks.h"

namespace orvel::core::storage::db {

using models::db::MyPost;
using models::db::MyPostUpdate;
using models::db::Reply;
using models::db::Thread;
using sql::DeleteStatement;
using sql::exec_delete;
using sql::exec_insert;
using sql::exec_query;
using sql::exec_update;
using sql::FilterExpr;
using sql::key_filter;
using sql::Order;
using sql::path;
using sql::path_eq_i32;
using sql::path_in_i32_list;
using sql::path_in_string_list;
using sql::path_ne_i32;
using std::chrono::nanoseconds;

// In this file only list_my_posts takes this lock, around its read-and-repair pass. The upsert and
// update functions below do not take it.
std::mutex MY_POSTS_LOCK;

// Returns the absolute distance between two stored times. It returns 0 when either is empty or
// parses to the clock's epoch, which makes check_pair and consider treat such a pair as near in
// time.
nanoseconds post_time_distance(std::string_view a, std::string_view b) {
  const auto epoch = models::db::StoreInstant{};
  if (a.empty() || b.empty()) return nanoseconds(0);
  const auto ta = models::db::parse_store_time(a);
  const auto tb = models::db::parse_store_time(b);
  if (ta == epoch || tb == epoch) return nanoseconds(0);
  // Two instants at the far ends of the clock differ by more than it holds.
  const __int128 d = static_cast<__int128>(ta.time_since_epoch().count()) -
                     static_cast<__int128>(tb.time_since_epoch().count());
  const __int128 magnitude = d < 0 ? -d : d;
  const __int128 max = std::numeric_limits<std::int64_t>::max();
  // Clamps the result to the int64 maximum. For example, counts of 2^62 and −2^62 differ by 2^63,
  // one more than the maximum, so the maximum is returned.
  return nanoseconds(static_cast<std::int64_t>(std::min(magnitude, max)));
}

namespace {

// Maps the inputs' 0 to an empty column, so a placeholder stores no post_id, thread or forum
// rather than 0.
std::optional<std::int32_t> present(std::int32_t v) {
  return v == 0 ? std::nullopt : std::optional<std::int32_t>(v);
}

std::string log_content(std::string_view content) { return base::truncate_chars(content, 30); }

// Formats with four fixed decimals, for example 0.41666 prints as 0.4167.
std::string similarity_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", s);
  return buf;
}

// Truncates toward zero, so a distance of 1.9 s logs as 1.
std::int64_t whole_seconds(nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// One pair of the same-post test. `compared` is false when the pair lies
// outside the window and its texts were never compared.
struct PairCheck {
  bool compared = false;
  bool matched = false;
  double similarity = 0;
  nanoseconds distance{0};
};

// Inside the window, a pair matches when its times are within kSamePostNear whatever the texts
// say, or when the texts are similar enough. Outside the window, str_similarity is never called.
PairCheck check_pair(std::string_view time_a, std::string_view time_b, std::string_view first,
                     std::string_view second) {
  PairCheck c;
  c.distance = post_time_distance(time_a, time_b);
  if (c.distance > kSamePostWindow) return c;
  c.compared = true;
  c.similarity = common::str_similarity(first, second);
  c.matched = c.distance <= kSamePostNear || c.similarity > kSamePostSimilarity;
  return c;
}

// Every MyPost read in this file goes through here, ordered by ascending local_id, so any loop
// that takes the first match takes the oldest row.
base::Result<std::vector<MyPost>> select_my_posts(LocalStore& store, std::optional<FilterExpr> filter) {
  auto s = MyPost::all_statement();
  if (filter) s.filter(std::move(*filter));
  s.order_by(path<&MyPost::local_id>(), Order::kAsc);
  return exec_query(store, std::move(s));
}

// Adds a context to a failed step's error and returns it as a failed Result<T>.
template <class T>
base::Result<T> fail(base::Error e, const char* context) {
  return std::unexpected(std::move(e).context(context));
}

// The insert that ends both cases of upsert_my_post.
base::Result<std::int32_t> insert_my_post(LocalStore& store, const MyPostInput& in) {
  // Zero ids become empty columns through present, while page_num is stored as given.
  auto insert = MyPost::create_statement();
  insert.post_id(present(in.post_id))
      .thread_id(present(in.thread_id))
      .page_num(in.page_num)
      .post_type(std::string(in.post_type))
      .forum_id(present(in.forum_id))
      .user_hash(std::string(in.user_hash))
      .content(std::string(in.content))
      .published_at(std::string(in.published_at))
      .img(std::string(in.img))
      .ext(std::string(in.ext));
  auto created = exec_insert<MyPost>(store, std::move(insert));
  if (!created) return fail<std::int32_t>(std::move(created.error()), "插入 MyPost 失败");
  start_index_my_post(*created);
  if (in.post_id != 0) {
    base::log_info(kMyPostsLogTarget, "[被动检测] 录入新的发言记录",
                   {{"local_id", created->local_id},
                    {"post_id", in.post_id},
                    {"thread_id", in.thread_id},
                    {"post_type", in.post_type},
                    {"user_hash", in.user_hash},
                    {"forum_id", in.forum_id},
                    {"published_at", in.published_at},
                    {"page_num", in.page_num},
                    {"content", log_content(in.content)}});
  } else {
    base::log_info(kMyPostsLogTarget, "[主动补录] 插入临时发言占位记录",
                   {{"local_id", created->local_id},
                    {"thread_id", in.thread_id},
                    {"post_type", in.post_type},
                    {"user_hash", in.user_hash},
                    {"forum_id", in.forum_id},
                    {"published_at", in.published_at},
                    {"page_num", in.page_num},
                    {"content", log_content(in.content)}});
  }
  return created->local_id;
}

// A known number that is already stored: take what the row lacks, then drop
// the placeholders this post made redundant.
base::Result<std::int32_t> refresh_confirmed(LocalStore& store, const MyPostInput& in, MyPost& row) {
  // The thread is filled only when the row has none, so a stored thread is never replaced here.
  // The page follows any nonzero page that differs from the stored one.
  const bool take_thread = in.thread_id != 0 && !row.thread_id;
  const bool take_page = in.page_num != 0 && in.page_num != row.page_num;
  if (take_thread || take_page) {
    // img and ext are written only together with a thread or page change, and an empty incoming
    // value keeps the stored one. If neither thread nor page changes, no update is made.
    MyPostUpdate update(row);
    update.thread_id(take_thread ? present(in.thread_id) : row.thread_id)
        .page_num(take_page ? in.page_num : row.page_num)
        .img(in.img.empty() ? row.img : std::string(in.img))
        .ext(in.ext.empty() ? row.ext : std::string(in.ext));
    if (auto st = exec_update(store, std::move(update)); !st) {
      return fail<std::int32_t>(std::move(st.error()), "更新 MyPost 已存记录失败");
    }
    start_index_my_post(row);
  }

  // A failed read counts as no rows, so the cleanup is skipped and the upsert still succeeds.
  auto all = select_my_posts(store, std::nullopt);
  for (const MyPost& other : all ? *all : std::vector<MyPost>{}) {
    // Only other placeholders are candidates. Time is not checked here, so every unconfirmed row
    // whose text is similar enough to this post is deleted.
    if (other.post_id || other.local_id == row.local_id) continue;
    if (common::str_similarity(other.content, in.content) <= kSamePostSimilarity) continue;
    base::log_info(kMyPostsLogTarget, "[清理历史旧数据] 发现已存在确认记录，自动清理孤立的未确认占位记录",
                   {{"local_id", other.local_id},
                    {"confirmed_local_id", row.local_id},
                    {"post_id", in.post_id}});
    (void)exec_delete(store, DeleteStatement<MyPost>{key_filter(other)});
  }
  return row.local_id;
}

// A new number: confirm the first placeholder that is the same post.
base::Result<std::optional<std::int32_t>> confirm_placeholder(LocalStore& store,
                                                              const MyPostInput& in) {
  // Reads every row and skips the numbered ones, so the oldest placeholder that matches wins.
  auto all = select_my_posts(store, std::nullopt);
  if (!all) return fail<std::optional<std::int32_t>>(std::move(all.error()), "查询未确认 MyPost 失败");
  for (MyPost& p : *all) {
    if (p.post_id) continue;
    const PairCheck c = check_pair(p.published_at, in.published_at, p.content, in.content);
    // Pairs outside the window are neither logged nor matched.
    if (!c.compared) continue;
    base::log_debug(kMyPostsLogTarget, "[被动检测] 比对发言记录",
                    {{"local_id", p.local_id},
                     {"post_id", in.post_id},
                     {"thread_id", in.thread_id},
                     {"user_hash", in.user_hash},
                     {"existing_published_at", p.published_at},
                     {"incoming_published_at", in.published_at},
                     {"content", log_content(in.content)},
                     {"similarity", similarity_text(c.similarity)},
                     {"time_diff_secs", whole_seconds(c.distance)}});
    if (!c.matched) continue;

    // The placeholder takes every field of the incoming post, including the forum's time and text.
    // It keeps its local_id, which becomes the result.
    MyPostUpdate update(p);
    update.post_id(present(in.post_id))
        .thread_id(present(in.thread_id))
        .forum_id(present(in.forum_id))
        .page_num(in.page_num)
        .user_hash(std::string(in.user_hash))
        .content(std::string(in.content))
        .published_at(std::string(in.published_at))
        .img(std::string(in.img))
        .ext(std::string(in.ext));
    if (auto st = exec_update(store, std::move(update)); !st) {
      return fail<std::optional<std::int32_t>>(std::move(st.error()), "更新 MyPost 确认 ID 失败");
    }
    start_index_my_post(p);
    base::log_info(kMyPostsLogTarget, "[被动检测] 成功匹配并确认占位记录",
                   {{"local_id", p.local_id},
                    {"post_id", in.post_id},
                    {"thread_id", in.thread_id},
                    {"user_hash", in.user_hash},
                    {"forum_id", in.forum_id},
                    {"published_at", in.published_at},
                    {"page_num", in.page_num},
                    {"content", log_content(in.content)},
                    {"similarity", similarity_text(c.similarity)}});
    return std::optional<std::int32_t>(p.local_id);
  }
  return std::optional<std::int32_t>();
}

// A post without a number that a confirmed row already stands for.
base::Result<std::optional<std::int32_t>> matching_confirmed(LocalStore& store,
                                                             const MyPostInput& in) {
  // Only confirmed rows are tested. The first one that matches stands for this post, and no
  // placeholder is written.
  auto confirmed = select_my_posts(store, path_ne_i32(path<&MyPost::post_id>(), 0));
  if (!confirmed) {
    return fail<std::optional<std::int32_t>>(std::move(confirmed.error()), "查询已确认 MyPost 失败");
  }
  for (const MyPost& row : *confirmed) {
    const PairCheck c = check_pair(row.published_at, in.published_at, in.content, row.content);
    if (!c.compared) continue;
    base::log_warn(kMyPostsLogTarget, "[占位检测] 比对已存在已确认记录",
                   {{"local_id", row.local_id},
                    {"post_id", row.post_id.value_or(0)},
                    {"similarity", similarity_text(c.similarity)},
                    {"time_diff_secs", whole_seconds(c.distance)}});
    if (!c.matched) continue;
    base::log_info(kMyPostsLogTarget, "[占位检测] 已存在匹配的已确认记录，跳过插入占位",
                   {{"local_id", row.local_id},
                    {"post_id", row.post_id.value_or(0)},
                    {"user_hash", row.user_hash},
                    {"content", log_content(in.content)},
                    {"similarity", similarity_text(c.similarity)}});
    return std::optional<std::int32_t>(row.local_id);
  }
  return std::optional<std::int32_t>();
}

}  // namespace

// Routes by whether the post has a number. For example, post_id 123 is not yet stored but a
// placeholder inside kSamePostWindow has similar text: that placeholder is confirmed and its
// local_id returned, and without one a new row is inserted. With post_id 0 and a matching
// confirmed row, that row's local_id is returned and nothing is written.
base::Result<std::int32_t> upsert_my_post(LocalStore& store, const MyPostInput& in) {
  if (in.post_id != 0) {
    auto existing = select_my_posts(store, path_eq_i32(path<&MyPost::post_id>(), in.post_id));
    if (!existing) return fail<std::int32_t>(std::move(existing.error()), "查询 MyPost by post_id 失败");
    // If several rows hold the number, the one with the lowest local_id is refreshed.
    if (!existing->empty()) return refresh_confirmed(store, in, existing->front());
    auto confirmed = confirm_placeholder(store, in);
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    if (*confirmed) return **confirmed;
  } else {
    auto matched = matching_confirmed(store, in);
    if (!matched) return std::unexpected(std::move(matched.error()));
    if (*matched) return **matched;
  }
  return insert_my_post(store, in);
}

// Finds the row by post_id when it is nonzero, else by local_id. post_id and thread_id are set
// only to nonzero values that differ from the stored ones. Returns nullopt when there is no row,
// and the row as stored when nothing differs.
base::Result<std::optional<MyPost>> update_my_post_ids(LocalStore& store, std::int32_t post_id, std::int32_t local_id,
                                std::int32_t new_post_id, std::int32_t new_thread_id) {
  auto rows = post_id != 0
                  ? select_my_posts(store, path_eq_i32(path<&MyPost::post_id>(), post_id))
                  : select_my_posts(store, path_eq_i32(path<&MyPost::local_id>(), local_id));
  if (!rows) {
    return std::unexpected(std::move(rows.error())
                               .context(post_id != 0 ? "查询 MyPost by post_id 失败"
                                                     : "查询 MyPost by local_id 失败"));
  }
  if (rows->empty()) return std::nullopt;
  MyPost& row = rows->front();
  const bool new_post = new_post_id != 0 && row.post_id != new_post_id;
  const bool new_thread = new_thread_id != 0 && row.thread_id != new_thread_id;
  if (!new_post && !new_thread) return std::optional<MyPost>(std::move(row));
  MyPostUpdate update(row);
  if (new_post) update.post_id(new_post_id);
  if (new_thread) update.thread_id(new_thread_id);
  if (auto st = exec_update(store, std::move(update)); !st) {
    return std::unexpected(std::move(st.error()).context("更新 MyPost ids 失败"));
  }
  // The row is patched by hand to agree with the update, so the index and the log see the new ids.
  if (new_post) row.post_id = new_post_id;
  if (new_thread) row.thread_id = new_thread_id;
  start_index_my_post(row);
  base::log_info(kMyPostsLogTarget, "[回填发言 ID] 成功更新发言记录 ID",
                 {{"local_id", row.local_id},
                  {"user_hash", row.user_hash},
                  {"post_id", row.post_id.value_or(0)},
                  {"thread_id", row.thread_id.value_or(0)},
                  {"post_type", row.post_type},
                  {"published_at", row.published_at},
                  {"page_num", row.page_num},
                  {"content", log_content(row.content)}});
  return std::optional<MyPost>(std::move(row));
}

base::Result<std::optional<MyPost>> load_my_post(LocalStore& store, std::int32_t local_id) {
  auto rows = select_my_posts(store, path_eq_i32(path<&MyPost::local_id>(), local_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  return std::optional<MyPost>(std::move(rows->front()));
}

// ---- listing ----

namespace {

// An archived post of one of the user's cookies that a placeholder may be.
struct BestMatch {
  std::int32_t post_id = 0;
  std::int32_t thread_id = 0;
  std::uint32_t page_num = 0;
  std::int32_t forum_id = 0;  // 0 for a reply
  // These pointers point into the replies or threads vectors passed to best_match and are valid
  // only while those vectors live.
  const std::string* user_hash = nullptr;
  const std::string* content = nullptr;
  const std::string* published_at = nullptr;
  double similarity = 0;
};

// Takes a candidate inside the window that is near in time or similar in text. It replaces best
// only with a strictly higher similarity, so on a tie the earlier candidate stays: replies before
// threads, each by ascending id.
template <class Archived>
void consider(const MyPost& p, const Archived& a, BestMatch m, std::optional<BestMatch>& best) {
  const nanoseconds dt = post_time_distance(p.published_at, a.published_at);
  if (dt > kSamePostWindow) return;
  const double s = common::str_similarity(p.content, a.content);
  if (!(s > kSamePostSimilarity || dt <= kSamePostNear)) return;
  if (best && !(s > best->similarity)) return;
  m.user_hash = &a.user_hash;
  m.content = &a.content;
  m.published_at = &a.published_at;
  m.similarity = s;
  best = m;
}

std::optional<BestMatch> best_match(const MyPost& p, const std::vector<Reply>& replies,
                                    const std::vector<Thread>& threads) {
  std::optional<BestMatch> best;
  for (const Reply& r : replies) consider(p, r, BestMatch{r.id, r.thread_id, r.page_num, 0}, best);
  // A thread's opening post is its own thread, lies on page 1, and carries the thread's forum.
  for (const Thread& t : threads) consider(p, t, BestMatch{t.id, t.id, 1, t.forum_id}, best);
  return best;
}

// Confirms the placeholders that an archived post of the user's cookies
// stands for, or deletes them when another row already holds that number.
void reconcile(LocalStore& store, std::vector<MyPost>& rows) {
  // Placeholders are kept by local_id because the loop below may erase rows from the vector, which
  // moves the elements after the erased one.
  std::vector<std::int32_t> placeholders;
  for (const MyPost& r : rows) {
    if (!r.post_id) placeholders.push_back(r.local_id);
  }
  if (placeholders.empty()) return;

  std::vector<std::string> cookies;
  for (const auto& c : GLOBAL_SETTINGS.load()->cookies) cookies.push_back(c.user_hash);
  std::vector<Reply> replies;
  std::vector<Thread> threads;
  if (!cookies.empty()) {
    auto rs = Reply::all_statement().filter(path_in_string_list(path<&Reply::user_hash>(), cookies));
    rs.order_by(path<&Reply::id>(), Order::kAsc);
    // A failed archive read counts as empty, so nothing is confirmed on this listing.
    replies = exec_query(store, std::move(rs)).value_or(std::vector<Reply>{});
    auto ts = Thread::all_statement().filter(path_in_string_list(path<&Thread::user_hash>(), cookies));
    ts.order_by(path<&Thread::id>(), Order::kAsc);
    threads = exec_query(store, std::move(ts)).value_or(std::vector<Thread>{});
  }

  for (std::int32_t local_id : placeholders) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const MyPost& r) { return r.local_id == local_id; });
    // The find always succeeds, because each local_id is unique and only the current placeholder
    // is ever erased.
    MyPost& p = *it;
    const auto match = best_match(p, replies, threads);
    if (!match) continue;

    // If another row already holds the archived number, the placeholder is redundant and is
    // removed from the listing even if the delete fails. A failed lookup proceeds as though no row
    // held the number.
    auto holders = select_my_posts(store, path_eq_i32(path<&MyPost::post_id>(), match->post_id));
    if (holders && !holders->empty()) {
      base::log_info(kMyPostsLogTarget,
                     "[对账] 数据库中已存在该 post_id 的确认记录，自动删除多余的未确认占位记录",
                     {{"unconfirmed_local_id", p.local_id},
                      {"confirmed_local_id", holders->front().local_id},
                      {"post_id", match->post_id}});
      (void)exec_delete(store, DeleteStatement<MyPost>{key_filter(p)});
      rows.erase(it);
      continue;
    }

    // Only a thread carries a forum, so a reply's 0 leaves the row's forum unchanged.
    if (match->forum_id != 0) p.forum_id = match->forum_id;
    base::log_info(kMyPostsLogTarget, "[对账] 成功匹配未确认记录并回填",
                   {{"local_id", p.local_id},
                    {"post_id", match->post_id},
                    {"thread_id", match->thread_id},
                    {"page_num", match->page_num},
                    {"forum_id", p.forum_id.value_or(0)},
                    {"published_at", *match->published_at},
                    {"similarity", similarity_text(match->similarity)},
                    {"content", log_content(*match->content)}});
    // The listed row takes the match before the store does: a failed write
    // shows it confirmed this once and leaves the placeholder for next time.
    p.post_id = match->post_id;
    p.thread_id = match->thread_id;
    p.page_num = match->page_num;
    p.content = *match->content;
    p.published_at = *match->published_at;
    p.user_hash = *match->user_hash;
    MyPostUpdate update(p);
    update.post_id(p.post_id)
        .thread_id(p.thread_id)
        .page_num(p.page_num)
        .forum_id(p.forum_id)
        .user_hash(p.user_hash)
        .content(p.content)
        .published_at(p.published_at);
    // The first failed write ends the pass, leaving the remaining placeholders for the next
    // listing.
    if (!exec_update(store, std::move(update))) return;  // "更新 MyPost 确认 ID 失败": dropped
    start_index_my_post(p);
  }
}

// Deletes the rows that have no time at all.
void drop_timeless(LocalStore& store, std::vector<MyPost>& rows) {
  std::vector<std::int32_t> ids;
  for (const MyPost& r : rows) {
    if (!r.published_at.empty()) continue;
    base::log_info(kMyPostsLogTarget, "[清理旧数据] 自动删除 published_at 为空的异常发言记录",
                   {{"local_id", r.local_id},
                    {"user_hash", r.user_hash},
                    {"content", log_content(r.content)}});
    ids.push_back(r.local_id);
  }
  if (ids.empty()) return;
  auto deleted =
      exec_delete(store, DeleteStatement<MyPost>{path_in_i32_list(path<&MyPost::local_id>(), ids)});
  if (!deleted) return;  // "批量删除异常 MyPost 记录失败": the rows stay listed
  // Rows leave the listing only when the batch delete succeeded.
  std::erase_if(rows, [](const MyPost& r) { return r.published_at.empty(); });
}

// Confirmed rows come first, then rows with a later published_at by byte order of the text, then a
// higher local_id. For example, any confirmed row lists before every placeholder, whatever their
// times.
void sort_for_listing(std::vector<MyPost>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const MyPost& a, const MyPost& b) {
    if (a.post_id.has_value() != b.post_id.has_value()) return a.post_id.has_value();
    if (a.published_at != b.published_at) return a.published_at > b.published_at;
    return a.local_id > b.local_id;
  });
}

// Keeps the first listed row of each post number and deletes the others.
void drop_duplicates(LocalStore& store, std::vector<MyPost>& rows) {
  // This runs after sort_for_listing, so among rows sharing a post_id the one kept is the first in
  // listing order. Placeholders never count as duplicates.
  std::unordered_set<std::int32_t> seen;
  std::vector<std::int32_t> duplicates;
  std::erase_if(rows, [&](const MyPost& r) {
    if (!r.post_id || seen.insert(*r.post_id).second) return false;
    duplicates.push_back(r.local_id);
    return true;
  });
  if (duplicates.empty()) return;
  auto deleted = exec_delete(
      store, DeleteStatement<MyPost>{path_in_i32_list(path<&MyPost::local_id>(), duplicates)});
  // The duplicates are already out of this listing even when the delete fails, and they are found
  // again on the next listing.
  if (!deleted) {
    base::log_warn(kMyPostsLogTarget, "批量删除重复的 MyPost 记录失败",
                   {{"error", deleted.error().chain_text()}});
  }
}

}  // namespace

// The repairs cover the whole table even when a type is asked for. The type filter only narrows
// the returned rows, after the lock is released.
base::Result<std::vector<MyPost>> list_my_posts(LocalStore& store, bool filter_by_type,
                                                std::string_view post_type) {
  std::vector<MyPost> rows;
  {
    std::lock_guard lock(MY_POSTS_LOCK);
    auto read = select_my_posts(store, std::nullopt);
    if (!read) return fail<std::vector<MyPost>>(std::move(read.error()), "查询 MyPost 失败");
    rows = std::move(*read);
    // Sorting must come before drop_duplicates, which keeps the first listed row of each post
    // number.
    if (!rows.empty()) {
      reconcile(store, rows);
      drop_timeless(store, rows);
      sort_for_listing(rows);
      drop_duplicates(store, rows);
    }
  }
  if (filter_by_type) std::erase_if(rows, [&](const MyPost& r) { return r.post_type != post_type; });
  return rows;
}

}  // namespace orvel::core::storage::db
