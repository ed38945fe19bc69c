/*
 * Builds the CoreService method table by starting from make_base_handler and then assigning one
 * slot per handled method, group by group. Echo, CallAction and every slot left unassigned keep
 * the base answer. Almost every slot is made by bind_method, which stores a copy of the context
 * and the handler's function pointer in a lambda that drops the request metadata. The store
 * pointer is checked before any slot is built, so no slot ever captures a null store.
 */
#include "core/src/handlers/handlers.h"

#include <utility>

#include "base/panic.h"
#include "core/src/handlers/ast.h"
#include "core/src/handlers/config.h"
#include "core/src/handlers/favorites.h"
#include "core/src/handlers/feeds.h"
#include "core/src/handlers/forums.h"
#include "core/src/handlers/history.h"
#include "core/src/handlers/images.h"
#include "core/src/handlers/notices.h"
#include "core/src/handlers/posting.h"
#include "core/src/handlers/search.h"
#include "core/src/handlers/storage.h"
#include "core/src/handlers/threads.h"
#include "core/src/handlers/tips.h"

namespace orvel::core::handlers {

namespace {

// A slot that runs `method` with the context; the request metadata is not
// read by any handler.
template <typename Request, typename Response>
rpc::UnaryHandler<Request, Response> bind_method(
    const HandlerContext& context,
    asio::awaitable<rpc::Reply<Response>> (*method)(HandlerContext, Request)) {
  // Request and Response are deduced from the handler's own signature. The context is captured by
  // value, so each slot keeps its own copy, holding the same store pointer, for every call it
  // serves.
  return [context, method](Request request, rpc::Metadata) { return method(context, std::move(request)); };
}

}  // namespace

rpc::CoreServiceHandler make_core_service_handler(HandlerContext context) {
  // The store is checked once here rather than in each handler. The handlers shown dereference
  // context.store without checking it.
  ORVEL_CHECK(context.store != nullptr);
  // The base table comes first so that the assignments below overwrite its placeholder slots. A
  // method not assigned here still answers status 12 with its not-implemented text.
  rpc::CoreServiceHandler table = rpc::make_base_handler();
  // forums
  table.GetForumList = bind_method(context, &get_forum_list);
  table.GetTimelineList = bind_method(context, &get_timeline_list);
  table.GetForumThreadList = bind_method(context, &get_forum_thread_list);
  table.GetTimelineThreadList = bind_method(context, &get_timeline_thread_list);
  // threads
  table.GetThreadDetail = bind_method(context, &get_thread_detail);
  table.GetThreadDetailPoOnly = bind_method(context, &get_thread_detail_po_only);
  table.GetReference = bind_method(context, &get_reference);
  // images: the request metadata is not read
  table.GetImage = [](v1::GetImageRequest request, rpc::Metadata) { return get_image(std::move(request)); };
  table.GetRandomCover = [](v1::EmptyRequest request, rpc::Metadata) {
    return get_random_cover(std::move(request));
  };
  // config
  table.GetConfig = bind_method(context, &get_config);
  table.UpdateConfig = bind_method(context, &update_config);
  // cache
  table.InvalidateCache = bind_method(context, &invalidate_cache);
  // search
  table.Search = bind_method(context, &search);
  table.RebuildSearchIndex = bind_method(context, &rebuild_search_index);
  table.GetSearchIndexStatus = bind_method(context, &get_search_index_status);
  // posting and my posts
  table.PostThread = bind_method(context, &post_thread);
  table.ReplyThread = bind_method(context, &reply_thread);
  table.GetLastPost = bind_method(context, &get_last_post);
  table.GetMyPosts = bind_method(context, &get_my_posts);
  table.UpsertMyPost = bind_method(context, &upsert_my_post);
  table.UpdateMyPostIds = bind_method(context, &update_my_post_ids);
  // feeds
  table.GetFeedList = bind_method(context, &get_feed_list);
  table.AddFeed = bind_method(context, &add_feed);
  table.DelFeed = bind_method(context, &del_feed);
  // favourites and blocked threads
  table.SetFavorite = bind_method(context, &set_favorite);
  table.GetFavoriteStatus = bind_method(context, &get_favorite_status);
  table.CheckFavorites = bind_method(context, &check_favorites);
  table.ListFavorites = bind_method(context, &list_favorites);
  table.ClearFavorites = bind_method(context, &clear_favorites);
  table.SetBlockedThread = bind_method(context, &set_blocked_thread);
  table.GetBlockedThreadStatus = bind_method(context, &get_blocked_thread_status);
  table.CheckBlockedThreads = bind_method(context, &check_blocked_threads);
  table.ListBlockedThreads = bind_method(context, &list_blocked_threads);
  table.ClearBlockedThreads = bind_method(context, &clear_blocked_threads);
  // storage
  table.GetStorageStats = bind_method(context, &get_storage_stats);
  table.ClearCache = bind_method(context, &clear_cache);
  table.TrimStorage = bind_method(context, &trim_storage);
  table.GetStorageMaintenanceStatus = bind_method(context, &get_storage_maintenance_status);
  // tips
  table.ListTips = bind_method(context, &list_tips);
  table.DeleteTip = bind_method(context, &delete_tip);
  table.ClearTips = bind_method(context, &clear_tips);
  // history
  table.ListHistory = bind_method(context, &list_history);
  table.ClearHistory = bind_method(context, &clear_history);
  table.GetThreadHistory = bind_method(context, &get_thread_history);
  table.TouchThreadView = bind_method(context, &touch_thread_view);
  // AST
  table.ParseHtmlToAstBatch = bind_method(context, &parse_html_to_ast_batch);
  // notices
  table.GetTolvaNotice = bind_method(context, &get_tolva_notice);
  table.SetNoticeDismiss = bind_method(context, &set_notice_dismiss);
  // The table is returned by value, and each slot owns what it captured. The table therefore does
  // not rely on the context argument outliving this call.
  return table;
}

}  // namespace orvel::core::handlers
