// The ten stored models, one per table of data.db.
//
// Each model is a plain record plus its declaration (ModelTraits below):
// the column fields in declaration order, which is also their field number
// for the typed statements, then the relations. The tables themselves are
// made only by the embedded migrations; the declarations must agree with
// them on names, nullability and keys. Times are store-time texts
// (store_time.h); a forum placeholder title or name is stored as "".
//
// Every model offers:
//   M::schema()                  its description for the typed layer
//   M::register_model(registry)  adds it (and what its relations reach) once
//   M::load(row)                 a record from one row of column values
//   M::all_statement()           a select of every row
//   M::create_statement()        an insert with the model's defaults (MCreate)
//   M::delete_statement(record)  a delete of that record's row, by key
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "core/src/sql/query.h"
#include "core/src/sql/schema.h"

namespace orvel::core::models::db {

#define ORVEL_MODEL_OPERATIONS(M, Create)                                   \
  static const ::orvel::core::sql::ModelSchema& schema();                   \
  static void register_model(::orvel::core::sql::ModelRegistry& registry);  \
  static ::orvel::base::Result<M> load(::orvel::core::sql::SqlRow&& row);   \
  static ::orvel::core::sql::SelectStatement<M> all_statement();            \
  static ::orvel::core::sql::DeleteStatement<M> delete_statement(M record); \
  static Create create_statement()

class ForumGroupCreate;
class ForumCreate;
class TimelineCreate;
class ThreadCreate;
class ReplyCreate;
class MyPostCreate;
class NoticeCreate;
class TipCreate;

// The two lists of threads the user keeps: favourites (table favorites)
// and blocked threads (table blocked_threads).
enum class MarkKind : std::uint8_t { Favorite, Blocked };

template <MarkKind Kind>
class ThreadMarkCreate;

// A forum group of the forum's list. Table forum_groups.
struct ForumGroup {
  std::int32_t id = 0;  // key
  std::int32_t sort = 0;
  std::string name;
  std::string status;
  // relation 4 `forums`: has many Forum through their `group`

  friend bool operator==(const ForumGroup&, const ForumGroup&) = default;
  ORVEL_MODEL_OPERATIONS(ForumGroup, ForumGroupCreate);
};

// A forum of the forum's list. Table forums.
struct Forum {
  std::int32_t id = 0;        // key
  std::int32_t group_id = 0;  // indexed; the group's id
  std::int32_t sort = 0;
  std::string name;
  std::string display_name;
  std::string description;
  std::uint32_t interval = 0;
  std::int32_t safe_mode = 0;
  std::uint32_t auto_delete = 0;
  std::uint32_t thread_count = 0;
  std::int32_t permission_level = 0;
  std::int32_t forum_fuse_id = 0;
  std::string created_at;  // store time
  std::string updated_at;  // store time
  std::string status;
  // relation 15 `group`: belongs to ForumGroup (group_id -> id)

  friend bool operator==(const Forum&, const Forum&) = default;
  ORVEL_MODEL_OPERATIONS(Forum, ForumCreate);
};

// A timeline of the forum's list. Table timelines.
struct Timeline {
  std::int32_t id = 0;  // key
  std::string name;
  std::string display_name;
  std::string notice;
  std::uint32_t max_page = 0;

  friend bool operator==(const Timeline&, const Timeline&) = default;
  ORVEL_MODEL_OPERATIONS(Timeline, TimelineCreate);
};

// The head post of an archived thread, its cache flags and the user's
// viewing history. Table threads.
struct Thread {
  std::int32_t id = 0;        // key; the thread's number on the forum
  std::int32_t forum_id = 0;  // indexed
  std::string user_hash;
  std::string name;
  std::string title;
  std::string content;       // the post's HTML
  std::string published_at;  // store time
  std::string img;           // "" when none
  std::string ext;           // "" when none
  bool admin = false;
  bool sage = false;
  bool hide = false;
  std::int64_t content_hash = 0;
  std::uint32_t reply_count = 0;
  std::string cached_at;  // store time
  bool fresh = true;
  bool indexed = false;                       // the post is in the search index
  std::optional<std::string> last_viewed_at;  // store time; absent when never viewed
  std::optional<std::uint32_t> last_viewed_page;
  std::optional<std::int32_t> last_viewed_reply_id;
  // relation 20 `forum`: belongs to Forum (forum_id -> id)
  // relation 21 `replies`: has many Reply through their `thread`

