/*
 * Decodes the forum API's response bodies into the record types of models.h. read_body parses the
 * first JSON value of a body. parse_response then tries a bare string message, an ApiError record
 * and the payload reader, in that order, and looks at the bytes after the value only once one of
 * them matched. Records are filled by decode_record from constexpr key tables whose entries point
 * at assign instantiations, one per member. A thread page is first read by a member-by-member walk
 * that holds one reply's tree at a time, falling back to the whole-tree path.
 */
#include "core/src/models/api/models.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "core/src/models/api/lenient.h"

namespace orvel::core::models::api {
namespace {

using base::JsonValue;

// Inner failures: their texts never leave this file (an untagged choice
// drops them), but they keep the decoders readable.
using Status = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Builds the "invalid type: <value>, expected <what>" text shared by the strict readers.
std::unexpected<std::string> wrong_type(const JsonValue& v, std::string_view expected) {
  return fail("invalid type: " + v.describe() + ", expected " + std::string(expected));
}

// ---- scalar readers: one JSON value to one field type ----

std::expected<std::int32_t, std::string> strict_i32(const JsonValue& v) {
  // Integers only: a u64 up to int32's maximum or an i64 down to its minimum. A float such as 5.0
  // or a numeric string is rejected.
  if (v.is_u64() && v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return static_cast<std::int32_t>(v.as_u64());
  }
  if (v.is_i64() && v.as_i64() >= std::numeric_limits<std::int32_t>::min()) {
    return static_cast<std::int32_t>(v.as_i64());
  }
  return wrong_type(v, "i32");
}

std::expected<std::uint32_t, std::string> strict_u32(const JsonValue& v) {
  // A negative integer is never a u64 here, so it is rejected with the wrong-type text.
  if (v.is_u64() && v.as_u64() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.as_u64());
  }
  return wrong_type(v, "u32");
}

// Any JSON number is narrowed to float, so large integers lose precision instead of failing.
std::expected<float, std::string> strict_f32(const JsonValue& v) {
  if (v.is_u64()) return static_cast<float>(v.as_u64());
  if (v.is_i64()) return static_cast<float>(v.as_i64());
  if (v.is_f64()) return static_cast<float>(v.as_f64());
  return wrong_type(v, "f32");
}

std::expected<std::string, std::string> strict_text(const JsonValue& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  return v.as_string();
}

// Only RemainReplies admits null: it then means "not given".
std::expected<std::optional<std::uint32_t>, std::string> u32_or_null(const JsonValue& v) {
  // JSON null gives nullopt; any other value must pass strict_u32.
  if (v.is_null()) return std::nullopt;
  auto u = strict_u32(v);
  if (!u) return std::unexpected(u.error());
  return *u;
}

// ---- records: a key table walked over an object or an array ----

template <typename R>
struct Field {
  // Matched case-sensitively against object keys; its position in the table is its position in the
  // array shape.
  std::string_view key;
  // When false and the key is absent, the member keeps the value it had in R{}.
  bool required;
  // Decodes the value into its member of the record; an error stops the whole record.
  Status (*read)(const JsonValue&, R&);
};

// Adapts a scalar reader into a Field read function. Member is a pointer to member, and the member
// is written only when Reader succeeds.
template <typename R, auto Member, auto Reader>
Status assign(const JsonValue& v, R& r) {
  auto x = Reader(v);
  if (!x) return std::unexpected(std::move(x.error()));
  r.*Member = std::move(*x);
  return {};
}

// Concatenates two key tables at compile time, a's entries first, which fixes the positional order
// for the array shape.
template <typename R, std::size_t A, std::size_t B>
constexpr std::array<Field<R>, A + B> join(const std::array<Field<R>, A>& a,
                                           const std::array<Field<R>, B>& b) {
  std::array<Field<R>, A + B> out{};
  for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
  return out;
}

constexpr bool kRequired = true;
constexpr bool kDefault = false;

enum class Shape { kObjectOnly, kObjectOrArray };

template <typename R, std::size_t N>
std::expected<R, std::string> decode_record(const JsonValue& v, const std::array<Field<R>, N>& table,
                                            Shape shape) {
  // seen keeps one bit per table entry in 64 bits, so tables are limited to 64 keys.
  static_assert(N <= 64);
  // Value-initialised, so optional fields that never appear keep their defaults.
  R r{};
  if (v.is_object()) {
    std::uint64_t seen = 0;
    // Members are read in object order, so the first bad known field decides the error.
    for (const auto& [key, value] : v.as_object()) {
      std::size_t i = 0;
      while (i < N && table[i].key != key) ++i;
      // Unknown keys are skipped, and their values are never decoded.
      if (i == N) continue;  // not ours: skipped unread
      // A repeated known key is an error even when both values are valid; repeats of unknown keys
      // pass.
      if (seen & (std::uint64_t{1} << i)) return fail("duplicate field `" + key + "`");
      seen |= std::uint64_t{1} << i;
      if (auto s = table[i].read(value, r); !s) return std::unexpected(std::move(s.error()));
    }
    // Required keys are checked only after the whole object has been read, so a bad field is
    // reported before a missing one.
    for (std::size_t i = 0; i < N; ++i) {
      if (table[i].required && !(seen & (std::uint64_t{1} << i))) {
        return fail("missing field `" + std::string(table[i].key) + "`");
      }
    }
    return r;
  }
  // Items fill entries by position. In LastPost's table "content" is entry 7 and required, so a
  // 5-item array fails with "invalid length 5" even though entries 4 to 6 are optional.
  if (v.is_array() && shape == Shape::kObjectOrArray) {
    const auto& items = v.as_array();
    // More items than the table has keys fail at once, before any item is read.
    if (items.size() > N) return fail("invalid length " + std::to_string(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto s = table[i].read(items[i], r); !s) return std::unexpected(std::move(s.error()));
    }
    for (std::size_t i = items.size(); i < N; ++i) {
      if (table[i].required) return fail("invalid length " + std::to_string(items.size()));
    }
    return r;
  }
  // Any other JSON kind, or an array for kObjectOnly, fails here.
  return wrong_type(v, "a record");
}

template <typename T>
using Reader = std::expected<T, std::string> (*)(const JsonValue&);

// Fails the whole list at its first bad element, with that element's error.
template <typename T, auto ReadOne>
std::expected<std::vector<T>, std::string> list_of(const JsonValue& v) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const JsonValue& item : v.as_array()) {
    auto x = ReadOne(item);
    if (!x) return std::unexpected(std::move(x.error()));
    out.push_back(std::move(*x));
  }
  return out;
}

