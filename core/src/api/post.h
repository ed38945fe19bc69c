// Posting new threads and replies through the forum's posting pages, and
// asking the forum for the user's last post.
//
// A post is a form (URL-encoded, or multipart with one picture) sent once,
// never retried. The forum answers with an HTML page whose first
// "p.success" or "p.error" paragraph tells the outcome. Posts never overlap
// (POST_LOCK), so the last post asked for after a success is the one just
// made.
//
// A post may go out under another saved identity than the active one. Its
// cookie then travels on that request alone, in its own Cookie header (and
// on the last-post query that follows it); the shared cookie jar is never
// swapped for it, so no other request in flight meanwhile is sent under
// that identity.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "core/src/runtime/semaphore.h"
#include "core/src/models/api/models.h"

namespace orvel::core::api {

inline constexpr std::string_view kPostTarget = "orvel_core::api::post";
inline constexpr std::chrono::milliseconds kPostImageTimeout{20'000};

// Held for the whole of one post.
extern Semaphore POST_LOCK;

struct PostImage {
  std::string bytes;
  std::string file_name;  // sent unchanged
};

struct PostRequest {
  std::string url;
  std::string name;
  std::string title;
  std::string content;
  // The identity to post as: absent for the active one, empty for whatever
  // the jar holds.
  std::optional<std::string> cookie;
  std::int32_t fid = 0;    // a new thread's forum; 0 for a reply
  std::int32_t resto = 0;  // the thread replied to; 0 for a new thread
  bool water = false;
  std::optional<PostImage> image;
};

struct PostOutcome {
  bool success = false;
  std::string message;
  std::optional<models::api::LastPost> last_post;  // after a success, when the query worked
};

// {post form base}/doPostThread.html with resto 0.
asio::awaitable<base::Result<PostOutcome>> post_thread(std::int32_t fid, std::string name, std::string title,
                                                       std::string content, std::optional<std::string> cookie,
                                                       bool water, std::optional<PostImage> image);
// {post form base}/doReplyThread.html with fid 0.
asio::awaitable<base::Result<PostOutcome>> post_reply(std::int32_t resto, std::string name, std::string title,
                                                      std::string content, std::optional<std::string> cookie,
                                                      bool water, std::optional<PostImage> image);
asio::awaitable<base::Result<PostOutcome>> send_post(PostRequest request);

// The outcome the result page reports: the first "p.success" paragraph with
// non-blank text, else the first "p.error" paragraph (its text, or
// "未知错误" when blank), else (false, "无法解析服务端响应") with an error
// log line holding the page.
std::pair<bool, std::string> parse_post_result(std::string_view html);

// The last post of the identity the request carries: `cookie` when given,
// else the jar's. The list form of the reply gives nothing. The query after
// a post goes through the retry layer; the user's own question (kOnce) is
// sent exactly once and answers at once.
enum class LastPostRetries { kRetry, kOnce };
asio::awaitable<base::Result<std::optional<models::api::LastPost>>> fetch_last_post(
    std::optional<std::string> cookie = std::nullopt, LastPostRetries retries = LastPostRetries::kRetry);

// The user hash of the first saved cookie whose value equals the argument
// exactly ("" when none); an empty argument gives the active user hash.
std::string user_hash_for_cookie(std::string_view cookie_value);

// The file name's stem and "." + its extension (empty when it has none);
// both empty when the path names no file.
std::pair<std::string, std::string> split_file_name(std::string_view path);

// The content type a picture is sent with, by its extension (any case):
// webp, png and gif by name, everything else as JPEG.
std::string_view image_content_type(std::string_view file_name);

}  // namespace orvel::core::api