  // The rows the filter picks, every row when there is none.
  static sql::SelectStatement<Thread> query_statement(std::optional<sql::FilterExpr> filter = {});
  friend bool operator==(const Thread&, const Thread&) = default;
  ORVEL_MODEL_OPERATIONS(Thread, ThreadCreate);
};

// An archived reply. Table replies.
struct Reply {
  std::int32_t id = 0;         // key; the reply's number on the forum
  std::int32_t thread_id = 0;  // indexed
  std::uint32_t page_num = 0;  // the thread page it was seen on
  std::string user_hash;
  std::string name;
  std::string title;
  std::string content;
  std::int64_t content_hash = 0;
  std::string published_at;  // store time
  std::string img;
  std::string ext;
  bool admin = false;
  bool sage = false;
  bool hide = false;
  bool indexed = false;
  // relation 15 `thread`: belongs to Thread (thread_id -> id)

  friend bool operator==(const Reply&, const Reply&) = default;
  ORVEL_MODEL_OPERATIONS(Reply, ReplyCreate);
};

// One of the user's own posts; a placeholder until its number is known.
// Table my_posts.
struct MyPost {
  std::int32_t local_id = 0;              // key, assigned by the database
  std::optional<std::int32_t> post_id;    // unique; absent for a placeholder
  std::optional<std::int32_t> thread_id;  // indexed
  std::uint32_t page_num = 0;
  std::string post_type;  // "thread" or "reply"
  std::optional<std::int32_t> forum_id;
  std::string user_hash;
  std::string content;
  std::string published_at;  // as its writer supplies it
  std::string img;
  std::string ext;

  friend bool operator==(const MyPost&, const MyPost&) = default;
  ORVEL_MODEL_OPERATIONS(MyPost, MyPostCreate);
};

// A favourited or blocked thread, with what is shown of it.
template <MarkKind Kind>
struct ThreadMark {
  std::int32_t thread_id = 0;  // key
  std::int32_t forum_id = 0;   // indexed
  std::string forum_name;
  std::string user_hash;
  std::string name;
  std::string title;
  std::string note;
  std::string cached_at;  // store time

  friend bool operator==(const ThreadMark&, const ThreadMark&) = default;
  ORVEL_MODEL_OPERATIONS(ThreadMark, ThreadMarkCreate<Kind>);
};
using Favorite = ThreadMark<MarkKind::Favorite>;
using BlockedThread = ThreadMark<MarkKind::Blocked>;

// A forum notice. Table notices.
struct Notice {
  std::int64_t date = 0;  // key; the notice's date number as the forum gives it
  std::string content;
  bool enable = false;
  bool dismissed = false;
  std::string cached_at;  // store time

  friend bool operator==(const Notice&, const Notice&) = default;
  ORVEL_MODEL_OPERATIONS(Notice, NoticeCreate);
};

// A tip shown among a thread's replies. Table tips.
struct Tip {
  std::int32_t id = 0;                 // key, assigned by the database
  std::optional<std::int32_t> api_id;  // its number on the forum, when it has one
  std::string user_hash;
  std::string name;
  std::string title;
  std::string content;
  std::int64_t content_hash = 0;
  std::string published_at;  // store time
  std::string img;
  std::string ext;
  bool admin = false;
  bool sage = false;
  bool hide = false;
  std::string cached_at;  // store time

