// The storage group: what the store and the index take, and the two
// maintenance jobs that shrink the archive.
//
//   GetStorageStats              sizes, row counts, archive times, index
//                                figures; only a failing count is a status
//   ClearCache, TrimStorage      start one maintenance job on the blocking
//                                pool and answer at once; false while one
//                                runs. An unknown clear mode is status 3.
//   GetStorageMaintenanceStatus  running flag and the last job's outcome
//
// The started job owns its admission guard: the guard lives in the
// blocking job, not in the handler's frame, so a shutdown that destroys
// suspended calls leaves the job and its report intact.
#pragma once

#include <asio/awaitable.hpp>

#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::handlers {

asio::awaitable<rpc::Reply<v1::StorageStatsResponse>> get_storage_stats(HandlerContext context,
                                                                        v1::EmptyRequest request);
asio::awaitable<rpc::Reply<v1::SuccessResponse>> clear_cache(HandlerContext context, v1::ClearCacheRequest request);
asio::awaitable<rpc::Reply<v1::SuccessResponse>> trim_storage(HandlerContext context, v1::TrimStorageRequest request);
asio::awaitable<rpc::Reply<v1::MaintenanceStatusResponse>> get_storage_maintenance_status(HandlerContext context,
                                                                                         v1::EmptyRequest request);

}  // namespace orvel::core::handlers
