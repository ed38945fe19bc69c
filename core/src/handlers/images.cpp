/*
 * Turns the image API's chunk streams into the front end's reply streams. get_image checks the
 * path parameters, awaits the cached picture bytes and streams them. get_random_cover does the
 * same for a cover fetched from its URL, and also passes that cover's name. ChunkStream wraps each
 * chunk in one ImageResponse until the source ends.
 */
#include "core/src/handlers/images.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "core/src/handlers/errors.h"

namespace orvel::core::handlers {

namespace {

constexpr std::string_view kImageContext = "图片获取";
constexpr std::string_view kCoverContext = "随机封面图获取";

class ChunkStream final : public rpc::ImageStream {
 public:
  explicit ChunkStream(api::ImageChunkStream chunks) : chunks_(std::move(chunks)) {}

  // Each call awaits the next chunk and copies its bytes into the message's string. An empty
  // optional from the source ends the reply stream.
  asio::awaitable<std::optional<rpc::Reply<v1::ImageResponse>>> next() override {
    auto chunk = co_await chunks_.next();
    if (!chunk) co_return std::nullopt;
    v1::ImageResponse message;
    message.set_data(std::string(chunk->data()));
    message.set_file_name(chunk->name);
    co_return rpc::Reply<v1::ImageResponse>(std::move(message));
  }

 private:
  api::ImageChunkStream chunks_;
};

}  // namespace

std::unique_ptr<rpc::ImageStream> image_stream_of(api::ImageChunkStream chunks) {
  return std::make_unique<ChunkStream>(std::move(chunks));
}

asio::awaitable<rpc::Reply<std::unique_ptr<rpc::ImageStream>>> get_image(v1::GetImageRequest request) {
  // The check runs before any fetch, so a refused path costs no request. Both echoed values are
  // shortened by cut_echoed_value before they go into the error text.
  if (!api::is_valid_image_params(request.img(), request.ext())) {
    base::Error refused(fmt::format("非法的图片路径参数: img={} ext={}", base::cut_echoed_value(request.img()),
                                    base::cut_echoed_value(request.ext())));
    co_return std::unexpected(image_status_from_error(kImageContext, refused));
  }
  auto fetch = api::fetch_image_cached(request.img(), request.ext(), request.is_thumb());
  auto bytes = co_await std::move(fetch);
  if (!bytes) co_return std::unexpected(image_status_from_error(kImageContext, bytes.error()));
  // get_image hands spawn_image_fetch an empty name, while get_random_cover passes the name the
  // cover came with.
  co_return image_stream_of(api::spawn_image_fetch(std::move(*bytes), ""));
}

asio::awaitable<rpc::Reply<std::unique_ptr<rpc::ImageStream>>> get_random_cover(v1::EmptyRequest) {
  auto fetch = api::fetch_random_cover(api::random_cover_url());
  auto cover = co_await std::move(fetch);
  if (!cover) co_return std::unexpected(image_status_from_error(kCoverContext, cover.error()));
  co_return image_stream_of(api::spawn_image_fetch(std::move(cover->bytes), std::move(cover->name)));
}

}  // namespace orvel::core::handlers