  friend bool operator==(const Tip&, const Tip&) = default;
  ORVEL_MODEL_OPERATIONS(Tip, TipCreate);
};

#undef ORVEL_MODEL_OPERATIONS

// ---- insert builders: one setter per settable field ----

#define ORVEL_SETTER(M, field)                   \
  auto& field(decltype(M::field) v) {            \
    this->template put<&M::field>(std::move(v)); \
    return *this;                                \
  }

class ForumGroupCreate : public sql::InsertStatement<ForumGroup> {
 public:
  ORVEL_SETTER(ForumGroup, id)
  ORVEL_SETTER(ForumGroup, sort)
  ORVEL_SETTER(ForumGroup, name)
  ORVEL_SETTER(ForumGroup, status)
};

class ForumCreate : public sql::InsertStatement<Forum> {
 public:
  ORVEL_SETTER(Forum, id)
  ORVEL_SETTER(Forum, group_id)
  ORVEL_SETTER(Forum, sort)
  ORVEL_SETTER(Forum, name)
  ORVEL_SETTER(Forum, display_name)
  ORVEL_SETTER(Forum, description)
  ORVEL_SETTER(Forum, interval)
  ORVEL_SETTER(Forum, safe_mode)
  ORVEL_SETTER(Forum, auto_delete)
  ORVEL_SETTER(Forum, thread_count)
  ORVEL_SETTER(Forum, permission_level)
  ORVEL_SETTER(Forum, forum_fuse_id)
  ORVEL_SETTER(Forum, created_at)
  ORVEL_SETTER(Forum, updated_at)
  ORVEL_SETTER(Forum, status)
};

class TimelineCreate : public sql::InsertStatement<Timeline> {
 public:
  ORVEL_SETTER(Timeline, id)
  ORVEL_SETTER(Timeline, name)
  ORVEL_SETTER(Timeline, display_name)
  ORVEL_SETTER(Timeline, notice)
  ORVEL_SETTER(Timeline, max_page)
};

// No insert sets last_viewed_reply_id.
class ThreadCreate : public sql::InsertStatement<Thread> {
 public:
  ORVEL_SETTER(Thread, id)
  ORVEL_SETTER(Thread, forum_id)
  ORVEL_SETTER(Thread, user_hash)
  ORVEL_SETTER(Thread, name)
  ORVEL_SETTER(Thread, title)
  ORVEL_SETTER(Thread, content)
  ORVEL_SETTER(Thread, published_at)
  ORVEL_SETTER(Thread, img)
  ORVEL_SETTER(Thread, ext)
  ORVEL_SETTER(Thread, admin)
  ORVEL_SETTER(Thread, sage)
  ORVEL_SETTER(Thread, hide)
  ORVEL_SETTER(Thread, content_hash)
  ORVEL_SETTER(Thread, reply_count)
  ORVEL_SETTER(Thread, cached_at)
  ORVEL_SETTER(Thread, fresh)
  ORVEL_SETTER(Thread, indexed)
  ORVEL_SETTER(Thread, last_viewed_at)
  ORVEL_SETTER(Thread, last_viewed_page)
};

class ReplyCreate : public sql::InsertStatement<Reply> {
 public:
  ORVEL_SETTER(Reply, id)
  ORVEL_SETTER(Reply, thread_id)
  ORVEL_SETTER(Reply, page_num)
  ORVEL_SETTER(Reply, user_hash)
  ORVEL_SETTER(Reply, name)
  ORVEL_SETTER(Reply, title)
  ORVEL_SETTER(Reply, content)
  ORVEL_SETTER(Reply, content_hash)
  ORVEL_SETTER(Reply, published_at)
  ORVEL_SETTER(Reply, img)
  ORVEL_SETTER(Reply, ext)
  ORVEL_SETTER(Reply, admin)
  ORVEL_SETTER(Reply, sage)
  ORVEL_SETTER(Reply, hide)
  ORVEL_SETTER(Reply, indexed)
};

class MyPostCreate : public sql::InsertStatement<MyPost> {
 public:
  ORVEL_SETTER(MyPost, post_id)
  ORVEL_SETTER(MyPost, thread_id)
  ORVEL_SETTER(MyPost, page_num)
  ORVEL_SETTER(MyPost, post_type)
  ORVEL_SETTER(MyPost, forum_id)
  ORVEL_SETTER(MyPost, user_hash)
  ORVEL_SETTER(MyPost, content)
  ORVEL_SETTER(MyPost, published_at)
  ORVEL_SETTER(MyPost, img)
  ORVEL_SETTER(MyPost, ext)
};

// Favourites and blocked threads share one set of setters.
template <MarkKind Kind>
class ThreadMarkCreate : public sql::InsertStatement<ThreadMark<Kind>> {
  using M = ThreadMark<Kind>;

