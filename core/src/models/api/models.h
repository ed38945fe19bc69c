// The forum's JSON replies as read-only records.
//
// Each record is one JSON object of the forum's API (or, for the records
// that allow it, a JSON array of the same values in key-table order). The
// key tables, exactly as they appear on the wire:
//
//   BasePost     id:i32 user_hash:text name:text title:text content:text
//                now:time img:text ext:text admin:flag [sage:flag=false]
//                [Hide:flag=false] [ReplyCount:u32=0]
//   Post         fid:i32 + BasePost's keys at the same level (object only)
//   Thread       Post's keys + Replies:[Post] [RemainReplies:u32|null]
//   thread page  Post's keys + Replies:[reply or tip]      (object only)
//   Reference    BasePost's keys + status:text             (object only)
//   LastPost     id:i32 resto:i32 now:time user_hash:text [name:text]
//                [email:text] [title:text] content:text [sage:i32=0]
//                [admin:i32=0]
//   FeedThread   id:lint fid:lint img:text ext:text now:time user_hash:text
//                [name:text] [title:text] content:text [admin:flag=false]
//   CdnPath      url:text rate:f32
//   Timeline     id:i32 name:text display_name:text notice:text max_page:u32
//   ForumGroup   id:lint sort:lint name:text status:text forums:[Forum]
//   Forum        id fgroup sort:lint name showName msg:text interval:luint
//                safe_mode:lint auto_delete thread_count:luint
//                permission_level forum_fuse_id:lint createdAt updateAt:time
//                status:text
//
// ([k] has a default; flag, lint and luint are the lenient readers of
// lenient.h; i32, u32 and text accept only that JSON kind, in range.)
//
// Keys are matched byte for byte; keys outside a table are skipped unread,
// a table key given twice fails the record, and a failing record fails
// everything that holds it. Only the outermost decoders below report why:
// the failures of inner records are dropped by the untagged choices.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/models/api/forum_time.h"

namespace orvel::core::models::api {

// One post as the forum sends it: a thread's head post, a reply or a tip.
struct BasePost {
  std::int32_t id = 0;
  std::string user_hash;
  std::string name;
  std::string title;
  std::string content;
  Timestamp now;
  std::string img;
  std::string ext;
  bool admin = false;
  bool sage = false;
  bool hide = false;  // key `Hide`
  std::uint32_t reply_count = 0;  // key `ReplyCount`

  friend bool operator==(const BasePost&, const BasePost&) = default;
};

// A post that names its forum.
struct Post : BasePost {
  std::int32_t fid = 0;

  friend bool operator==(const Post&, const Post&) = default;
};

// A thread of a forum's or a timeline's thread list.
struct Thread : Post {
  std::vector<Post> replies;                   // key `Replies`
  std::optional<std::uint32_t> remain_replies;  // key `RemainReplies`

  friend bool operator==(const Thread&, const Thread&) = default;
};

// One element of a thread page's replies: a reply of the thread (it names
// its forum) or a tip entry the forum places among the replies.
using ReplyOrTip = std::variant<Post, BasePost>;

// A decoded thread page: the head post with its replies, and the tips apart.
struct ThreadPage {
  Thread thread;  // remain_replies is always empty
  std::vector<BasePost> tips;
  std::string text;         // empty after decoding; filled by the RPC layer
  std::uint32_t number = 0;  // 0 after decoding; filled by the RPC layer

  friend bool operator==(const ThreadPage&, const ThreadPage&) = default;
};

// The post behind a quoted post number.
struct Reference : BasePost {
  std::string status;

  friend bool operator==(const Reference&, const Reference&) = default;
};

// The user's last post as the forum reports it.
struct LastPost {
  std::int32_t id = 0;
  std::int32_t resto = 0;
  Timestamp now;
  std::string user_hash;
  std::string name;
  std::string email;
  std::string title;
  std::string content;
  std::int32_t sage = 0;
  std::int32_t admin = 0;

  friend bool operator==(const LastPost&, const LastPost&) = default;
};

// One thread of a feed subscription page.
struct FeedThread {
  std::int32_t id = 0;
  std::int32_t fid = 0;
  std::string img;
  std::string ext;
  Timestamp now;
  std::string user_hash;
  std::string name;
  std::string title;
  std::string content;
  bool admin = false;

