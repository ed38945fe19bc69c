/*
 * Sends new threads and replies. post_thread and post_reply build a PostRequest. send_post picks
 * the cookie and holds POST_LOCK while exchange builds the form, sends it once and reads the HTML
 * verdict; on success it asks getLastPost under the same cookie. Afterwards the jar is reset to
 * the active identity. Helpers split file names and choose a picture's content type by its
 * extension.
 */
#include "core/src/api/post.h"

#include <fmt/format.h>

#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "common/src/ast/select.h"
#include "core/src/api/base_urls.h"
#include "core/src/api/form.h"
#include "core/src/api/request.h"
#include "core/src/api/userhash_cookie.h"
#include "core/src/config/settings.h"

namespace orvel::core::api {

// With a single permit only one post runs at a time; send_post holds it through the exchange and
// the jar reset.
Semaphore POST_LOCK(1);

namespace {

// The fixed selector text is parsed once, on first use, and reused after that.
const common::Selector& success_selector() {
  static const common::Selector selector = *common::Selector::parse("p.success");
  return selector;
}

const common::Selector& error_selector() {
  static const common::Selector selector = *common::Selector::parse("p.error");
  return selector;
}

// The last component of a path when it names a file: "." and empty
// components are skipped, ".." names none.
std::optional<std::string_view> file_name_of(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  // The loop runs up to i == size so that a final component with no trailing "/" is still seen:
  // "a/./b/" leaves b, "dir/.." gives nullopt, and "" gives nullopt.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// (stem, extension) of a file name: the extension follows its last "."
// unless that dot starts the name.
std::pair<std::string_view, std::optional<std::string_view>> split_at_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // ".env" has no extension, "a.tar.gz" gives ("a.tar", "gz"), and "name." gives ("name", "") with
  // an empty extension present.
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

FormPairs post_fields(const PostRequest& post) {
  FormPairs fields = {{"name", post.name}, {"title", post.title}, {"content", post.content}};
  // Exactly one of fid and resto is sent; a nonzero fid marks a new thread.
  if (post.fid != 0) fields.emplace_back("fid", std::to_string(post.fid));
  else fields.emplace_back("resto", std::to_string(post.resto));
  if (post.water) fields.emplace_back("water", "true");
  return fields;
}

HttpRequest post_request(const PostRequest& post, const std::optional<std::string>& cookie) {
  HttpRequest request;
  request.method = "POST";
  request.url = post.url;
  // The chosen identity travels in this request's own cookie pair; the jar is left untouched.
  if (cookie) request.own_cookie = userhash_cookie_pair(*cookie);
  const FormPairs fields = post_fields(post);
  // Without a picture the body is URL-encoded. With one it is multipart, and only then is the
  // longer image timeout set.
  if (!post.image) {
    request.headers.emplace_back("Content-Type", std::string(kFormContentType));
    request.body = encode_form(fields);
    return request;
  }
  // The content type comes from the file name's extension, not from the bytes.
  FormFile file{"image", post.image->file_name, std::string(image_content_type(post.image->file_name)),
                post.image->bytes};
  MultipartBody multipart = encode_multipart(fields, file);
  request.headers.emplace_back("Content-Type", std::move(multipart.content_type));
  request.body = std::move(multipart.body);
  request.timeout = kPostImageTimeout;
  return request;
}

// Keeps the jar in step with the active identity after a post.
void apply_active_identity() {
  // Runs after every post, whether it failed or succeeded: the jar gets the active identity's
  // cookie, or is cleared when that identity has none.
  if (auto active = active_cookie_value()) set_userhash_cookie("", *active);
  else clear_userhash_cookie();
}

// The exchange of one post; the caller holds POST_LOCK.
asio::awaitable<base::Result<PostOutcome>> exchange(PostRequest post, std::optional<std::string> cookie) {
  auto sent = send_gated_request_once(post_request(post, cookie));
  auto response = co_await std::move(sent);
  if (!response) {
    co_return std::unexpected(std::move(response.error()).context(fmt::format("发串/回复请求异常 ({})", post.url)));
  }
  auto body = co_await response->text();
  if (!body) {
    co_return std::unexpected(std::move(body.error()).context(fmt::format("读取发串/回复响应异常 ({})", post.url)));
  }
  // The verdict comes from the page: a rejected post is still an Ok outcome with success false,
  // and errors are only for send or read failures.
  auto [success, message] = parse_post_result(*body);
  PostOutcome outcome{success, std::move(message), std::nullopt};
  if (success) {
    // Asked under the same identity while no other post can run, so the
    // forum reports the post just made. A failure only loses the record.
    auto query = fetch_last_post(cookie);
    auto last = co_await std::move(query);
    // A failed last-post query is dropped, so the outcome keeps last_post empty.
    if (last) outcome.last_post = std::move(*last);
  }
  co_return outcome;
}

}  // namespace

std::pair<bool, std::string> parse_post_result(std::string_view html) {
  const auto doc = common::HtmlDocument::parse(html);
  // A success paragraph with only blanks falls through to the error check.
  if (auto text = doc.first_match_text(success_selector())) {
    const std::string_view trimmed = base::trim(*text);
    if (!trimmed.empty()) return {true, std::string(trimmed)};
  }
  if (auto text = doc.first_match_text(error_selector())) {
    const std::string_view trimmed = base::trim(*text);
    return {false, trimmed.empty() ? std::string("未知错误") : std::string(trimmed)};
  }
  base::log_error(kPostTarget, "无法解析服务端响应", {{"response", html}});
  return {false, "无法解析服务端响应"};
}

asio::awaitable<base::Result<std::optional<models::api::LastPost>>> fetch_last_post(std::optional<std::string> cookie,
                                                                                 LastPostRetries retries) {
  const std::string url = post_api_base() + "/getLastPost";
  HttpRequest request;
  request.url = url;
  // kOnce marks the request to skip the retry layer; kRetry leaves it to retry.
  if (retries == LastPostRetries::kOnce) request.extensions.skip_retry = SkipRetry{};
  if (cookie) request.own_cookie = userhash_cookie_pair(*cookie);
  auto sent = send_gated_request(REQUEST_PERMITS, std::move(request));
  auto response = co_await std::move(sent);
  if (!response) {
    co_return std::unexpected(std::move(response.error()).context(fmt::format("getLastPost 请求异常 ({})", url)));
  }
  auto body = co_await response->text();
  if (!body) {
    co_return std::unexpected(std::move(body.error()).context(fmt::format("读取 getLastPost 响应异常 ({})", url)));
  }
  base::log_debug(kPostTarget, "getLastPost 返回", {{"response", *body}});
  auto decoded = models::api::parse_last_post_response(*body);
  if (!decoded) {
    co_return std::unexpected(base::Error(cut_forum_text(decoded.error()))
                                  .context(fmt::format("getLastPost JSON 解析失败: {}", cut_forum_text(*body))));
  }
  // Only the single-post form of the reply gives a value; every other decoded form gives nullopt.
  if (auto* single = std::get_if<models::api::LastPost>(&decoded->value)) co_return std::move(*single);
  co_return std::nullopt;
}

asio::awaitable<base::Result<PostOutcome>> send_post(PostRequest post) {
  // Given and not empty: that identity; given empty: whatever the jar
  // holds; absent: the active identity, if it has a cookie.
  std::optional<std::string> cookie;
  if (post.cookie) {
    if (!post.cookie->empty()) cookie = *post.cookie;
  } else {
    cookie = active_cookie_value();
  }
  // The cookie is settled before the wait, and the permit is released when this coroutine ends,
  // after apply_active_identity, so the next post starts with the jar already reset.
  auto permit = co_await POST_LOCK.acquire();
  auto run = exchange(std::move(post), std::move(cookie));
  auto outcome = co_await std::move(run);
  apply_active_identity();
  co_return outcome;
}

asio::awaitable<base::Result<PostOutcome>> post_thread(std::int32_t fid, std::string name, std::string title,
                                                       std::string content, std::optional<std::string> cookie,
                                                       bool water, std::optional<PostImage> image) {
  base::log_debug(kPostTarget, "正在发串", {{"fid", fid}});
  // Fields follow PostRequest's order: url, name, title, content, cookie, fid, resto, water,
  // image.
  PostRequest post{post_form_base() + "/doPostThread.html", std::move(name), std::move(title), std::move(content),
                   std::move(cookie), fid, 0, water, std::move(image)};
  auto run = send_post(std::move(post));
  co_return co_await std::move(run);
}

asio::awaitable<base::Result<PostOutcome>> post_reply(std::int32_t resto, std::string name, std::string title,
                                                      std::string content, std::optional<std::string> cookie,
                                                      bool water, std::optional<PostImage> image) {
  base::log_debug(kPostTarget, "正在回复串", {{"resto", resto}});
  PostRequest post{post_form_base() + "/doReplyThread.html", std::move(name), std::move(title), std::move(content),
                   std::move(cookie), 0, resto, water, std::move(image)};
  auto run = send_post(std::move(post));
  co_return co_await std::move(run);
}

std::string user_hash_for_cookie(std::string_view cookie_value) {
  // One settings snapshot serves the whole lookup.
  const auto config = GLOBAL_SETTINGS.load();
  if (cookie_value.empty()) return config->active_user_hash;
  for (const auto& item : config->cookies) {
    // The first saved cookie with an equal value wins; later duplicates are never reached.
    if (item.cookie_value == cookie_value) return item.user_hash;
  }
  return std::string();
}

std::pair<std::string, std::string> split_file_name(std::string_view path) {
  const auto name = file_name_of(path);
  if (!name) return {};
  const auto [stem, extension] = split_at_extension(*name);
  std::string dotted;
  // "photo.PNG" gives ("photo", ".PNG") with the case kept, "name." gives ("name", "."), and
  // ".env" gives (".env", "").
  if (extension) dotted = "." + base::to_valid_utf8_lossy(*extension);
  return {base::to_valid_utf8_lossy(stem), std::move(dotted)};
}

std::string_view image_content_type(std::string_view file_name) {
  // "jpg" stays the default when there is no file name, no extension, or an extension that is not
  // valid UTF-8.
  std::string extension = "jpg";
  if (const auto name = file_name_of(file_name)) {
    const auto ext = split_at_extension(*name).second;
    if (ext && base::is_valid_utf8(*ext)) extension = *ext;
  }
  for (char& c : extension) {
    // Only ASCII letters are lowered, so "a.WebP" gives image/webp while "a.bmp" and "a.jpeg" both
    // fall through to image/jpeg.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "webp") return "image/webp";
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  return "image/jpeg";
}

}  // namespace orvel::core::api