 public:
  ORVEL_SETTER(M, thread_id)
  ORVEL_SETTER(M, forum_id)
  ORVEL_SETTER(M, forum_name)
  ORVEL_SETTER(M, user_hash)
  ORVEL_SETTER(M, name)
  ORVEL_SETTER(M, title)
  ORVEL_SETTER(M, note)
  ORVEL_SETTER(M, cached_at)
};
using FavoriteCreate = ThreadMarkCreate<MarkKind::Favorite>;
using BlockedThreadCreate = ThreadMarkCreate<MarkKind::Blocked>;

class NoticeCreate : public sql::InsertStatement<Notice> {
 public:
  ORVEL_SETTER(Notice, date)
  ORVEL_SETTER(Notice, content)
  ORVEL_SETTER(Notice, enable)
  ORVEL_SETTER(Notice, dismissed)
  ORVEL_SETTER(Notice, cached_at)
};

class TipCreate : public sql::InsertStatement<Tip> {
 public:
  ORVEL_SETTER(Tip, api_id)
  ORVEL_SETTER(Tip, user_hash)
  ORVEL_SETTER(Tip, name)
  ORVEL_SETTER(Tip, title)
  ORVEL_SETTER(Tip, content)
  ORVEL_SETTER(Tip, content_hash)
  ORVEL_SETTER(Tip, published_at)
  ORVEL_SETTER(Tip, img)
  ORVEL_SETTER(Tip, ext)
  ORVEL_SETTER(Tip, admin)
  ORVEL_SETTER(Tip, sage)
  ORVEL_SETTER(Tip, hide)
  ORVEL_SETTER(Tip, cached_at)
};

#undef ORVEL_SETTER

// ---- update builders: named assignments; others through set<&M::field> ----

#define ORVEL_ASSIGNMENT(M, field)               \
  auto& field(decltype(M::field) v) {            \
    this->template set<&M::field>(std::move(v)); \
    return *this;                                \
  }

class ThreadUpdate : public sql::UpdateStatement<Thread> {
 public:
  using UpdateStatement::UpdateStatement;
  ORVEL_ASSIGNMENT(Thread, last_viewed_at)
  ORVEL_ASSIGNMENT(Thread, last_viewed_reply_id)
};

class ReplyUpdate : public sql::UpdateStatement<Reply> {
 public:
  using UpdateStatement::UpdateStatement;
  ORVEL_ASSIGNMENT(Reply, page_num)
  ORVEL_ASSIGNMENT(Reply, user_hash)
  ORVEL_ASSIGNMENT(Reply, name)
  ORVEL_ASSIGNMENT(Reply, title)
  ORVEL_ASSIGNMENT(Reply, content)
  ORVEL_ASSIGNMENT(Reply, img)
  ORVEL_ASSIGNMENT(Reply, ext)
  ORVEL_ASSIGNMENT(Reply, content_hash)
  ORVEL_ASSIGNMENT(Reply, admin)
  ORVEL_ASSIGNMENT(Reply, sage)
  ORVEL_ASSIGNMENT(Reply, hide)
  ORVEL_ASSIGNMENT(Reply, indexed)
};

class MyPostUpdate : public sql::UpdateStatement<MyPost> {
 public:
  using UpdateStatement::UpdateStatement;
  ORVEL_ASSIGNMENT(MyPost, post_id)
  ORVEL_ASSIGNMENT(MyPost, thread_id)
  ORVEL_ASSIGNMENT(MyPost, forum_id)
  ORVEL_ASSIGNMENT(MyPost, page_num)
  ORVEL_ASSIGNMENT(MyPost, user_hash)
  ORVEL_ASSIGNMENT(MyPost, content)
  ORVEL_ASSIGNMENT(MyPost, published_at)
  ORVEL_ASSIGNMENT(MyPost, img)
  ORVEL_ASSIGNMENT(MyPost, ext)
};

#undef ORVEL_ASSIGNMENT

// Registers the ten models in the order the store opens with.
void register_all_models(sql::ModelRegistry& registry);

}  // namespace orvel::core::models::db

// ---- declarations ----

