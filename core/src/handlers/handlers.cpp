#include "core/src/handlers/handlers.h"

#include <utility>

#include "base/panic.h"
#include "core/src/handlers/config.h"
#include "core/src/handlers/forums.h"
#include "core/src/handlers/threads.h"

namespace orvel::core::handlers {

namespace {

// A slot that runs `method` with the context; the request metadata is not
// read by any handler.
template <typename Request, typename Response>
rpc::UnaryHandler<Request, Response> bind_method(
    const HandlerContext& context,
    asio::awaitable<rpc::Reply<Response>> (*method)(HandlerContext, Request)) {
  return [context, method](Request request, rpc::Metadata) { return method(context, std::move(request)); };
}

}  // namespace

rpc::CoreServiceHandler make_core_service_handler(HandlerContext context) {
  ORVEL_CHECK(context.store != nullptr);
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
  // config
  table.GetConfig = bind_method(context, &get_config);
  table.UpdateConfig = bind_method(context, &update_config);
  // cache
  table.InvalidateCache = bind_method(context, &invalidate_cache);
  return table;
}

}  // namespace orvel::core::handlers