// BasePost's keys, for any record that holds them at its own level.
template <typename R>
constexpr std::array<Field<R>, 12> base_post_fields() {
  // The first nine keys (id through admin) are required, so in array shape a BasePost needs 9 to
  // 12 items.
  return {{
      {"id", kRequired, &assign<R, &R::id, strict_i32>},
      {"user_hash", kRequired, &assign<R, &R::user_hash, strict_text>},
      {"name", kRequired, &assign<R, &R::name, strict_text>},
      {"title", kRequired, &assign<R, &R::title, strict_text>},
      {"content", kRequired, &assign<R, &R::content, strict_text>},
      {"now", kRequired, &assign<R, &R::now, parse_forum_time>},
      {"img", kRequired, &assign<R, &R::img, strict_text>},
      {"ext", kRequired, &assign<R, &R::ext, strict_text>},
      {"admin", kRequired, &assign<R, &R::admin, read_lenient_bool>},
      {"sage", kDefault, &assign<R, &R::sage, read_lenient_bool>},
      {"Hide", kDefault, &assign<R, &R::hide, read_lenient_bool>},
      {"ReplyCount", kDefault, &assign<R, &R::reply_count, strict_u32>},
  }};
}

template <typename R>
constexpr std::array<Field<R>, 13> post_fields() {
  // fid comes first, ahead of the BasePost keys.
  return join(std::array<Field<R>, 1>{{{"fid", kRequired, &assign<R, &R::fid, strict_i32>}}},
              base_post_fields<R>());
}

std::expected<BasePost, std::string> read_base_post(const JsonValue& v) {
  static constexpr auto kTable = base_post_fields<BasePost>();
  // Unlike Post, a bare post may also arrive as an array.
  return decode_record(v, kTable, Shape::kObjectOrArray);
}

std::expected<Post, std::string> read_post(const JsonValue& v) {
  static constexpr auto kTable = post_fields<Post>();
  return decode_record(v, kTable, Shape::kObjectOnly);
}