  friend bool operator==(const FeedThread&, const FeedThread&) = default;
};

// One image CDN entry.
struct CdnPath {
  std::string url;
  float rate = 0;

  friend bool operator==(const CdnPath&, const CdnPath&) = default;
};

struct Timeline {
  std::int32_t id = 0;
  std::string name;
  std::string display_name;
  std::string notice;
  std::uint32_t max_page = 0;

  friend bool operator==(const Timeline&, const Timeline&) = default;
};

struct Forum {
  std::int32_t id = 0;
  std::int32_t fgroup = 0;
  std::int32_t sort = 0;
  std::string name;
  std::string show_name;  // key `showName`
  std::string msg;
  std::uint32_t interval = 0;
  std::int32_t safe_mode = 0;
  std::uint32_t auto_delete = 0;
  std::uint32_t thread_count = 0;
  std::int32_t permission_level = 0;
  std::int32_t forum_fuse_id = 0;
  Timestamp created_at;  // key `createdAt`
  Timestamp update_at;   // key `updateAt`
  std::string status;

  friend bool operator==(const Forum&, const Forum&) = default;
};

struct ForumGroup {
  std::int32_t id = 0;
  std::int32_t sort = 0;
  std::string name;
  std::string status;
  std::vector<Forum> forums;  // without the placeholder forums numbered -1

  friend bool operator==(const ForumGroup&, const ForumGroup&) = default;
};

// The forum's answer to a read request: a bare message, its error object,
// or the payload, decided in that order.
struct ApiMessage {
  std::string text;
  friend bool operator==(const ApiMessage&, const ApiMessage&) = default;
};
struct ApiError {
  bool success = false;
  std::string error;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};
template <typename T>
using ApiResponse = std::variant<ApiMessage, ApiError, T>;

// Why a whole reply did not decode: the JSON reader's message with its
// position ("... at line L column C"), or
// "data did not match any variant of untagged enum ApiResponse".
using DecodeError = std::string;
template <typename T>
using Decoded = std::expected<T, DecodeError>;

// One decoder per payload. Each reads the whole body once; only JSON white
// space may follow the value.
Decoded<ApiResponse<std::vector<ForumGroup>>> parse_forum_groups_response(std::string_view body);
Decoded<ApiResponse<std::vector<Timeline>>> parse_timelines_response(std::string_view body);
Decoded<ApiResponse<std::vector<Thread>>> parse_thread_list_response(std::string_view body);
// A thread page is decoded reply by reply, never as one tree of the whole
// body (which costs many times the body); the outcome is that of
// parse_thread_page_response_as_tree, which the tests and the fuzz target
// hold it to.
Decoded<ApiResponse<ThreadPage>> parse_thread_page_response(std::string_view body);
Decoded<ApiResponse<ThreadPage>> parse_thread_page_response_as_tree(std::string_view body);
Decoded<ApiResponse<Reference>> parse_reference_response(std::string_view body);
Decoded<ApiResponse<std::vector<CdnPath>>> parse_cdn_paths_response(std::string_view body);
Decoded<ApiResponse<std::vector<FeedThread>>> parse_feed_response(std::string_view body);

// The getLastPost reply: a list of last posts, else one last post.
struct LastPostResponse {
  using List = std::vector<LastPost>;
  using Single = LastPost;
  std::variant<List, Single> value;
  friend bool operator==(const LastPostResponse&, const LastPostResponse&) = default;
};
// Fails with the JSON reader's error, or
// "data did not match any variant of untagged enum LastPostResponse".
Decoded<LastPostResponse> parse_last_post_response(std::string_view body);

// The forum notice, read strictly (no lenient fields).
struct TolvaNotice {
  std::string content;
  std::int64_t date = 0;
  bool enable = false;
  friend bool operator==(const TolvaNotice&, const TolvaNotice&) = default;
};
Decoded<TolvaNotice> parse_tolva_notice(std::string_view body);

}  // namespace orvel::core::models::api
