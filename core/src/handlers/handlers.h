// The service's method table: every CoreService method bound to its
// handler, each handler given the context main opened.
//
// The handlers live one file per method group, in the order of the method
// list: forums (the catalogue and thread lists), threads (thread pages and
// quoted posts), images, config (with the service methods Echo and
// CallAction, service.cpp), cache, search, posting, my posts, feeds,
// favourites and blocked threads, storage, tips and notices, history, AST.
// A handler answers its response or a status made by errors.h, builds its
// response only through converters.h, calls the store on the blocking pool
// and leaves slow side work to tracked tasks (tasks.h). g++ 12 destroys a
// temporary with a destructor in a co_await expression twice: hand
// run_blocking a named lambda, never one written in the co_await.
#pragma once

#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::handlers {

// make_base_handler() with the slots of every method built so far filled
// in. requires: context.store is not null.
rpc::CoreServiceHandler make_core_service_handler(HandlerContext context);

}  // namespace orvel::core::handlers
