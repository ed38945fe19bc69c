// The image CDN host: IMAGE_CDN_HOST holds the base URL that image fetches
// use. The user's image_cdn_url wins; otherwise the forum is asked for its
// CDN endpoints (/getCDNPath) and the one with the highest rate is taken;
// every failure keeps the current base, which starts as the default image
// host. An address the forum supplies is checked (unusable_cdn_address)
// before it is used.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/slot.h"
#include "core/src/models/api/models.h"

namespace orvel::core::api {

inline constexpr std::string_view kForumTarget = "orvel_core::api::forum";
inline constexpr std::chrono::seconds kCdnProbeLimit{10};

using CdnPath = models::api::CdnPath;

// The image base URL in use (scheme, host, optional path; no trailing "/").
extern base::Slot<std::string> IMAGE_CDN_HOST;
std::string current_image_cdn_host();
std::string default_image_cdn_host();

// A CDN address from the forum becomes the image base only when it is
// "https://host[:port][/path]": a valid host name or a public address, no
// user information, query or fragment, a path of plain URL characters, and
// at most this many characters (a host name's own limit). Otherwise the
// reason, in words for the log.
inline constexpr std::size_t kCdnAddressLimit = 253;
std::optional<std::string> unusable_cdn_address(std::string_view url);

// The reply body of /getCDNPath decoded as the forum's reply wrapper: a
// bare message or an error object become the error "API error: " + text; a
// list of entries (objects {url, rate} or arrays [url, rate]) is the
// payload. Any other shape: "data did not match any variant of untagged
// enum ApiResponse". The outer error text is the JSON reader's when the
// body is not JSON.
struct CdnReply {
  std::vector<CdnPath> paths;
  std::optional<std::string> api_error;  // set for a message or an error object
};
std::expected<CdnReply, std::string> decode_cdn_reply(std::string_view body);

// The entry with the greatest rate (IEEE total order); the last of equals.
// requires: !paths.empty()
const CdnPath& best_cdn_path(const std::vector<CdnPath>& paths);

// The list from CDN_PATH_CACHE (storage/memory), else from the forum, cached on success (an empty list too).
asio::awaitable<base::Result<std::vector<CdnPath>>> fetch_cdn_paths();

// Decides IMAGE_CDN_HOST; never fails, logs what it did.
asio::awaitable<void> resolve_image_cdn_host();

// After image_cdn_url changed: a valid URL is used at once; anything else
// restores the default host and starts a new discovery in a detached task.
void set_image_cdn_host(std::string_view setting);

// Starts resolve_image_cdn_host as a detached, untracked task.
// requires: a Runtime exists.
void spawn_image_cdn_probe();

void clear_cdn_path_cache_for_testing();
// Tests shorten the probe's overall limit.
void set_cdn_probe_limit_for_testing(std::chrono::milliseconds limit);

}  // namespace orvel::core::api
