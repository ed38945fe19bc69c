// How a failed call reads to the front end: the error chain plus the
// handler's short context become one RPC status.
//
//   message := context "｜" top                 (no root, or root == top)
//            | context "｜" top "\n" root        (otherwise)
//
// top is the outermost text of the chain, root its innermost one, compared
// byte for byte; "｜" is U+FF5C with no blank around it. The code is 14
// (try again later) when an entry of the chain is a timeout or a
// connection that never came about (name resolution, encrypted DNS,
// connect, TLS handshake); everything else is 13, a connection that broke
// mid-transfer, HTTP error statuses and the forum's refusal included.
#pragma once

#include <string_view>

#include "base/error.h"
#include "core/src/grpc/status.h"

namespace orvel::core::handlers {

inline constexpr std::string_view kErrorLogTarget = "orvel_core::grpc::error";
// The context of every browsing method's failure.
inline constexpr std::string_view kApiContext = "API 请求出错";

// The status of `error` under `context`; pure.
rpc::RpcStatus format_error_chain(const base::Error& error, std::string_view context);

// Logs the warning "gRPC 处理出错" (fields error: the full report, ctx) and
// returns format_error_chain's status.
rpc::RpcStatus status_from_error(const base::Error& error, std::string_view context);

// For the image methods: logs "图片获取失败" (fields error, kind: the
// context); a chain that holds a 404 answers code 5 with
// context + "失败｜资源不存在（404）", anything else format_error_chain under
// context + "失败".
rpc::RpcStatus image_status_from_error(std::string_view context, const base::Error& error);

}  // namespace orvel::core::handlers
