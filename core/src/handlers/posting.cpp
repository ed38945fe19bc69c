#include "core/src/handlers/posting.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "core/src/api/post.h"
#include "core/src/api/thread.h"
#include "core/src/handlers/converters.h"
#include "core/src/handlers/errors.h"
#include "core/src/handlers/threads.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/db/my_post_tasks.h"
#include "core/src/storage/db/my_posts.h"
#include "core/src/storage/db/thread.h"

namespace orvel::core::handlers {

namespace {

namespace db = storage::db;

// The text after the file name's last dot; empty when it has none.
std::string extension_of(const std::string& image_name) {
  std::string ext = api::split_file_name(image_name).second;
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

// An empty cookie means the active identity.
std::optional<std::string> posting_cookie(const std::string& cookie) {
  if (cookie.empty()) return std::nullopt;
  return cookie;
}

// The request's picture, when it carries bytes; they go with the post.
template <typename Request>
std::optional<api::PostImage> take_image(Request& request) {
  if (request.image_data().empty()) return std::nullopt;
  return api::PostImage{std::move(*request.mutable_image_data()), request.image_name()};
}

// What an accepted post is recorded with, taken before it is sent: the
// identity it goes out as may change while it is on its way.
template <typename Request>
db::SentPost record_of(const Request& request) {
  db::SentPost post;
  post.content = request.content();
  post.user_hash = api::user_hash_for_cookie(request.cookie());
  post.ext = extension_of(request.image_name());
  return post;
}

// What a posting method says of the forum's verdict.
struct PostingTexts {
  std::string_view request_failed;  // the context of a failed request
  std::string_view refused;         // logged when the forum refused the post
  std::string_view accepted;        // logged when it took it
};

constexpr PostingTexts kThreadTexts{"发串请求失败", "发串失败", "发串成功"};
constexpr PostingTexts kReplyTexts{"回复串请求失败", "回复失败", "回复成功"};

v1::ActionResponse action_response(bool success, std::string message) {
  v1::ActionResponse out;
  out.set_success(success);
  out.set_message(std::move(message));
  return out;
}

// The answer to a post the forum did not take (a failed request is a
// status, a refusal an unsuccessful answer), or nothing when it took it.
std::optional<rpc::Reply<v1::ActionResponse>> unless_accepted(base::Result<api::PostOutcome>& outcome,
                                                              const PostingTexts& texts) {
  if (!outcome) return std::unexpected(status_from_error(outcome.error(), texts.request_failed));
  if (!outcome->success) {
    base::log_warn(kPostLogTarget, texts.refused, {{"message", outcome->message}});
    return action_response(false, std::move(outcome->message));
  }
  base::log_info(kPostLogTarget, texts.accepted, {{"message", outcome->message}});
  return std::nullopt;
}

// The post and the store go by pointer: g++ 12 may copy a coroutine's
// by-value class parameter bytewise.
void start_recording(const HandlerContext& context, db::SentPost sent) {
  auto post = std::make_shared<const db::SentPost>(std::move(sent));
  spawn_tracked([](std::shared_ptr<db::LocalStore> store,
                   std::shared_ptr<const db::SentPost> post) -> asio::awaitable<void> {
    auto record = [store, post] { db::record_sent_post(*store, *post); };
    co_await run_blocking(std::move(record));
  }(context.store, std::move(post)));
}

// Records an accepted post in the background and answers its success.
v1::ActionResponse record_accepted(const HandlerContext& context, db::SentPost post, api::PostOutcome outcome) {
  post.last_post = std::move(outcome.last_post);
  start_recording(context, std::move(post));
  return action_response(true, std::move(outcome.message));
}

}  // namespace

std::uint32_t reply_page(std::int64_t reply_count) {
  return static_cast<std::uint32_t>(std::max<std::int64_t>(1, page_count(reply_count, kRepliesPerPage)));
}

asio::awaitable<rpc::Reply<v1::ActionResponse>> post_thread(HandlerContext context, v1::PostThreadRequest request) {
  base::log_debug(kPostLogTarget, "正在发串", {{"fid", request.fid()}});
  db::SentPost post = record_of(request);
  auto sent = api::post_thread(request.fid(), request.name(), request.title(), request.content(),
                               posting_cookie(request.cookie()), request.water(), take_image(request));
  auto outcome = co_await std::move(sent);
  if (auto answer = unless_accepted(outcome, kThreadTexts)) co_return std::move(*answer);
  post.is_thread = true;
  post.forum_id = request.fid();
  post.page_num = 1;
  co_return record_accepted(context, std::move(post), std::move(*outcome));
}

asio::awaitable<rpc::Reply<v1::ActionResponse>> reply_thread(HandlerContext context, v1::ReplyThreadRequest request) {
  const std::int32_t resto = request.resto();
  base::log_debug(kPostLogTarget, "正在回复串", {{"resto", resto}});
  db::SentPost post = record_of(request);
  auto sent = api::post_reply(resto, request.name(), request.title(), request.content(),
                              posting_cookie(request.cookie()), request.water(), take_image(request));
  auto outcome = co_await std::move(sent);
  if (auto answer = unless_accepted(outcome, kReplyTexts)) co_return std::move(*answer);

  auto mark = [store = context.store, resto] { return db::mark_thread_stale(*store, resto); };
  auto marked = co_await run_blocking(std::move(mark));
  if (!marked) {
    base::log_warn(kPostLogTarget, "回复成功后失效串缓存失败（不影响回复本身）",
                   {{"error", marked.error().report()}, {"thread_id", resto}});
  }
  std::uint32_t page = 1;
  auto first_page = api::fetch_thread_page_cached(resto, 1, /*po_only=*/false);
  auto read = co_await std::move(first_page);
  if (read) {
    page = reply_page(read->thread.reply_count);
  } else {
    base::log_warn(kPostLogTarget, "补录回复时获取串详情失败，页码回退为 1", {{"error", read.error().report()}});
  }
  post.is_thread = false;
  post.thread_id = resto;
  post.page_num = page;
  co_return record_accepted(context, std::move(post), std::move(*outcome));
}

asio::awaitable<rpc::Reply<v1::LastPostResponse>> get_last_post(HandlerContext, v1::EmptyRequest) {
  auto query = api::fetch_last_post(std::nullopt, api::LastPostRetries::kOnce);
  auto last = co_await std::move(query);
  if (!last) co_return std::unexpected(status_from_error(last.error(), "getLastPost 失败"));
  co_return last_post_response(*last);
}

asio::awaitable<rpc::Reply<v1::MyPostsResponse>> get_my_posts(HandlerContext context, v1::GetMyPostsRequest request) {
  auto list = [store = context.store, filter = request.filter_by_type(),
               type = std::string(request.post_type() == 1 ? "reply" : "thread")] {
    return db::list_my_posts(*store, filter, type);
  };
  auto rows = co_await run_blocking(std::move(list));
  if (!rows) co_return std::unexpected(status_from_error(rows.error(), "获取发言记录失败"));
  v1::MyPostsResponse out;
  out.mutable_posts()->Reserve(static_cast<int>(rows->size()));
  for (const auto& row : *rows) *out.add_posts() = my_post_message(row);
  co_return out;
}

asio::awaitable<rpc::Reply<v1::MyPost>> upsert_my_post(HandlerContext context, v1::UpsertMyPostRequest request) {
  // The answer is the row as it is stored, read back: the upsert may have
  // confirmed a placeholder or refreshed an older row instead of inserting.
  auto write = [store = context.store, &request]() -> base::Result<std::optional<models::db::MyPost>> {
    db::MyPostInput input;
    input.post_type = request.post_type() == 1 ? "reply" : "thread";
    input.user_hash = request.user_hash();
    input.content = request.content();
    input.published_at = request.published_at();
    input.img = request.img();
    input.ext = request.ext();
    input.post_id = request.post_id();
    input.thread_id = request.thread_id();
    input.forum_id = request.forum_id();
    auto local_id = db::upsert_my_post(*store, input);
    if (!local_id) return std::unexpected(std::move(local_id.error()));
    return db::load_my_post(*store, *local_id);
  };
  auto row = co_await run_blocking(std::move(write));
  if (!row) co_return std::unexpected(status_from_error(row.error(), "Upsert MyPost 失败"));
  if (!*row) co_return std::unexpected(status_from_error(base::Error("写入后未找到发言记录"), "Upsert MyPost 失败"));
  co_return my_post_message(**row);
}

asio::awaitable<rpc::Reply<v1::MyPost>> update_my_post_ids(HandlerContext context,
                                                           v1::UpdateMyPostIdsRequest request) {
  auto update = [store = context.store, &request] {
    return db::update_my_post_ids(*store, request.post_id(), request.local_id(), request.new_post_id(),
                                  request.new_thread_id());
  };
  auto row = co_await run_blocking(std::move(update));
  if (!row) co_return std::unexpected(status_from_error(row.error(), "更新 MyPost ids 失败"));
  // An echo of the request would claim a change that was never made.
  if (!*row) co_return std::unexpected(rpc::RpcStatus{rpc::code::kNotFound, "更新 MyPost ids 失败｜未找到发言记录", {}});
  co_return my_post_message(**row);
}

}  // namespace orvel::core::handlers
