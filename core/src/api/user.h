// The user's feed subscriptions on the forum: reading a page of a feed,
// adding a thread to it and removing one. A feed is named by an opaque
// subscription UUID that is passed through unchanged.
//
// A page is read with the retries of the request core; an add or a remove
// is sent exactly once. Pages are kept in FEED_CACHE (storage/memory) by
// (uuid, page); a successful add or remove drops every page of its uuid.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/src/models/api/models.h"

namespace orvel::core::api {

inline constexpr std::string_view kUserTarget = "orvel_core::api::user";

using FeedPage = std::vector<models::api::FeedThread>;

// GET {api base}/feed?uuid=..&page=..; the forum's bare message or error
// object becomes the error "API error: " and its text.
asio::awaitable<base::Result<FeedPage>> fetch_feed_page(std::string uuid, std::int32_t page);

// POST {api base}/addFeed (delFeed)?uuid=.. with the form tid=..; the
// reply read by feed_reply_message.
asio::awaitable<base::Result<std::string>> add_feed(std::string uuid, std::int32_t tid);
asio::awaitable<base::Result<std::string>> del_feed(std::string uuid, std::int32_t tid);

// The message of an add or remove reply: an object's "msg", else its
// "message" (each only when a string), else the object as compact JSON
// with sorted keys; a string as it is; anything else as compact JSON. An
// object whose "success" is the boolean false is the error
// "订阅操作失败: " and its message (or "未知错误").
base::Result<std::string> feed_reply_message(const base::JsonValue& reply);

// The compact JSON text of a reply: no blanks, the keys of every object in
// ascending byte order (of a key given twice, the last value counts).
std::string sorted_compact_json(const base::JsonValue& value);

// A feed page as GetFeedList serves it: from FEED_CACHE unless a refresh is
// forced, else fetched and stored (a failure leaves the cache as it was).
asio::awaitable<base::Result<FeedPage>> feed_page_cached(std::string uuid, std::int32_t page, bool force_refresh);

// After a successful add or remove: drops every cached page of the feed.
void forget_feed_pages(std::string_view uuid);

}  // namespace orvel::core::api
