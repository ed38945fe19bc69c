/*
 * Turns an error chain into an RPC status. The code is 14 when any entry of the chain is marked
 * timeout or connect and 13 otherwise. The logging variants warn before formatting.
 */
#include "core/src/handlers/errors.h"

#include <string>

#include "base/log.h"

namespace orvel::core::handlers {

namespace {

constexpr std::string_view kBar = "｜";

bool asks_for_retry(const base::Error::Entry& entry) {
  // kinds is a bit set, and either flag alone is enough.
  const auto bits = static_cast<std::uint8_t>(entry.kinds);
  return (bits & static_cast<std::uint8_t>(base::ErrorKind::kTimeout)) != 0 ||
         (bits & static_cast<std::uint8_t>(base::ErrorKind::kConnect)) != 0;
}

}  // namespace

rpc::RpcStatus format_error_chain(const base::Error& error, std::string_view context) {
  int code = rpc::code::kInternal;
  // The first matching entry settles the code, so the scan stops there.
  for (const auto& entry : error.chain()) {
    if (asks_for_retry(entry)) {
      code = rpc::code::kUnavailable;
      break;
    }
  }
  const std::string& top = error.message();
  const std::string& root = error.root_cause();
  std::string message(context);
  message += kBar;
  message += top;
  // A root equal to top adds nothing: context, bar and top form the whole message, with no second
  // line.
  if (!root.empty() && root != top) {
    message += '\n';
    message += root;
  }
  return rpc::RpcStatus{code, std::move(message), {}};
}

rpc::RpcStatus status_from_error(const base::Error& error, std::string_view context) {
  base::log_warn(kErrorLogTarget, "gRPC 处理出错", {{"error", error.report()}, {"ctx", std::string(context)}});
  return format_error_chain(error, context);
}

rpc::RpcStatus image_status_from_error(std::string_view context, const base::Error& error) {
  base::log_warn(kErrorLogTarget, "图片获取失败", {{"error", error.report()}, {"kind", std::string(context)}});
  std::string failed(context);
  failed += "失败";
  // A 404 skips the chain scan, so the code is 5 even when the chain also holds a timeout.
  if (error.is_not_found()) {
    return rpc::RpcStatus{rpc::code::kNotFound, failed + std::string(kBar) + "资源不存在（404）", {}};
  }
  return format_error_chain(error, failed);
}

}  // namespace orvel::core::handlers
