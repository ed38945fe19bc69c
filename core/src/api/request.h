// The request core: every forum request passes through here. It bounds how
// many requests are being sent at once, sends through the current client,
// rewrites transport failures into readable errors, checks the status,
// reads the body and decodes it, logging each failure once under the
// request's label `what` (a short text naming the operation, which also
// starts every error text).
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "core/src/api/http_client.h"
#include "core/src/runtime/semaphore.h"

namespace orvel::core::api {

// Gates the forum's API requests: each attempt holds a permit from before
// it is sent until its response head arrived or it failed; the back-off
// waits between attempts hold none.
extern Semaphore REQUEST_PERMITS;
inline constexpr std::size_t kRequestPermits = 8;

// The error of an HTTP 404 answer carries ErrorKind::kNotFound; this makes
// one with the status text.
base::Error HttpStatusNotFoundError(std::string text);

// Sends through the current client with `permits` as the request's gate
// (HttpRequest::gate): every attempt waits for a permit and gives it back
// once its head arrived or it failed. Send failures come back through
// wrap_send_error. Logs nothing.
asio::awaitable<base::Result<HttpResponse>> send_gated_request(Semaphore& permits, HttpRequest request);
// The same with SkipRetry set and REQUEST_PERMITS: sent exactly once.
asio::awaitable<base::Result<HttpResponse>> send_gated_request_once(HttpRequest request);

// "网络请求异常：" and the failure, or "\n已重试 N 次仍失败" for an exhausted
// retry layer; the failure stays as the cause.
base::Error wrap_send_error(base::Error send_failure);

// "{what}: 服务端返回 HTTP {status} ({url}); 响应体: {body}", the status as
// "503 Service Unavailable" (or "<code> <unknown status code>").
std::string format_http_status_error(std::string_view what, long status, std::string_view url,
                                     std::string_view cut_body);
// "503 Service Unavailable".
std::string status_text(long status);

// The body, or "{what}: 读取响应体异常 ({url})" over the read error.
base::Result<std::string> map_body_read_error(base::Result<std::string> body, std::string_view what,
                                              std::string_view url);

// A 2xx body with the URL that gave it.
struct JsonBody {
  std::string url;
  std::string text;
};

// The steps of request_json before decoding: gate, send, status check,
// body read, with their logs.
asio::awaitable<base::Result<JsonBody>> fetch_body(std::string_view what, HttpRequest request);

// A text that came from the forum (a body, its message, a decoder's error
// quoting its values), fit to go into an error text or a log field: whole
// when it has at most kLogBodyLimit characters, else cut there like a
// logged body.
std::string cut_forum_text(std::string_view text);

// Logs a body that did not decode and builds
// "{what}: JSON 解析异常 ({error}); 原始响应体: {cut body}", the decoder's
// error cut like the forum's text it may quote.
base::Error json_decode_failure(std::string_view what, const JsonBody& body, std::string_view error);

// fetch_body, then `decode(body_text)`, which gives the T or the decoder's
// error text.
template <typename T, typename Decode>
asio::awaitable<base::Result<T>> request_json(std::string what, HttpRequest request, Decode decode) {
  auto body = co_await fetch_body(what, std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::expected<T, std::string> value = decode(std::string_view(body->text));
  if (!value) co_return std::unexpected(json_decode_failure(what, *body, value.error()));
  co_return std::move(*value);
}

// request_json sent exactly once (SkipRetry).
template <typename T, typename Decode>
asio::awaitable<base::Result<T>> request_json_once(std::string what, HttpRequest request, Decode decode) {
  request.extensions.skip_retry = SkipRetry{};
  co_return co_await request_json<T>(std::move(what), std::move(request), std::move(decode));
}

}  // namespace orvel::core::api