std::expected<Thread, std::string> read_thread(const JsonValue& v) {
  // A thread's Replies list is required, while RemainReplies may be absent or null.
  static constexpr auto kTable = join(
      post_fields<Thread>(),
      std::array<Field<Thread>, 2>{{
          {"Replies", kRequired, &assign<Thread, &Thread::replies, list_of<Post, read_post>>},
          {"RemainReplies", kDefault, &assign<Thread, &Thread::remain_replies, u32_or_null>},
      }});
  return decode_record(v, kTable, Shape::kObjectOnly);
}

// A thread page element is a reply when it decodes as a post that names its
// forum, else a tip when it decodes as a bare post.
std::expected<ReplyOrTip, std::string> read_reply_or_tip(const JsonValue& v) {
  // The order matters. read_post requires fid and takes only objects, so an object without fid, or
  // any array, falls to read_base_post and becomes a tip. Both inner errors are dropped.
  if (auto reply = read_post(v)) return ReplyOrTip(std::move(*reply));
  if (auto tip = read_base_post(v)) return ReplyOrTip(std::move(*tip));
  return fail("data did not match any variant of untagged enum ReplyOrTip");
}

// The wire form of a thread page, before its tips are set apart.
struct BaseThreadRaw : Post {
  // Keeps replies and tips mixed in wire order until read_thread_page splits them.
  std::vector<ReplyOrTip> replies;
};

std::expected<ThreadPage, std::string> read_thread_page(const JsonValue& v) {
  static constexpr auto kTable = join(
      post_fields<BaseThreadRaw>(),
      std::array<Field<BaseThreadRaw>, 1>{{
          {"Replies", kRequired,
           &assign<BaseThreadRaw, &BaseThreadRaw::replies, list_of<ReplyOrTip, read_reply_or_tip>>},
      }});
  auto raw = decode_record(v, kTable, Shape::kObjectOnly);
  if (!raw) return std::unexpected(std::move(raw.error()));
  ThreadPage page;
  // Moves only the Post part of the raw record into the thread; its mixed replies stay in raw for
  // the loop below.
  static_cast<Post&>(page.thread) = std::move(static_cast<Post&>(*raw));
  // Splits in one pass, so replies and tips each keep their wire order.
  for (ReplyOrTip& item : raw->replies) {
    if (auto* reply = std::get_if<Post>(&item)) {
      page.thread.replies.push_back(std::move(*reply));
    } else {
      page.tips.push_back(std::move(std::get<BasePost>(item)));
    }
  }
  return page;
}

std::expected<Reference, std::string> read_reference(const JsonValue& v) {
  static constexpr auto kTable = join(
      base_post_fields<Reference>(),
      std::array<Field<Reference>, 1>{{
          {"status", kRequired, &assign<Reference, &Reference::status, strict_text>},
      }});
  return decode_record(v, kTable, Shape::kObjectOnly);
}

std::expected<LastPost, std::string> read_last_post(const JsonValue& v) {
  using R = LastPost;
  // Here sage and admin are strict integers, unlike the lenient booleans of BasePost.
  static constexpr std::array<Field<R>, 10> kTable{{
      {"id", kRequired, &assign<R, &R::id, strict_i32>},
      {"resto", kRequired, &assign<R, &R::resto, strict_i32>},
      {"now", kRequired, &assign<R, &R::now, parse_forum_time>},
      {"user_hash", kRequired, &assign<R, &R::user_hash, strict_text>},
      {"name", kDefault, &assign<R, &R::name, strict_text>},
      {"email", kDefault, &assign<R, &R::email, strict_text>},
      {"title", kDefault, &assign<R, &R::title, strict_text>},
      {"content", kRequired, &assign<R, &R::content, strict_text>},
      {"sage", kDefault, &assign<R, &R::sage, strict_i32>},
      {"admin", kDefault, &assign<R, &R::admin, strict_i32>},
  }};
  return decode_record(v, kTable, Shape::kObjectOrArray);
}

std::expected<FeedThread, std::string> read_feed_thread(const JsonValue& v) {
  using R = FeedThread;
  // id and fid may also arrive as decimal strings.
  static constexpr std::array<Field<R>, 10> kTable{{
      {"id", kRequired, &assign<R, &R::id, read_lenient_i32>},
      {"fid", kRequired, &assign<R, &R::fid, read_lenient_i32>},
      {"img", kRequired, &assign<R, &R::img, strict_text>},
      {"ext", kRequired, &assign<R, &R::ext, strict_text>},
      {"now", kRequired, &assign<R, &R::now, parse_forum_time>},
      {"user_hash", kRequired, &assign<R, &R::user_hash, strict_text>},
      {"name", kDefault, &assign<R, &R::name, strict_text>},
      {"title", kDefault, &assign<R, &R::title, strict_text>},
      {"content", kRequired, &assign<R, &R::content, strict_text>},
      {"admin", kDefault, &assign<R, &R::admin, read_lenient_bool>},
  }};
  return decode_record(v, kTable, Shape::kObjectOrArray);
}

