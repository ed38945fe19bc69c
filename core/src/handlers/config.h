// The configuration group of methods (the service methods Echo and
// CallAction live in service.cpp):
//
//   GetConfig        the settings in force with the stored favourites
//   UpdateConfig     cleans the submitted values, saves config.toml, then
//                    swaps the settings, the cookie, the image host and,
//                    when the network settings changed, the HTTP client;
//                    one call at a time
//   InvalidateCache  drops memory-cache entries; a thread page also marks
//                    the stored thread as not fresh
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <variant>

#include "core/src/config/app_config.h"
#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::handlers {

inline constexpr std::string_view kConfigLogTarget = "orvel_core::grpc::config";

// The configuration to store for a submitted one, or the message that
// refuses it (a proxy or encrypted-DNS address the client could not use).
std::variant<AppConfig, std::string> config_from_message(const v1::AppConfig& message);

asio::awaitable<rpc::Reply<v1::AppConfig>> get_config(HandlerContext context, v1::EmptyRequest request);
asio::awaitable<rpc::Reply<v1::AppConfig>> update_config(HandlerContext context, v1::UpdateConfigRequest request);
asio::awaitable<rpc::Reply<v1::SuccessResponse>> invalidate_cache(HandlerContext context,
                                                                  v1::InvalidateCacheRequest request);

}  // namespace orvel::core::handlers