namespace orvel::core::sql {

template <>
struct ModelTraits<models::db::ForumGroup> {
  using M = models::db::ForumGroup;
  static constexpr std::string_view kName = "ForumGroup";
  static constexpr std::string_view kTable = "forum_groups";
  static constexpr auto kColumns =
      std::make_tuple(column("id", &M::id, kKey), column("sort", &M::sort),
                      column("name", &M::name), column("status", &M::status));
  static std::vector<RelationSchema> relations();
};

template <>
struct ModelTraits<models::db::Forum> {
  using M = models::db::Forum;
  static constexpr std::string_view kName = "Forum";
  static constexpr std::string_view kTable = "forums";
  static constexpr auto kColumns = std::make_tuple(
      column("id", &M::id, kKey), column("group_id", &M::group_id, kIndexed),
      column("sort", &M::sort), column("name", &M::name), column("display_name", &M::display_name),
      column("description", &M::description), column("interval", &M::interval),
      column("safe_mode", &M::safe_mode), column("auto_delete", &M::auto_delete),
      column("thread_count", &M::thread_count), column("permission_level", &M::permission_level),
      column("forum_fuse_id", &M::forum_fuse_id), column("created_at", &M::created_at),
      column("updated_at", &M::updated_at), column("status", &M::status));
  static std::vector<RelationSchema> relations();
};

template <>
struct ModelTraits<models::db::Timeline> {
  using M = models::db::Timeline;
  static constexpr std::string_view kName = "Timeline";
  static constexpr std::string_view kTable = "timelines";
  static constexpr auto kColumns =
      std::make_tuple(column("id", &M::id, kKey), column("name", &M::name),
                      column("display_name", &M::display_name), column("notice", &M::notice),
                      column("max_page", &M::max_page));
  static std::vector<RelationSchema> relations() { return {}; }
};

template <>
struct ModelTraits<models::db::Thread> {
  using M = models::db::Thread;
  static constexpr std::string_view kName = "Thread";
  static constexpr std::string_view kTable = "threads";
  static constexpr auto kColumns = std::make_tuple(
      column("id", &M::id, kKey), column("forum_id", &M::forum_id, kIndexed),
      column("user_hash", &M::user_hash), column("name", &M::name), column("title", &M::title),
      column("content", &M::content), column("published_at", &M::published_at),
      column("img", &M::img), column("ext", &M::ext), column("admin", &M::admin),
      column("sage", &M::sage), column("hide", &M::hide), column("content_hash", &M::content_hash),
      column("reply_count", &M::reply_count), column("cached_at", &M::cached_at),
      column("fresh", &M::fresh), column("indexed", &M::indexed),
      column("last_viewed_at", &M::last_viewed_at),
      column("last_viewed_page", &M::last_viewed_page),
      column("last_viewed_reply_id", &M::last_viewed_reply_id));
  static std::vector<RelationSchema> relations();
};

template <>
struct ModelTraits<models::db::Reply> {
  using M = models::db::Reply;
  static constexpr std::string_view kName = "Reply";
  static constexpr std::string_view kTable = "replies";
  static constexpr auto kColumns = std::make_tuple(
      column("id", &M::id, kKey), column("thread_id", &M::thread_id, kIndexed),
      column("page_num", &M::page_num), column("user_hash", &M::user_hash),
      column("name", &M::name), column("title", &M::title), column("content", &M::content),
      column("content_hash", &M::content_hash), column("published_at", &M::published_at),
      column("img", &M::img), column("ext", &M::ext), column("admin", &M::admin),
      column("sage", &M::sage), column("hide", &M::hide), column("indexed", &M::indexed));
  static std::vector<RelationSchema> relations();
};

template <>
struct ModelTraits<models::db::MyPost> {
  using M = models::db::MyPost;
  static constexpr std::string_view kName = "MyPost";
  static constexpr std::string_view kTable = "my_posts";
  static constexpr auto kColumns = std::make_tuple(
      column("local_id", &M::local_id, kKey | kDbAssigned), column("post_id", &M::post_id, kUnique),
      column("thread_id", &M::thread_id, kIndexed), column("page_num", &M::page_num),
      column("post_type", &M::post_type), column("forum_id", &M::forum_id),
      column("user_hash", &M::user_hash), column("content", &M::content),
      column("published_at", &M::published_at), column("img", &M::img), column("ext", &M::ext));
  static std::vector<RelationSchema> relations() { return {}; }
};

template <models::db::MarkKind Kind>
struct ModelTraits<models::db::ThreadMark<Kind>> {
  using M = models::db::ThreadMark<Kind>;
  static constexpr bool kFavorite = Kind == models::db::MarkKind::Favorite;
  static constexpr std::string_view kName = kFavorite ? "Favorite" : "BlockedThread";
  static constexpr std::string_view kTable = kFavorite ? "favorites" : "blocked_threads";
  static constexpr auto kColumns = std::make_tuple(
      column("thread_id", &M::thread_id, kKey), column("forum_id", &M::forum_id, kIndexed),
      column("forum_name", &M::forum_name), column("user_hash", &M::user_hash),
      column("name", &M::name), column("title", &M::title), column("note", &M::note),
      column("cached_at", &M::cached_at));
  static std::vector<RelationSchema> relations() { return {}; }
};

template <>
struct ModelTraits<models::db::Notice> {
  using M = models::db::Notice;
  static constexpr std::string_view kName = "Notice";
  static constexpr std::string_view kTable = "notices";
  static constexpr auto kColumns = std::make_tuple(
      column("date", &M::date, kKey), column("content", &M::content), column("enable", &M::enable),
      column("dismissed", &M::dismissed), column("cached_at", &M::cached_at));
  static std::vector<RelationSchema> relations() { return {}; }
};

template <>
struct ModelTraits<models::db::Tip> {
  using M = models::db::Tip;
  static constexpr std::string_view kName = "Tip";
  static constexpr std::string_view kTable = "tips";
  static constexpr auto kColumns = std::make_tuple(
      column("id", &M::id, kKey | kDbAssigned), column("api_id", &M::api_id),
      column("user_hash", &M::user_hash), column("name", &M::name), column("title", &M::title),
      column("content", &M::content), column("content_hash", &M::content_hash),
      column("published_at", &M::published_at), column("img", &M::img), column("ext", &M::ext),
      column("admin", &M::admin), column("sage", &M::sage), column("hide", &M::hide),
      column("cached_at", &M::cached_at));
  static std::vector<RelationSchema> relations() { return {}; }
};

}  // namespace orvel::core::sql