std::expected<CdnPath, std::string> read_cdn_path(const JsonValue& v) {
  using R = CdnPath;
  static constexpr std::array<Field<R>, 2> kTable{{
      {"url", kRequired, &assign<R, &R::url, strict_text>},
      {"rate", kRequired, &assign<R, &R::rate, strict_f32>},
  }};
  return decode_record(v, kTable, Shape::kObjectOrArray);
}

std::expected<Timeline, std::string> read_timeline(const JsonValue& v) {
  using R = Timeline;
  static constexpr std::array<Field<R>, 5> kTable{{
      {"id", kRequired, &assign<R, &R::id, strict_i32>},
      {"name", kRequired, &assign<R, &R::name, strict_text>},
      {"display_name", kRequired, &assign<R, &R::display_name, strict_text>},
      {"notice", kRequired, &assign<R, &R::notice, strict_text>},
      {"max_page", kRequired, &assign<R, &R::max_page, strict_u32>},
  }};
  return decode_record(v, kTable, Shape::kObjectOrArray);
}

std::expected<Forum, std::string> read_forum(const JsonValue& v) {
  using R = Forum;
  // Every key is required, and the numeric ones accept numeric strings through the lenient
  // readers.
  static constexpr std::array<Field<R>, 15> kTable{{
      {"id", kRequired, &assign<R, &R::id, read_lenient_i32>},
      {"fgroup", kRequired, &assign<R, &R::fgroup, read_lenient_i32>},
      {"sort", kRequired, &assign<R, &R::sort, read_lenient_i32>},
      {"name", kRequired, &assign<R, &R::name, strict_text>},
      {"showName", kRequired, &assign<R, &R::show_name, strict_text>},
      {"msg", kRequired, &assign<R, &R::msg, strict_text>},
      {"interval", kRequired, &assign<R, &R::interval, read_lenient_u32>},
      {"safe_mode", kRequired, &assign<R, &R::safe_mode, read_lenient_i32>},
      {"auto_delete", kRequired, &assign<R, &R::auto_delete, read_lenient_u32>},
      {"thread_count", kRequired, &assign<R, &R::thread_count, read_lenient_u32>},
      {"permission_level", kRequired, &assign<R, &R::permission_level, read_lenient_i32>},
      {"forum_fuse_id", kRequired, &assign<R, &R::forum_fuse_id, read_lenient_i32>},
      {"createdAt", kRequired, &assign<R, &R::created_at, parse_forum_time>},
      {"updateAt", kRequired, &assign<R, &R::update_at, parse_forum_time>},
      {"status", kRequired, &assign<R, &R::status, strict_text>},
  }};
  return decode_record(v, kTable, Shape::kObjectOrArray);
}

// The forum lists placeholder forums numbered -1 inside its groups; they
// are dropped unread, whatever else they hold.
bool is_placeholder_forum(const JsonValue& v) {
  const JsonValue* id = v.find("id");
  if (id == nullptr) return false;
  // Only an integer -1 or the exact string "-1" counts; an item without "id" is decoded and then
  // fails as a missing field.
  return (id->is_i64() && id->as_i64() == -1) || (id->is_string() && id->as_string() == "-1");
}

std::expected<std::vector<Forum>, std::string> read_forum_list(const JsonValue& v) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<Forum> out;
  for (const JsonValue& item : v.as_array()) {
    // Placeholders are skipped before decoding, so their other members can hold anything without
    // failing the list.
    if (is_placeholder_forum(item)) continue;
    auto forum = read_forum(item);
    if (!forum) return std::unexpected(std::move(forum.error()));
    out.push_back(std::move(*forum));
  }
  return out;
}

std::expected<ForumGroup, std::string> read_forum_group(const JsonValue& v) {
  using R = ForumGroup;
  static constexpr std::array<Field<R>, 5> kTable{{
      {"id", kRequired, &assign<R, &R::id, read_lenient_i32>},
      {"sort", kRequired, &assign<R, &R::sort, read_lenient_i32>},
      {"name", kRequired, &assign<R, &R::name, strict_text>},
      {"status", kRequired, &assign<R, &R::status, strict_text>},
      {"forums", kRequired, &assign<R, &R::forums, read_forum_list>},
  }};
  return decode_record(v, kTable, Shape::kObjectOrArray);
}

