/*
 * Builds the forum requests that read a feed page or add or remove a thread, sends them through
 * the request core, and turns each reply into a page or a message string. An add or a remove goes
 * through feed_change_request, then change_feed, which decodes any JSON (repeated keys allowed)
 * and hands it to feed_reply_message. sorted, last_member and string_member give that function a
 * view of objects in which the last occurrence of a key wins. feed_page_cached sits over
 * fetch_feed_page and the shared feed cache keyed by (uuid, page), and forget_feed_pages drops one
 * uuid's entries from that cache.
 */
#include "core/src/api/user.h"

#include <algorithm>

#include "base/log.h"
#include "core/src/api/api_reply.h"
#include "core/src/api/base_urls.h"
#include "core/src/api/form.h"
#include "core/src/api/request.h"
#include "core/src/storage/memory/caches.h"

namespace orvel::core::api {
namespace {

using base::JsonValue;

// The request of an add or a remove: the query uuid, the form body tid.
HttpRequest feed_change_request(std::string_view path, const std::string& uuid, std::int32_t tid) {
  HttpRequest request;
  request.method = "POST";
  // The path is appended as plain text to effective_api_base(), so it must begin with '/', as
  // "/addFeed" and "/delFeed" do.
  request.url = with_query(effective_api_base() + std::string(path), {{"uuid", uuid}});
  request.headers.emplace_back("Content-Type", std::string(kFormContentType));
  // tid travels as its decimal text, so a negative tid sends a leading '-'.
  request.body = encode_form({{"tid", std::to_string(tid)}});
  return request;
}

// The reply of an add or a remove is any JSON value; an object keeps, of a
// key given twice, its last value.
std::expected<JsonValue, std::string> decode_any_json(std::string_view body) {
  base::JsonParseOptions options;
  // Repeated keys are kept rather than rejected, so a reply that repeats a key still parses;
  // last_member and sorted pick the last occurrence afterwards.
  options.reject_duplicate_keys = false;
  auto value = base::parse_json(body, options);
  // A parse failure is reduced to its text. On success the parsed tree is moved out rather than
  // copied.
  if (!value) return std::unexpected(value.error().to_string());
  return std::move(*value);
}

// Arguments to a coroutine are named and moved in, never temporaries: g++
// 12 mishandles temporaries handed to a coroutine inside co_await.
asio::awaitable<base::Result<std::string>> change_feed(HttpRequest request, std::string what) {
  // The awaitable is built first and awaited on the next line as a named object, following the
  // rule stated above.
  auto sent = request_json_once<JsonValue>(std::move(what), std::move(request), decode_any_json);
  auto reply = co_await std::move(sent);
  // Transport and decode errors pass through unchanged. Only a decoded reply reaches
  // feed_reply_message, which can still turn it into an error.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return feed_reply_message(*reply);
}

// Sorted members, the last of equal keys kept; nested values likewise.
// The reader bounds the depth, so the recursion is bounded too.
JsonValue sorted(const JsonValue& value) {
  // Arrays keep their element order; only the objects inside them are reordered.
  if (value.is_array()) {
    base::JsonArray out;
    out.reserve(value.as_array().size());
    for (const auto& element : value.as_array()) out.push_back(sorted(element));
    return out;
  }
  // Strings, numbers, booleans and null come back unchanged.
  if (!value.is_object()) return value;
  base::JsonObject out;
  for (const auto& [key, member] : value.as_object()) {
    // Each member is looked up linearly in the output built so far, so the work grows with the
    // square of an object's member count.
    auto same = std::find_if(out.begin(), out.end(), [&](const base::JsonMember& m) { return m.first == key; });
    // A repeated key keeps its first slot but takes the later value. The slot does not matter,
    // because the sort below fixes the order.
    if (same != out.end()) same->second = sorted(member);
    else out.emplace_back(key, sorted(member));
  }
  // For example, {"b":1,"a":2,"b":3} becomes [b:3, a:2] after the loop and [a:2, b:3] after the
  // sort.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The last value of a key in an object.
const JsonValue* last_member(const JsonValue& object, std::string_view key) {
  // Callers pass only objects: feed_reply_message checks is_object before any lookup. The result
  // is null when the key is absent.
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : object.as_object()) {
    // The scan does not stop at the first match, so the last occurrence of the key wins.
    if (k == key) found = &v;
  }
  return found;
}

const std::string* string_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = last_member(object, key);
  // A non-string value counts as absent, so {"msg":1,"message":"x"} yields "x".
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

std::string sorted_compact_json(const JsonValue& value) { return base::to_json_compact(sorted(value)); }

base::Result<std::string> feed_reply_message(const JsonValue& reply) {
  // A bare JSON string is the message itself.
  if (reply.is_string()) return reply.as_string();
  // Arrays, numbers, booleans and null become their compact text; for example, a reply of true
  // gives "true".
  if (!reply.is_object()) return sorted_compact_json(reply);
  const std::string* msg = string_member(reply, "msg");
  // "msg" is preferred; "message" is used only when "msg" is absent or not a string.
  const std::string* message = msg ? msg : string_member(reply, "message");
  const JsonValue* success = last_member(reply, "success");
  // Only the boolean false marks a failure. A "success" of "false" or 0 does not.
  if (success && success->is_bool() && !success->as_bool()) {
    return base::make_error("订阅操作失败: " + (message ? cut_forum_text(*message) : std::string("未知错误")));
  }
  // With "success" true, missing or not a boolean, a string message is returned. Otherwise the
  // whole object is returned as sorted compact text.
  if (message) return *message;
  return sorted_compact_json(reply);
}

asio::awaitable<base::Result<FeedPage>> fetch_feed_page(std::string uuid, std::int32_t page) {
  base::log_debug(kUserTarget, "正在获取订阅列表", {{"uuid", uuid}, {"page", page}});
  HttpRequest request;
  // The page number goes into the query as its decimal text.
  request.url = with_query(effective_api_base() + "/feed", {{"uuid", uuid}, {"page", std::to_string(page)}});
  std::string what = "获取订阅列表失败";
  // parse_feed_response reads the body into an ApiResponse; take_payload then turns that response
  // into the page or an error.
  auto sent = request_json<models::api::ApiResponse<FeedPage>>(std::move(what), std::move(request),
                                                               models::api::parse_feed_response);
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return take_payload(std::move(*reply));
}

asio::awaitable<base::Result<std::string>> add_feed(std::string uuid, std::int32_t tid) {
  base::log_debug(kUserTarget, "正在添加订阅", {{"uuid", uuid}, {"tid", tid}});
  // change_feed takes both arguments by value, so the request and the label move into its frame.
  // The awaitable is named before it is awaited.
  auto change = change_feed(feed_change_request("/addFeed", uuid, tid), "添加订阅失败");
  co_return co_await std::move(change);
}

asio::awaitable<base::Result<std::string>> del_feed(std::string uuid, std::int32_t tid) {
  base::log_debug(kUserTarget, "正在取消订阅", {{"uuid", uuid}, {"tid", tid}});
  auto change = change_feed(feed_change_request("/delFeed", uuid, tid), "取消订阅失败");
  co_return co_await std::move(change);
}

asio::awaitable<base::Result<FeedPage>> feed_page_cached(std::string uuid, std::int32_t page, bool force_refresh) {
  auto& cache = storage::memory::feed_cache();
  // The key copies uuid here, before the fetch below moves uuid away. Moving first would leave the
  // key holding an emptied string.
  storage::memory::FeedPageKey key{uuid, page};
  if (!force_refresh) {
    // A hit is returned as a copy of the cached page, and no request is sent.
    if (auto hit = cache.get(key)) co_return *hit;
  }
  auto fetch = fetch_feed_page(std::move(uuid), page);
  auto fetched = co_await std::move(fetch);
  // A failed fetch returns before the insert, so under force_refresh any older entry stays in the
  // cache.
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // The cache gets a copy; the fetched page itself is then moved to the caller.
  cache.insert(key, *fetched);
  co_return std::move(*fetched);
}

void forget_feed_pages(std::string_view uuid) {
  // Every page of this uuid is removed, whatever its page number.
  storage::memory::feed_cache().remove_if([&](const storage::memory::FeedPageKey& key) { return key.uuid == uuid; });
}

}  // namespace orvel::core::api
