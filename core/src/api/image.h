// Post images from the image CDN, and the random cover picture.
//
// An image is fetched from IMAGE_CDN_HOST under its own gate IMAGE_PERMITS
// (16 requests between send and response head; API requests are counted
// apart by REQUEST_PERMITS), checked by its first bytes rather than by what
// the server says it is, kept in IMAGE_CACHE (storage/memory) under a key
// that names the host, and fetched once for all callers that miss it at the
// same time. Bytes go to the RPC caller as a stream of chunks produced by a
// detached task.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/src/runtime/semaphore.h"

namespace orvel::core::api {

inline constexpr std::string_view kImageTarget = "orvel_core::api::image";
inline constexpr std::size_t kImagePermits = 16;
inline constexpr std::chrono::milliseconds kImageRequestTimeout{20'000};
inline constexpr std::size_t kImageChunkBytes = 524288;
inline constexpr std::size_t kImageChunkQueue = 2;

extern Semaphore IMAGE_PERMITS;

using ImageBytes = std::shared_ptr<const std::string>;

// Whether img and ext may be placed in an image URL: img of ASCII letters,
// digits, "-", "/" and "_" (no leading "/", no "//"), ext a dot and at least
// one ASCII letter or digit.
bool is_valid_image_params(std::string_view img, std::string_view ext);

// "{thumb|orig}:{host}:{img}{ext}", the key the front end names in
// InvalidateCache.
std::string image_cache_key(std::string_view host, std::string_view img, std::string_view ext, bool is_thumb);

// The image from IMAGE_CACHE, else from the CDN (one fetch for every caller
// that misses the key meanwhile). requires: is_valid_image_params(img, ext).
asio::awaitable<base::Result<ImageBytes>> fetch_image_cached(std::string img, std::string ext, bool is_thumb);

// One fetch from `host`; fills IMAGE_CACHE under `key` on success.
asio::awaitable<base::Result<ImageBytes>> fetch_image(std::string host, std::string img, std::string ext,
                                                      bool is_thumb, std::string key);

// Whether the body is an image: not empty, not shorter than its
// Content-Length, and starting with a known image signature. A signature
// with a Content-Type other than image/* passes with a warning; a body
// without one fails whatever the Content-Type says.
base::Status validate_image_response(std::string_view body, std::string_view url,
                                     std::optional<std::uint64_t> expected_length,
                                     const std::optional<std::string>& content_type);

// The header values as validate_image_response takes them: only visible
// ASCII is read; a length is an unsigned decimal with an optional "+".
std::optional<std::uint64_t> parse_content_length(const std::string* value);
std::optional<std::string> visible_header(const std::string* value);

// A piece of an image stream: a view into the shared bytes and the name of
// the stream.
struct ImageChunk {
  ImageBytes bytes;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::string name;

  std::string_view data() const { return std::string_view(*bytes).substr(offset, size); }
};

// The receiving end of an image stream. Dropping it stops the producer.
class ImageChunkStream {
 public:
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, std::size_t)>;

  ImageChunkStream(std::shared_ptr<Channel> channel, ImageBytes bytes, std::string name)
      : channel_(std::move(channel)), bytes_(std::move(bytes)), name_(std::move(name)) {}
  ImageChunkStream(ImageChunkStream&&) noexcept = default;
  ImageChunkStream& operator=(ImageChunkStream&&) noexcept = default;
  ~ImageChunkStream();

  // The next chunk, or nothing once the stream ended.
  asio::awaitable<std::optional<ImageChunk>> next();

 private:
  std::shared_ptr<Channel> channel_;  // the offsets of the chunks, in order
  ImageBytes bytes_;
  std::string name_;
};

// Starts a detached task that sends the bytes in chunks of kImageChunkBytes
// (at most kImageChunkQueue waiting) and returns the receiving end at once.
// requires: a Runtime exists.
ImageChunkStream spawn_image_fetch(ImageBytes bytes, std::string name);

// Producer tasks that have not ended yet.
std::size_t image_producers_running();

// The random cover: its bytes and the name its stream carries.
struct CoverImage {
  ImageBytes bytes;
  std::string name;
};
// The notice mirror's cover page.
std::string random_cover_url();
// Fetches and checks one cover from `url` (random_cover_url() in the
// service); nothing is cached. Its errors carry none of a post image's
// step contexts: the handler adds its own.
asio::awaitable<base::Result<CoverImage>> fetch_random_cover(std::string url);

}  // namespace orvel::core::api