std::expected<bool, std::string> strict_bool(const JsonValue& v) {
  if (!v.is_bool()) return wrong_type(v, "a boolean");
  return v.as_bool();
}

std::expected<ApiError, std::string> read_api_error(const JsonValue& v) {
  using R = ApiError;
  // Objects only; "success" must be a JSON bool and "error" a string.
  static constexpr std::array<Field<R>, 2> kTable{{
      {"success", kRequired, &assign<R, &R::success, strict_bool>},
      {"error", kRequired, &assign<R, &R::error, strict_text>},
  }};
  return decode_record(v, kTable, Shape::kObjectOnly);
}

// ---- whole bodies ----

constexpr base::JsonParseOptions kBodyOptions{.max_depth = 128, .reject_duplicate_keys = false};

// Reads the one value of a body. Trailing bytes are looked at only after
// the value has been decoded (check_trailing), so that a value that does
// not decode reports that first.
struct Body {
  // The body's first JSON value.
  JsonValue tree;
  // Bytes of the body that the value took; check_trailing starts from here.
  std::size_t consumed = 0;
};

std::expected<Body, std::string> read_body(std::string_view body) {
  Body out;
  // Parses only a prefix, so bytes after the first value do not fail here.
  auto tree = base::parse_json_prefix(body, &out.consumed, kBodyOptions);
  if (!tree) return fail(tree.error().to_string());
  out.tree = std::move(*tree);
  return out;
}

Status check_trailing(std::string_view body, std::size_t consumed) {
  const auto rest = body.substr(consumed);
  // Only blanks may follow the value.
  if (rest.find_first_not_of(" \t\n\r") == std::string_view::npos) return {};
  // The reader of a whole body names the trailing bytes and where they are.
  auto whole = base::parse_json(body, kBodyOptions);
  if (!whole) return fail(whole.error().to_string());
  return fail("trailing characters");
}

template <typename T, auto ReadPayload>
Decoded<ApiResponse<T>> parse_response(std::string_view body) {
  auto read = read_body(body);
  if (!read) return std::unexpected(std::move(read.error()));
  const JsonValue& tree = read->tree;
  std::expected<ApiResponse<T>, std::string> out;
  // A top-level string is a message, whatever T is.
  if (tree.is_string()) {
    out = ApiResponse<T>(std::in_place_index<0>, ApiMessage{tree.as_string()});
  } else if (auto error = read_api_error(tree)) {
    out = ApiResponse<T>(std::in_place_index<1>, std::move(*error));
  } else if (auto data = ReadPayload(tree)) {
    out = ApiResponse<T>(std::in_place_index<2>, std::move(*data));
  } else {
    // The inner errors of all three tries are dropped for this single text.
    return fail("data did not match any variant of untagged enum ApiResponse");
  }
  if (auto s = check_trailing(body, read->consumed); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// ---- the notice, whose errors reach the caller with their positions ----

std::unexpected<std::string> fail_at(const JsonValue& v, std::string message) {
  // Appends the value's position in the body through JsonError's own formatting.
  return fail(base::JsonError{std::move(message), v.pos()}.to_string());
}

Status notice_field(std::size_t index, const JsonValue& v, TolvaNotice& n) {
  // Index 0 is content, 1 is date, and every other index is enable.
  switch (index) {
    case 0:
      if (!v.is_string()) return fail_at(v, "invalid type: " + v.describe() + ", expected a string");
      n.content = v.as_string();
      return {};
    case 1:
      // The date is an i64, or a u64 no greater than int64's maximum. A larger u64 gets "invalid
      // value", and any other kind gets "invalid type".
      if (v.is_i64()) {
        n.date = v.as_i64();
      } else if (v.is_u64() &&
                 v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        n.date = static_cast<std::int64_t>(v.as_u64());
      } else if (v.is_u64()) {
        return fail_at(v, "invalid value: " + v.describe() + ", expected i64");
      } else {
        return fail_at(v, "invalid type: " + v.describe() + ", expected i64");
      }
      return {};
    default:
      if (!v.is_bool()) return fail_at(v, "invalid type: " + v.describe() + ", expected a boolean");
      n.enable = v.as_bool();
      return {};
  }
}

std::expected<TolvaNotice, std::string> read_notice(const JsonValue& v) {
  static constexpr std::array<std::string_view, 3> kKeys{"content", "date", "enable"};
  TolvaNotice n;
  if (v.is_object()) {
    bool seen[3] = {false, false, false};
    for (const auto& [key, value] : v.as_object()) {
      std::size_t i = 0;
      while (i < kKeys.size() && kKeys[i] != key) ++i;
      if (i == kKeys.size()) continue;
      if (seen[i]) return fail_at(value, "duplicate field `" + key + "`");
      seen[i] = true;
      if (auto s = notice_field(i, value, n); !s) return std::unexpected(std::move(s.error()));
    }
    // enable is optional; content is reported missing before date.
    if (!seen[0]) return fail_at(v, "missing field `content`");
    if (!seen[1]) return fail_at(v, "missing field `date`");
    return n;
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    // A 2- or 3-item array is accepted, and with 2 items enable keeps its default.
    if (items.size() < 2) {
      return fail_at(v, "invalid length " + std::to_string(items.size()) +
                            ", expected struct TolvaNotice with 3 elements");
    }
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
      if (auto s = notice_field(i, items[i], n); !s) return std::unexpected(std::move(s.error()));
    }
    // The first three items are decoded first, so a bad item there is reported before the extra
    // fourth item.
    if (items.size() > 3) return fail_at(items[3], "trailing characters");
    return n;
  }
  return fail_at(v, "invalid type: " + v.describe() + ", expected struct TolvaNotice");
}

}  // namespace

