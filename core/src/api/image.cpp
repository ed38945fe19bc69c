/*
 * Fetches post images from the image CDN and the random cover, checks that each body really is an
 * image, caches post images, and shares one fetch among callers that miss the same key at the same
 * time. fetch_image_cached snapshots the host, builds the key and looks in image_cache; on a miss
 * it joins or starts an inflight run of fetch_image. Both fetch_image and fetch_random_cover go
 * through get_checked_image, which sends under IMAGE_PERMITS and runs validate_image_response.
 * spawn_image_fetch pairs a detached produce_chunks task with an ImageChunkStream over a bounded
 * channel of offsets, and dropping the stream ends the task.
 */
#include "core/src/api/image.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "common/src/util/forum_hosts.h"
#include "core/src/api/image_cdn.h"
#include "core/src/api/image_signature.h"
#include "core/src/api/request.h"
#include "core/src/api/shared_fetch.h"
#include "core/src/runtime/runtime.h"
#include "core/src/storage/memory/caches.h"

namespace orvel::core::api {

// The gate that every image request sent here is passed to through send_gated_request, holding
// kImagePermits permits.
Semaphore IMAGE_PERMITS(kImagePermits);

namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A function-local static, so one table serves the whole process and is built on first use; it is
// keyed by the image cache key.
InflightFetches<std::string, std::string>& image_inflight() {
  static InflightFetches<std::string, std::string> table;
  return table;
}

// The first bytes as "3C 21 44 ..." for a log line and an error text.
std::string head_hex(std::string_view body) {
  // Only the first 16 bytes are shown, each as two uppercase hex digits, so the bytes 0x3C 0x21
  // become "3C 21" once the trailing space is trimmed.
  std::string out;
  for (unsigned char c : body.substr(0, 16)) out += fmt::format("{:02X} ", c);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// url is the address that answered after redirects, which cover_name reads; bytes are shared
// rather than copied.
struct ReadImage {
  std::string url;
  ImageBytes bytes;
};

// Sends the GET under IMAGE_PERMITS, reads the body and checks it; the
// error texts name `url` (the address asked for). A post image's failures
// carry the context of the step that failed; the cover's go to its handler
// bare, which adds its own.
enum class StepContexts { kImage, kNone };

asio::awaitable<base::Result<ReadImage>> get_checked_image(std::string url, StepContexts contexts) {
  // The lambda passes the error on unchanged for kNone; for kImage it adds a context naming the
  // requested address, shortened by cut_echoed_value. fmt::runtime is needed because each format
  // arrives as a runtime string_view.
  const auto failed = [&url, contexts](base::Error e, std::string_view format) {
    if (contexts == StepContexts::kNone) return std::unexpected(std::move(e));
    return std::unexpected(std::move(e).context(fmt::format(fmt::runtime(format), base::cut_echoed_value(url))));
  };
  HttpRequest request;
  request.url = url;
  // The per-attempt timeout and body cap are raised from the JSON defaults to the image ones.
  request.timeout = kImageRequestTimeout;
  request.body_cap = kImageBodyCap;
  auto response = co_await send_gated_request(IMAGE_PERMITS, std::move(request));
  if (!response) co_return failed(std::move(response.error()), "图片请求异常 ({})");
  // Headers pass through visible_header, so a value holding any byte other than tab or printable
  // ASCII counts as absent.
  const auto expected_length = parse_content_length(response->header("content-length"));
  const auto content_type = visible_header(response->header("content-type"));
  std::string final_url = response->url();
  auto body = co_await response->bytes();
  if (!body) co_return failed(std::move(body.error()), "读取图片响应字节异常 ({})");
  // Validation and its error texts use the requested address, not the final one.
  auto valid = validate_image_response(*body, url, expected_length, content_type);
  if (!valid) co_return failed(std::move(valid.error()), "图片数据校验失败 ({}): 数据可能已损坏或被截断");
  // The body is moved into a shared const string so that the cache and any chunk streams share one
  // copy.
  co_return ReadImage{std::move(final_url), std::make_shared<const std::string>(std::move(*body))};
}

// The last segment of the final URL's path, when there is one.
std::string cover_name(std::string_view final_url) {
  constexpr std::string_view kDefault = "cover.jpg";
  const auto scheme = final_url.find("://");
  if (scheme == std::string_view::npos) return std::string(kDefault);
  std::string_view rest = final_url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(kDefault);
  const std::string_view path = rest.substr(slash);
  const std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.empty()) return std::string(kDefault);
  return std::string(last);
}

// Sends the offset of each chunk; the receiving end holds the bytes and
// the name and cuts the chunk itself. The channel carries only plain
// numbers: g++ 12 relocates the class payloads of asio's channels bytewise
// inside coroutines, which a string does not survive.
std::atomic<std::size_t> running_producers{0};

// The Done guard decrements the counter on every exit, including an early return. For a size of
// 1,200,000 the offsets sent are 0, 524288 and 1048576, then the end message; for size 0 only the
// end message is sent. Each send waits while kImageChunkQueue messages are queued.
asio::awaitable<void> produce_chunks(std::shared_ptr<ImageChunkStream::Channel> channel, std::size_t size) {
  running_producers.fetch_add(1);
  struct Done {
    ~Done() { running_producers.fetch_sub(1); }
  } done;
  for (std::size_t offset = 0; offset < size; offset += kImageChunkBytes) {
    std::tuple<std::error_code> sent =
        co_await channel->async_send(std::error_code{}, offset, asio::experimental::as_tuple(asio::use_awaitable));
    // A send fails once ~ImageChunkStream has closed and cancelled the channel, which ends the
    // task.
    if (std::get<0>(sent)) co_return;  // the receiver went away
  }
  // Closing would drop the chunks still queued: the end travels as a
  // message of its own.
  co_await channel->async_send(asio::error::make_error_code(asio::error::eof), size,
                               asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

// For example, "a/b-c_1" with ".jpg" passes, while "a/../b", "/a", "a//b", "a?x" and an ext of "."
// alone all fail.
bool is_valid_image_params(std::string_view img, std::string_view ext) {
  if (img.empty() || ext.empty()) return false;
  if (img.find("..") != std::string_view::npos || img.find("//") != std::string_view::npos) return false;
  if (img.find_first_of("\\?#") != std::string_view::npos) return false;
  if (img.front() == '/') return false;
  if (ext.front() != '.' || ext.size() < 2) return false;
  if (!std::all_of(ext.begin() + 1, ext.end(), is_ascii_alnum)) return false;
  return std::all_of(img.begin(), img.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '/' || c == '_'; });
}

std::string image_cache_key(std::string_view host, std::string_view img, std::string_view ext, bool is_thumb) {
  return fmt::format("{}:{}:{}{}", is_thumb ? "thumb" : "orig", host, img, ext);
}

std::optional<std::string> visible_header(const std::string* value) {
  if (!value) return std::nullopt;
  // Only tab and bytes 0x20 to 0x7E count; one byte outside them, non-ASCII included, drops the
  // whole value.
  const bool visible = std::all_of(value->begin(), value->end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
  if (!visible) return std::nullopt;
  return *value;
}

// "+1234" gives 1234; "", "-5", " 12" and "12a" give nothing, and so does a value above the uint64
// range, which from_chars reports as out of range.
std::optional<std::uint64_t> parse_content_length(const std::string* value) {
  auto text = visible_header(value);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

base::Status validate_image_response(std::string_view body, std::string_view url,
                                     std::optional<std::uint64_t> expected_length,
                                     const std::optional<std::string>& content_type) {
  // Checks run in order: empty body, body shorter than Content-Length (a longer body passes), then
  // the signature.
  if (body.empty()) return base::make_error(fmt::format("获取图片失败 ({}): 响应体为空", base::cut_echoed_value(url)));
  if (expected_length && body.size() < *expected_length) {
    return base::make_error(fmt::format("获取图片失败 ({}): 响应被截断 (期望 {} 字节，实际收到 {} 字节)",
                                        base::cut_echoed_value(url), *expected_length, body.size()));
  }
  // The signature decides; a non-image Content-Type beside a valid signature is only logged.
  if (sniff_image_kind(body)) {
    if (content_type && !content_type->empty() && !content_type->starts_with("image/")) {
      base::log_warn(kImageTarget, "图片响应的 Content-Type 非 image/*，以内容魔数为准",
                     {{"url", url}, {"server_content_type", *content_type}});
    }
    return {};
  }
  // A failing body is logged with its first bytes in hex and a truncated, lossily decoded copy of
  // its text, and the error names the Content-Type or a placeholder when there is none.
  const std::string head = head_hex(body);
  const std::string shown = content_type ? *content_type : std::string("(无)");
  base::log_warn(kImageTarget, "图片响应非图片 (Content-Type 非 image/*); 响应正文(已截断)见 body 字段",
                 {{"url", url},
                  {"content_type", shown},
                  {"head", head},
                  {"body", base::truncate_body_for_log(base::to_valid_utf8_lossy(body))}});
  return base::make_error(
      fmt::format("获取图片失败 ({}): Content-Type 不是图片 ({}), 文件头: {}", base::cut_echoed_value(url), shown, head));
}

asio::awaitable<base::Result<ImageBytes>> fetch_image(std::string host, std::string img, std::string ext,
                                                      bool is_thumb, std::string key) {
  std::string url = fmt::format("{}/{}/{}{}", host, is_thumb ? "thumb" : "image", img, ext);
  base::log_debug(kImageTarget, "正在获取图片", {{"url", url}});
  auto image = co_await get_checked_image(std::move(url), StepContexts::kImage);
  if (!image) co_return std::unexpected(std::move(image.error()));
  // Only a checked body is cached, under the caller's key, so the entry matches the host snapshot
  // the key was built from.
  storage::memory::image_cache().insert(key, image->bytes);
  co_return std::move(image->bytes);
}

asio::awaitable<base::Result<ImageBytes>> fetch_image_cached(std::string img, std::string ext, bool is_thumb) {
  // One snapshot of the host names both the entry and the address.
  std::string host = current_image_cdn_host();
  std::string key = image_cache_key(host, img, ext, is_thumb);
  auto& cache = storage::memory::image_cache();
  if (auto hit = cache.get(key)) co_return hit;
  // The run keeps references to these: they are named and outlive it.
  const asio::any_io_executor executor = current_runtime().executor();
  auto recheck = [&cache, &key] { return cache.get(key); };
  // start captures copies, so the fetch it begins does not rely on this coroutine's locals.
  auto start = [host, img, ext, is_thumb, key] { return fetch_image(host, img, ext, is_thumb, key); };
  auto shared = image_inflight().run(executor, key, recheck, start);
  co_return co_await std::move(shared);
}

ImageChunkStream::~ImageChunkStream() {
  // A moved-from stream holds a null channel_ and has nothing to stop.
  if (!channel_) return;
  // Closing refuses later sends; a send already waiting for room is only
  // ended by the cancel, else the producer would wait on it for ever.
  channel_->close();
  channel_->cancel();
}

asio::awaitable<std::optional<ImageChunk>> ImageChunkStream::next() {
  std::tuple<std::error_code, std::size_t> received =
      co_await channel_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  // The error is set both on the end message and when the channel was closed or cancelled, and
  // either ends the stream.
  if (std::get<0>(received)) co_return std::nullopt;
  const std::size_t offset = std::get<1>(received);
  // The last chunk is cut short: for 1,200,000 bytes at offset 1048576 its size is 151424.
  co_return ImageChunk{bytes_, offset, std::min(kImageChunkBytes, bytes_->size() - offset), name_};
}

std::size_t image_producers_running() { return running_producers.load(); }

ImageChunkStream spawn_image_fetch(ImageBytes bytes, std::string name) {
  auto executor = current_runtime().executor();
  // The channel holds at most kImageChunkQueue messages; the producer gets only the size, while
  // the stream keeps the bytes and the name.
  auto channel = std::make_shared<ImageChunkStream::Channel>(executor, kImageChunkQueue);
  auto task = produce_chunks(channel, bytes->size());
  asio::co_spawn(executor, std::move(task), asio::detached);
  return ImageChunkStream(std::move(channel), std::move(bytes), std::move(name));
}

std::string random_cover_url() { return fmt::format("https://{}/h.php", common::kNoticeMirrorHost); }

asio::awaitable<base::Result<CoverImage>> fetch_random_cover(std::string url) {
  base::log_debug(kImageTarget, "正在获取随机封面图");
  auto image = co_await get_checked_image(std::move(url), StepContexts::kNone);
  if (!image) co_return std::unexpected(std::move(image.error()));
  // The cover's name comes from the address that answered, not from the one asked for.
  co_return CoverImage{std::move(image->bytes), cover_name(image->url)};
}

}  // namespace orvel::core::api