// ---- inline definitions that need the builders complete ----

namespace orvel::core::models::db {

#define ORVEL_MODEL_DEFINITIONS(TEMPLATE, M, Create)                                  \
  TEMPLATE inline const sql::ModelSchema& M::schema() { return sql::schema_of<M>(); } \
  TEMPLATE inline void M::register_model(sql::ModelRegistry& registry) {              \
    sql::register_model<M>(registry);                                                 \
  }                                                                                   \
  TEMPLATE inline base::Result<M> M::load(sql::SqlRow&& row) {                        \
    return sql::load_record<M>(std::move(row));                                       \
  }                                                                                   \
  TEMPLATE inline sql::SelectStatement<M> M::all_statement() { return {}; }           \
  TEMPLATE inline sql::DeleteStatement<M> M::delete_statement(M record) {             \
    return {sql::key_filter(record)};                                                 \
  }

ORVEL_MODEL_DEFINITIONS(, ForumGroup, ForumGroupCreate)
ORVEL_MODEL_DEFINITIONS(, Forum, ForumCreate)
ORVEL_MODEL_DEFINITIONS(, Timeline, TimelineCreate)
ORVEL_MODEL_DEFINITIONS(, Thread, ThreadCreate)
ORVEL_MODEL_DEFINITIONS(, Reply, ReplyCreate)
ORVEL_MODEL_DEFINITIONS(, MyPost, MyPostCreate)
ORVEL_MODEL_DEFINITIONS(template <MarkKind Kind>, ThreadMark<Kind>, ThreadMarkCreate<Kind>)
ORVEL_MODEL_DEFINITIONS(, Notice, NoticeCreate)
ORVEL_MODEL_DEFINITIONS(, Tip, TipCreate)
#undef ORVEL_MODEL_DEFINITIONS

inline ForumGroupCreate ForumGroup::create_statement() { return {}; }
inline ForumCreate Forum::create_statement() { return {}; }
inline TimelineCreate Timeline::create_statement() { return {}; }
inline ThreadCreate Thread::create_statement() {
  ThreadCreate c;
  c.fresh(true).indexed(false);
  return c;
}
inline ReplyCreate Reply::create_statement() {
  ReplyCreate c;
  c.indexed(false);
  return c;
}
inline MyPostCreate MyPost::create_statement() {
  MyPostCreate c;
  c.img("").ext("");
  return c;
}
template <MarkKind Kind>
ThreadMarkCreate<Kind> ThreadMark<Kind>::create_statement() {
  return {};
}
inline NoticeCreate Notice::create_statement() { return {}; }
inline TipCreate Tip::create_statement() { return {}; }

inline sql::SelectStatement<Thread> Thread::query_statement(std::optional<sql::FilterExpr> filter) {
  sql::SelectStatement<Thread> s;
  if (filter) s.filter(std::move(*filter));
  return s;
}

}  // namespace orvel::core::models::db