Decoded<ApiResponse<std::vector<ForumGroup>>> parse_forum_groups_response(std::string_view body) {
  return parse_response<std::vector<ForumGroup>, list_of<ForumGroup, read_forum_group>>(body);
}

Decoded<ApiResponse<std::vector<Timeline>>> parse_timelines_response(std::string_view body) {
  return parse_response<std::vector<Timeline>, list_of<Timeline, read_timeline>>(body);
}

Decoded<ApiResponse<std::vector<Thread>>> parse_thread_list_response(std::string_view body) {
  return parse_response<std::vector<Thread>, list_of<Thread, read_thread>>(body);
}

namespace {

// A thread page may hold tens of thousands of replies, and the tree of a
// whole page costs many times its body. So the page object is walked
// member by member and each reply is decoded from a tree of its own, which
// goes before the next is read. The walk accepts only what the whole-tree
// reader accepts and decodes it the same way (the same readers, the depth
// limit counted from the body's root); at anything else it gives up, and
// the whole-tree reader answers, with its own error texts.
std::optional<ApiResponse<ThreadPage>> parse_thread_page_walked(std::string_view body) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t pos = 0;
  const auto next_is = [&](char c) {
    while (pos < body.size() && is_blank(body[pos])) ++pos;
    return pos < body.size() && body[pos] == c;
  };
  // Members sit one level below the root and reply elements two levels below it, so the limits are
  // lowered to keep the whole-tree reader's depth of 128.
  base::JsonParseOptions member_options = kBodyOptions;
  member_options.max_depth -= 1;  // inside the page object
  base::JsonParseOptions element_options = kBodyOptions;
  element_options.max_depth -= 2;  // inside the page object's reply list
  // Parses one value at pos and moves pos past it; on failure pos stays put and the caller gives
  // up.
  const auto value_at = [&](const base::JsonParseOptions& options) -> std::optional<JsonValue> {
    std::size_t used = 0;
    auto value = base::parse_json_prefix(body.substr(pos), &used, options);
    if (!value) return std::nullopt;
    pos += used;
    return std::move(*value);
  };

  // After a member or an element: a comma, or the closing bracket (which
  // sets `ended`); false at anything else.
  const auto separator = [&](char close, bool& ended) {
    if (next_is(',')) {
      ++pos;
      return true;
    }
    if (!next_is(close)) return false;
    ++pos;
    ended = true;
    return true;
  };

