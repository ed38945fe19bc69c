// The image group: pictures streamed to the front end in chunks of at most
// 524,288 bytes that share the picture's one buffer.
//
//   GetImage         IMAGE_CACHE -> one shared CDN fetch per key
//   GetRandomCover   the notice mirror's cover, never cached
//
// Failures answer through image_status_from_error ("图片获取",
// "随机封面图获取"): a missing picture is status 5.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "core/src/api/image.h"
#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::handlers {

// The front end's end of a chunk stream; dropping it (the client went away
// or cancelled) stops the producer.
std::unique_ptr<rpc::ImageStream> image_stream_of(api::ImageChunkStream chunks);

asio::awaitable<rpc::Reply<std::unique_ptr<rpc::ImageStream>>> get_image(v1::GetImageRequest request);
asio::awaitable<rpc::Reply<std::unique_ptr<rpc::ImageStream>>> get_random_cover(v1::EmptyRequest request);

}  // namespace orvel::core::handlers
