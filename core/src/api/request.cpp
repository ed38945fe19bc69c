/*
 * Handles each forum request from the gate to the decode step. send_gated_request attaches the
 * permit gate and sends through the current client. fetch_body adds the status check and the body
 * read. json_decode_failure reports a body the caller's decoder rejected. Transport failures go
 * through wrap_send_error, non-2xx answers become errors that start with the label and status
 * text, and only a 404 gets the not-found kind.
 */
#include "core/src/api/request.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvel::core::api {

// The process-wide permit pool, sized by kRequestPermits. fetch_body and send_gated_request_once
// both draw from it.
Semaphore REQUEST_PERMITS(kRequestPermits);

namespace {

constexpr std::string_view kRetriedPrefix = "Request failed after ";

// Maps a status code to its standard reason phrase. Any code not in the list, including
// out-of-range values, gets the fixed placeholder text instead of failing.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

base::Error HttpStatusNotFoundError(std::string text) { return base::Error(std::move(text), base::ErrorKind::kNotFound); }

// The {:03} width pads short codes to three digits, so 42 gives "042 <unknown status code>".
std::string status_text(long status) { return fmt::format("{:03} {}", status, reason_phrase(status)); }

std::string format_http_status_error(std::string_view what, long status, std::string_view url,
                                     std::string_view cut_body) {
  return fmt::format("{}: 服务端返回 HTTP {} ({}); 响应体: {}", what, status_text(status), base::cut_echoed_value(url),
                     cut_body);
}

base::Error wrap_send_error(base::Error send_failure) {
  const std::string& s = send_failure.message();
  std::string detail = s;
  // Only a message that starts with the retry prefix is rewritten; the size test matches that
  // prefix's 21 characters. Example: "Request failed after 3 attempts" has its next blank at index
  // 22, so the count is substr(21, 1) = "3". When no blank follows the count, the whole message is
  // kept.
  if (s.size() >= 21 && s.starts_with(kRetriedPrefix)) {
    const auto blank = s.find(' ', kRetriedPrefix.size());
    if (blank != std::string::npos) {
      detail = fmt::format("\n已重试 {} 次仍失败", s.substr(kRetriedPrefix.size(), blank - kRetriedPrefix.size()));
    }
  }
  // The original failure stays underneath as the cause; only a new context line goes on top of it.
  return std::move(send_failure).context(fmt::format("网络请求异常：{}", detail));
}

base::Result<std::string> map_body_read_error(base::Result<std::string> body, std::string_view what,
                                              std::string_view url) {
  // A successful read passes through untouched. A failed one keeps its error as the cause, under a
  // line that names the label and the shortened URL.
  if (body) return body;
  return std::unexpected(
      std::move(body.error()).context(fmt::format("{}: 读取响应体异常 ({})", what, base::cut_echoed_value(url))));
}

asio::awaitable<base::Result<HttpResponse>> send_gated_request(Semaphore& permits, HttpRequest request) {
  // Each attempt holds a permit until its head arrived; the body is read
  // without one.
  request.gate = &permits;
  auto client = current_http_client();
  if (!client) {
    // Shutdown released the client while this request was on its way.
    co_return std::unexpected(wrap_send_error(base::Error("the HTTP client was shut down")));
  }
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(wrap_send_error(std::move(response.error())));
  co_return response;
}

asio::awaitable<base::Result<HttpResponse>> send_gated_request_once(HttpRequest request) {
  // Marks the request so the retry layer sends it only once; the gate is still REQUEST_PERMITS.
  request.extensions.skip_retry = SkipRetry{};
  co_return co_await send_gated_request(REQUEST_PERMITS, std::move(request));
}

asio::awaitable<base::Result<JsonBody>> fetch_body(std::string_view what_view, HttpRequest request) {
  // Copied into an owned string so the label stays valid across every suspension below, whatever
  // the caller's view points at.
  const std::string what(what_view);
  auto response = co_await send_gated_request(REQUEST_PERMITS, std::move(request));
  if (!response) {
    base::log_warn(kClientTarget, "网络请求失败（可能代理/DNS/服务不可达）",
                   {{"what", what}, {"error", response.error().report()}});
    co_return std::unexpected(std::move(response.error()));
  }
  const std::string url = response->url();
  const long status = response->status();
  // Every code outside 200 to 299 is a failure. The body is still read for the log and the error
  // text, and a body that cannot be read counts as empty.
  if (status < 200 || status > 299) {
    auto body = co_await response->text();
    const std::string cut = base::truncate_body_for_log(body ? *body : std::string());
    base::log_warn(kClientTarget, "接口返回非 2xx 状态（重试已耗尽）",
                   {{"what", what}, {"status", status_text(status)}, {"url", url}, {"body", cut}});
    std::string text = format_http_status_error(what, status, url, cut);
    // Only 404 carries the not-found kind, so callers can tell a missing resource from other
    // failures; every other status is a plain error.
    if (status == 404) co_return std::unexpected(HttpStatusNotFoundError(std::move(text)));
    co_return base::make_error(std::move(text));
  }
  // A 2xx answer whose body cannot be read is also an error, relabelled with the request's label
  // and URL.
  auto body = map_body_read_error(co_await response->text(), what, url);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return JsonBody{url, std::move(*body)};
}

std::string cut_forum_text(std::string_view text) {
  // Counts characters, not bytes, against kLogBodyLimit. Text within the limit is returned whole;
  // longer text is cut the same way as a logged body.
  if (base::count_chars(text) <= base::kLogBodyLimit) return std::string(text);
  return base::truncate_body_for_log(text);
}

base::Error json_decode_failure(std::string_view what, const JsonBody& body, std::string_view full_error) {
  // Both the body and the decoder's error are shortened before they go into the log and into the
  // returned error text.
  const std::string cut = base::truncate_body_for_log(body.text);
  const std::string error = cut_forum_text(full_error);
  base::log_warn(kClientTarget, "JSON 解析失败，原始响应体见 body 字段",
                 {{"what", what}, {"url", body.url}, {"error", error}, {"body", cut}});
  return base::Error(fmt::format("{}: JSON 解析异常 ({}); 原始响应体: {}", what, error, cut));
}

}  // namespace orvel::core::api