  // Anything but an object, including the string-message form, goes to the whole-tree path.
  if (!next_is('{')) return std::nullopt;
  ++pos;
  base::JsonObject head;
  ThreadPage page;
  bool closed = next_is('}');
  if (closed) ++pos;
  while (!closed) {
    if (!next_is('"')) return std::nullopt;
    // The key is read as a JSON value so that its escapes decode as they would in the tree.
    auto key = value_at(member_options);
    if (!key || !key->is_string() || !next_is(':')) return std::nullopt;
    ++pos;
    std::string name = key->as_string();
    // Any repeated key, known or not, gives up. The whole-tree reader keeps duplicates, and
    // decode_record decides which of them are errors.
    for (const auto& member : head) {
      if (member.first == name) return std::nullopt;
    }
    if (name == "Replies") {
      if (!next_is('[')) return std::nullopt;
      ++pos;
      bool ended = next_is(']');
      if (ended) ++pos;
      while (!ended) {
        auto element = value_at(element_options);
        if (!element) return std::nullopt;
        // Each element's tree is dropped after this iteration; only the decoded post is kept.
        auto item = read_reply_or_tip(*element);
        // A bad element is not reported here; the fallback reparses and gives the tree path's
        // error.
        if (!item) return std::nullopt;
        if (auto* reply = std::get_if<Post>(&*item)) {
          page.thread.replies.push_back(std::move(*reply));
        } else {
          page.tips.push_back(std::move(std::get<BasePost>(*item)));
        }
        if (!separator(']', ended)) return std::nullopt;
      }
      // An empty list stands in for Replies so that the head still has the required key.
      head.emplace_back(std::move(name), JsonValue(base::JsonArray{}));
    } else {
      auto value = value_at(member_options);
      if (!value) return std::nullopt;
      head.emplace_back(std::move(name), std::move(*value));
    }
    if (!separator('}', closed)) return std::nullopt;
  }
  const JsonValue tree(std::move(head));
  // The tree path checks ApiError before the payload, so an error-shaped head gives up, and the
  // fallback returns the error variant.
  if (read_api_error(tree)) return std::nullopt;
  // Also fails when the body had no Replies member, since the head then lacks the required key.
  auto decoded = read_thread_page(tree);  // the head post, with an empty reply list
  if (!decoded || !check_trailing(body, pos)) return std::nullopt;
  // Takes the decoded head fields and keeps the replies and tips collected during the walk.
  static_cast<Post&>(page.thread) = std::move(static_cast<Post&>(decoded->thread));
  return ApiResponse<ThreadPage>(std::in_place_index<2>, std::move(page));
}

}  // namespace

Decoded<ApiResponse<ThreadPage>> parse_thread_page_response(std::string_view body) {
  // Any give-up leads to a second, whole-tree parse of the same body.
  if (auto page = parse_thread_page_walked(body)) return std::move(*page);
  return parse_thread_page_response_as_tree(body);
}

Decoded<ApiResponse<ThreadPage>> parse_thread_page_response_as_tree(std::string_view body) {
  return parse_response<ThreadPage, read_thread_page>(body);
}

Decoded<ApiResponse<Reference>> parse_reference_response(std::string_view body) {
  return parse_response<Reference, read_reference>(body);
}

Decoded<ApiResponse<std::vector<CdnPath>>> parse_cdn_paths_response(std::string_view body) {
  return parse_response<std::vector<CdnPath>, list_of<CdnPath, read_cdn_path>>(body);
}

Decoded<ApiResponse<std::vector<FeedThread>>> parse_feed_response(std::string_view body) {
  return parse_response<std::vector<FeedThread>, list_of<FeedThread, read_feed_thread>>(body);
}

Decoded<LastPostResponse> parse_last_post_response(std::string_view body) {
  auto read = read_body(body);
  if (!read) return std::unexpected(std::move(read.error()));
  LastPostResponse out;
  // The list form is tried before a single record; there is no message or error variant, and an
  // empty array gives an empty list.
  if (auto list = list_of<LastPost, read_last_post>(read->tree)) {
    out.value = std::move(*list);
  } else if (auto single = read_last_post(read->tree)) {
    out.value = std::move(*single);
  } else {
    return fail("data did not match any variant of untagged enum LastPostResponse");
  }
  if (auto s = check_trailing(body, read->consumed); !s) return std::unexpected(std::move(s.error()));
  return out;
}

Decoded<TolvaNotice> parse_tolva_notice(std::string_view body) {
  auto read = read_body(body);
  if (!read) return std::unexpected(std::move(read.error()));
  auto notice = read_notice(read->tree);
  // A notice that does not decode is reported before any trailing bytes.
  if (!notice) return notice;
  if (auto s = check_trailing(body, read->consumed); !s) return std::unexpected(std::move(s.error()));
  return notice;
}

}  // namespace orvel::core::models::api
